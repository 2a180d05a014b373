// The incoming connections a host holds while they prove membership, and which of them gives
// way when a new one comes and there is no room.
//
// A stranger can open connections that never prove anything, as fast as the endpoint lets
// it, and from more than one address. Room is therefore shared out: one source address holds
// at most a quarter of `cap`, one prefix (a /24 for IPv4, a /64 for IPv6) at most half, and
// all together `cap`. A new connection past one of these takes the place of one already held,
// chosen so that a churner pushes out its own:
// - within the bound that was reached (the source, the prefix, or all), among those that have
//   not begun their proof (no proof bytes arrived yet), the prefix holding the most, within it
//   the source holding the most, and of that source the one held longest;
// - a connection whose proof has begun gives way only when none in that bound has not begun
//   (by the same choice among those that have), so that a member, which begins within a round
//   trip of its handshake, cannot be pushed out by silent newcomers, while peers that begin
//   and then stall still cannot hold more than their share.
//
// Network thread only (no lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string_view>

namespace nethost::detail {

class UnprovenSet {
public:
    explicit UnprovenSet(size_t cap);

    struct Admission {
        uint64_t ticket = 0;                 // the new connection's
        std::optional<uint64_t> gives_way;   // held before, to be closed now
    };
    // Notes a new connection from `source` (an IP address as text: "1.2.3.4", "[::1]" or
    // "::1"; anything else counts as one unknown source).
    Admission add(std::string_view source);
    // The connection's first proof bytes have arrived.
    void begun(uint64_t ticket);
    // The connection has proved, failed or gone.
    void remove(uint64_t ticket);
    size_t size() const { return held_.size(); }

    size_t source_share() const { return source_share_; }
    size_t prefix_share() const { return prefix_share_; }

private:
    struct Addr {
        std::array<uint8_t, 16> bytes{};
        bool v6 = false;
        bool operator==(const Addr&) const = default;
    };
    struct Held {
        uint64_t ticket;
        Addr source;
        Addr prefix;
        bool begun = false;
    };
    static Addr parse(std::string_view text);
    static Addr prefix_of(const Addr& a);

    size_t cap_, source_share_, prefix_share_;
    std::list<Held> held_;  // oldest first
    uint64_t next_ticket_ = 0;
};

}  // namespace nethost::detail
