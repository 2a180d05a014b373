// Helpers of the terminal tests: scaled deadlines, a temporary folder, and a sink that
// collects a reader's chunks and lets a test wait for text with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "support/timeout_scale.hpp"
#include "term/reader.hpp"

namespace termtest {

inline std::chrono::milliseconds scaled(std::chrono::milliseconds base) { return test_timeout::scaled(base); }

inline std::chrono::milliseconds deadline() { return scaled(std::chrono::milliseconds(10000)); }

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-term-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Creates `rel` (and its folders) holding `content`, with the given mode.
    std::string file(const std::string& rel, mode_t mode = 0644,
                     const std::string& content = "#!/bin/sh\nexit 0\n") const {
        std::string p = *this / rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        FILE* f = std::fopen(p.c_str(), "w");
        if (!f) std::abort();
        std::fputs(content.c_str(), f);
        std::fclose(f);
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string dir(const std::string& rel) const {
        std::string p = *this / rel;
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::string path_;
};

// Everything a reader hands over, kept in order with the size of every chunk.
class Collector {
public:
    reader::Sink sink() {
        auto s = state_;
        return [s](std::string_view chunk) {
            std::lock_guard lock(s->m);
            s->data.append(chunk);
            s->sizes.push_back(chunk.size());
            s->events.push_back('c');
            s->cv.notify_all();
        };
    }
    // The reader's idle hook: noted in the event log beside the chunks.
    reader::Idle idle() {
        auto s = state_;
        return [s] {
            std::lock_guard lock(s->m);
            s->events.push_back('i');
            s->cv.notify_all();
        };
    }
    // Waits until the collected text holds `needle` and the reader has called its idle hook
    // since the last chunk.
    bool wait_idle_after(const std::string& needle) {
        std::unique_lock lock(state_->m);
        return state_->cv.wait_for(lock, deadline(), [&] {
            return count(needle) >= 1 && !state_->events.empty() && state_->events.back() == 'i';
        });
    }
    // One letter per call, in order: 'c' a chunk, 'i' the idle hook.
    std::string events() const {
        std::lock_guard lock(state_->m);
        return state_->events;
    }
    // Waits until the collected text holds `needle` `times` times.
    bool wait_for(const std::string& needle, size_t times = 1) {
        std::unique_lock lock(state_->m);
        return state_->cv.wait_for(lock, deadline(), [&] { return count(needle) >= times; });
    }
    std::string data() const {
        std::lock_guard lock(state_->m);
        return state_->data;
    }
    std::vector<size_t> sizes() const {
        std::lock_guard lock(state_->m);
        return state_->sizes;
    }
    std::string shown() const { return text::debug_quote(data()); }

private:
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (size_t at = state_->data.find(needle); at != std::string::npos;
             at = state_->data.find(needle, at + needle.size()))
            ++n;
        return n;
    }
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::string data;
        std::vector<size_t> sizes;
        std::string events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether the reader thread ended within the deadline.
inline bool finished(const reader::ReaderHandle& h) {
    return h.finished.wait_for(deadline()) == std::future_status::ready;
}

}  // namespace termtest
