// What the benchmarks share: their size settings from the environment, and a private data
// home under a fresh temporary folder, so a broker served in-process keeps its journal and
// session folders away from the user's.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include <benchmark/benchmark.h>
#include <string>

#include "common/env.hpp"
#include "common/text.hpp"

namespace bench_support {

// A positive integer from the environment variable `name`, else `fallback` (a value that is
// no positive integer is reported and ignored).
inline uint64_t env_u64(const char* name, uint64_t fallback) {
    auto v = env::get_raw(name);
    if (!v) return fallback;
    auto n = text::parse_u64(*v);
    if (!n || *n == 0) {
        std::fprintf(stderr, "bench: ignoring %s=%s (not a positive integer)\n", name, v->c_str());
        return fallback;
    }
    return *n;
}

// A fresh temporary folder with a "home" folder in it that ORVO_HOME now names; none (after
// a line on standard error) when it cannot be made. The caller removes it when done.
inline std::optional<std::filesystem::path> private_home() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::fprintf(stderr, "bench: mkdtemp: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    std::filesystem::path tmp = templ;
    std::error_code ec;
    // 0700 whatever the umask: the broker refuses a data home that group or others can write in.
    std::filesystem::create_directory(tmp / "home", ec);
    if (!ec) std::filesystem::permissions(tmp / "home", std::filesystem::perms::owner_all, ec);
    if (ec) {
        std::fprintf(stderr, "bench: %s: %s\n", (tmp / "home").c_str(), ec.message().c_str());
        return std::nullopt;
    }
    env::set("ORVO_HOME", (tmp / "home").string());
    return tmp;
}

// Runs the benchmarks the command line selects, prints `table`, removes `tmp` and ends the
// process: non-zero when `failed` says so or an argument was not understood. It leaves
// without running static destructors, since brokers served in-process still run on detached
// threads.
[[noreturn]] inline void run_and_exit(int argc, char** argv, const std::function<void()>& table,
                                      const std::filesystem::path& tmp, const std::function<bool()>& failed) {
    benchmark::Initialize(&argc, argv);
    bool bad_args = benchmark::ReportUnrecognizedArguments(argc, argv);
    if (!bad_args) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        table();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    std::_Exit(bad_args || failed() ? 1 : 0);
}

}  // namespace bench_support
