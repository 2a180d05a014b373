// How often new connections may begin from one source address and from one network prefix
// (a /24 for IPv4, a /64 for IPv6, where one party usually holds every address): a token
// bucket per source and one per prefix, both of which a new connection needs a token from.
// It decides on the packet's address alone, before any state or cryptography is spent, so
// refusing costs next to nothing.
//
// The table of buckets is bounded: a bucket that has refilled is the same as none and is
// forgotten when room is needed; while every bucket kept is still refilling, sources and
// prefixes without one share a single bucket of their kind, so that addresses never seen
// before cannot buy fresh allowances by outnumbering the table.
//
// Endpoint thread only (no lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "endpoint/quic_addr.hpp"

namespace quic {

struct RateLimits {
    double source_rate = 0;  // tokens a second
    double source_burst = 1;
    double prefix_rate = 0;
    double prefix_burst = 1;
    size_t table_size = 1;  // buckets kept, sources and prefixes together
};

class RateLimiter {
public:
    explicit RateLimiter(RateLimits limits);

    // True when both the source's and its prefix's bucket hold a token at `now_ns` (a
    // monotonic time), and then takes one from each. An IPv4 address mapped into IPv6 counts
    // as the IPv4 address; the port plays no part.
    bool take(const SockAddr& source, uint64_t now_ns);

    // Buckets kept now.
    size_t size() const { return buckets_.size(); }

private:
    struct Key {
        std::array<uint8_t, 16> bytes{};
        uint8_t bits = 0;  // prefix length: 32 or 24 (IPv4), 128 or 64 (IPv6)
        bool v6 = false;
        bool operator==(const Key& o) const { return bits == o.bits && v6 == o.v6 && bytes == o.bytes; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    struct Bucket {
        double tokens = 0;
        uint64_t at = 0;  // when `tokens` was last brought up to date
    };

    // The bucket of `k`, brought up to date; a new one starts full. The shared bucket of its
    // kind when the table is full of buckets that are still refilling.
    Bucket& bucket(const Key& k, double rate, double burst, uint64_t now);
    void refill(Bucket& b, double rate, double burst, uint64_t now) const;
    // Forgets the buckets that have refilled by `now`.
    void sweep(uint64_t now);

    RateLimits lim_;
    std::unordered_map<Key, Bucket, KeyHash> buckets_;
    Bucket overflow_source_, overflow_prefix_;
    uint64_t last_sweep_ = 0;
    bool swept_ = false;
};

}  // namespace quic
