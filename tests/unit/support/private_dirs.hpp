// Folders a test makes for the store to write in. The store refuses a folder that group or
// others can write in, and std::filesystem::create_directories leaves the mode to the umask
// (0775 under umask 002), so a test that made its folders that way would fail for a user
// whose umask is 002.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "store/atomic.hpp"

namespace testdirs {

// Makes `dir` and every missing folder above it as the store makes its own (0700 whatever
// the umask); folders that exist are left as they are. Throws std::runtime_error when a
// folder cannot be made.
inline void create_private_dirs(const std::filesystem::path& dir) {
    auto made = atomic::create_dirs(dir);
    if (!made.ok()) throw std::runtime_error("cannot make " + dir.string() + ": " + made.error().to_string());
}

}  // namespace testdirs
