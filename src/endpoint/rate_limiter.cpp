/*
 * Decides whether a new connection may begin by drawing on two token buckets, one for the source
 * address and one for its network prefix. `take` reduces the address to two keys, finds or adds
 * the prefix's group and then the source within it, refills both buckets and spends from both or
 * neither. Adding a bucket to a full table first sweeps out refilled ones, at most once per
 * `kSweepEvery`, then evicts by rank. `order_` is keyed by values computed from each group, so a
 * group's source count and `used` may change only while its entry is out of the map.
 */
#include "endpoint/rate_limiter.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace quic {

namespace {

// A full table is swept at most this often (nanoseconds): each sweep walks every bucket.
constexpr uint64_t kSweepEvery = 50'000'000;

}  // namespace

size_t RateLimiter::KeyHash::operator()(const Key& k) const {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull + (a << 6) + (a >> 2));
    // An IPv4 and an IPv6 key can hold the same bytes, so the family is mixed in as well.
    h ^= (k.v6 ? 1ull : 0ull) * 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(h ^ (h >> 31));
}

RateLimiter::RateLimiter(RateLimits limits) : lim_(limits) {
    // `take` needs a whole token, which a burst below 1 could never hold. The table needs two
    // places because one call uses a prefix bucket and a source bucket together.
    lim_.source_burst = std::max(1.0, lim_.source_burst);
    lim_.prefix_burst = std::max(1.0, lim_.prefix_burst);
    lim_.table_size = std::max<size_t>(2, lim_.table_size);
}

void RateLimiter::refill(Bucket& b, double rate, double burst, uint64_t now) const {
    // The guard keeps the unsigned subtraction from wrapping when `now` is not later. At a rate of
    // 2, 500,000,000 ns adds 1 token, capped at `burst`.
    if (now > b.at) b.tokens = std::min(burst, b.tokens + rate * static_cast<double>(now - b.at) * 1e-9);
    b.at = std::max(b.at, now);
}

template <class Change>
void RateLimiter::rerank(GroupRef g, Change change) {
    // The entry must be extracted before `change` runs: afterwards the computed rank would no
    // longer match its key.
    auto node = order_.extract(rank_of(g->second));
    change(g->second);
    node.key() = rank_of(g->second);
    order_.insert(std::move(node));
}

void RateLimiter::sweep(const Group* keep, uint64_t now) {
    last_sweep_ = now;
    swept_ = true;
    for (auto it = groups_.begin(); it != groups_.end();) {
        Group& g = it->second;
        order_.erase(rank_of(g));
        for (auto s = g.sources.begin(); s != g.sources.end();) {
            refill(s->bucket, lim_.source_rate, lim_.source_burst, now);
            if (s->bucket.tokens >= lim_.source_burst) {
                // The index entry goes first, since its key is read from the list node erased
                // next.
                sources_.erase(s->key);
                s = g.sources.erase(s);
            } else {
                ++s;
            }
        }
        refill(g.bucket, lim_.prefix_rate, lim_.prefix_burst, now);
        // A prefix whose sources are still kept keeps its bucket too: they are found through it.
        if (&g != keep && g.sources.empty() && g.bucket.tokens >= lim_.prefix_burst) {
            it = groups_.erase(it);
            continue;
        }
        order_.emplace(rank_of(g), &*it);
        ++it;
    }
}

bool RateLimiter::give_way(const Group* keep) {
    auto it = order_.begin();
    // `keep` without a source is the group of the address being looked up: its own bucket
    // must stay. It comes first only when every group holds one bucket, so the next one
    // holds as many.
    if (it != order_.end() && &it->second->second == keep && keep->sources.empty()) ++it;
    if (it == order_.end()) return false;
    GroupRef g = it->second;
    if (g->second.sources.empty()) {
        order_.erase(it);
        // Copied because erasing the group destroys the key that `g` refers to.
        const Key k = g->first;
        groups_.erase(k);
        return true;
    }
    // `used` stays as it was: a group going from 3 buckets to 2 now ranks by age among those
    // holding 2.
    rerank(g, [&](Group& grp) {
        sources_.erase(grp.sources.front().key);
        grp.sources.pop_front();
    });
    return true;
}

void RateLimiter::make_room(const Group* keep, uint64_t now) {
    if (size() < lim_.table_size) return;
    if (!swept_ || now - last_sweep_ >= kSweepEvery) sweep(keep, now);
    while (size() >= lim_.table_size && give_way(keep)) {
    }
}

RateLimiter::GroupRef RateLimiter::group(const Key& k, uint64_t now) {
    if (auto it = groups_.find(k); it != groups_.end()) return &*it;
    make_room(nullptr, now);
    GroupRef g = &*groups_.emplace(k, Group{Bucket{lim_.prefix_burst, now}, {}, ++uses_}).first;
    order_.emplace(rank_of(g->second), g);
    return g;
}

RateLimiter::Bucket& RateLimiter::source(GroupRef g, const Key& k, uint64_t now) {
    const auto found = sources_.find(k);
    const bool fresh = found == sources_.end();
    // Room is made while `g` is still ranked: when it holds the most, it gives up its own.
    if (fresh) make_room(&g->second, now);
    rerank(g, [&](Group& grp) {
        if (fresh) {
            grp.sources.push_back(Source{k, Bucket{lim_.source_burst, now}});
            sources_.emplace(k, std::prev(grp.sources.end()));
        } else {
            // Splicing moves the node to the most recently used end without invalidating the
            // iterator kept in `sources_`.
            grp.sources.splice(grp.sources.end(), grp.sources, found->second);
        }
        grp.used = ++uses_;
    });
    return g->second.sources.back().bucket;
}

SockAddr source_of(const SockAddr& a) {
    SockAddr s;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.v6 && std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
        std::copy_n(a.bytes.begin() + 12, 4, s.bytes.begin());
    } else if (a.v6) {
        s.bytes = a.bytes;
        s.v6 = true;
    } else {
        std::copy_n(a.bytes.begin(), 4, s.bytes.begin());
    }
    return s;
}

SockAddr prefix_of(const SockAddr& a) {
    SockAddr p = source_of(a);
    std::fill(p.bytes.begin() + (p.v6 ? 8 : 3), p.bytes.end(), uint8_t{0});
    return p;
}

bool RateLimiter::take(const SockAddr& source_addr, uint64_t now_ns) {
    const SockAddr sa = source_of(source_addr), pa = prefix_of(source_addr);
    const Key src{sa.bytes, sa.v6}, pfx{pa.bytes, pa.v6};

    GroupRef g = group(pfx, now_ns);
    Bucket& s = source(g, src, now_ns);
    Bucket& p = g->second.bucket;
    refill(s, lim_.source_rate, lim_.source_burst, now_ns);
    refill(p, lim_.prefix_rate, lim_.prefix_burst, now_ns);
    // A refusal spends no token from either bucket, yet the lookups above have already marked both
    // as recently used.
    if (s.tokens < 1.0 || p.tokens < 1.0) return false;
    s.tokens -= 1.0;
    p.tokens -= 1.0;
    return true;
}

}  // namespace quic
