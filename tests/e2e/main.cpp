// Entry of the end-to-end suite.
#include "harness.hpp"

int main(int argc, char** argv) {
    // Every wait inside a test has its own, shorter bound; these catch whatever slips past.
    return e2e::run_suite(argc, argv, {"orvo-daemon-e2e", std::chrono::seconds(60), std::chrono::seconds(240)});
}
