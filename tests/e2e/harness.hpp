// The entry of a suite that drives brokers in the process.
#pragma once

#include <chrono>
#include <string_view>

namespace e2e {

struct SuiteLimits {
    std::string_view home_prefix;      // the temporary data home is <tmp>/<prefix>-XXXXXX
    std::chrono::seconds test_limit;   // one test, before scaling
    std::chrono::seconds pass_limit;   // one pass over the suite, before scaling
};

// Ignores SIGPIPE, points ORVO_HOME at a fresh temporary folder and clears the variables the
// broker reads, all before any thread starts; runs GoogleTest under the watchdogs; removes the
// run's data home and socket files; ends the process with the tests' status without running
// static destructors. Never returns but for a data home that cannot be made.
int run_suite(int argc, char** argv, const SuiteLimits& limits);

}  // namespace e2e
