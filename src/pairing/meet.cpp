/*
 * Finds a holder of a subnet's secret through rendezvous endpoints and connects to the address it
 * tells. For each value of the window a key pair is derived, and a probe is spawned towards its
 * public id. Probes report through one channel, which the meet drains until the first success or
 * until none is left. On success the remaining probes are aborted and the pairing connection is
 * opened. The completion handlers share ownership of the channel and the signals, so a probe may
 * finish after the meet itself has ended.
 */
#include "pairing/meet.hpp"

#include "common/bigendian.hpp"

#include <memory>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "common/jsonrec.hpp"
#include "pairing/bounded.hpp"
#include "pairing/transcript.hpp"
#include "pairing/wire.hpp"

namespace meet {

namespace {

using endpoint::EndpointAddr;
using ProbeResult = Result<EndpointAddr, MeetError>;
// Asio's channels and spawned tasks need default-constructible values: a Result travels
// inside an optional.
using ProbeSlot = std::optional<ProbeResult>;
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, ProbeSlot)>;

asio::awaitable<ProbeSlot> probe_slot(endpoint::Endpoint ep, endpoint::IdentityPublicKey id,
                                      std::chrono::milliseconds timeout) {
    co_return co_await probe_task(std::move(ep), std::move(id), timeout);
}

// The cancellation signals of one meet's probes. A probe's slot points into its signal, so
// the signals live as long as the last probe: each probe's completion handler holds them.
struct Signals {
    // Held by pointer so that growth of the vector does not move a signal whose slot a probe
    // already uses.
    std::vector<std::unique_ptr<asio::cancellation_signal>> all;
};

// Aborts the probes still running when the meet ends, whichever way it ends.
struct ProbeSet {
    // Shared with the completion handlers: this object may be destroyed while aborted probes are
    // still unwinding.
    std::shared_ptr<Signals> signals = std::make_shared<Signals>();
    ~ProbeSet() { abort_all(); }
    void abort_all() {
        for (auto& s : signals->all) s->emit(asio::cancellation_type::all);
    }
};

}  // namespace

std::string MeetError::to_string() const {
    if (kind == Kind::Endpoint) return "rendezvous meet: " + endpoint.to_string();
    return "rendezvous meet protocol error: " + text;
}

// Second 95 gives {3, 5}: step 3, five seconds into it.
std::pair<uint64_t, uint64_t> totp_step(uint64_t unix_secs) {
    return {unix_secs / TOTP_STEP_SECS, unix_secs % TOTP_STEP_SECS};
}

// Deterministic: whoever knows the value derives the same key and thus the same endpoint id. The
// digest and its input are zeroed because either one is enough to rebuild the key.
endpoint::IdentitySecretKey rendezvous_secret_key(const rendezvous::Value& value) {
    std::string in(transcript::kRendezvousKeyLabel);
    in.append(reinterpret_cast<const char*>(value.data()), value.size());
    identity::Bytes32 sk{};
    crypto_hash_sha256(sk.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
    auto key = endpoint::IdentitySecretKey::from_secret_bytes(sk);
    sodium_memzero(sk.data(), sk.size());
    sodium_memzero(in.data(), in.size());
    return key;
}

asio::awaitable<Result<EndpointAddr, MeetError>> meet_probe(endpoint::Endpoint ep, EndpointAddr addr) {
    auto c = co_await endpoint::connect_alpn(ep, std::move(addr), std::string(kMeetAlpn));
    if (!c.ok()) co_return err(MeetError::from_endpoint(c.error()));
    endpoint::Connection conn = c.value();
    auto s = co_await conn.open_bi();
    if (!s.ok()) co_return err(MeetError::protocol("open_bi: " + s.error().to_string()));
    // References into s, which has to outlive every read and write below.
    auto& [tx, rx] = s.value();
    if (auto w = co_await tx.write_all(std::string(1, '\x01')); !w.ok())
        co_return err(MeetError::protocol("write probe: " + w.error().to_string()));
    // Ends the request before the reply is awaited; after this nothing more can be sent on the
    // stream.
    if (auto f = co_await tx.finish(); !f.ok())
        co_return err(MeetError::protocol("finish probe: " + f.error().to_string()));
    auto len = co_await rx.read_exact(4);
    if (!len.ok()) co_return err(MeetError::protocol("read len: " + len.error().to_string()));
    const uint64_t n = bigendian::read(len.value());
    // Checked before the body is read: four bytes can announce almost 4 GiB, and the peer chooses
    // the number.
    if (n > MEET_REPLY_MAX) co_return err(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
    std::string body;
    // A length of 0 skips the read, and the empty body goes through the JSON decoding like any
    // other.
    if (n > 0) {
        auto b = co_await rx.read_exact(n);
        if (!b.ok()) co_return err(MeetError::protocol("read addr: " + b.error().to_string()));
        body = std::move(b.value());
    }
    auto doc = jsonrec::parse(body);
    if (!doc.ok()) co_return err(MeetError::protocol("decode addr: " + doc.error()));
    auto told = endpoint::addr_from_json(doc.value().value);
    if (!told.ok()) co_return err(MeetError::protocol("decode addr: " + told.error()));
    conn.close(0, "met");
    co_return std::move(told.value());
}

asio::awaitable<Result<EndpointAddr, MeetError>> probe_task(endpoint::Endpoint ep, endpoint::IdentityPublicKey id,
                                                            std::chrono::milliseconds timeout) {
    EndpointAddr addr{id, {}};
    auto r = co_await bounded::within(meet_probe(std::move(ep), std::move(addr)), timeout);
    // bounded::within also gives none when its caller is cancelled, so this text does not prove
    // that the timeout passed.
    if (!r) co_return err(MeetError::protocol("meet probe timed out"));
    co_return std::move(*r);
}

asio::awaitable<Result<endpoint::Connection, MeetError>> run_meet(endpoint::Endpoint ep, std::string subnet,
                                                                  uint64_t step, MeetOptions options) {
    auto ex = co_await asio::this_coro::executor;
    // The capacity must be no smaller than the number of probes. Handlers use try_send, which
    // drops a result when the channel is full, and the loop below would then wait for a report
    // that never comes.
    auto chan = std::make_shared<Channel>(ex, 3);
    ProbeSet probes;
    size_t running = 0;
    for (const auto& value : rendezvous::rendezvous_window(subnet, step)) {
        const auto key = rendezvous_secret_key(value);
        const auto& id = key.public_key();
        // Every public key derived from a secret is a point: the id is always accepted.
        probes.signals->all.push_back(std::make_unique<asio::cancellation_signal>());
        auto slot = probes.signals->all.back()->slot();
        // The id refers into key, which ends with this iteration; probe_slot takes it by value, so
        // the coroutine owns a copy.
        asio::co_spawn(ex, probe_slot(endpoint::endpoint_clone(ep), id, options.probe_timeout),
                       asio::bind_cancellation_slot(slot, [chan, keep = probes.signals](std::exception_ptr e, ProbeSlot r) {
                           // An exception is turned into an ordinary failed result, so a probe
                           // that throws still reports and is counted down.
                           if (e) {
                               // Kept as the text when the exception is not a std::exception.
                               std::string what = "aborted";
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) {
                                   what = x.what();
                               } catch (...) {
                               }
                               r = ProbeResult(err(MeetError::protocol("probe task: " + what)));
                           }
                           chan->try_send(asio::error_code{}, std::move(r));
                       }));
        ++running;
    }
    // Returned as it stands if no probe was started; otherwise each failure replaces it, and the
    // last one received is what the caller sees.
    MeetError current = MeetError::protocol("rendezvous window empty");
    while (running > 0) {
        auto [ec, slot] = co_await chan->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || !slot) co_return err(MeetError::protocol("probe task: " + ec.message()));
        --running;
        ProbeResult& r = *slot;
        if (!r.ok()) {
            current = std::move(r.error());
            continue;
        }
        // Done before the connect, so the losing probes do not keep running while it waits. The
        // destructor emits once more on the way out.
        probes.abort_all();
        // Two layers of failure: an empty optional means the limit passed, while a failed Result
        // inside it is the connect's own error. Either one ends the meet, as the other probes have
        // been aborted and there is no second address to try.
        auto c = co_await bounded::within(endpoint::connect_alpn(ep, std::move(r.value()), std::string(wire::kPairAlpn)),
                                          options.connect_timeout);
        // Whole seconds, rounded down: 10000 ms reads "10s" and 1500 ms reads "1s".
        if (!c) co_return err(MeetError::from_endpoint(endpoint::EndpointError::connect(
            fmt::format("no handshake within {}s", options.connect_timeout.count() / 1000))));
        if (!c->ok()) co_return err(MeetError::from_endpoint(c->error()));
        co_return c->value();
    }
    co_return err(std::move(current));
}

}  // namespace meet
