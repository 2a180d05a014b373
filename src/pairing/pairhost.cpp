#include "pairing/pairhost.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "common/errline.hpp"
#include "common/secret.hpp"
#include "pairing/bounded.hpp"
#include "pairing/machineid.hpp"
#include "pairing/meet.hpp"
#include "pairing/ntp.hpp"
#include "pairing/pairhost_store.hpp"
#include "pairing/spake.hpp"
#include "pairing/wire_initiator.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace pairhost {

std::string_view PairJoinError::class_name() const {
    switch (kind_) {
        case Kind::NoSeedHolder: return "no-seed-holder";
        case Kind::WrongCode: return "wrong-code";
        case Kind::RateLimited: return "rate-limited";
        case Kind::UnknownSubnet: return "unknown-subnet";
        case Kind::ClockSkew: return "clock-skew";
        case Kind::Other: return "other";
    }
    return "other";
}

std::string PairJoinError::to_string() const {
    switch (kind_) {
        case Kind::NoSeedHolder: return fmt::format("no seed-holder found: {}", text_);
        case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
        case Kind::RateLimited:
            return secs_ ? fmt::format("rate-limited \u2014 retry in {}s", *secs_)
                         : std::string("responder busy with another ceremony");
        case Kind::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", text_);
        case Kind::ClockSkew: return "TOTP step rejected \u2014 check this machine's clock";
        case Kind::Other: return text_;
    }
    return text_;
}

std::string joined_text(std::string_view subnet) { return fmt::format("joined subnet '{}'", subnet); }

namespace {

using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::EndpointAddr;
using Ms = std::chrono::milliseconds;

asio::awaitable<void> pause(Ms d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Whole seconds of a bound, rounded up, for the texts that name it.
uint64_t secs_of(Ms d) { return static_cast<uint64_t>((d.count() + 999) / 1000); }

endpoint::EndpointError connect_timed_out(Ms d) {
    return endpoint::EndpointError::connect(fmt::format("no handshake within {}s", secs_of(d)));
}

// The defaults of the options left empty.
void fill_defaults(JoinOptions& o) {
    if (!o.clock) {
        if (o.ntp_server) {
            // One ask of the given server per join, on the first read of the clock.
            struct Once {
                std::once_flag flag;
                int64_t offset = 0;
            };
            auto once = std::make_shared<Once>();
            std::string server = *o.ntp_server;
            o.clock = [once, server] {
                std::call_once(once->flag, [&] {
                    env::MapSource src(std::map<std::string, std::string>{{std::string(ntp::kNtpServerVar), server}});
                    once->offset = ntp::ntp_offset(src).value_or(0);
                });
                return ntp::apply_offset(ntp::unix_now_secs(), once->offset);
            };
        } else {
            o.clock = [] { return ntp::ceremony_now(); };
        }
    }
    if (!o.host_label) o.host_label = [] { return roster::host_label(); };
    if (!o.machine_id) o.machine_id = [] { return machineid::machine_id(); };
}

// One ceremony attempt under the bound: the holder's Seed, or none at the bound.
asio::awaitable<std::optional<Result<wire::Seed, wire::PairingError>>> attempt(
    Connection& conn, const identity::IdentityPublicKey& own, const std::string& subnet, const spake::Password& code,
    const std::optional<wire::Intro>& intro, uint64_t now, uint64_t step_adjust, Ms limit) {
    co_return co_await bounded::within(wire::receive_seed(conn, own, subnet, code, intro, now, step_adjust), limit);
}

}  // namespace

StorePaths StorePaths::from_env(const env::Source& src) {
    return {perch::subnet_path(src), perch::roster_path(src), peeraddrs::peer_addrs_path(src), perch::epoch_path(src)};
}

uint64_t ceremony_now() { return ntp::ceremony_now(); }

std::string secret_copy(std::string_view s) {
    std::string out;
    // Past the size a string keeps inside itself (15 bytes in libstdc++, 22 in libc++).
    out.reserve(std::max<size_t>(s.size(), 32));
    out.assign(s);
    return out;
}

PairJoinError map_pairing_error(const wire::PairingError& e) {
    using K = wire::PairingError::Kind;
    switch (e.kind) {
        case K::Io:
        case K::Protocol: return PairJoinError::other(e.text);
        case K::RateLimited: return PairJoinError::rate_limited(e.retry_secs);
        case K::ClockSkew: return PairJoinError::clock_skew();
        case K::UnknownSubnet: return PairJoinError::unknown_subnet(e.text);
        case K::ConfirmFailed: return PairJoinError::wrong_code();
    }
    return PairJoinError::other(e.text);
}

std::string conn_remote_id_hex(const Connection& c) { return c.remote_id().to_hex(); }

std::optional<jsonrec::Json> remote_addr_json(const Connection& c) {
    const EndpointAddr a = endpoint::remote_addr(c);
    if (a.addrs.empty()) return std::nullopt;
    jsonrec::Json v = endpoint::addr_to_json(a);
    if (v.is_null()) return std::nullopt;
    return v;
}

asio::awaitable<Result<Connection, PairJoinError>> connect_responder(Endpoint ep, std::string subnet,
                                                                     std::optional<EndpointAddr> responder,
                                                                     const JoinOptions& options) {
    if (responder) {
        // One bounded attempt: an address given by the brain is not searched for or retried.
        auto c = co_await bounded::within(endpoint::connect_alpn(ep, std::move(*responder), std::string(wire::kPairAlpn)),
                                          options.connect_timeout);
        if (!c) co_return err(PairJoinError::no_seed_holder(connect_timed_out(options.connect_timeout).to_string()));
        if (!c->ok()) co_return err(PairJoinError::no_seed_holder(c->error().to_string()));
        co_return c->value();
    }
    // Rendezvous ids come without transport addresses: only the endpoint's resolver can find
    // them, and without one every meet would fail the same way until the deadline.
    if (!ep.has_resolver()) co_return err(PairJoinError::no_seed_holder(std::string(kNoResolver)));
    const auto start = std::chrono::steady_clock::now();
    meet::MeetOptions mo;
    mo.probe_timeout = options.meet_probe_timeout;
    mo.connect_timeout = options.connect_timeout;
    for (;;) {
        const uint64_t now = co_await bounded::off_thread(options.clock);
        auto m = co_await meet::run_meet(ep, subnet, meet::totp_step(now).first, mo);
        if (m.ok()) co_return m.value();
        // Tested only after a meet has ended: the last meet may run past the deadline.
        if (std::chrono::steady_clock::now() - start >= options.meet_deadline)
            co_return err(PairJoinError::no_seed_holder(m.error().to_string()));
        co_await pause(options.meet_retry_pause);
    }
}

namespace {

// How long a join waits for the endpoint to let go of a ceremony connection: the endpoint
// thread does it as soon as it runs the request, so only a stalled endpoint takes this long.
constexpr Ms kForgetBound{5000};

// Closes the ceremony connection (if any) and waits, bounded, until the endpoint has wiped all
// it held of it: the transport decrypted every packet of the holder, the Seed among them, into
// buffers of its own, and a join must not return while a copy of the seed may wait there.
asio::awaitable<void> let_go(std::optional<Connection>& conn) {
    if (!conn) co_return;
    Connection c = std::move(*conn);
    conn.reset();
    (void)co_await bounded::within(c.close_and_forget(0, ""), kForgetBound);
}

// The join itself; its ceremony connection is left in `conn` for join() to let go of.
asio::awaitable<Result<std::string, PairJoinError>> join_on(Endpoint ep, StorePaths paths, JoinRequest req,
                                                            JoinOptions options, std::optional<Connection>& conn) {
    // The code serves only as SPAKE2's password: taken in that form for both attempts, and the
    // text itself goes before anything waits. The password goes after the last attempt.
    std::optional<spake::Password> password(spake::Password::of(req.code));
    wire::wipe(req.code);
    secret::scrub_stack();
    fill_defaults(options);

    // Under the store lock: the machine id may be created here, once for every join.
    const SelfEntry self = co_await bounded::off_thread([&] {
        std::lock_guard<std::mutex> l(store_mutex());
        return SelfEntry{options.host_label(), options.machine_id()};
    });
    std::optional<wire::Intro> intro;
    if (self.label && self.machine_id) intro = wire::Intro{*self.label, *self.machine_id};

    auto first_conn = co_await connect_responder(ep, req.subnet, req.responder, options);
    if (!first_conn.ok()) co_return err(std::move(first_conn).error());
    conn.emplace(std::move(first_conn).value());

    const auto own = endpoint::endpoint_verifying_key(ep);
    const PairJoinError timed_out =
        PairJoinError::other(fmt::format("ceremony exceeded {}s", secs_of(options.ceremony_timeout)));
    uint64_t now = co_await bounded::off_thread(options.clock);
    auto got = co_await attempt(*conn, own, req.subnet, *password, intro, now, 0, options.ceremony_timeout);
    if (!got) co_return err(timed_out);
    if (!got->ok()) {
        if (got->error().kind != wire::PairingError::Kind::ConfirmFailed) co_return err(map_pairing_error(got->error()));
        // The code may have rotated just before the first attempt: one more try against the
        // previous step, on a new connection. Whatever fails now, the report is the first
        // attempt's wrong code.
        const PairJoinError first_error = PairJoinError::wrong_code();
        co_await let_go(conn);
        co_await pause(options.confirm_retry_pause);
        auto again = co_await connect_responder(ep, req.subnet, req.responder, options);
        if (!again.ok()) co_return err(first_error);
        conn.emplace(std::move(again).value());
        now = co_await bounded::off_thread(options.clock);
        got = co_await attempt(*conn, own, req.subnet, *password, intro, now, 1, options.ceremony_timeout);
        if (!got || !got->ok()) co_return err(first_error);
        errline::write_line("(code had just rotated \u2014 accepted against the previous step)");
    }
    password.reset();
    wire::Seed& seed = got->value();

    // Recording runs to its end on a helper thread (it writes and syncs files): the join is
    // no longer cancelled part-way from here, so the files change in full or not at all.
    co_return co_await bounded::off_thread(
        [&] { return record_join(paths, req.subnet, seed, *conn, own, self, options.clock); });
}

}  // namespace

asio::awaitable<Result<std::string, PairJoinError>> join(Endpoint ep, StorePaths paths, JoinRequest req,
                                                         JoinOptions options) {
    std::optional<Connection> conn;
    std::optional<Result<std::string, PairJoinError>> out;
    std::exception_ptr failed;  // a cancelled wait ends the join with an exception
    try {
        out.emplace(co_await join_on(std::move(ep), std::move(paths), std::move(req), std::move(options), conn));
    } catch (...) {
        failed = std::current_exception();
    }
    if (conn) {
        // A cancelled join still waits for the wipe: only the cancellation already delivered
        // is forgotten, so the waits from here run.
        if (failed) co_await asio::this_coro::reset_cancellation_state();
        co_await let_go(conn);
    }
    if (failed) std::rethrow_exception(failed);
    co_return std::move(*out);
}

}  // namespace pairhost
