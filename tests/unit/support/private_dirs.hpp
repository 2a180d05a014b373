// Folders a test makes for the store to write in. The store refuses a folder that group or
// others can write in, and std::filesystem::create_directories leaves the mode to the umask
// (0775 under umask 002), so a test that made its folders that way would fail for a user
// whose umask is 002.
#pragma once

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace testdirs {

// Makes `dir` and every missing folder above it with mode 0700 whatever the umask; folders
// that exist are left as they are. Throws std::filesystem::filesystem_error as
// create_directories does.
inline void create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path made;
    for (const auto& part : dir) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::filesystem::filesystem_error("cannot make a private folder", made,
                                                    std::error_code(errno, std::generic_category()));
    }
}

}  // namespace testdirs
