// Dialing: a dial's checks of the address and its targets, and each attempt, a new
// connection whose handshake completes the attempt.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"
#include "endpoint/dial.hpp"

namespace quic {

// Failures found here complete `op` at once, before the connection joins `conns`; after that the
// outcome reaches `op` through `connect_op`.
void Core::attempt(const OpPtr<ConnectResult>& op, const udp::endpoint& target, const tls::Key32& expected,
                   const std::string& alpn) {
    auto fail = [&](std::string text) { op->complete(err(EndpointError::connect(std::move(text)))); };
    if (torn_down) return fail("endpoint closed");
    if (conns.size() >= kMaxConns) return fail("too many connections");
    auto c = std::make_shared<Conn>(this, true, target);
    c->expected = expected;
    if (auto r = c->init_client(alpn); !r.ok()) {
        // `by_cid` holds strong references, so ids registered before the failure would keep the
        // dead connection alive and still route datagrams to it.
        for (auto& key : c->cids) by_cid.erase(key);
        c->release_window();
        return fail(r.error());
    }
    conns.insert(c);
    nconns.fetch_add(1, std::memory_order_relaxed);
    c->connect_op = op;
    // Weak, since the connection holds the op through `connect_op`: a strong reference would tie
    // the two in a cycle.
    std::weak_ptr<Conn> w = c;
    // A cancelled attempt leaves nothing: the half-made connection goes at once.
    op->on_cancel = [w] {
        if (auto conn = w.lock()) {
            // Cleared first, so that closing the connection cannot reach the cancelled op through
            // it. A connection past its handshake is left running.
            conn->connect_op = nullptr;
            if (conn->state == Conn::State::Handshaking) {
                conn->close_app(0, "", ConnectionError::Kind::Cancelled);
                conn->destroy();
            }
        }
    };
    c->flush();
}

// Gathers the targets, from the caller or the resolver, keeps the distinct ones this socket can
// reach, and hands them to a `Dial`. With none left, `op` fails before any attempt.
void Core::connect(const OpPtr<ConnectResult>& op, EndpointAddr addr, std::string alpn) {
    auto fail = [&](std::string text) { op->complete(err(EndpointError::connect(std::move(text)))); };
    // TLS carries a protocol label behind a one-byte length and forbids an empty one, hence 1 to
    // 255 bytes.
    if (alpn.empty() || alpn.size() > 255) return fail("invalid protocol label");
    std::string id_hex = addr.id.to_hex();
    bool any_ip = std::any_of(addr.addrs.begin(), addr.addrs.end(),
                              [](const TransportAddr& a) { return a.kind == TransportAddr::Kind::Ip; });
    if (!any_ip) {
        endpoint::Resolver r;
        {
            // Copied under the lock and called outside it, so a resolver that takes long does not
            // hold `cfg_mu`.
            std::lock_guard<std::mutex> l(cfg_mu);
            r = resolver;
        }
        if (r) {
            for (auto& a : r(addr.id)) addr.addrs.push_back(std::move(a));
        } else if (addr.addrs.empty()) {
            return fail(fmt::format("no address known for {} and no resolver", id_hex));
        }
    }
    auto dial = std::make_shared<Dial>(this, op);
    // Taken after the resolver has added its addresses; an empty list is not relay-only and gets
    // its own error below.
    bool relay_only = !addr.addrs.empty();
    // Whether any IP address parsed: when none did, the error says so, not the family.
    bool any_parsed = false;
    for (const auto& a : addr.addrs) {
        if (a.kind != TransportAddr::Kind::Ip) continue;
        relay_only = false;
        auto sa = parse_sock_addr(a.text);
        if (!sa) continue;
        any_parsed = true;
        if (sa->v6 != local.address().is_v6()) {
            dial->skipped.push_back(a.text + ": not of this socket's address family");
            continue;
        }
        auto t = to_udp(*sa);
        if (std::find(dial->targets.begin(), dial->targets.end(), t) == dial->targets.end()) dial->targets.push_back(t);
    }
    if (dial->targets.empty()) {
        // The order matters: a relay-only list also leaves `any_parsed` false, and would otherwise
        // be reported as unparsable.
        if (relay_only)
            return fail(fmt::format("no dialable address for {}: relay and custom addresses are not supported here",
                                    id_hex));
        if (addr.addrs.empty()) return fail(fmt::format("no address found for {}", id_hex));
        if (!any_parsed)
            return fail(fmt::format("no address of {} could be parsed as an IP socket address", id_hex));
        return fail(fmt::format("no address of {} is reachable from this socket's address family", id_hex));
    }
    dial->expected = addr.id.to_bytes();
    dial->alpn = std::move(alpn);
    // One slot per target, so sized only once the list is final.
    dial->causes.resize(dial->targets.size());
    // Cancelling the dial cancels every attempt still running.
    std::weak_ptr<Dial> wd = dial;
    op->on_cancel = [wd] {
        if (auto d = wd.lock()) d->stop();
    };
    dial->start_next();
}

}  // namespace quic
