// A packet of a QUIC version this endpoint lacks: one large enough to begin a connection is
// answered with a Version Negotiation packet that lists version 1 and echoes the packet's
// connection ids swapped; anything smaller, or a Version Negotiation packet itself, gets no
// answer; and the answers are bounded per source as first Initials are.
#include <poll.h>

#include <string>
#include <vector>

#include "support/endpoint_support.hpp"

namespace version_test {

using namespace endpoint_test;

// A long header packet of `size` bytes (padded with zeros) for `version` with these ids.
std::string long_packet(uint32_t version, const std::string& dcid, const std::string& scid, size_t size) {
    std::string p;
    p += static_cast<char>(0xc3);
    for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((version >> s) & 0xff);
    p += static_cast<char>(dcid.size());
    p += dcid;
    p += static_cast<char>(scid.size());
    p += scid;
    p.resize(std::max(size, p.size()), '\0');
    return p;
}

// The next datagram on `fd` within `wait`, or none.
std::optional<std::string> receive(int fd, Ms wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// A Version Negotiation packet taken apart: "" when it is one, else what is wrong with it.
struct Negotiation {
    std::string dcid, scid;
    std::vector<uint32_t> versions;
};
std::string parse_negotiation(const std::string& d, Negotiation& out) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
    if (d.size() < 7 || !(byte(0) & 0x80)) return "not a long header packet";
    if (d.compare(1, 4, std::string(4, '\0')) != 0) return "version field is not 0";
    size_t at = 5;
    for (std::string* id : {&out.dcid, &out.scid}) {
        if (at >= d.size()) return "cut short";
        size_t len = byte(at++);
        if (at + len > d.size()) return "cut short";
        *id = d.substr(at, len);
        at += len;
    }
    if ((d.size() - at) % 4 != 0 || at == d.size()) return "no whole list of versions";
    for (; at < d.size(); at += 4)
        out.versions.push_back(uint32_t{byte(at)} << 24 | uint32_t{byte(at + 1)} << 16 | uint32_t{byte(at + 2)} << 8 |
                               byte(at + 3));
    return "";
}

struct Probe {
    int fd = udp_socket_on("127.0.0.1");
    ~Probe() { ::close(fd); }
    void send(const endpoint::Endpoint& ep, const std::string& pkt) {
        auto to = loopback_to(port_of(ep));
        ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

TEST(EndpointVersion, UnknownVersionGetsVersionNegotiation) {
    struct Case {
        const char* name;
        uint32_t version;
        std::string dcid, scid;
        size_t size;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"1200 bytes", 0x1a2a3a4a, "dcid-8by", "scid5", 1200, true},
        {"longer than a connection id of version 1", 0x1a2a3a4a, std::string(40, 'd'), std::string(30, 's'), 1400,
         true},
        {"no source id, a reserved version", 0x0a1a2a3a, "12345678", "", 1500, true},
        {"1199 bytes", 0x1a2a3a4a, "dcid-8by", "scid5", 1199, false},
        {"a Version Negotiation packet", 0, "dcid-8by", "scid5", 1200, false},
    };
    auto ep = bind_endpoint();
    ep.listen(kAlpn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        probe.send(ep, long_packet(c.version, c.dcid, c.scid, c.size));
        auto got = receive(probe.fd, bound(c.answered ? 2000 : 300));
        if (!c.answered) {
            EXPECT_FALSE(got) << "answered with " << got->size() << " bytes";
            continue;
        }
        ASSERT_TRUE(got) << "no Version Negotiation packet";
        Negotiation vn;
        ASSERT_EQ(parse_negotiation(*got, vn), "");
        EXPECT_EQ(vn.dcid, c.scid) << "its destination id is the packet's source id";
        EXPECT_EQ(vn.scid, c.dcid) << "its source id is the packet's destination id";
        EXPECT_NE(std::find(vn.versions.begin(), vn.versions.end(), 1u), vn.versions.end()) << "version 1 listed";
        EXPECT_EQ(std::find(vn.versions.begin(), vn.versions.end(), c.version), vn.versions.end());
        EXPECT_LT(got->size(), c.size) << "an answer is smaller than the packet";
        EXPECT_FALSE(receive(probe.fd, Ms(100))) << "one answer per packet";
    }
}

// The answers take their tokens from the buckets of a source's first Initials: past the burst
// a source gets no more, so a forged source cannot turn the endpoint on a third party.
TEST(EndpointVersion, AnswersAreBoundedPerSource) {
    endpoint::Options o;
    o.new_conn_source_burst = 6;  // half of it, 3, for first Initials and these answers
    o.new_conn_source_rate = 0.001;
    auto ep = bind_endpoint(o);
    ep.listen(kAlpn);
    Probe probe;
    for (int i = 0; i < 10; ++i) probe.send(ep, long_packet(0x1a2a3a4a, "dcid-8by", "scid5", 1200));
    EXPECT_EQ(count_datagrams(probe.fd, bound(500)), 3);
    // Another source is not held back by that one.
    Probe other;
    ::close(other.fd);
    other.fd = udp_socket_on("127.0.0.2");
    other.send(ep, long_packet(0x1a2a3a4a, "dcid-8by", "scid5", 1200));
    EXPECT_TRUE(receive(other.fd, bound(2000)));
}

}  // namespace version_test
