// Entry of every unit-test executable: the process-wide rules hold before any test starts.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVO_LEAK_CHECK 1
#endif
#ifdef ORVO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
#ifdef ORVO_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    // Detached threads of brokers and sessions may still run: end without static destructors
    // pulling their tables away under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
