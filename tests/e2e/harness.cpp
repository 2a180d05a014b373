// The entry shared by the suites that drive brokers in the process (the end-to-end suite and
// the soak test). The process-wide rules hold before any thread starts, the brokers get a
// data home of their own for the run, watchdogs fail a test or a run that overstays with its
// name, and the process ends without running static destructors: serve-forever brokers,
// their connection threads and their sessions are still alive when the last test returns,
// and tearing globals down under them would race.
#include "harness.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brain.hpp"
#include "common/env.hpp"
#include "common/errline.hpp"
#include "common/text.hpp"
#include "timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The run's data home; it and the socket files go however the run ends.
std::filesystem::path g_run_home;

void clean_up_run() {
    e2e::remove_bound_socket_files();
    std::error_code ec;
    if (!g_run_home.empty()) std::filesystem::remove_all(g_run_home, ec);
}

[[noreturn]] void die_flushed(const std::string& line) {
    clean_up_run();
    std::cout.flush();
    std::fflush(stdout);
    errline::write_line(line);
    std::fflush(stderr);
    std::_Exit(1);
}

// Watches the running test and the whole run from a thread of its own. The harness runs
// the tests of one process one after the other, so one slot holds the running test.
class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog(std::chrono::nanoseconds test_limit, std::optional<std::chrono::nanoseconds> run_limit)
        : test_limit_(test_limit), run_limit_(run_limit), run_start_(Clock::now()) {
        std::thread([this] { watch(); }).detach();
    }

    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard l(m_);
        running_ = std::string(info.test_suite_name()) + "." + info.name();
        test_start_ = Clock::now();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard l(m_);
        running_.reset();
    }

private:
    void watch() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::unique_lock l(m_);
            auto now = Clock::now();
            if (running_ && now - test_start_ >= test_limit_) {
                std::string line = "watchdog: " + *running_ + " exceeded " + secs(test_limit_);
                l.unlock();
                die_flushed(line);
            }
            if (run_limit_ && now - run_start_ >= *run_limit_) {
                std::string line = "watchdog: the run exceeded " + secs(*run_limit_);
                if (running_) line += " (running " + *running_ + ")";
                l.unlock();
                die_flushed(line);
            }
        }
    }

    static std::string secs(std::chrono::nanoseconds d) {
        return text::debug_duration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }

    std::mutex m_;
    std::optional<std::string> running_;
    Clock::time_point test_start_{};
    const std::chrono::nanoseconds test_limit_;
    const std::optional<std::chrono::nanoseconds> run_limit_;
    const Clock::time_point run_start_;
};

// A fresh data home for the run, so the brokers' default effects journal and session
// records never land in the user's real one.
std::optional<std::filesystem::path> make_run_home(std::string_view prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(templ);
}

}  // namespace

namespace e2e {

int run_suite(int argc, char** argv, const SuiteLimits& limits) {
    std::signal(SIGPIPE, SIG_IGN);

    auto home = make_run_home(limits.home_prefix);
    if (!home) {
        errline::write_line(std::string(limits.home_prefix) + ": cannot create a temporary data home");
        return 1;
    }
    g_run_home = *home;
    env::set("ORVO_HOME", home->string());
    // The tests rely on the defaults and on spawn requests being the only source of an
    // endpoint id in a child's environment.
    env::unset("ORVO_ENDPOINT_ID");
    env::unset("ORVO_INPUT_QUEUE_DEPTH");
    env::unset("ORVO_INJECT_COMMIT_DEADLINE_MS");

    ::testing::InitGoogleTest(&argc, argv);

    std::optional<std::chrono::nanoseconds> run_limit;
    int repeat = GTEST_FLAG_GET(repeat);
    if (repeat > 0) run_limit = scaled(limits.pass_limit) * repeat;
    // Owned by the listener list from here on.
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(scaled(limits.test_limit), run_limit));

    int rc = RUN_ALL_TESTS();

    clean_up_run();
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}

}  // namespace e2e
