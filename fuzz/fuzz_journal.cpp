// The effects journal is replayed from a file that a crash may have torn or anything may
// have damaged: loading must skip what it cannot read, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "broker/effect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("orvo-fuzz-journal-" + std::to_string(::getpid()) + ".log");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    (void)effect::load(path);
    return 0;
}
