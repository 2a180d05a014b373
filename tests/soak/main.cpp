// Entry of the soak test. The process-wide rules hold before any thread starts (SIGPIPE
// ignored, a data home of its own for the run), a watchdog ends a run that overstays, and
// the process ends without static destructors: the serve-forever broker and whatever it
// still runs are alive when the last test returns.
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

#include "common/env.hpp"
#include "common/errline.hpp"
#include "common/text.hpp"
#include "timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The whole run, before scaling; every wait inside the test has its own, shorter bound.
constexpr std::chrono::seconds kRunLimit{150};

std::filesystem::path g_run_home;

void clean_up_run() {
    std::error_code ec;
    if (!g_run_home.empty()) std::filesystem::remove_all(g_run_home, ec);
}

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    explicit Watchdog(std::chrono::nanoseconds limit) : limit_(limit), start_(Clock::now()) {
        std::thread([this] { watch(); }).detach();
    }
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard l(m_);
        running_ = std::string(info.test_suite_name()) + "." + info.name();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard l(m_);
        running_.reset();
    }

private:
    void watch() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (Clock::now() - start_ < limit_) continue;
            std::string line = "watchdog: the soak run exceeded " +
                               text::debug_duration(std::chrono::duration_cast<std::chrono::milliseconds>(limit_));
            {
                std::lock_guard l(m_);
                if (running_) line += " (running " + *running_ + ")";
            }
            clean_up_run();
            std::cout.flush();
            std::fflush(stdout);
            errline::write_line(line);
            std::_Exit(1);
        }
    }

    std::mutex m_;
    std::optional<std::string> running_;
    const std::chrono::nanoseconds limit_;
    const Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "orvo-soak-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        errline::write_line("soak: cannot create a temporary data home");
        return 1;
    }
    g_run_home = templ;
    env::set("ORVO_HOME", templ);
    // The soak relies on the broker's defaults.
    env::unset("ORVO_ENDPOINT_ID");
    env::unset("ORVO_INPUT_QUEUE_DEPTH");
    env::unset("ORVO_INJECT_COMMIT_DEADLINE_MS");

    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(e2e::scaled(kRunLimit)));

    int rc = RUN_ALL_TESTS();

    clean_up_run();
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
