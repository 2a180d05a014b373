/*
 * Runs the membership exchange over one stream, then uses its result to trade roster entries and
 * newer seeds. Each side offers subnet names and a nonce; the acceptor's answer fixes which
 * subnets are shared and in what order, and from then on proof frames are matched to subnets by
 * position alone. The two roles mirror each other, one reading where the other writes, so a step
 * moved in one role must move in the other. The tally of verified proofs settles the outcome, and
 * later phases may fail without changing it. The store hooks at the end share one lock, and each
 * loads its file anew under it.
 */
#include "nethost/seedproof_exchange.hpp"

#include "common/bigendian.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <asio/use_awaitable.hpp>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "endpoint/stream_frame.hpp"
#include "nethost/lockrank.hpp"
#include "store/subnet.hpp"

namespace seedproofx {

namespace {

using seedproof::Offer;
using seedproof::Proofs;
using seedproof::SeedProofMessage;
using Kind = ExchangeError::Kind;

ExchangeError fail(Kind k) { return ExchangeError{k}; }

// Zeroes the bytes but keeps the length, so the string still has its size afterwards.
void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

using bigendian::put_u32;
using bigendian::put_u64;
using stream_frame::BodyReader;
using stream_frame::put_field;

// One frame decoded as the message due; anything else fails the exchange.
template <class M>
asio::awaitable<Result<M, ExchangeError>> read_message(RecvHalf& rx) {
    // The limit is passed on to the frame reader, and a length outside its range comes back as
    // FrameLength.
    auto body = co_await read_frame(rx, SEED_PROOF_MAX_FRAME);
    if (!body.ok()) co_return err(body.error());
    auto msg = SeedProofMessage::decode(body.value());
    if (!msg) co_return err(fail(Kind::Decode));
    // Only the type asked for passes. A well-formed message of another type, Tag0 and Tag1
    // included, ends as Unexpected rather than Decode.
    if (auto* m = std::get_if<M>(&msg->value)) co_return std::move(*m);
    co_return err(fail(Kind::Unexpected));
}

// Built outside the coroutine and handed over as a finished body: g++ 12 mishandles
// brace-initialised temporaries that live across a co_await.
std::string body_of(seedproof::Offer o) { return SeedProofMessage{std::move(o)}.encode(); }
std::string body_of(std::vector<ProofEntry> e) { return SeedProofMessage{Proofs{std::move(e)}}.encode(); }

// The proofs of every shared subnet, one frame each, in shared order.
asio::awaitable<Status<ExchangeError>> send_proofs(SendHalf& tx, const std::vector<SharedSubnet>& shared,
                                                   Role own) {
    // One frame goes out per shared subnet, none skipped, because the peer reads exactly as many
    // as it counts in its own shared list.
    for (const auto& s : shared) {
        std::string body = body_of(proofs_for_subnet(s, own));
        auto w = co_await write_frame(tx, std::move(body));
        if (!w.ok()) co_return w;
    }
    co_return Unit{};
}

// `count` comes from this side's shared list, not from the peer. A frame with zero entries still
// takes its place and later matches nothing; a missing one fails the exchange.
asio::awaitable<Result<std::vector<std::vector<ProofEntry>>, ExchangeError>> read_proofs(RecvHalf& rx,
                                                                                         size_t count) {
    std::vector<std::vector<ProofEntry>> got;
    got.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto p = co_await read_message<Proofs>(rx);
        if (!p.ok()) co_return err(p.error());
        got.push_back(std::move(p.value().entries));
    }
    co_return got;
}

// The phases after the tally, then the finish; the outcome is the tally's whatever happens.
asio::awaitable<Outcome> close_exchange(SendHalf& tx, RecvHalf& rx, Role own, const std::optional<MeshHooks>& hooks,
                                        const ProofTally& tally, const NameMap& map, const Json& own_addr) {
    // Without hooks neither the roster nor the list phase runs, and the stream is finished right
    // after the proofs. The roster phase has to come first on both sides, since the frames carry
    // nothing here that tells a snapshot from a list.
    if (hooks) {
        if (own == Role::Dialer) {
            co_await exchange_roster_dialer(tx, rx, *hooks, tally, own_addr);
            co_await exchange_list_dialer(tx, rx, *hooks, tally, map);
        } else {
            co_await exchange_roster_acceptor(tx, rx, *hooks, tally, own_addr);
            co_await exchange_list_acceptor(tx, rx, *hooks, tally, map);
        }
    }
    (void)co_await tx.finish();
    // Computed from the tally alone, so a failed phase or finish above cannot turn a proven peer
    // into a refused one.
    co_return exchange_outcome(tally);
}

// The endpoint's stream halves as the exchange's.
class EndpointSend final : public SendHalf {
public:
    // Takes over the stream half, which then lives as long as this adapter.
    explicit EndpointSend(endpoint::SendStream s) : s_(std::move(s)) {}
    asio::awaitable<Status<StreamFault>> write_all(std::string bytes) override {
        auto r = co_await s_.write_all(std::move(bytes));
        // Only the text of the transport's error is kept; write_frame later reports any such fault
        // as Kind::Write.
        if (!r.ok()) co_return err(StreamFault{r.error().to_string()});
        co_return Unit{};
    }
    asio::awaitable<Status<StreamFault>> finish() override {
        auto r = co_await s_.finish();
        if (!r.ok()) co_return err(StreamFault{r.error().to_string()});
        co_return Unit{};
    }

private:
    endpoint::SendStream s_;
};

// The receiving counterpart: it lets the frame code and both roles work on the abstract halves
// without knowing the endpoint.
class EndpointRecv final : public RecvHalf {
public:
    explicit EndpointRecv(endpoint::RecvStream s) : s_(std::move(s)) {}
    asio::awaitable<Result<std::string, StreamFault>> read_exact(size_t n) override {
        auto r = co_await s_.read_exact(n);
        if (!r.ok()) co_return err(StreamFault{r.error().to_string()});
        co_return std::move(r).value();
    }

private:
    endpoint::RecvStream s_;
};

}  // namespace

// ---- values ----

SubnetMaterial::~SubnetMaterial() {
    // Both seeds are secrets, so the older one is wiped along with the current one.
    wipe(seed);
    if (previous) wipe(previous->first);
}

// An entry carries a raw seed, so each one wipes its own when a list of them is destroyed.
SeedCatchUp::~SeedCatchUp() { wipe(seed); }

// The map holds pointers into `material`: the vector must outlive it and must not grow or move its
// elements meanwhile. When two entries have the same name, the later one wins.
NameMap subnet_name_map(const std::vector<SubnetMaterial>& material) {
    NameMap m;
    for (const auto& s : material) m[s.name] = &s;
    return m;
}

std::string ExchangeError::to_string() const {
    switch (kind) {
        case Kind::BadPeerKey: return "peer endpoint id is not a valid key";
        case Kind::OpenStream: return "seed-proof stream could not be opened";
        case Kind::Write: return "seed-proof frame could not be written";
        case Kind::Read: return "seed-proof frame could not be read";
        case Kind::FrameLength: return "seed-proof frame length out of range";
        case Kind::Decode: return "seed-proof frame does not decode";
        case Kind::Unexpected: return "unexpected seed-proof message";
        case Kind::NoSharedSubnet: return "no shared subnet";
        case Kind::UnknownSubnet: return "peer named a subnet this side does not hold";
        case Kind::NotMember: return "peer proved membership in no shared subnet";
    }
    return "seed-proof exchange failed";
}

// ---- frames ----

asio::awaitable<Result<std::string, ExchangeError>> read_frame(RecvHalf& rx, size_t max_len) {
    // A bad length keeps a kind of its own; every other frame error becomes Read.
    auto body = co_await stream_frame::read_frame(rx, max_len);
    if (body.ok()) co_return std::move(body).value();
    co_return err(fail(body.error().kind == stream_frame::FrameError::Kind::Length ? Kind::FrameLength : Kind::Read));
}

// Takes the body by value and hands it on, so a caller that still needs the bytes must keep a
// copy.
asio::awaitable<Status<ExchangeError>> write_frame(SendHalf& tx, std::string body) {
    auto w = co_await stream_frame::write_frame(tx, std::move(body));
    if (!w.ok()) co_return err(fail(Kind::Write));
    co_return Unit{};
}

// ---- proof state ----

Nonce fresh_nonce() { return identity::IdentitySecretKey::generate().secret_bytes(); }

// Name and epoch go into the key as well as into the proof's message. The epoch is also kept
// beside the context, where `proves` compares it with the epoch a received entry claims.
SeedContext proof_context(std::string_view seed, const std::string& name, uint64_t epoch,
                          const IdentityPublicKey& dialer_key, const IdentityPublicKey& acceptor_key,
                          const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
    return SeedContext{ProofContext{name, epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce}, epoch,
                       seedproof::mesh_key(seed, name, epoch)};
}

// Same name, keys and nonces as the current context, but with the older seed under its own epoch.
// None when the material has no previous seed.
std::optional<SeedContext> previous_seed_context(const SubnetMaterial& m, const IdentityPublicKey& dialer_key,
                                                 const IdentityPublicKey& acceptor_key, const Nonce& dialer_nonce,
                                                 const Nonce& acceptor_nonce) {
    if (!m.previous) return std::nullopt;
    return proof_context(m.previous->first, m.name, m.previous->second, dialer_key, acceptor_key, dialer_nonce,
                         acceptor_nonce);
}

// Builds one element per name, in the order given, because the proof frames follow that order. No
// names give an empty list.
Result<std::vector<SharedSubnet>, ExchangeError> shared_subnet_contexts(
    const std::vector<std::string>& names, const NameMap& map, const IdentityPublicKey& dialer_key,
    const IdentityPublicKey& acceptor_key, const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
    std::vector<SharedSubnet> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        auto it = map.find(name);
        // One name that is not held fails the whole exchange. Skipping it would shift all later
        // proof frames by one against the peer's list.
        if (it == map.end()) return err(fail(Kind::UnknownSubnet));
        const SubnetMaterial& m = *it->second;
        out.push_back(SharedSubnet{
            name, proof_context(m.seed, name, m.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce),
            previous_seed_context(m, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce)});
    }
    return out;
}

// The current entry comes first and the previous one, if there is one, second. A subnet at epoch 7
// with a previous seed for 6 gives two entries, tagged 7 and 6, so a peer at either epoch finds
// one it can check.
std::vector<ProofEntry> proofs_for_subnet(const SharedSubnet& s, Role own_role) {
    std::vector<ProofEntry> out;
    out.push_back({s.current.epoch, seedproof::seed_proof(s.current.context, s.current.mesh_key, own_role)});
    if (s.previous) {
        out.push_back({s.previous->epoch, seedproof::seed_proof(s.previous->context, s.previous->mesh_key, own_role)});
    }
    return out;
}

namespace {
// True when at least one entry with this context's epoch carries the tag the peer's role would
// make.
bool proves(const SeedContext& c, const std::vector<ProofEntry>& entries, Role peer_role) {
    bool any = false;
    for (const auto& e : entries) {
        // The claimed epoch only picks which entries are worth checking. The tag covers the epoch
        // too, so a wrong claim cannot match.
        if (e.epoch != c.epoch) continue;
        std::string_view p(reinterpret_cast<const char*>(e.proof.data()), e.proof.size());
        // The check stands left of `||` so that it runs for each entry of this epoch, even after
        // one has matched.
        any = seedproof::verify_seed_proof(c.context, c.mesh_key, peer_role, p) || any;
    }
    return any;
}
}  // namespace

// Say this side is at epoch 7 with a previous seed for 6, and the peer holds only 6. Its single
// entry misses the current context and verifies under the previous one, giving current false and
// previous true.
PeerMatch match_peer_proofs(const SharedSubnet& s, const std::vector<ProofEntry>& entries, Role peer_role) {
    PeerMatch m;
    m.current = proves(s.current, entries, peer_role);
    m.previous = s.previous && proves(*s.previous, entries, peer_role);
    return m;
}

// Turns the policy and the match into a decision. With no policy a member counts as AllowPrevious;
// Deny beats even a current match, and CurrentOnly treats a match on the previous seed as no
// match.
Decision proof_decision(std::optional<MemberPolicy> policy, PeerMatch match) {
    MemberPolicy p = policy.value_or(MemberPolicy::AllowPrevious);
    switch (p) {
        case MemberPolicy::Deny: return Decision::Nothing;
        case MemberPolicy::CurrentOnly: return match.current ? Decision::Proven : Decision::Nothing;
        case MemberPolicy::AllowPrevious: break;
    }
    // Current is tested first, so a peer that proves both epochs is Proven and not Behind.
    if (match.current) return Decision::Proven;
    if (match.previous) return Decision::Behind;
    return Decision::Nothing;
}

// Judges each shared subnet by itself: one that fails is left out of the tally and does not spoil
// the others.
ProofTally verify_peer_proofs(const std::vector<SharedSubnet>& shared,
                              const std::vector<std::vector<ProofEntry>>& received, Role peer_role,
                              const std::string& peer_hex, const std::optional<MeshHooks>& hooks) {
    ProofTally t;
    static const std::vector<ProofEntry> none;
    for (size_t i = 0; i < shared.size(); ++i) {
        const auto& s = shared[i];
        // A subnet with no received frame is judged as if the peer had sent no entries.
        PeerMatch m = match_peer_proofs(s, i < received.size() ? received[i] : none, peer_role);
        std::optional<MemberPolicy> policy;
        // With no hooks, or no policy hook, the policy stays empty and proof_decision applies its
        // default.
        if (hooks && hooks->member_policy) policy = hooks->member_policy(s.name, peer_hex);
        switch (proof_decision(policy, m)) {
            case Decision::Proven: t.proven.insert(s.name); break;
            case Decision::Behind: t.behind.push_back(s.name); break;
            case Decision::Nothing: break;
        }
    }
    return t;
}

// With "a" proven the outcome is the set {"a"}. With "a" only behind it is a success with an empty
// set: the peer is a member that needs the newer seed, but nothing is proven yet. With neither it
// is NotMember.
Outcome exchange_outcome(const ProofTally& tally) {
    if (!tally.proven.empty()) return tally.proven;
    if (!tally.behind.empty()) return ProvenSet{};
    return err(fail(Kind::NotMember));
}

// ---- the roles ----

asio::awaitable<Outcome> seedproof_dialer(SendHalf& tx, RecvHalf& rx, const std::vector<SubnetMaterial>& material,
                                          const NameMap& map, const IdentityPublicKey& dialer_key,
                                          const IdentityPublicKey& acceptor_key, const std::string& peer_hex,
                                          const std::optional<MeshHooks>& hooks, const Json& own_addr) {
    // The dialer offers the names of all its subnets, with a nonce made for this exchange alone.
    Offer mine{fresh_nonce(), {}};
    mine.subnet_names.reserve(material.size());
    for (const auto& m : material) mine.subnet_names.push_back(m.name);
    // The nonce is copied out before `mine` is moved away, because the proofs need it later.
    const Nonce own_nonce = mine.nonce;
    std::string offer = body_of(std::move(mine));
    auto w = co_await write_frame(tx, std::move(offer));
    if (!w.ok()) co_return err(w.error());

    auto theirs = co_await read_message<Offer>(rx);
    if (!theirs.ok()) co_return err(theirs.error());
    // A reference into `theirs`, which stays alive in the coroutine frame until the function ends.
    const auto& names = theirs.value().subnet_names;
    // The acceptor answers with an empty offer when it holds none of the offered subnets.
    if (names.empty()) {
        (void)co_await tx.finish();
        co_return err(fail(Kind::NoSharedSubnet));
    }
    // The names are the acceptor's choice, so each is looked up again here. This side's nonce goes
    // in the dialer slot and the peer's in the acceptor slot; swapping them would make each proof
    // fail.
    auto shared = shared_subnet_contexts(names, map, dialer_key, acceptor_key, own_nonce, theirs.value().nonce);
    if (!shared.ok()) {
        (void)co_await tx.finish();
        co_return err(shared.error());
    }

    // The dialer writes all its proofs before it reads, while the acceptor reads first. If both
    // read first, each would wait for the other.
    auto sent = co_await send_proofs(tx, shared.value(), Role::Dialer);
    if (!sent.ok()) co_return err(sent.error());
    auto got = co_await read_proofs(rx, shared.value().size());
    if (!got.ok()) co_return err(got.error());

    // The role passed is the peer's. Passing this side's own role would accept its own proofs sent
    // back to it.
    ProofTally tally = verify_peer_proofs(shared.value(), got.value(), Role::Acceptor, peer_hex, hooks);
    co_return co_await close_exchange(tx, rx, Role::Dialer, hooks, tally, map, own_addr);
}

// The material parameter has no name because the map already reaches each subnet the acceptor
// needs.
asio::awaitable<Outcome> seedproof_acceptor(SendHalf& tx, RecvHalf& rx, const std::vector<SubnetMaterial>&,
                                            const NameMap& map, const IdentityPublicKey& dialer_key,
                                            const IdentityPublicKey& acceptor_key, const std::string& peer_hex,
                                            const std::optional<MeshHooks>& hooks, const Json& own_addr) {
    auto theirs = co_await read_message<Offer>(rx);
    if (!theirs.ok()) co_return err(theirs.error());

    std::set<std::string> common;  // byte order, no repeats
    for (const auto& n : theirs.value().subnet_names) {
        // If the dialer offers b, a, b, c and this side holds a and b, the answer is a, b: sorted,
        // each once, and nothing this side does not hold.
        if (map.count(n)) common.insert(n);
    }
    Offer mine{fresh_nonce(), std::vector<std::string>(common.begin(), common.end())};
    const Nonce own_nonce = mine.nonce;
    // Copied before the move, so the contexts are built from exactly the names and order the
    // dialer receives.
    std::vector<std::string> names = mine.subnet_names;
    std::string offer = body_of(std::move(mine));
    auto w = co_await write_frame(tx, std::move(offer));
    if (!w.ok()) co_return err(w.error());
    // Tested only after the empty offer has gone out, since that offer is what tells the dialer
    // that nothing is shared.
    if (names.empty()) {
        (void)co_await tx.finish();
        co_return err(fail(Kind::NoSharedSubnet));
    }
    // The slots go by role, so here the peer's nonce comes first, the reverse of the call in
    // seedproof_dialer.
    auto shared = shared_subnet_contexts(names, map, dialer_key, acceptor_key, theirs.value().nonce, own_nonce);
    if (!shared.ok()) {  // cannot happen: every name came from the map
        (void)co_await tx.finish();
        co_return err(shared.error());
    }

    auto got = co_await read_proofs(rx, shared.value().size());
    if (!got.ok()) co_return err(got.error());
    auto sent = co_await send_proofs(tx, shared.value(), Role::Acceptor);
    if (!sent.ok()) co_return err(sent.error());

    ProofTally tally = verify_peer_proofs(shared.value(), got.value(), Role::Dialer, peer_hex, hooks);
    co_return co_await close_exchange(tx, rx, Role::Acceptor, hooks, tally, map, own_addr);
}

// Material, hooks and address are taken by value, so they stay in this coroutine's frame for as
// long as the roles and the name map refer to them. `conn` and `own` are references, and the
// caller must keep both alive until the exchange ends.
asio::awaitable<Outcome> seedproof_exchange(endpoint::Connection& conn, const IdentityPublicKey& own, Role role,
                                            std::vector<SubnetMaterial> material, std::optional<MeshHooks> hooks,
                                            Json own_addr, std::function<void()> begun) {
    // The endpoint proved the id in its handshake; the exchange still admits only a key
    // that decodes, as the proofs bind it.
    auto peer = IdentityPublicKey::from_bytes(conn.remote_id().to_bytes());
    if (!peer.ok()) co_return err(fail(Kind::BadPeerKey));
    const std::string peer_hex = peer.value().to_hex();
    // Both sides must put the same key in the same slot, so own and peer are sorted into dialer
    // and acceptor once, here.
    const IdentityPublicKey& dialer = role == Role::Dialer ? own : peer.value();
    const IdentityPublicKey& acceptor = role == Role::Dialer ? peer.value() : own;
    const NameMap map = subnet_name_map(material);

    std::optional<std::pair<endpoint::SendStream, endpoint::RecvStream>> halves;
    if (role == Role::Dialer) {
        auto opened = co_await conn.open_bi();
        // A failed open or accept leaves `halves` empty, and the single test after both branches
        // reports it as OpenStream.
        if (opened.ok()) halves.emplace(std::move(opened).value());
    } else {
        auto accepted = co_await conn.accept_bi();
        if (accepted.ok()) {
            halves.emplace(std::move(accepted).value());
            // Called on the accepting side only, once the dialer's stream is there and before any
            // frame is read. It may be empty.
            if (begun) begun();
        }
    }
    if (!halves) co_return err(fail(Kind::OpenStream));
    EndpointSend tx(std::move(halves->first));
    EndpointRecv rx(std::move(halves->second));
    if (role == Role::Dialer) {
        co_return co_await seedproof_dialer(tx, rx, material, map, dialer, acceptor, peer_hex, hooks, own_addr);
    }
    // The outcome is held in a local so that the stream credit below is granted for a returned
    // error as well as for a success.
    auto outcome = co_await seedproof_acceptor(tx, rx, material, map, dialer, acceptor, peer_hex, hooks, own_addr);
    // The dialer's stream of the exchange no longer counts: it may open another in its place.
    conn.grant_streams(1);
    co_return outcome;
}

// ---- body readers and writers ----

std::optional<std::string_view> take(std::string_view body, size_t& pos, size_t n) {
    // Reads from `pos` and moves it only on success, so after a failure the caller's position
    // still stands at the field that did not fit. The view returned points into `body`.
    BodyReader r(body, pos);
    auto b = r.take(n);
    if (!b.ok()) return std::nullopt;
    pos = r.position();
    return b.value();
}

namespace {

// A field that must be UTF-8 text; none when it cannot be read or is not.
std::optional<std::string> read_text(BodyReader& r) {
    // The bytes are copied into a string of their own, so a decoded entry does not depend on the
    // frame it came from.
    auto b = r.field();
    if (!b.ok() || !text::is_utf8(b.value())) return std::nullopt;
    return std::string(b.value());
}

}  // namespace

// Members first, then tombstones, each group behind its count. The field order here is the format:
// decode_roster_snapshot reads in exactly this order and must change with it.
std::string encode_roster_snapshot(const RosterSnapshot& s) {
    std::string out;
    put_u32(out, s.members.size());
    for (const auto& m : s.members) {
        put_field(out, m.pubkey_hex);
        put_field(out, m.subnet);
        put_field(out, m.label);
        put_field(out, m.machine_id);
        // A missing address is written as an empty field. No JSON text is empty, so the decoder
        // can tell the two apart.
        std::string addr;
        if (m.address) addr = jsonrec::dump(*m.address);  // never throws: bad UTF-8 is replaced
        put_field(out, addr);
        put_field(out, m.last_seen);
        put_u64(out, m.lease_epoch);
    }
    put_u32(out, s.tombstones.size());
    for (const auto& t : s.tombstones) {
        put_field(out, t.pubkey_hex);
        put_field(out, t.subnet);
        put_field(out, t.stamp);
    }
    return out;
}

// Gives the whole snapshot or none: one bad field drops everything read before it.
std::optional<RosterSnapshot> decode_roster_snapshot(std::string_view body) {
    BodyReader r(body);
    RosterSnapshot s;
    auto m = r.u32();
    if (!m.ok()) return std::nullopt;
    // No room is reserved from the count, so one larger than the body simply ends at the first
    // field that is missing.
    for (uint32_t i = 0; i < m.value(); ++i) {
        roster::RosterEntry e;
        auto pk = read_text(r);
        // Each read happens only if the one before it worked, so testing the last of the four
        // covers them all.
        auto sn = pk ? read_text(r) : std::nullopt;
        auto lb = sn ? read_text(r) : std::nullopt;
        auto mi = lb ? read_text(r) : std::nullopt;
        if (!mi) return std::nullopt;
        auto ad = r.field();
        if (!ad.ok()) return std::nullopt;
        // An empty field leaves the address unset; anything else has to parse as JSON.
        if (!ad.value().empty()) {
            auto doc = jsonrec::parse(ad.value());
            if (!doc.ok()) return std::nullopt;
            e.address = std::move(doc.value().value);
        }
        auto ls = read_text(r);
        if (!ls) return std::nullopt;
        auto le = r.u64();
        if (!le.ok()) return std::nullopt;
        e.pubkey_hex = std::move(*pk);
        e.subnet = std::move(*sn);
        e.label = std::move(*lb);
        e.machine_id = std::move(*mi);
        e.last_seen = std::move(*ls);
        e.lease_epoch = le.value();
        s.members.push_back(std::move(e));
    }
    auto t = r.u32();
    if (!t.ok()) return std::nullopt;
    for (uint32_t i = 0; i < t.value(); ++i) {
        auto pk = read_text(r);
        auto sn = pk ? read_text(r) : std::nullopt;
        auto st = sn ? read_text(r) : std::nullopt;
        if (!st) return std::nullopt;
        s.tombstones.push_back(roster::Tombstone{std::move(*pk), std::move(*sn), std::move(*st)});
    }
    // Bytes after the last tombstone mean that the two sides disagree on the format, so the
    // snapshot is refused.
    if (r.remaining() != 0) return std::nullopt;
    return s;
}

// The seeds go in as raw bytes, which makes the result a secret that the caller has to wipe. An
// empty list is still a body, with a count of zero.
std::string encode_list(const std::vector<SeedCatchUp>& list) {
    std::string out;
    put_u32(out, list.size());
    for (const auto& e : list) {
        put_field(out, e.subnet_name);
        put_field(out, e.seed);
        put_u64(out, e.epoch);
    }
    return out;
}

std::optional<std::vector<SeedCatchUp>> decode_list(std::string_view body) {
    BodyReader r(body);
    std::vector<SeedCatchUp> out;
    auto n = r.u32();
    if (!n.ok()) return std::nullopt;
    for (uint32_t i = 0; i < n.value(); ++i) {
        auto name = read_text(r);
        if (!name) return std::nullopt;
        // The seed is binary, so unlike the name it is not tested for UTF-8. Its length is checked
        // later, in the store's seed_update hook.
        auto seed = r.field();
        if (!seed.ok()) return std::nullopt;
        auto epoch = r.u64();
        if (!epoch.ok()) return std::nullopt;
        out.emplace_back(std::move(*name), std::string(seed.value()), epoch.value());
    }
    if (r.remaining() != 0) return std::nullopt;
    return out;
}

// Gives this side's current seed and epoch for each subnet the peer is behind on. With "lan"
// behind and this side at epoch 7, the entry is "lan", the seed of 7, and 7.
std::vector<SeedCatchUp> catch_up_entries(const std::vector<std::string>& behind, const NameMap& map) {
    std::vector<SeedCatchUp> out;
    for (const auto& name : behind) {
        auto it = map.find(name);
        if (it == map.end()) continue;
        out.emplace_back(name, it->second->seed, it->second->epoch);
    }
    return out;
}

// Drops what the peer says about subnets it has not proven, so membership in one subnet gives no
// say over another's roster.
RosterSnapshot filter_snapshot(RosterSnapshot s, const ProofTally& tally) {
    auto unproven = [&](const std::string& subnet) { return tally.proven.count(subnet) == 0; };
    std::erase_if(s.members, [&](const roster::RosterEntry& e) { return unproven(e.subnet); });
    std::erase_if(s.tombstones, [&](const roster::Tombstone& t) { return unproven(t.subnet); });
    return s;
}

// Keeps an entry only for a subnet the peer has proven and only if it is newer. Say this side is
// at 6 and the peer at 7 with a previous seed for 6: the peer's entry for 6 proves it here, and
// its list brings 7, which is kept. An entry for 6 or 5 would be dropped.
std::vector<SeedCatchUp> accepted_catch_up(std::vector<SeedCatchUp> list, const ProofTally& tally,
                                           const NameMap& map) {
    std::erase_if(list, [&](const SeedCatchUp& e) {
        if (tally.proven.count(e.subnet_name) == 0) return true;
        auto it = map.find(e.subnet_name);
        return it == map.end() || e.epoch <= it->second->epoch;
    });
    return list;
}

// ---- the phases ----

namespace {

// Without the hook the snapshot is empty but is still sent, because the peer waits for a frame.
RosterSnapshot own_snapshot(const MeshHooks& hooks, const ProofTally& tally, const Json& own_addr) {
    if (!hooks.roster_snapshot) return {};
    return hooks.roster_snapshot(tally.proven, own_addr);
}

// Reads the peer's snapshot and hands what it may change to the hook; false when nothing
// could be read.
asio::awaitable<bool> receive_snapshot(RecvHalf& rx, const MeshHooks& hooks, const ProofTally& tally) {
    // A failed read and a body that does not decode both give false, and the hook is not called
    // for either.
    auto body = co_await read_frame(rx, SEED_PROOF_MAX_FRAME);
    if (!body.ok()) co_return false;
    auto snap = decode_roster_snapshot(body.value());
    if (!snap) co_return false;
    if (hooks.roster_apply) hooks.roster_apply(filter_snapshot(std::move(*snap), tally));
    co_return true;
}

// Writes this side's catch-up list; the body holds seeds, wiped once written.
asio::awaitable<bool> send_list(SendHalf& tx, const ProofTally& tally, const NameMap& map) {
    // Sent even when nobody is behind, as a list of no entries, so the peer's read always has a
    // frame to match.
    std::string body = encode_list(catch_up_entries(tally.behind, map));
    std::string copy = body;
    auto w = co_await write_frame(tx, std::move(copy));
    wipe(body);
    co_return w.ok();
}

asio::awaitable<bool> receive_list(RecvHalf& rx, const MeshHooks& hooks, const ProofTally& tally,
                                   const NameMap& map) {
    auto body = co_await read_frame(rx, SEED_PROOF_MAX_FRAME);
    if (!body.ok()) co_return false;
    auto list = decode_list(body.value());
    // decode_list has made its own copies, so the frame is wiped at once, before the test below
    // could leave with its seeds still in memory.
    wipe(body.value());
    if (!list) co_return false;
    if (hooks.seed_update) {
        // The hook receives only the entries that pass the filter. The filtered list lives until
        // the loop ends, and its entries then wipe their seeds.
        for (const auto& e : accepted_catch_up(std::move(*list), tally, map)) {
            hooks.seed_update(e.subnet_name, e.seed, e.epoch);
        }
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> exchange_roster_dialer(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                             const ProofTally& tally, const Json& own_addr) {
    std::string body = encode_roster_snapshot(own_snapshot(hooks, tally, own_addr));
    auto w = co_await write_frame(tx, std::move(body));
    // With the write failed there is no point in waiting for an answer.
    if (!w.ok()) co_return;
    (void)co_await receive_snapshot(rx, hooks, tally);
}

// Reads before it builds its own snapshot, so a hook that reads a stored roster can already
// include what the dialer's snapshot changed. The answer is attempted even if that read failed.
asio::awaitable<void> exchange_roster_acceptor(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                               const ProofTally& tally, const Json& own_addr) {
    (void)co_await receive_snapshot(rx, hooks, tally);
    std::string body = encode_roster_snapshot(own_snapshot(hooks, tally, own_addr));
    (void)co_await write_frame(tx, std::move(body));
}

// Mirrors exchange_list_acceptor: this side writes first, and it skips the read if its own list
// could not be sent.
asio::awaitable<void> exchange_list_dialer(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                           const ProofTally& tally, const NameMap& map) {
    bool sent = co_await send_list(tx, tally, map);
    if (!sent) co_return;
    (void)co_await receive_list(rx, hooks, tally, map);
}

asio::awaitable<void> exchange_list_acceptor(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                             const ProofTally& tally, const NameMap& map) {
    (void)co_await receive_list(rx, hooks, tally, map);
    (void)co_await send_list(tx, tally, map);
}

// ---- the store as material and hooks ----

std::vector<SubnetMaterial> material_from_store(const subnet::SubnetStore& store) {
    std::vector<SubnetMaterial> out;
    for (const auto& r : store.subnets) {
        auto seed = encoding::hex_decode(r.seed_hex);
        // A subnet whose seed is not valid hex is left out, so it is neither offered nor matched,
        // while the others still work.
        if (!seed) continue;
        std::optional<std::pair<std::string, uint64_t>> prev;
        // The previous seed is taken to belong to the epoch just before: a record at 7 gives a
        // previous seed for 6. At epoch 0 there is none before, and subtracting would wrap round
        // to the largest number.
        if (r.prev_seed_hex && r.epoch > 0) {
            // If only the previous seed fails to decode, the subnet stays usable with its current
            // one.
            if (auto p = encoding::hex_decode(*r.prev_seed_hex)) prev.emplace(std::move(*p), r.epoch - 1);
        }
        out.emplace_back(r.name, std::move(*seed), std::move(prev), r.epoch);
    }
    return out;
}

// Only a tombstone denies. A peer the roster has never listed gets AllowPrevious, so a new member
// can prove itself before anyone has recorded it.
MemberPolicy roster_member_policy(const roster::RosterStore& roster, std::string_view subnet,
                                  std::string_view peer_hex) {
    return roster.is_tombstoned(subnet, peer_hex) ? MemberPolicy::Deny : MemberPolicy::AllowPrevious;
}

MeshHooks store_hooks(const env::Source& src) {
    // One load-change-save at a time within this process: two exchanges applying at once
    // would otherwise each save a file without the other's change.
    static ranked::Mutex<nethost::LockRank::Store> store_lock;
    // The hooks keep this pointer, so `src` must outlive each copy of them.
    const env::Source* s = &src;
    MeshHooks h;
    // The address argument is not used: the snapshot holds just what the roster file lists for the
    // proven subnets. Entries can be moved out because the loaded roster is a local that is then
    // dropped.
    h.roster_snapshot = [s](const ProvenSet& proven, const Json&) {
        ranked::Lock lk(store_lock);
        roster::RosterStore r = roster::RosterStore::load(*s);
        RosterSnapshot out;
        for (auto& m : r.members) {
            if (proven.count(m.subnet)) out.members.push_back(std::move(m));
        }
        for (auto& t : r.tombstones) {
            if (proven.count(t.subnet)) out.tombstones.push_back(std::move(t));
        }
        return out;
    };
    h.roster_apply = [s](RosterSnapshot snap) {
        ranked::Lock lk(store_lock);
        // Loaded again under the lock, so the merge starts from what another exchange may have
        // saved a moment ago.
        roster::RosterStore r = roster::RosterStore::load(*s);
        for (auto& m : snap.members) r.merge(std::move(m));
        for (const auto& t : snap.tombstones) r.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
        (void)r.save(*s);
    };
    // The roster is loaded at each call, so a tombstone saved during this run counts from the next
    // question on.
    h.member_policy = [s](const std::string& subnet, const std::string& peer_hex) {
        ranked::Lock lk(store_lock);
        return roster_member_policy(roster::RosterStore::load(*s), subnet, peer_hex);
    };
    h.seed_update = [s](const std::string& name, const std::string& seed, uint64_t epoch) {
        // The seed comes from the peer's list, where any length decodes, so this is the place that
        // keeps a wrong-sized one out of the store.
        if (seed.size() != subnet::kSeedLen) return;
        ranked::Lock lk(store_lock);
        subnet::SubnetStore store = subnet::SubnetStore::load(*s);
        for (auto& r : store.subnets) {
            // Only a subnet already in the store is updated. If no record has this name, the loop
            // ends with nothing saved.
            if (r.name != name) continue;
            // Tested again against the file, because the exchange compared with material read when
            // it began, and another exchange may have stored a newer seed since.
            if (epoch <= r.epoch) return;
            std::string hex = encoding::hex_encode(seed);
            // The old seed has to move to the previous slot before the next line overwrites it; in
            // the other order both slots would hold the new one.
            r.prev_seed_hex = r.seed_hex;
            r.seed_hex = hex;
            wipe(hex);
            r.epoch = epoch;
            (void)store.save(*s);
            return;
        }
    };
    return h;
}

}  // namespace seedproofx
