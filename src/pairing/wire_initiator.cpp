/*
 * Plays the joiner's half of the pairing ceremony on a single stream, writing a frame and then
 * waiting for the holder's answer before the next step. run_initiator turns the code into a
 * password, awaits receive_seed for the network exchange, and changes the stores after it
 * succeeds. receive_seed passes its reads through expect, which turns a wrong frame into an error,
 * so the first failure ends the ceremony. The step sent in Hello and the value read from Announce
 * both enter the transcript, which is why Spake1 cannot be made before Announce has arrived.
 */
#include "pairing/wire_initiator.hpp"

#include <cstring>

#include <sodium.h>

#include "endpoint/endpoint.hpp"
#include "pairing/meet.hpp"
#include "pairing/pairhost_store.hpp"
#include "pairing/spake.hpp"
#include "pairing/transcript.hpp"

namespace wire {

asio::awaitable<Status<PairingError>> send_abort(endpoint::SendStream& tx, uint8_t reason, uint64_t value) {
    auto w = co_await write_frame(tx, encode_abort(reason, value));
    (void)co_await tx.finish();
    // The finish runs even when the write failed; the caller still gets the write's error.
    co_return w;
}

namespace {

// Reads the next frame and keeps it only when it is of kind `Want`; an Abort (when `aborts`)
// becomes its error, any other kind "expected {name}, got {}".
template <class Want>
asio::awaitable<Result<Want, PairingError>> expect(endpoint::RecvStream& rx, std::string_view name,
                                                   std::string_view subnet, bool aborts) {
    auto m = co_await read_frame(rx);
    if (!m.ok()) co_return err(std::move(m).error());
    if (auto* w = std::get_if<Want>(&m.value())) co_return std::move(*w);
    if (auto* a = std::get_if<Abort>(&m.value()); a && aborts)
        co_return err(abort_to_error(a->reason, a->value, subnet));
    // An Abort also ends up here when `aborts` is false, and is then reported as a kind that was
    // not expected.
    co_return err(unexpected_message(name, m.value()));
}

}  // namespace

// Reference parameters are not copied into the coroutine, so the caller must keep them alive until
// it completes.
asio::awaitable<Result<Seed, PairingError>> receive_seed(endpoint::Connection& conn,
                                                         const identity::IdentityPublicKey& initiator_key,
                                                         const std::string& subnet, const spake::Password& code,
                                                         const std::optional<Intro>& intro, uint64_t ceremony_secs,
                                                         uint64_t step_adjust) {
    auto bi = co_await conn.open_bi();
    if (!bi.ok()) co_return err(PairingError::io("open_bi: " + bi.error().to_string()));
    // These refer into `bi`, which must therefore stay in the coroutine's frame until the last
    // read.
    auto& [tx, rx] = bi.value();
    // The holder's key comes from the connection, not from a frame, and a bad one ends the
    // ceremony before Hello is written.
    auto responder = identity::IdentityPublicKey::from_bytes(conn.remote_id().to_bytes());
    if (!responder.ok()) co_return err(PairingError::protocol("invalid remote id: " + responder.error().to_string()));

    const uint64_t step0 = meet::totp_step(ceremony_secs).first;
    // The subtraction is unsigned and stops at 0: step0 = 100 with an adjustment of 1 gives 99,
    // while step0 = 2 with 3 gives 0 rather than wrapping to a huge step.
    const uint64_t step = step_adjust > step0 ? 0 : step0 - step_adjust;

    if (auto w = co_await write_frame(tx, encode_hello(subnet, step, intro)); !w.ok()) co_return err(std::move(w).error());
    auto announce = co_await expect<Announce>(rx, "Announce", subnet, true);
    if (!announce.ok()) co_return err(std::move(announce).error());

    // Takes the adjusted step that Hello carried, not step0.
    transcript::Transcript t{subnet, announce.value().value, step, initiator_key, responder.value()};
    auto [pending, spake1] = spake::spake_start(t, code);
    if (auto w = co_await write_frame(tx, encode_spake1(spake1)); !w.ok()) co_return err(std::move(w).error());
    auto s2 = co_await expect<Spake2>(rx, "Spake2", subnet, true);
    if (!s2.ok()) co_return err(std::move(s2).error());

    // A view into `s2`, so `s2` has to outlive spake_finish.
    const std::string_view their_tag(reinterpret_cast<const char*>(s2.value().tag.data()), s2.value().tag.size());
    // Declared outside the block because the tag is still needed for Confirm after `fin` and its
    // key are gone.
    Tag mine{};
    {
        auto fin = spake::spake_finish(std::move(pending), s2.value().msg, their_tag);
        if (!fin.ok()) {
            std::optional<std::string> detail = std::move(fin.error().detail);
            auto a = co_await send_abort(tx, static_cast<uint8_t>(AbortReason::TagMismatch), 0);
            // When the Abort cannot be written, its Io error replaces ConfirmFailed and the detail
            // is dropped.
            if (!a.ok()) co_return err(std::move(a).error());
            co_return err(PairingError::confirm_failed(std::move(detail)));
        }
        std::memcpy(mine.data(), fin.value().initiator_tag.data(), TAG_LEN);
        // The key has done its work: it must not wait in this frame for the holder's answer.
        sodium_memzero(fin.value().shared_key.bytes.data(), fin.value().shared_key.bytes.size());
    }
    // Nor in what the calls that made it left on this thread's stack.
    secret::scrub_stack();
    // The scrub has to come before this wait: a suspended coroutine may resume on another thread,
    // with a different stack.
    if (auto w = co_await write_frame(tx, encode_confirm(mine)); !w.ok()) co_return err(std::move(w).error());
    (void)co_await tx.finish();

    auto done = co_await expect<Done>(rx, "Done", subnet, true);
    if (!done.ok()) co_return err(std::move(done).error());
    // A refusal ends the ceremony here, without waiting for a Seed frame.
    if (!done.value().ok) co_return err(PairingError::confirm_failed(std::nullopt));
    // With `aborts` false, an Abort at this point gives Protocol "expected Seed, got Abort"
    // instead of the error its reason stands for.
    co_return co_await expect<Seed>(rx, "Seed", subnet, false);
}

asio::awaitable<Status<PairingError>> run_initiator(endpoint::Connection& conn,
                                                    const identity::IdentityPublicKey& initiator_key,
                                                    const std::string& subnet, const std::string& code,
                                                    const std::optional<Intro>& intro, subnet::SubnetStore& subnets,
                                                    roster::RosterStore& roster, uint64_t ceremony_secs,
                                                    uint64_t step_adjust) {
    // Lives in this coroutine's frame, since receive_seed holds a reference to it across its
    // waits.
    const spake::Password password = spake::Password::of(code);
    auto seed = co_await receive_seed(conn, initiator_key, subnet, password, intro, ceremony_secs, step_adjust);
    if (!seed.ok()) co_return err(std::move(seed).error());
    // The last wait is behind us: from here on nothing is suspended, so the stores are
    // either changed in full or, when the caller gave up at an earlier wait, untouched.
    auto stored = pairhost::store_seed(subnets, subnet, seed.value());
    if (!stored.ok()) co_return stored;
    // Moves the members out of `seed`, so this must follow store_seed, which is handed the whole
    // value.
    pairhost::merge_roster(roster, subnet, std::move(seed.value().members), seed.value().tombstones);
    co_return Unit{};
}

}  // namespace wire
