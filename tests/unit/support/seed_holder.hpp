// A seed holder for tests: the answering side of the pairing ceremony and of the rendezvous
// probe, on its own QUIC endpoint and runtime thread, with knobs for every way a holder may
// answer. It is written from the description of the holder's side of the protocol (its own
// frame encoders and decoders, its own transcript and tag computation), not from the
// joining code, so that a fault on either side shows as a disagreement.
//
// Only the SPAKE2 group arithmetic is shared with the joining side (side B of spake::Spake2),
// and the QUIC endpoint.
#pragma once

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/jsonrec.hpp"
#include "common/secret.hpp"
#include "endpoint/endpoint.hpp"
#include "pairing/meet.hpp"
#include "pairing/rendezvous.hpp"
#include "pairing/spake.hpp"
#include "support/endpoint_support.hpp"

namespace seed_holder {

using endpoint_test::bound;
using endpoint_test::Ms;

inline constexpr const char* kPairAlpn = "orvo-core/pair/0";
inline constexpr const char* kMeetAlpn = "orvo-core/pair-meet/0";
// The labels every machine of a subnet uses; written out here, not taken from the code.
inline constexpr std::string_view kIdLabel = "orvo-core pairing id 1";
inline constexpr std::string_view kConfirmLabel = "orvo-core pairing confirm 1";

// ---- the holder's own byte layouts ----

inline void put_u32(std::string& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
inline void put_u64(std::string& b, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
inline void put_fld(std::string& b, std::string_view bytes) {
    put_u32(b, static_cast<uint32_t>(bytes.size()));
    b.append(bytes);
}
inline uint64_t get_be(std::string_view b) {
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
}
inline std::string u64_bytes(uint64_t v) {
    std::string b;
    put_u64(b, v);
    return b;
}

inline std::string announce_body(uint64_t v) {
    std::string b(1, '\x02');
    put_u64(b, v);
    return b;
}
inline std::string spake2_body(std::string_view msg, std::string_view tag) {
    std::string b(1, '\x04');
    put_fld(b, msg);
    b.append(tag);
    return b;
}
inline std::string done_body(bool ok) { return std::string(1, '\x06') + (ok ? std::string(1, '\x01') : std::string(1, '\0')); }
inline std::string abort_body(uint8_t reason, uint64_t value) {
    std::string b(1, '\0');
    b.push_back(static_cast<char>(reason));
    put_u64(b, value);
    return b;
}

struct Member {
    std::string pubkey_hex, label, machine_id;
    std::string address;  // raw JSON bytes; empty: no address
    std::string last_seen;
    uint64_t lease_epoch = 0;
};
struct TombstoneRow {
    std::string pubkey_hex, stamp;
};

inline std::string roster_bytes(const std::vector<Member>& ms, const std::vector<TombstoneRow>& ts) {
    std::string b;
    put_u32(b, static_cast<uint32_t>(ms.size()));
    for (const auto& m : ms) {
        put_fld(b, m.pubkey_hex);
        put_fld(b, m.label);
        put_fld(b, m.machine_id);
        put_fld(b, m.address);
        put_fld(b, m.last_seen);
        put_u64(b, m.lease_epoch);
    }
    put_u32(b, static_cast<uint32_t>(ts.size()));
    for (const auto& t : ts) {
        put_fld(b, t.pubkey_hex);
        put_fld(b, t.stamp);
    }
    return b;
}

// The transcript identity of one role, laid out as the holder reads the format.
inline std::string id_bytes(std::string_view role, std::string_view subnet, uint64_t announce, uint64_t step,
                            const identity::IdentityPublicKey& ik, const identity::IdentityPublicKey& rk) {
    auto raw = [](const identity::IdentityPublicKey& k) {
        return std::string(reinterpret_cast<const char*>(k.to_bytes().data()), 32);
    };
    std::string b(kIdLabel);
    put_fld(b, role);
    put_fld(b, subnet);
    put_fld(b, u64_bytes(announce));
    put_fld(b, u64_bytes(step));
    put_fld(b, raw(ik));
    put_fld(b, raw(rk));
    return b;
}

inline std::string tag_bytes(const spake::Secret32& key, std::string_view role, std::string_view msg_a,
                             std::string_view msg_b, std::string_view subnet, uint64_t announce, uint64_t step,
                             const identity::IdentityPublicKey& ik, const identity::IdentityPublicKey& rk) {
    std::string in(kConfirmLabel);
    in.append(role);
    put_fld(in, msg_a);
    put_fld(in, msg_b);
    put_fld(in, subnet);
    put_u64(in, announce);
    put_u64(in, step);
    in.append(reinterpret_cast<const char*>(ik.to_bytes().data()), 32);
    in.append(reinterpret_cast<const char*>(rk.to_bytes().data()), 32);
    std::string out(32, '\0');
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.bytes.data(), key.bytes.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// ---- the knobs ----

// Where the holder stops answering (it then waits until the joiner goes).
enum class Stall { None, BeforeAnnounce, BeforeSpake2, BeforeDone, BeforeSeed };
// What the holder does after a Confirm whose tag verified.
enum class AfterConfirm { DoneAndSeed, DoneFalse, Abort5, Abort6, AbortAfterDone };
// How a rendezvous endpoint answers a probe.
enum class MeetReply { Address, Silent, TooLarge, Empty, NotJson, Max4096 };

struct Knobs {
    std::string code = "4417-crane";
    // The code the holder uses for a Hello's step; default: `code` for every step.
    std::function<std::string(uint64_t step)> code_for_step;
    std::optional<std::pair<uint8_t, uint64_t>> abort_on_hello;  // reason, value
    bool spake2_on_hello = false;
    uint64_t announce = 0x0a0b0c0d01020304;
    Stall stall = Stall::None;
    Ms delay_before_seed{0};
    std::optional<std::string> spake2_msg;  // sent instead of the real SPAKE2 message
    AfterConfirm after_confirm = AfterConfirm::DoneAndSeed;
    std::array<uint8_t, 20> seed{};
    uint64_t epoch = 1;
    bool with_roster = true;
    std::vector<Member> members;
    std::vector<TombstoneRow> tombstones;
    MeetReply meet_reply = MeetReply::Address;
    // Once a Hello has come, the holder answers nothing until this is ready (bounded), and
    // then goes on as the other knobs say.
    std::optional<std::shared_future<void>> silent_until;
    // The holder's idle time-out: a silent ceremony outlasts it only when it is long enough.
    Ms idle_timeout{5000};
    // The holder wipes its code once a ceremony has used it (for tests of one ceremony that
    // look for the code while the joiner still runs).
    bool forget_code = false;
    // Called with the session key of each ceremony that got as far as Spake2.
    std::function<void(const spake::Secret32&)> on_key;

    Knobs() { seed.fill(0x5e); }
};

// What one ceremony looked like from the holder's side.
struct Seen {
    std::string subnet;
    uint64_t step = 0;
    bool has_intro = false;
    std::string label, machine_id;
    bool confirmed = false;            // the joiner's Confirm verified
    std::vector<std::string> after;    // raw bodies received after Spake2 was sent
    bool joiner_finished = false;      // the joiner finished its sending side after those
    bool ended = false;                // the holder's side of the ceremony is over
    bool hello = false;                // a Hello has come
    std::string hello_body;
};

class SeedHolder {
public:
    explicit SeedHolder(Knobs k = {}) : knobs_(std::move(k)) {
        // A short code is copied by the move and stays behind in `k`.
        secret::wipe(k.code);
        sodium_memzero(k.seed.data(), k.seed.size());
        endpoint::Options o;
        o.idle_timeout = knobs_.idle_timeout;
        auto r = endpoint::Endpoint::bind("127.0.0.1:0", endpoint::IdentitySecretKey::generate(), o);
        if (!r.ok()) {
            ADD_FAILURE() << r.error().to_string();
            std::abort();
        }
        ep_.emplace(r.value());
        id_ = ep_->id();
        addr_ = ep_->addr();
        ep_->listen(kPairAlpn);
        asio::co_spawn(rt_.ioc(), accept_loop(), asio::detached);
    }
    // Closes everything on the runtime thread, which alone touches the connection list.
    ~SeedHolder() {
        std::promise<void> done;
        auto f = done.get_future();
        asio::post(rt_.ioc(), [&] {
            for (auto& c : conns_) c.close(0, "holder gone");
            conns_.clear();
            meet_eps_.clear();
            ep_.reset();
            gone_ = true;
            done.set_value();
        });
        if (f.wait_for(bound(5000)) != std::future_status::ready) ADD_FAILURE() << "seed holder: runtime did not stop";
        // The secrets the tests look for in memory are the joiner's to keep, not the holder's.
        sodium_memzero(knobs_.code.data(), knobs_.code.size());
        sodium_memzero(knobs_.seed.data(), knobs_.seed.size());
    }

    endpoint::EndpointAddr addr() const { return *addr_; }
    const identity::IdentityPublicKey& id() const { return *id_; }

    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    // Waits until `n` ceremonies have ended on the holder's side (bounded).
    bool wait_ended(size_t n, Ms limit = Ms(5000)) const {
        return wait_for(n, limit, [](const Seen& s) { return s.ended; });
    }
    // Waits until `n` Confirms that verified have come (bounded).
    bool wait_confirmed(size_t n, Ms limit = Ms(5000)) const {
        return wait_for(n, limit, [](const Seen& s) { return s.confirmed; });
    }
    // Waits until `n` Hellos have come (bounded).
    bool wait_hellos(size_t n, Ms limit = Ms(5000)) const {
        return wait_for(n, limit, [](const Seen& s) { return s.hello; });
    }

    // Serves the rendezvous of `subnet` for the window of `step`: an endpoint per distinct
    // rendezvous value that answers probes with this holder's ceremony address.
    void serve_rendezvous(const std::string& subnet, uint64_t step) {
        for (const auto& v : rendezvous::rendezvous_window(subnet, step)) {
            auto key = meet::rendezvous_secret_key(v);
            if (meet_eps_.count(key.public_key().to_hex())) continue;
            auto r = endpoint::Endpoint::bind("127.0.0.1:0", key);
            if (!r.ok()) {
                ADD_FAILURE() << r.error().to_string();
                continue;
            }
            auto& slot = meet_eps_.emplace(key.public_key().to_hex(), r.value()).first->second;
            slot.listen(kMeetAlpn);
            asio::co_spawn(rt_.ioc(), meet_loop(slot), asio::detached);
        }
    }
    // Resolves the ids of the rendezvous endpoints (the joiner's endpoint resolver).
    endpoint::Resolver resolver() const {
        std::map<std::string, endpoint::TransportAddr> dir;
        for (const auto& [hex, ep] : meet_eps_) dir.emplace(hex, endpoint::TransportAddr::ip(ep.local_addr()));
        return [dir](const identity::IdentityPublicKey& k) -> std::vector<endpoint::TransportAddr> {
            auto it = dir.find(k.to_hex());
            if (it == dir.end()) return {};
            return {it->second};
        };
    }
    int probes() const { return probes_.load(); }

private:
    bool wait_for(size_t n, Ms limit, bool (*counts)(const Seen&)) const {
        const auto deadline = std::chrono::steady_clock::now() + bound(limit.count());
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> l(mu_);
                size_t k = 0;
                for (const auto& s : seen_) k += counts(s) ? 1 : 0;
                if (k >= n) return true;
            }
            std::this_thread::sleep_for(Ms(5));
        }
        return false;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto c = co_await ep_->accept(kPairAlpn);
            if (!c.ok()) co_return;
            // Accepted just before the destructor dropped the endpoint: nothing more to serve.
            if (gone_) {
                c.value().close(0, "holder gone");
                co_return;
            }
            conns_.push_back(c.value());
            asio::co_spawn(co_await asio::this_coro::executor, ceremony(c.value()), asio::detached);
        }
    }

    static asio::awaitable<Result<std::string, endpoint::StreamError>> read_body(endpoint::RecvStream& rx) {
        auto len = co_await rx.read_exact(4);
        if (!len.ok()) co_return err(len.error());
        co_return co_await rx.read_exact(static_cast<size_t>(get_be(len.value())));
    }
    // The length and the body as two writes, the way the joining side writes its frames: a
    // whole frame then exists in memory only where the receiver reads it. With `split` the
    // body goes in two writes as well, cut there: the holder's send buffers then never hold
    // the bytes around the cut together (the seed, which a test looks for in memory on the
    // joining side), and both parts are wiped.
    static asio::awaitable<bool> send(endpoint::SendStream& tx, std::string body, size_t split = 0) {
        std::string len;
        put_u32(len, static_cast<uint32_t>(body.size()));
        if (!(co_await tx.write_all(std::move(len))).ok()) co_return false;
        if (split == 0 || split >= body.size()) co_return (co_await tx.write_all(std::move(body))).ok();
        std::string head = body.substr(0, split), tail = body.substr(split);
        sodium_memzero(body.data(), body.size());
        bool ok = (co_await tx.write_all(head)).ok() && (co_await tx.write_all(tail)).ok();
        sodium_memzero(head.data(), head.size());
        sodium_memzero(tail.data(), tail.size());
        co_return ok;
    }
    void record(size_t i, const std::function<void(Seen&)>& f) {
        std::lock_guard<std::mutex> l(mu_);
        f(seen_[i]);
    }

    asio::awaitable<void> ceremony(endpoint::Connection c) {
        size_t me;
        {
            std::lock_guard<std::mutex> l(mu_);
            me = seen_.size();
            seen_.emplace_back();
        }
        co_await run(c, me);
        record(me, [](Seen& s) { s.ended = true; });
        // Keep the connection until the joiner goes, so everything sent reaches it.
        co_await linger(c);
    }

    // Waits (bounded) until the joiner closes the connection.
    static asio::awaitable<void> linger(endpoint::Connection& c) {
        asio::steady_timer t(co_await asio::this_coro::executor, bound(5000));
        using namespace asio::experimental::awaitable_operators;
        co_await (c.closed() || t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }

    asio::awaitable<void> run(endpoint::Connection& c, size_t me) {
        auto bi = co_await c.accept_bi();
        if (!bi.ok()) co_return;
        auto& [tx, rx] = bi.value();
        auto hello = co_await read_body(rx);
        if (!hello.ok() || hello.value().empty() || hello.value()[0] != 1) co_return;
        // Hello: subnet field, step, then optionally two fields.
        const std::string& h = hello.value();
        const size_t sl = static_cast<size_t>(get_be(h.substr(1, 4)));
        const std::string subnet = h.substr(5, sl);
        const uint64_t step = get_be(h.substr(5 + sl, 8));
        record(me, [&](Seen& s) {
            s.subnet = subnet;
            s.step = step;
            s.hello_body = h;
            s.hello = true;
            size_t p = 13 + sl;
            if (p < h.size()) {
                s.has_intro = true;
                const size_t ll = static_cast<size_t>(get_be(h.substr(p, 4)));
                s.label = h.substr(p + 4, ll);
                p += 4 + ll;
                const size_t ml = static_cast<size_t>(get_be(h.substr(p, 4)));
                s.machine_id = h.substr(p + 4, ml);
            }
        });
        if (knobs_.stall == Stall::BeforeAnnounce) co_return co_await linger(c);  // the streams stay open
        if (knobs_.silent_until) {
            const auto deadline = std::chrono::steady_clock::now() + bound(60000);
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (knobs_.silent_until->wait_for(Ms(0)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline) {
                t.expires_after(Ms(5));
                co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
        }
        if (knobs_.abort_on_hello) {
            (void)co_await send(tx, abort_body(knobs_.abort_on_hello->first, knobs_.abort_on_hello->second));
            co_return;
        }
        if (knobs_.spake2_on_hello) {
            (void)co_await send(tx, spake2_body(std::string(33, 'B'), std::string(32, 't')));
            co_return;
        }
        if (!co_await send(tx, announce_body(knobs_.announce))) co_return;

        auto s1 = co_await read_body(rx);
        if (!s1.ok() || s1.value().size() < 5 || s1.value()[0] != 3) co_return;
        const std::string msg_a = s1.value().substr(5, static_cast<size_t>(get_be(s1.value().substr(1, 4))));
        if (knobs_.stall == Stall::BeforeSpake2) co_return co_await linger(c);  // the streams stay open

        const auto ik = c.remote_id();
        const auto rk = *id_;
        std::optional<spake::Spake2> side_b;
        {
            std::string code = knobs_.code_for_step ? knobs_.code_for_step(step) : knobs_.code;
            side_b.emplace(spake::Spake2::start(spake::Side::B, spake::Password::of(code),
                                                id_bytes("initiator", subnet, knobs_.announce, step, ik, rk),
                                                id_bytes("responder", subnet, knobs_.announce, step, ik, rk)));
            secret::wipe(code);
            if (knobs_.forget_code) secret::wipe(knobs_.code);
        }
        secret::scrub_stack();
        const std::string msg_b = side_b->message();
        auto key = side_b->finish(msg_a);
        spake::Secret32 k = key.ok() ? key.value() : spake::Secret32{};
        if (key.ok() && knobs_.on_key) knobs_.on_key(k);
        const std::string sent_b = knobs_.spake2_msg.value_or(msg_b);
        const std::string my_tag = tag_bytes(k, "responder", msg_a, sent_b, subnet, knobs_.announce, step, ik, rk);
        if (!co_await send(tx, spake2_body(sent_b, my_tag))) co_return;

        // Everything the joiner sends from here on, to its end of stream.
        auto next = co_await read_body(rx);
        if (!next.ok()) co_return;
        record(me, [&](Seen& s) { s.after.push_back(next.value()); });
        const bool is_confirm = next.value().size() == 33 && next.value()[0] == 5;
        const std::string want = tag_bytes(k, "initiator", msg_a, msg_b, subnet, knobs_.announce, step, ik, rk);
        const bool good = is_confirm && sodium_memcmp(next.value().data() + 1, want.data(), 32) == 0;
        // The key has made both tags: the holder keeps no copy while it goes on.
        sodium_memzero(k.bytes.data(), k.bytes.size());
        if (key.ok()) sodium_memzero(key.value().bytes.data(), key.value().bytes.size());
        secret::scrub_stack();
        auto rest = co_await rx.read_chunk();
        record(me, [&](Seen& s) {
            s.confirmed = good;
            s.joiner_finished = rest.ok() && !rest.value();
            if (rest.ok() && rest.value()) s.after.push_back(*rest.value());
        });
        if (!good) {
            if (is_confirm) (void)co_await send(tx, abort_body(6, 0));
            co_return;
        }
        if (knobs_.stall == Stall::BeforeDone) co_return co_await linger(c);  // the streams stay open
        switch (knobs_.after_confirm) {
            case AfterConfirm::DoneFalse: (void)co_await send(tx, done_body(false)); co_return;
            case AfterConfirm::Abort5: (void)co_await send(tx, abort_body(5, 0)); co_return;
            case AfterConfirm::Abort6: (void)co_await send(tx, abort_body(6, 0)); co_return;
            case AfterConfirm::AbortAfterDone:
                (void)co_await send(tx, done_body(true));
                (void)co_await send(tx, abort_body(1, 0));
                co_return;
            case AfterConfirm::DoneAndSeed: break;
        }
        if (!co_await send(tx, done_body(true))) co_return;
        if (knobs_.stall == Stall::BeforeSeed) co_return co_await linger(c);  // the streams stay open
        if (knobs_.delay_before_seed.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, knobs_.delay_before_seed);
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        std::string seed(1, '\x07');
        seed.append(reinterpret_cast<const char*>(knobs_.seed.data()), knobs_.seed.size());
        put_u64(seed, knobs_.epoch);
        if (knobs_.with_roster) seed += roster_bytes(knobs_.members, knobs_.tombstones);
        (void)co_await send(tx, std::move(seed), 1 + knobs_.seed.size() / 2);
        (void)co_await tx.finish();
    }

    // Takes its endpoint by reference: a parked accept must not keep it past the runtime.
    asio::awaitable<void> meet_loop(endpoint::Endpoint& mep) {
        for (;;) {
            auto c = co_await mep.accept(kMeetAlpn);
            if (!c.ok()) co_return;
            if (gone_) {  // `mep` is gone with the holder's endpoints
                c.value().close(0, "holder gone");
                co_return;
            }
            conns_.push_back(c.value());
            asio::co_spawn(co_await asio::this_coro::executor, answer_probe(c.value()), asio::detached);
        }
    }

    asio::awaitable<void> answer_probe(endpoint::Connection c) {
        probes_++;
        auto bi = co_await c.accept_bi();
        if (!bi.ok()) co_return;
        auto& [tx, rx] = bi.value();
        auto probe = co_await rx.read_exact(1);
        if (!probe.ok() || probe.value() != "\x01") co_return;
        std::string reply;
        switch (knobs_.meet_reply) {
            case MeetReply::Silent: break;
            case MeetReply::Address: {
                const std::string js = jsonrec::dump(endpoint::addr_to_json(*addr_));
                put_u32(reply, static_cast<uint32_t>(js.size()));
                reply += js;
                break;
            }
            case MeetReply::Max4096: {
                std::string js = jsonrec::dump(endpoint::addr_to_json(*addr_));
                js += std::string(4096 - js.size(), ' ');  // white space after the value is valid JSON
                put_u32(reply, 4096);
                reply += js;
                break;
            }
            case MeetReply::TooLarge: put_u32(reply, 4097); reply += std::string(4097, ' '); break;
            case MeetReply::Empty: put_u32(reply, 0); break;
            case MeetReply::NotJson: put_u32(reply, 3); reply += "{x:"; break;
        }
        if (!reply.empty()) {
            (void)co_await tx.write_all(reply);
            (void)co_await tx.finish();
        }
        asio::steady_timer t(co_await asio::this_coro::executor, bound(10000));
        using namespace asio::experimental::awaitable_operators;
        co_await (c.closed() || t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }

    Knobs knobs_;
    std::optional<endpoint::Endpoint> ep_;
    // Taken at bind, for the ceremonies and probes that may still run once `ep_` is dropped.
    std::optional<identity::IdentityPublicKey> id_;
    std::optional<endpoint::EndpointAddr> addr_;
    bool gone_ = false;  // runtime thread only: the destructor has dropped the endpoints
    std::map<std::string, endpoint::Endpoint> meet_eps_;
    std::vector<endpoint::Connection> conns_;  // runtime thread only
    mutable std::mutex mu_;
    std::vector<Seen> seen_;  // guarded by mu_
    std::atomic<int> probes_{0};
    // Last, so it goes first: its thread stops before the state its coroutines touch goes.
    // The destructor has dropped the endpoints on that thread already.
    endpoint_test::Runtime rt_;
};

}  // namespace seed_holder
