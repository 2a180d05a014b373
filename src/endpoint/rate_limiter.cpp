#include "endpoint/rate_limiter.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace quic {

namespace {

// A full table is swept at most this often (nanoseconds): each sweep walks every bucket.
constexpr uint64_t kSweepEvery = 50'000'000;

bool is_source_bits(uint8_t bits) { return bits == 32 || bits == 128; }

}  // namespace

size_t RateLimiter::KeyHash::operator()(const Key& k) const {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull + (a << 6) + (a >> 2));
    h ^= (static_cast<uint64_t>(k.bits) << 1 | (k.v6 ? 1 : 0)) * 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(h ^ (h >> 31));
}

RateLimiter::RateLimiter(RateLimits limits) : lim_(limits) {
    lim_.source_burst = std::max(1.0, lim_.source_burst);
    lim_.prefix_burst = std::max(1.0, lim_.prefix_burst);
    lim_.table_size = std::max<size_t>(2, lim_.table_size);
    overflow_source_.tokens = lim_.source_burst;
    overflow_prefix_.tokens = lim_.prefix_burst;
}

void RateLimiter::refill(Bucket& b, double rate, double burst, uint64_t now) const {
    if (now > b.at) b.tokens = std::min(burst, b.tokens + rate * static_cast<double>(now - b.at) * 1e-9);
    b.at = std::max(b.at, now);
}

void RateLimiter::sweep(uint64_t now) {
    last_sweep_ = now;
    swept_ = true;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const bool src = is_source_bits(it->first.bits);
        const double burst = src ? lim_.source_burst : lim_.prefix_burst;
        refill(it->second, src ? lim_.source_rate : lim_.prefix_rate, burst, now);
        it = it->second.tokens >= burst ? buckets_.erase(it) : std::next(it);
    }
}

RateLimiter::Bucket& RateLimiter::bucket(const Key& k, double rate, double burst, uint64_t now) {
    auto it = buckets_.find(k);
    if (it == buckets_.end()) {
        if (buckets_.size() >= lim_.table_size && (!swept_ || now - last_sweep_ >= kSweepEvery)) sweep(now);
        if (buckets_.size() >= lim_.table_size) {
            Bucket& shared = is_source_bits(k.bits) ? overflow_source_ : overflow_prefix_;
            refill(shared, rate, burst, now);
            return shared;
        }
        it = buckets_.emplace(k, Bucket{burst, now}).first;
    }
    refill(it->second, rate, burst, now);
    return it->second;
}

bool RateLimiter::take(const SockAddr& source, uint64_t now_ns) {
    Key src;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (source.v6 && std::memcmp(source.bytes.data(), kMapped, sizeof kMapped) == 0) {
        std::copy_n(source.bytes.begin() + 12, 4, src.bytes.begin());
    } else if (source.v6) {
        src.bytes = source.bytes;
        src.v6 = true;
    } else {
        std::copy_n(source.bytes.begin(), 4, src.bytes.begin());
    }
    src.bits = src.v6 ? 128 : 32;
    Key pfx = src;
    pfx.bits = src.v6 ? 64 : 24;
    std::fill(pfx.bytes.begin() + (src.v6 ? 8 : 3), pfx.bytes.end(), uint8_t{0});

    // Looked up one after the other: the second lookup may insert, which would move the
    // first bucket, so its answer is read before.
    const bool src_ok = bucket(src, lim_.source_rate, lim_.source_burst, now_ns).tokens >= 1.0;
    Bucket& p = bucket(pfx, lim_.prefix_rate, lim_.prefix_burst, now_ns);
    if (!src_ok || p.tokens < 1.0) return false;
    p.tokens -= 1.0;
    bucket(src, lim_.source_rate, lim_.source_burst, now_ns).tokens -= 1.0;
    return true;
}

}  // namespace quic
