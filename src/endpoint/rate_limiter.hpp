// How often new connections may begin from one source address and from one network prefix
// (a /24 for IPv4, a /64 for IPv6, where one party usually holds every address): a token
// bucket per source and one per prefix, both of which a new connection needs a token from.
// It decides on the packet's address alone, before any state or cryptography is spent, so
// refusing costs next to nothing.
//
// The table of buckets is bounded, and every address it holds has a bucket of its own: no
// two parties ever draw on one bucket. When room is needed, a bucket that has refilled is the
// same as none and is forgotten first. While every bucket kept is still refilling, the prefix
// holding the most buckets (its own and its sources') gives one up: its source unused the
// longest, or its own bucket once it holds no source; of prefixes holding as many, the one
// unused the longest. So a party that comes from more addresses than the table holds pushes
// out its own buckets first, cannot refill its prefix's bucket by cycling through the
// prefix's sources, and a newcomer from a prefix with few buckets gets buckets of its own.
// A forgotten bucket starts full when its address comes back, which only ever favours that
// address.
//
// Endpoint thread only (no lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>

#include "endpoint/quic_addr.hpp"

namespace quic {

// The address a source counts as (an IPv4 address mapped into IPv6 as the IPv4 address, and
// no port or scope), and its network prefix: the /24 or /64 that holds it.
SockAddr source_of(const SockAddr& a);
SockAddr prefix_of(const SockAddr& a);

struct RateLimits {
    double source_rate = 0;  // tokens a second
    double source_burst = 1;
    double prefix_rate = 0;
    double prefix_burst = 1;
    size_t table_size = 1;  // buckets kept, sources and prefixes together (at least 2)
};

class RateLimiter {
public:
    explicit RateLimiter(RateLimits limits);

    // True when both the source's and its prefix's bucket hold a token at `now_ns` (a
    // monotonic time), and then takes one from each. An IPv4 address mapped into IPv6 counts
    // as the IPv4 address; the port plays no part.
    bool take(const SockAddr& source, uint64_t now_ns);

    // Buckets kept now.
    size_t size() const { return groups_.size() + sources_.size(); }

private:
    struct Key {
        std::array<uint8_t, 16> bytes{};
        bool v6 = false;
        bool operator==(const Key& o) const { return v6 == o.v6 && bytes == o.bytes; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    struct Bucket {
        double tokens = 0;
        uint64_t at = 0;  // when `tokens` was last brought up to date
    };
    struct Source {
        Key key;
        Bucket bucket;
    };
    // A prefix's own bucket and the buckets the table keeps of its sources.
    struct Group {
        Bucket bucket;
        std::list<Source> sources;  // unused the longest first
        uint64_t used = 0;          // when last used, as a count of uses (`uses_`)
        size_t held() const { return 1 + sources.size(); }
    };
    using Groups = std::unordered_map<Key, Group, KeyHash>;
    using GroupRef = Groups::value_type*;  // nodes stay put while others come and go
    // The order in which groups give way: the one holding the most first, then the one unused
    // the longest. `used` is unique, so no two groups rank alike.
    struct Rank {
        size_t held;
        uint64_t used;
        bool operator<(const Rank& o) const { return held != o.held ? held > o.held : used < o.used; }
    };
    static Rank rank_of(const Group& g) { return Rank{g.held(), g.used}; }

    // The group of prefix `k`, found or added (a new one starts full).
    GroupRef group(const Key& k, uint64_t now);
    // The bucket of source `k` in its prefix's group `g`, found or added (a new one starts
    // full); marks both used.
    Bucket& source(GroupRef g, const Key& k, uint64_t now);
    // Frees room for one more bucket; `keep`, a group about to be given a source, stays.
    void make_room(const Group* keep, uint64_t now);
    // Forgets the buckets that have refilled by `now`, except the group `keep`.
    void sweep(const Group* keep, uint64_t now);
    // Forgets one bucket of the group that gives way first; false when there is none but `keep`.
    bool give_way(const Group* keep);
    void refill(Bucket& b, double rate, double burst, uint64_t now) const;
    // Applies `change` to `g` and moves it to its new place in `order_` (reusing its node: this
    // runs on every packet that begins a connection).
    template <class Change>
    void rerank(GroupRef g, Change change);

    RateLimits lim_;
    Groups groups_;
    std::unordered_map<Key, std::list<Source>::iterator, KeyHash> sources_;  // into their group's list
    std::map<Rank, GroupRef> order_;  // every group, by `Rank`
    uint64_t uses_ = 0;
    uint64_t last_sweep_ = 0;
    bool swept_ = false;
};

}  // namespace quic
