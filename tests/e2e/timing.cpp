/*
 * Reads the time factor from the environment once and multiplies durations by it; changing the
 * variable after the first call has no effect.
 */
#include "timing.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/env.hpp"

namespace e2e {

double timeout_scale() {
    static const double scale = [] {
        auto v = env::get("ORVO_TEST_TIMEOUT_SCALE");
        if (!v.ok() || v->empty()) return 1.0;
        char* end = nullptr;
        double d = std::strtod(v->c_str(), &end);
        // Trailing text counts as unreadable: "2x" gives 1.0.
        if (end == v->c_str() || *end != '\0' || !std::isfinite(d) || d <= 0) return 1.0;
        return d;
    }();
    return scale;
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) {
    return std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(d.count()) * timeout_scale()));
}

}  // namespace e2e
