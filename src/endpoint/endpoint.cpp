// The public side of endpoint.hpp: endpoint addresses and their JSON form, the error texts,
// the handles (Endpoint, Connection, SendStream, RecvStream), which start their work on the
// endpoint thread and wait for it there, and the thin operations the network host and
// pairing call. The transport itself is declared in quic_transport.hpp and the headers it
// names.
#include "endpoint/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "endpoint/conn.hpp"
#include "endpoint/conn_ref.hpp"
#include "endpoint/core.hpp"
#include "endpoint/quic_transport.hpp"
#include "endpoint/stream.hpp"
#include "endpoint/stream_ref.hpp"

namespace quic {

// A leading bracket selects IPv6, and other text is split at its last colon and must be a dotted
// IPv4 address. "[fe80::1%3]:4433" gives the bytes of fe80::1, scope 3 and port 4433. An
// unbracketed "::1" lands in the IPv4 branch with host ":" and is refused there. Host names are
// not looked up.
std::optional<SockAddr> parse_sock_addr(std::string_view text) {
    SockAddr a;
    std::string host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The size test comes before the index: for "[::1]" the bracket is the last character, so
        // there is no port to read and the text is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        a.v6 = true;
        if (auto pct = host.find('%'); pct != std::string::npos) {
            auto scope = text::parse_u64(std::string_view(host).substr(pct + 1));
            // A scope of 0 is accepted but counts as none, so format_sock_addr leaves it out:
            // "[::1%0]:80" is written back as "[::1]:80".
            if (!scope || *scope > UINT32_MAX || host[pct + 1] == '+') return std::nullopt;
            a.scope = static_cast<uint32_t>(*scope);
            // The scope has to be cut off before inet_pton, which takes the bare address only.
            host.resize(pct);
        }
        if (inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        // An IPv4 address fills only the first four bytes, in network order; the IPv6 call above
        // fills sixteen.
        if (inet_pton(AF_INET, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
    }
    if (port_text.empty() || port_text.front() == '+') return std::nullopt;
    auto port = text::parse_u64(port_text);
    // Checked before the narrowing below, which would otherwise turn 65536 into port 0.
    if (!port || *port > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(*port);
    return a;
}

// Gives the one spelling that parsed addresses are stored in, since inet_ntop shortens IPv6:
// "[0:0:0:0:0:0:0:1]:80", once parsed, comes out as "[::1]:80". The buffer size covers the longest
// text of either family with its terminator.
std::string format_sock_addr(const SockAddr& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!a.v6) {
        inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
        return fmt::format("{}:{}", buf, a.port);
    }
    inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
    if (a.scope != 0) return fmt::format("[{}%{}]:{}", buf, a.scope, a.port);
    return fmt::format("[{}]:{}", buf, a.port);
}

}  // namespace quic

namespace endpoint {

// Rewrites a valid address in its canonical spelling, so two spellings of one address get the same
// text. Text that does not parse is kept as given and no error is raised, whereas the JSON reader
// below refuses it.
TransportAddr TransportAddr::ip(std::string socket_addr) {
    TransportAddr a;
    a.kind = Kind::Ip;
    auto parsed = quic::parse_sock_addr(socket_addr);
    a.text = parsed ? quic::format_sock_addr(*parsed) : std::move(socket_addr);
    return a;
}

TransportAddr TransportAddr::relay(std::string url) {
    TransportAddr a;
    a.kind = Kind::Relay;
    a.text = std::move(url);
    return a;
}

bool TransportAddr::operator<(const TransportAddr& o) const {
    if (kind != o.kind) return kind < o.kind;
    switch (kind) {
        case Kind::Ip: {
            auto a = quic::parse_sock_addr(text);
            auto b = quic::parse_sock_addr(o.text);
            if (a && b) return *a < *b;
            return text < o.text;
        }
        case Kind::Relay:
            return text < o.text;
        case Kind::Custom:
            return jsonrec::dump(custom) < jsonrec::dump(o.custom);
    }
    return false;
}

// Equality is derived from the order, so it looks only at what counts for the kind, and
// std::unique in normalise() merges just what the sort treats as equivalent.
bool TransportAddr::operator==(const TransportAddr& o) const { return !(*this < o) && !(o < *this); }

void EndpointAddr::normalise() {
    // The sort has to come first because std::unique merges neighbours only: B, A, B becomes A, B,
    // B and then A, B.
    std::stable_sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

}  // namespace endpoint

// One transport address is an object with exactly one key naming its kind.
template <>
struct jsonrec::Codec<endpoint::TransportAddr> {
    using T = endpoint::TransportAddr;
    static Result<T, Error> read(const Json& v, const Ctx&) {
        if (!v.is_object()) return err(invalid_type(v, "enum TransportAddr"));
        // Also guards the begin() calls below, which need an entry to refer to; an empty object
        // stops here.
        if (v.size() != 1) return err(invalid_value(v, "map with a single key"));
        const auto& key = v.begin().key();
        const auto& val = v.begin().value();
        static const std::vector<std::string_view> names{"Relay", "Ip", "Custom"};
        T a;
        if (key == "Ip") {
            if (!val.is_string()) return err(invalid_type(val, "socket address"));
            auto parsed = quic::parse_sock_addr(val.get<std::string>());
            if (!parsed) return err(std::string("invalid socket address syntax"));
            a.kind = T::Kind::Ip;
            // The canonical text is stored, not the one read, so an Ip address may be written back
            // in another spelling than it arrived in.
            a.text = quic::format_sock_addr(*parsed);
        } else if (key == "Relay") {
            if (!val.is_string()) return err(invalid_type(val, "a string"));
            a.kind = T::Kind::Relay;
            a.text = val.get<std::string>();
        } else if (key == "Custom") {
            if (!val.is_object()) return err(invalid_type(val, "struct CustomAddr"));
            a.kind = T::Kind::Custom;
            // Only the outer type is checked. What the object holds is carried along unexamined,
            // so that write() can return it unchanged.
            a.custom = val;
        } else {
            return err(unknown_variant(key, names));
        }
        return a;
    }
    static Json write(const T& a) {
        Json out = Json::object();
        switch (a.kind) {
            case T::Kind::Ip: out["Ip"] = a.text; break;
            case T::Kind::Relay: out["Relay"] = a.text; break;
            case T::Kind::Custom: out["Custom"] = a.custom; break;
        }
        return out;
    }
};

namespace endpoint {

namespace {

// The wire shape of an endpoint address before its id is checked.
struct AddrWire {
    std::string id;
    std::vector<TransportAddr> addrs;
};

}  // namespace
}  // namespace endpoint

// This stands after the Codec of TransportAddr because AddrWire holds a vector of them: a template
// specialisation must be declared before the first use that would instantiate it.
ORVO_RECORD(endpoint::AddrWire)
ORVO_RECORD_TABLE(endpoint::AddrWire, "EndpointAddr", field("id", &R::id), field("addrs", &R::addrs))

namespace endpoint {

jsonrec::Json addr_to_json(const EndpointAddr& a) {
    AddrWire w{a.id.to_hex(), a.addrs};
    return jsonrec::to_json(w);
}

// Checks in stages, and the first failure decides the text: the JSON shape with each address, then
// the hex digits, the length, and whether the bytes form a valid key.
Result<EndpointAddr, std::string> addr_from_json(const jsonrec::Json& v) {
    auto w = jsonrec::from_json<AddrWire>(v);
    if (!w.ok()) return err(std::move(w).error());
    auto bytes = encoding::hex_decode(w->id);
    if (!bytes) return err(identity::IdentityError::bad_hex().to_string());
    // Must precede the copy, which writes as many bytes as were decoded into an array of 32. An id
    // of 62 hex digits decodes to 31 bytes and is refused here.
    if (bytes->size() != 32) return err(identity::IdentityError::bad_length(32, bytes->size()).to_string());
    identity::Bytes32 b{};
    std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(b.data()));
    auto key = IdentityPublicKey::from_bytes(b);
    if (!key.ok()) return err(key.error().to_string());
    EndpointAddr out{key.value(), std::move(w->addrs)};
    // The input may list addresses in any order and more than once; EndpointAddr promises a sorted
    // set.
    out.normalise();
    return out;
}

std::string EndpointError::to_string() const {
    if (kind == Kind::Bind) return fmt::format("endpoint bind failed: {}", text);
    return fmt::format("connect failed: {}", text);
}

std::string ConnectionError::to_string() const {
    // Code 7 with the reason "bye" from the peer reads "closed by peer (code 7): bye", and without
    // a reason just "closed by peer (code 7)". The reason is escaped because the peer chooses its
    // bytes, which may include control characters.
    auto with_reason = [&](std::string_view what) {
        if (reason.empty()) return fmt::format("{} (code {})", what, code);
        return fmt::format("{} (code {}): {}", what, code, text::escape_controls(reason));
    };
    switch (kind) {
        case Kind::LocallyClosed: return with_reason("closed");
        case Kind::ApplicationClosed: return with_reason("closed by peer");
        case Kind::TransportError: return with_reason("connection failed");
        case Kind::TimedOut: return reason.empty() ? "timed out" : "timed out: " + reason;
        case Kind::EndpointClosed: return "endpoint closed";
        case Kind::Cancelled: return "operation cancelled";
    }
    return "connection lost";
}

std::string StreamError::to_string() const {
    switch (kind) {
        // The connection's own text is nested, giving for example "connection lost: closed by peer
        // (code 0)".
        case Kind::ConnectionLost: return "connection lost: " + conn.to_string();
        case Kind::Reset: return fmt::format("stream reset by peer (code {})", code);
        case Kind::Stopped: return fmt::format("stream stopped by peer (code {})", code);
        case Kind::LocallyReset: return fmt::format("stream reset by this side (code {})", code);
        case Kind::FinishedEarly: return fmt::format("stream ended after {} of {} bytes", got, want);
        case Kind::Finished: return "stream already finished";
        case Kind::Busy: return "another operation of this stream is in progress";
        case Kind::Cancelled: return "operation cancelled";
    }
    return "stream failed";
}

asio::awaitable<Result<Connection, EndpointError>> connect_alpn(Endpoint ep, EndpointAddr addr,
                                                                std::string alpn) {
    // The copy `ep` ends with this call, and the awaitable returned holds the Core but no Holder.
    // The caller must therefore keep an Endpoint handle of its own while it waits, or the endpoint
    // shuts down under the dial.
    return ep.connect(std::move(addr), std::move(alpn));
}

asio::awaitable<Result<Connection, EndpointError>> connect_net(Endpoint ep, EndpointAddr addr) {
    return ep.connect(std::move(addr), std::string(kNetAlpn));
}

IdentityPublicKey endpoint_verifying_key(const Endpoint& ep) { return ep.id(); }

std::string endpoint_id_hex(const Endpoint& ep) { return endpoint_verifying_key(ep).to_hex(); }

EndpointAddr own_addr(const Endpoint& ep) { return ep.addr(); }

EndpointAddr remote_addr(const Connection& c) {
    EndpointAddr a{c.remote_id(), {}};
    // paths() returns a fresh vector that lives until the loop ends, so moving the addresses out
    // of it takes nothing from the connection.
    for (auto& p : c.paths())
        if (!p.relayed) a.addrs.push_back(std::move(p.addr));
    a.normalise();
    return a;
}

// The copy shares the Holder: it opens no second socket, and the endpoint now also stays up for as
// long as the copy exists.
Endpoint endpoint_clone(const Endpoint& ep) { return ep; }

// ---- public handles ----

using quic::Core;

// Shared by all copies of one Endpoint, so its destructor marks the last handle going. Shutdown
// hangs on this and not on the Core's own destructor because pending operations hold the Core too
// and would otherwise delay it.
struct Endpoint::Holder {
    std::shared_ptr<Core> core;
    ~Holder() {
        if (core) core->shutdown();
    }
};

Result<Endpoint, EndpointError> Endpoint::bind(std::string_view local, const IdentitySecretKey& key, Options options) {
    auto sa = quic::parse_sock_addr(local);
    if (!sa) return err(EndpointError::bind(fmt::format("invalid socket address {}", text::debug_quote(local))));
    auto secret = key.secret_bytes();
    auto creds = quic::tls::Credentials::make(secret, key.public_key().to_bytes());
    // Wiped before the result is looked at, so this local copy of the secret is gone on the
    // failure path as well. sodium_memzero is used because a plain memset of a dying buffer may be
    // optimised away.
    sodium_memzero(secret.data(), secret.size());
    if (!creds.ok()) return err(EndpointError::bind(creds.error()));

    auto core = std::make_shared<Core>(key, options);
    core->creds = std::move(creds).value();
    if (auto opened = core->open(quic::to_udp(*sa)); !opened.ok()) return err(EndpointError::bind(opened.error()));
    if (auto started = core->start(); !started.ok()) return err(EndpointError::bind(started.error()));
    // The Holder is made only once the socket is open and the thread has started, so a bind that
    // failed earlier never reaches shutdown().
    auto h = std::make_shared<Holder>();
    h->core = core;
    return Endpoint(h);
}

// The reference points into the Core; copy the key if it has to outlast the endpoint's handles.
const IdentityPublicKey& Endpoint::id() const { return h_->core->key.public_key(); }

std::string Endpoint::local_addr() const { return quic::format_sock_addr(quic::to_sock_addr(h_->core->local)); }

EndpointAddr Endpoint::addr() const {
    EndpointAddr a{id(), h_->core->interface_addrs()};
    a.normalise();
    return a;
}

void Endpoint::listen(std::string alpn) {
    // The labels and the resolver are changed directly on the caller's thread, not posted to the
    // endpoint thread, so each access here takes cfg_mu. Registering a label twice keeps one
    // entry.
    std::lock_guard<std::mutex> l(h_->core->cfg_mu);
    auto& v = h_->core->alpns;
    if (std::find(v.begin(), v.end(), alpn) == v.end()) v.push_back(std::move(alpn));
}

void Endpoint::set_resolver(Resolver r) {
    std::lock_guard<std::mutex> l(h_->core->cfg_mu);
    // Replaces the resolver set before. Passing an empty function removes it, and has_resolver()
    // then reports false.
    h_->core->resolver = std::move(r);
}

bool Endpoint::has_resolver() const {
    std::lock_guard<std::mutex> l(h_->core->cfg_mu);
    return static_cast<bool>(h_->core->resolver);
}

// A relaxed load is enough for a bare count; it says nothing about the order of other changes, and
// the number may be out of date once returned.
size_t Endpoint::connection_count() const { return h_->core->nconns.load(std::memory_order_relaxed); }

asio::awaitable<EndpointStats> Endpoint::stats() {
    // Operations capture the Core and not the Holder. With the Holder captured, a pending
    // operation would keep the endpoint from shutting down when its last handle goes.
    auto core = h_->core;
    // The pattern of all operations below: the first function starts the work on the endpoint
    // thread and completes `op` there or later, the second supplies the result for a cancelled
    // wait, the third the result when the endpoint is shut down.
    return core->run<EndpointStats>(
        [core](const quic::OpPtr<EndpointStats>& op) {
            EndpointStats st;
            st.receive_committed = core->rx_committed;
            st.receive_buffered = core->rx_pool.buffered;
            st.send_blocked = core->send_blocked;
            st.send_dropped = core->send_dropped;
            op->complete(st);
        },
        [] { return EndpointStats{}; }, [] { return EndpointStats{}; });
}

asio::awaitable<Result<Connection, EndpointError>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
    auto core = h_->core;
    return core->run<quic::ConnectResult>(
        [core, addr = std::move(addr), alpn = std::move(alpn)](const quic::OpPtr<quic::ConnectResult>& op) mutable {
            core->connect(op, std::move(addr), std::move(alpn));
        },
        [] { return quic::ConnectResult(err(EndpointError::connect("cancelled"))); },
        [] { return quic::ConnectResult(err(EndpointError::connect("endpoint closed"))); });
}

asio::awaitable<Result<Connection, ConnectionError>> Endpoint::accept(std::string alpn) {
    auto core = h_->core;
    return core->run<quic::AcceptResult>(
        [core, alpn = std::move(alpn)](const quic::OpPtr<quic::AcceptResult>& op) { core->accept(op, alpn); },
        [] { return quic::AcceptResult(err(quic::conn_error(ConnectionError::Kind::Cancelled))); },
        [] { return quic::AcceptResult(err(quic::conn_error(ConnectionError::Kind::EndpointClosed))); });
}

// Dereferenced without a check, so a Connection may only be handed out once the peer's id is set.
// The reference points into the connection and must not outlast it.
const IdentityPublicKey& Connection::remote_id() const { return *r_->conn->remote_id; }

const std::string& Connection::alpn() const { return r_->conn->alpn; }

std::vector<PathInfo> Connection::paths() const {
    // The path is read on the caller's thread, hence the lock and a snapshot. The result has
    // exactly one entry, with `relayed` left false.
    std::lock_guard<std::mutex> l(r_->conn->path_mu);
    PathInfo p;
    p.addr = TransportAddr::ip(quic::format_sock_addr(quic::to_sock_addr(r_->conn->path_snapshot)));
    return {p};
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() {
    // The operation captures a copy of the reference and not `this`, so the connection stays alive
    // while it waits even if the Connection object is dropped meanwhile.
    auto r = r_;
    return r->core->run<quic::StreamPair>(
        [r](const quic::OpPtr<quic::StreamPair>& op) { r->conn->open_bi(op); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::Cancelled))); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::EndpointClosed))); });
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi() {
    auto r = r_;
    return r->core->run<quic::StreamPair>(
        [r](const quic::OpPtr<quic::StreamPair>& op) { r->conn->accept_bi(op); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::Cancelled))); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::EndpointClosed))); });
}

asio::awaitable<ConnectionError> Connection::closed() {
    auto r = r_;
    return r->core->run<ConnectionError>(
        [r](const quic::OpPtr<ConnectionError>& op) {
            // The test and the parking run in one go on the endpoint thread, so an end handled on
            // that thread cannot fall between them and leave the waiter parked for good.
            if (r->conn->ended) return op->complete(*r->conn->ended);
            quic::park(r->conn, &quic::Conn::closed_waiters, op);
        },
        [] { return quic::conn_error(ConnectionError::Kind::Cancelled); },
        [] { return quic::conn_error(ConnectionError::Kind::EndpointClosed); });
}

void Connection::grant_streams(uint64_t n) {
    auto c = r_->conn;
    r_->core->post([c, n] {
        // Tested here and not in the caller, because the connection may end between the post and
        // its turn.
        if (!c->q || c->ended || n == 0) return;
        // This adds to the peer's limit, so grants accumulate: 128 and then 2 allow 130 in total.
        // ngtcp2 only records the new limit; the peer hears of it when packets are next written,
        // which is why a flush follows.
        ngtcp2_conn_extend_max_streams_bidi(c->q, n);
        c->post_flush();
    });
}

void Connection::close(uint64_t code, std::string_view reason) {
    auto c = r_->conn;
    // The reason is copied into the closure because the caller's view may be gone before the
    // endpoint thread runs it.
    r_->core->post([c, code, reason = std::string(reason)] {
        c->close_app(code, reason, ConnectionError::Kind::LocallyClosed);
    });
}

asio::awaitable<bool> Connection::close_and_forget(uint64_t code, std::string_view reason) {
    auto r = r_;
    return r->core->run<bool>(
        [r, code, reason = std::string(reason)](const quic::OpPtr<bool>& op) {
            r->conn->close_and_forget(code, reason);
            op->complete(true);
        },
        [] { return false; }, [] { return false; });
}

asio::awaitable<ConnectionStats> Connection::stats() {
    auto r = r_;
    return r->core->run<ConnectionStats>(
        [r](const quic::OpPtr<ConnectionStats>& op) {
            ConnectionStats st;
            if (auto* q = r->conn->q; q && !r->conn->ended) {
                st.send_allowance = ngtcp2_conn_get_max_data_left(q);
                st.max_datagram = r->conn->datagram_size();
            }
            op->complete(st);
        },
        [] { return ConnectionStats{}; }, [] { return ConnectionStats{}; });
}

SendStream::~SendStream() {
    // A handle that was moved from has an empty reference and gives nothing up, so the half is
    // dropped once, by its last owner. The work is posted because a destructor cannot wait; the
    // captured reference keeps the stream until it has run.
    if (!r_) return;
    auto r = std::move(r_);
    auto core = r->conn->core;
    core->post([r] { r->conn->conn->send_half_dropped(r->s); });
}

// QUIC stream ids are 62-bit and not negative, so the cast loses nothing.
uint64_t SendStream::id() const { return static_cast<uint64_t>(r_->s->id); }

asio::awaitable<Status<StreamError>> SendStream::write_all(std::string bytes) {
    auto r = r_;
    return r->conn->core->run<quic::WriteResult>(
        [r, bytes = std::move(bytes)](const quic::OpPtr<quic::WriteResult>& op) mutable {
            r->conn->conn->stream_write(r->s, op, std::move(bytes));
        },
        [] { return quic::WriteResult(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return quic::WriteResult(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); });
}

asio::awaitable<Status<StreamError>> SendStream::finish() {
    auto r = r_;
    return r->conn->core->run<quic::WriteResult>(
        [r](const quic::OpPtr<quic::WriteResult>& op) { r->conn->conn->stream_finish(r->s, op); },
        [] { return quic::WriteResult(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return quic::WriteResult(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); });
}

namespace {

using AckState = Result<bool, StreamError>;

// Whether every byte written to the stream has been acknowledged. Not a coroutine: its parts
// travel inside the initiation object, never as temporaries of a co_await expression.
asio::awaitable<AckState> ack_state(const std::shared_ptr<quic::StreamRef>& r) {
    return r->conn->core->run<AckState>(
        [r](const quic::OpPtr<AckState>& op) {
            // The stream's own failure is looked at before the connection's end, so a reset or
            // stop is still reported as such after the connection has gone. With 5000 bytes
            // written and 4096 acknowledged the answer is false; it is also false while a write is
            // pending, whatever the offsets.
            const auto& s = *r->s;
            if (s.send_error) return op->complete(err(*s.send_error));
            if (r->conn->conn->ended) return op->complete(err(quic::lost(*r->conn->conn->ended)));
            // A stream the library has closed was acknowledged whole.
            op->complete(AckState(!s.open || (!s.pending && s.ack_offset >= s.write_offset)));
        },
        [] { return AckState(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return AckState(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); });
}

}  // namespace

asio::awaitable<Status<StreamError>> SendStream::acknowledged() {
    // Copied so that the loop does not depend on the handle between waits. This is a coroutine and
    // its body starts only when awaited, so the handle must still exist at that moment.
    const auto r = r_;
    // Looked at again and again, less often the longer it takes: the peer acknowledges what
    // it has received, and its reader may be slow to make room for the rest.
    auto pause = std::chrono::milliseconds(2);
    // The timer runs on the caller's executor, so the pauses cost the endpoint thread nothing;
    // only each look goes there.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        auto state = co_await ack_state(r);
        if (!state.ok()) co_return err(std::move(state).error());
        if (*state) co_return Unit{};
        t.expires_after(pause);
        co_await t.async_wait(asio::use_awaitable);
        // The pauses run 2, 4, 8, 16, 32, 64, 128 and then 200 ms each, so a late acknowledgement
        // is noticed about 200 ms after it arrives at worst.
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(200));
    }
}

// The reference stays in place, unlike in RecvStream::stop, so the handle can still be used and
// later writes can report the reset.
void SendStream::reset(uint64_t code) {
    auto r = r_;
    r->conn->core->post([r, code] { r->conn->conn->stream_reset(r->s, code); });
}

RecvStream::~RecvStream() {
    if (!r_) return;
    auto r = std::move(r_);
    auto core = r->conn->core;
    core->post([r] { r->conn->conn->recv_half_dropped(r->s); });
}

void RecvStream::stop(uint64_t code) && {
    if (!r_) return;
    // Taking the reference out leaves the destructor nothing to do, so it does not drop the half a
    // second time with the default code.
    auto r = std::move(r_);
    auto core = r->conn->core;
    core->post([r, code] { r->conn->conn->recv_half_dropped(r->s, code); });
}

uint64_t RecvStream::id() const { return static_cast<uint64_t>(r_->s->id); }

namespace {

// One read of a receiving half, the only one at a time (a second meanwhile is Busy). A chunk
// read (`chunk` set) first takes what earlier chunk reads took ahead, on this thread;
// otherwise `read` goes to the endpoint thread.
asio::awaitable<quic::ReadResult> one_read(std::shared_ptr<quic::StreamRef> r, std::optional<size_t> chunk,
                                           asio::awaitable<quic::ReadResult> read) {
    std::string taken;
    // `read` has not started yet, as an Asio awaitable does nothing until awaited. On the paths
    // that return from this switch it is destroyed unused.
    switch (r->s->begin_read(chunk, taken)) {
        case quic::Stream::ReadStart::Busy:
            co_return quic::ReadResult(err(quic::stream_error(StreamError::Kind::Busy)));
        case quic::Stream::ReadStart::TakenSettle:
            // Their credit goes back now, not at the next read: the reader may read no more.
            r->conn->core->post([r] { r->conn->conn->settle_ahead(*r->s, false); });
            [[fallthrough]];
        case quic::Stream::ReadStart::Taken:
            co_return quic::ReadResult(std::optional<std::string>(std::move(taken)));
        case quic::Stream::ReadStart::Started:
            break;
    }
    // Frees the half for the next read however this one ends, also when the wait throws or the
    // coroutine is destroyed. It is set up only after Started: on the Busy path it would end the
    // read that is still in progress. The parameter `r` outlives it and keeps the stream valid.
    struct Ends {
        quic::Stream& s;
        ~Ends() { s.end_read(); }
    } ends{*r->s};
    co_return co_await std::move(read);
}

asio::awaitable<Result<std::string, StreamError>> exact_bytes(asio::awaitable<quic::ReadResult> read) {
    auto got = co_await std::move(read);
    if (!got.ok()) co_return err(std::move(got).error());
    // The optional is opened without a check, so this may wrap only reads started with `exact`
    // set, which report an early end as FinishedEarly and not as an absent value.
    co_return std::move(*got.value());
}

asio::awaitable<quic::ReadResult> endpoint_read(const std::shared_ptr<quic::StreamRef>& r, bool exact, size_t n,
                                                bool ahead) {
    return r->conn->core->run<quic::ReadResult>(
        [r, exact, n, ahead](const quic::OpPtr<quic::ReadResult>& op) {
            r->conn->conn->stream_read(r->s, op, exact, n, ahead);
        },
        [] { return quic::ReadResult(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return quic::ReadResult(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); });
}

}  // namespace

asio::awaitable<Result<std::string, StreamError>> RecvStream::read_exact(size_t n) {
    // No coroutine itself: the reference is copied during the call, so the returned awaitable does
    // not depend on this RecvStream object.
    return exact_bytes(one_read(r_, std::nullopt, endpoint_read(r_, true, n, false)));
}

asio::awaitable<Result<std::optional<std::string>, StreamError>> RecvStream::read_chunk(size_t max) {
    // Capped first because the capped value also decides on reading ahead: 100000 becomes 65536
    // and reads ahead, 1000 stays and does not.
    max = std::min(max, kMaxReadChunk);
    // A reader that asks for whole chunks is given the full blocks already there as well.
    return one_read(r_, max, endpoint_read(r_, false, max, max == kMaxReadChunk));
}

asio::awaitable<Result<std::optional<std::string>, StreamError>> RecvStream::read_some(size_t max) {
    // Without a chunk size and without reading ahead, the bytes are fetched on the endpoint
    // thread, even when `max` is no larger than one chunk.
    return one_read(r_, std::nullopt, endpoint_read(r_, false, max, false));
}

}  // namespace endpoint
