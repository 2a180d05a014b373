/*
 * Decides, for each new connection, whether a held one must make room and which one that is. The
 * address text becomes a comparable source and prefix; admission counts both among the held
 * entries and, when a bound is reached, erases one entry before appending the newcomer. The list
 * therefore stays in arrival order, which the choice relies on to settle ties. The caller keeps
 * the returned ticket and hands it back to mark or drop the entry.
 */
#include "nethost/unproven.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nethost::detail {

// Each bound is at least 1, so a bound that is reached has an entry that can give way. Shares
// round down: a cap of 10 gives 2 and 5. Both read cap_, which must stay declared before them to
// be initialised first.
UnprovenSet::UnprovenSet(size_t cap)
    : cap_(std::max<size_t>(1, cap)),
      source_share_(std::max<size_t>(1, cap_ / 4)),
      prefix_share_(std::max<size_t>(1, cap_ / 2)) {}

UnprovenSet::Addr UnprovenSet::parse(std::string_view text) {
    Addr a;
    std::string t(text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    // inet_pton accepts no zone suffix, so "fe80::1%eth0" is parsed as "fe80::1".
    if (auto pct = t.find('%'); pct != std::string::npos) t.resize(pct);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        std::memcpy(a.bytes.data(), &v4, 4);
    } else if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(&v6, kMapped, sizeof kMapped) == 0) {
            std::memcpy(a.bytes.data(), reinterpret_cast<const uint8_t*>(&v6) + 12, 4);
        } else {
            std::memcpy(a.bytes.data(), &v6, 16);
            a.v6 = true;
        }
    }
    return a;
}

UnprovenSet::Addr UnprovenSet::prefix_of(const Addr& a) {
    Addr p = a;
    std::fill(p.bytes.begin() + (a.v6 ? 8 : 3), p.bytes.end(), uint8_t{0});
    return p;
}

UnprovenSet::Admission UnprovenSet::add(std::string_view source) {
    const Addr src = parse(source);
    const Addr pfx = prefix_of(src);
    size_t n_src = 0, n_pfx = 0;
    for (const auto& h : held_) {
        n_src += h.source == src;
        n_pfx += h.prefix == pfx;
    }
    // The first bound the newcomer would pass.
    enum class Scope { None, Source, Prefix, All } scope = Scope::None;
    // The counts leave the newcomer out, hence >=. The narrowest full bound goes first: an entry
    // erased there also frees a place in the wider bounds, so one eviction is enough.
    if (n_src >= source_share_)
        scope = Scope::Source;
    else if (n_pfx >= prefix_share_)
        scope = Scope::Prefix;
    else if (held_.size() >= cap_)
        scope = Scope::All;

    Admission out;
    if (scope != Scope::None) {
        auto in_scope = [&](const Held& h) {
            return scope == Scope::All || (scope == Scope::Source ? h.source == src : h.prefix == pfx);
        };
        // Those that have not begun, or when every one in the bound has, all of them.
        std::vector<std::list<Held>::iterator> pool;
        for (bool begun : {false, true}) {
            for (auto it = held_.begin(); it != held_.end(); ++it)
                if (in_scope(*it) && it->begun == begun) pool.push_back(it);
            if (!pool.empty()) break;
        }
        // The prefix holding the most, then its source holding the most, then the one held
        // longest; a tie goes to the group whose oldest is oldest (the pool is oldest first).
        auto count = [&](auto same) {
            // Counts over the pool as it is when called, so the source counts below see the chosen
            // prefix alone.
            return [&pool, same](const std::list<Held>::iterator& it) {
                return std::count_if(pool.begin(), pool.end(), [&](const auto& o) { return same(*o, *it); });
            };
        };
        auto by_prefix = count([](const Held& a, const Held& b) { return a.prefix == b.prefix; });
        auto most_prefix = std::max_element(pool.begin(), pool.end(),
                                            [&](const auto& a, const auto& b) { return by_prefix(a) < by_prefix(b); });
        // Copied out because erase_if shifts the pool's elements, after which most_prefix no
        // longer points at the chosen one.
        const Addr chosen = (*most_prefix)->prefix;
        std::erase_if(pool, [&](const auto& it) { return !(it->prefix == chosen); });
        auto by_source = count([](const Held& a, const Held& b) { return a.source == b.source; });
        auto victim = std::max_element(pool.begin(), pool.end(),
                                       [&](const auto& a, const auto& b) { return by_source(a) < by_source(b); });
        // The ticket is read before the erase destroys its entry.
        out.gives_way = (*victim)->ticket;
        held_.erase(*victim);
    }
    out.ticket = next_ticket_++;
    held_.push_back(Held{out.ticket, src, pfx, false});
    return out;
}

void UnprovenSet::begun(uint64_t ticket) {
    for (auto& h : held_)
        if (h.ticket == ticket) h.begun = true;
}

void UnprovenSet::remove(uint64_t ticket) {
    held_.remove_if([&](const Held& h) { return h.ticket == ticket; });
}

}  // namespace nethost::detail
