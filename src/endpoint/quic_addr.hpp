// Socket addresses as the endpoint writes them: "a.b.c.d:port" and "[v6]:port".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quic {

struct SockAddr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
    uint16_t port = 0;
    uint32_t scope = 0;               // IPv6 scope id ("%n" suffix), 0 when none

    // IPv4 before IPv6, then address bytes, then port.
    auto key() const { return std::tie(v6, bytes, port, scope); }
    bool operator==(const SockAddr& o) const { return key() == o.key(); }
    bool operator<(const SockAddr& o) const { return key() < o.key(); }
};

// Parses "1.2.3.4:5" or "[::1]:5" (a numeric scope as "%3" inside the brackets). No names.
std::optional<SockAddr> parse_sock_addr(std::string_view text);
std::string format_sock_addr(const SockAddr& a);

}  // namespace quic
