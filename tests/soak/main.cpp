// Entry of the soak test: one test, bounded as a whole.
#include "harness.hpp"

int main(int argc, char** argv) {
    // Every wait inside the test has its own, shorter bound.
    return e2e::run_suite(argc, argv, {"orvo-soak", std::chrono::seconds(150), std::chrono::seconds(150)});
}
