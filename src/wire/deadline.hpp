// The time a stream operation may be bounded by: a point on the monotonic clock. Every
// operation of the codec's streams, frame readers and frame budget takes one as an option;
// none means no bound.
#pragma once

#include <chrono>

namespace codec {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

}  // namespace codec
