// CPU time of this process's threads, for the benchmarks' CPU-per-byte figures.
#pragma once

#include <dirent.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace benchcpu {

// CPU time of the calling thread so far.
inline double thread_cpu_secs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The ids of this process's threads now.
inline std::set<long> task_ids() {
    std::set<long> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') out.insert(std::atol(e->d_name));
        ::closedir(d);
    }
    return out;
}

// The name a thread of this process gave itself.
inline std::string task_name(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// CPU time of one thread of this process so far (the first field of its schedstat, in ns);
// none once the thread is gone.
inline std::optional<double> task_cpu_secs(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    if (!(f >> ns)) return std::nullopt;
    return ns / 1e9;
}

}  // namespace benchcpu
