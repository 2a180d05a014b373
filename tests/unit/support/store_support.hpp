// Helpers of the store tests: a private scratch folder, file helpers and a bounded
// wait for worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/private_dirs.hpp"
#include "support/timeout_scale.hpp"

namespace storetest {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "orvo-store-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline ino_t inode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

inline double timeout_scale() { return test_timeout::scale(); }

// Runs `n` workers on threads of their own and waits for all of them at most `limit`
// (scaled). A worker that never ends fails the test instead of hanging it; its thread is
// left detached with the state it shares kept alive.
inline bool run_workers(int n, const std::function<void(int)>& work, std::chrono::seconds limit) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        int done = 0;
        std::function<void(int)> work;
    };
    auto st = std::make_shared<State>();
    st->work = work;
    for (int i = 0; i < n; ++i) {
        std::thread([st, i] {
            st->work(i);
            std::lock_guard lock(st->m);
            ++st->done;
            st->cv.notify_all();
        }).detach();
    }
    std::unique_lock lock(st->m);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * timeout_scale());
    bool all = st->cv.wait_until(lock, deadline, [&] { return st->done == n; });
    if (!all) {
        ADD_FAILURE() << "workers did not finish within " << limit.count() << "s";
        std::_Exit(1);  // the workers still use the test's data; stop before it goes away
    }
    return all;
}

}  // namespace storetest
