// How much a test's waits are stretched: ORVO_TEST_TIMEOUT_SCALE when it is a positive number
// (the sanitizer runs set it), else 1. Every bound that a passing test needs goes through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace test_timeout {

inline double scale() {
    const char* v = std::getenv("ORVO_TEST_TIMEOUT_SCALE");
    if (!v) return 1.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return end != v && *end == '\0' && d > 0 ? d : 1.0;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * scale()));
}

}  // namespace test_timeout
