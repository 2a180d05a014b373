// The seed-proof exchange (namespace seedproofx, x for exchange): the first bidirectional
// stream of a new broker-to-broker connection, on which both sides offer subnet names, prove
// to each other that they hold the seed of every shared subnet, and then, when the host holds
// its hooks, trade roster snapshots and catch-up seeds. The result is the set of subnets in
// which the peer proved membership, or failure; the caller registers the connection on
// success and drops it on failure.
//
// Of the three files of the seed proof this is the protocol: the order of the messages, the
// I/O, the decisions and the store hooks. The proofs themselves are computed in
// nethost/seedproof_key.hpp and the message bodies encoded in nethost/seedproof_msg.hpp, both
// without I/O.
//
// Stream, in order (rows 5 to 8 only from a side that holds hooks):
//   1 dialer → Offer (dialer nonce, names of all held subnets, in list order)
//   2 acceptor → Offer (acceptor nonce, the shared names, sorted, no repeats)
//   3 dialer → one Proofs per shared subnet        4 acceptor → one Proofs per shared subnet
//   5 dialer → roster snapshot                     6 acceptor → roster snapshot
//   7 dialer → catch-up list                       8 acceptor → catch-up list
// Frame: the shared stream framing (endpoint/stream_frame.hpp), 4-byte big-endian body
// length, then the body; a reader takes 1 to SEED_PROOF_MAX_FRAME bytes.
//
// Time: the exchange has no bound of its own; it waits on the stream as long as the peer
// is silent. The caller bounds it (the host's operation bound) by cancelling it.
//
// Threads: an exchange is one coroutine on the caller's executor and takes no lock. The
// hooks may be called by several exchanges at once from different threads, so they must be
// safe for that. Seeds and mesh keys are wiped when the values holding them go, and never
// appear in an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/env.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "endpoint/endpoint.hpp"
#include "nethost/seedproof_key.hpp"
#include "nethost/seedproof_msg.hpp"
#include "store/roster.hpp"
#include "wire/identity.hpp"

namespace subnet {
struct SubnetStore;
}

namespace seedproofx {

using identity::IdentityPublicKey;
using Json = jsonrec::Json;
using seedproof::MeshKey;
using seedproof::Nonce;
using seedproof::ProofContext;
using seedproof::ProofEntry;

// The side this host plays on the connection.
using Role = seedproof::SeedProofRole;

inline constexpr size_t SEED_PROOF_MAX_FRAME = 65536;

using ProvenSet = std::unordered_set<std::string>;

// One subnet the host belongs to, as it hands it to the exchange. `seed` and the previous
// seed are secrets, wiped when the value goes.
struct SubnetMaterial {
    std::string name;
    std::string seed;  // the mesh key's input keying material, bytes as given
    // The seed that was current before the latest rotation, with its epoch.
    std::optional<std::pair<std::string, uint64_t>> previous;
    uint64_t epoch = 0;  // of `seed`

    SubnetMaterial() = default;
    SubnetMaterial(std::string name, std::string seed, std::optional<std::pair<std::string, uint64_t>> previous,
                   uint64_t epoch)
        : name(std::move(name)), seed(std::move(seed)), previous(std::move(previous)), epoch(epoch) {}
    SubnetMaterial(const SubnetMaterial&) = default;
    SubnetMaterial(SubnetMaterial&&) noexcept = default;
    SubnetMaterial& operator=(const SubnetMaterial&) = default;
    SubnetMaterial& operator=(SubnetMaterial&&) noexcept = default;
    ~SubnetMaterial();
};

// Name to material, built from the list; when two entries share a name the later one is
// found. Points into the list, which must outlive the map unchanged.
using NameMap = std::unordered_map<std::string, const SubnetMaterial*>;
NameMap subnet_name_map(const std::vector<SubnetMaterial>& material);

// How far a peer's proofs count in one subnet.
enum class MemberPolicy : uint8_t {
    AllowPrevious = 0,  // a proof of the current seed, or of the previous one (the peer is behind)
    Deny = 1,           // nothing counts
    CurrentOnly = 2,    // only a proof of the current seed counts
};

struct RosterSnapshot {
    std::vector<roster::RosterEntry> members;
    std::vector<roster::Tombstone> tombstones;
};

// The host's hooks into its store. Each may be called from any thread, by several
// exchanges at once.
struct MeshHooks {
    // (the proven set, the host's own address as JSON or null) → the snapshot to send.
    std::function<RosterSnapshot(const ProvenSet& proven, const Json& own_addr)> roster_snapshot;
    // The peer's snapshot, already reduced to the subnets the peer proved.
    std::function<void(RosterSnapshot snapshot)> roster_apply;
    // (subnet name, peer id as 64 lowercase hex) → the policy; asked once per shared subnet.
    std::function<MemberPolicy(const std::string& subnet, const std::string& peer_hex)> member_policy;
    // (subnet name, seed bytes, epoch): a newer seed the peer sent for a proven subnet.
    std::function<void(const std::string& subnet, const std::string& seed, uint64_t epoch)> seed_update;
};

// Why an exchange failed. The texts are fixed and carry no secret; the dialing host reports
// every failure as "seed-proof failed: peer is not a subnet member".
struct ExchangeError {
    enum class Kind {
        BadPeerKey,     // the connection's remote id is no valid key
        OpenStream,     // the stream could not be opened or accepted
        Write,          // a frame could not be written
        Read,           // a frame could not be read (stream ended or broken)
        FrameLength,    // a frame length of 0 or above the limit
        Decode,         // a body that does not decode
        Unexpected,     // a message other than the one due
        NoSharedSubnet, // nothing in common
        UnknownSubnet,  // the acceptor named a subnet the dialer does not hold
        NotMember,      // no proof counted in any shared subnet
    };
    Kind kind = Kind::NotMember;

    std::string to_string() const;
    bool operator==(const ExchangeError&) const = default;
};

using Outcome = Result<ProvenSet, ExchangeError>;

// ---- stream halves ----

// A stream fault's own text (the endpoint's, or a test pipe's).
struct StreamFault {
    std::string text;

    std::string to_string() const { return text; }
};

// The sending half of the exchange's stream.
class SendHalf {
public:
    virtual ~SendHalf() = default;
    virtual asio::awaitable<Status<StreamFault>> write_all(std::string bytes) = 0;
    virtual asio::awaitable<Status<StreamFault>> finish() = 0;
};

// The receiving half: exactly n bytes, or a fault (end of stream included).
class RecvHalf {
public:
    virtual ~RecvHalf() = default;
    virtual asio::awaitable<Result<std::string, StreamFault>> read_exact(size_t n) = 0;
};

// Reads one frame: 4-byte big-endian length L, then L bytes. Errors: FrameLength for L = 0
// or L > max_len (the body is left unread), Read for a stream fault.
asio::awaitable<Result<std::string, ExchangeError>> read_frame(RecvHalf& rx, size_t max_len);
// Writes the length (its low 32 bits) and the body. Error: Write for a stream fault.
asio::awaitable<Status<ExchangeError>> write_frame(SendHalf& tx, std::string body);

// ---- proof state ----

// 32 fresh random bytes.
Nonce fresh_nonce();

struct SeedContext {
    ProofContext context;
    uint64_t epoch = 0;
    MeshKey mesh_key;
};

struct SharedSubnet {
    std::string name;
    SeedContext current;
    std::optional<SeedContext> previous;
};

struct ProofTally {
    std::vector<std::string> behind;  // in shared order: the peer proved only our previous seed
    ProvenSet proven;
};

SeedContext proof_context(std::string_view seed, const std::string& name, uint64_t epoch,
                          const IdentityPublicKey& dialer_key, const IdentityPublicKey& acceptor_key,
                          const Nonce& dialer_nonce, const Nonce& acceptor_nonce);
// The context of the material's previous seed; none without one.
std::optional<SeedContext> previous_seed_context(const SubnetMaterial& m, const IdentityPublicKey& dialer_key,
                                                 const IdentityPublicKey& acceptor_key, const Nonce& dialer_nonce,
                                                 const Nonce& acceptor_nonce);
// The shared list in the order of `names`; UnknownSubnet when a name is not in the map.
Result<std::vector<SharedSubnet>, ExchangeError> shared_subnet_contexts(
    const std::vector<std::string>& names, const NameMap& map, const IdentityPublicKey& dialer_key,
    const IdentityPublicKey& acceptor_key, const Nonce& dialer_nonce, const Nonce& acceptor_nonce);

// The entries of one Proofs message: current seed first, then the previous one if held.
std::vector<ProofEntry> proofs_for_subnet(const SharedSubnet& s, Role own_role);

struct PeerMatch {
    bool current = false;
    bool previous = false;
};
// Whether some entry proves the current seed, and whether some entry proves the previous.
PeerMatch match_peer_proofs(const SharedSubnet& s, const std::vector<ProofEntry>& entries, Role peer_role);

enum class Decision { Proven, Behind, Nothing };
Decision proof_decision(std::optional<MemberPolicy> policy, PeerMatch match);

ProofTally verify_peer_proofs(const std::vector<SharedSubnet>& shared,
                              const std::vector<std::vector<ProofEntry>>& received, Role peer_role,
                              const std::string& peer_hex, const std::optional<MeshHooks>& hooks);

// proven when not empty; the empty set when only `behind` has names; NotMember otherwise.
Outcome exchange_outcome(const ProofTally& tally);

// ---- the roles and the exchange ----

// Both roles run on the two halves of one stream; `material` and `map` (built from it) must
// outlive the call. `peer_hex` is the peer's id text, handed to `member_policy`.
asio::awaitable<Outcome> seedproof_dialer(SendHalf& tx, RecvHalf& rx, const std::vector<SubnetMaterial>& material,
                                          const NameMap& map, const IdentityPublicKey& dialer_key,
                                          const IdentityPublicKey& acceptor_key, const std::string& peer_hex,
                                          const std::optional<MeshHooks>& hooks, const Json& own_addr);
asio::awaitable<Outcome> seedproof_acceptor(SendHalf& tx, RecvHalf& rx, const std::vector<SubnetMaterial>& material,
                                            const NameMap& map, const IdentityPublicKey& dialer_key,
                                            const IdentityPublicKey& acceptor_key, const std::string& peer_hex,
                                            const std::optional<MeshHooks>& hooks, const Json& own_addr);

// The whole exchange on a new connection: as Dialer it opens the first bidirectional
// stream, as Acceptor it accepts the peer's. `conn` must outlive the call; the connection
// stays open either way. As Acceptor, `begun` (when set) is called once the peer's stream has
// come, that is once its first proof bytes have arrived.
asio::awaitable<Outcome> seedproof_exchange(endpoint::Connection& conn, const IdentityPublicKey& own, Role role,
                                            std::vector<SubnetMaterial> material, std::optional<MeshHooks> hooks,
                                            Json own_addr, std::function<void()> begun = {});

// ---- roster and catch-up phases ----

struct SeedCatchUp {
    std::string subnet_name;
    std::string seed;  // a secret, wiped when the value goes
    uint64_t epoch = 0;

    SeedCatchUp() = default;
    SeedCatchUp(std::string n, std::string s, uint64_t e) : subnet_name(std::move(n)), seed(std::move(s)), epoch(e) {}
    SeedCatchUp(const SeedCatchUp&) = default;
    SeedCatchUp(SeedCatchUp&&) noexcept = default;
    SeedCatchUp& operator=(const SeedCatchUp&) = default;
    SeedCatchUp& operator=(SeedCatchUp&&) noexcept = default;
    ~SeedCatchUp();
};

// The next n bytes of a received body at `pos`, which advances only on success
// (stream_frame::BodyReader::take).
std::optional<std::string_view> take(std::string_view body, size_t& pos, size_t n);

std::string encode_roster_snapshot(const RosterSnapshot& s);
std::optional<RosterSnapshot> decode_roster_snapshot(std::string_view body);
std::string encode_list(const std::vector<SeedCatchUp>& list);
std::optional<std::vector<SeedCatchUp>> decode_list(std::string_view body);

// For each name on `behind` that is in the map: the material's current seed and epoch.
std::vector<SeedCatchUp> catch_up_entries(const std::vector<std::string>& behind, const NameMap& map);

// Both phases are silent: a failed read, write or decode ends the phase (the acceptor's
// failed read goes on to its own write) and leaves the outcome alone.
asio::awaitable<void> exchange_roster_dialer(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                             const ProofTally& tally, const Json& own_addr);
asio::awaitable<void> exchange_roster_acceptor(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                               const ProofTally& tally, const Json& own_addr);
asio::awaitable<void> exchange_list_dialer(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                           const ProofTally& tally, const NameMap& map);
asio::awaitable<void> exchange_list_acceptor(SendHalf& tx, RecvHalf& rx, const MeshHooks& hooks,
                                             const ProofTally& tally, const NameMap& map);

// What a received snapshot may change: members and tombstones of subnets the peer proved
// (a peer that proved only our previous seed is behind and has no say yet).
RosterSnapshot filter_snapshot(RosterSnapshot s, const ProofTally& tally);
// The received catch-up entries to hand to `seed_update`: those of proven subnets whose
// epoch is newer than the one held (an older or equal one would roll the seed back).
std::vector<SeedCatchUp> accepted_catch_up(std::vector<SeedCatchUp> list, const ProofTally& tally,
                                           const NameMap& map);

// ---- the host's store as material and hooks ----

// The material of every subnet record, in store order: seed = the hex-decoded `seed_hex`,
// previous = the hex-decoded `prev_seed_hex` with epoch - 1 (none at epoch 0). A record
// whose seed text does not decode is left out.
std::vector<SubnetMaterial> material_from_store(const subnet::SubnetStore& store);

// Deny for a peer with a tombstone in that subnet, AllowPrevious otherwise.
MemberPolicy roster_member_policy(const roster::RosterStore& roster, std::string_view subnet,
                                  std::string_view peer_hex);

// Hooks on the identity files under the data home `src` names (read on every call):
// roster_snapshot = the members and tombstones of the proven subnets; roster_apply = merge
// members, add tombstones, save; member_policy = roster_member_policy; seed_update = when
// the epoch is newer and the seed 20 bytes, the current seed becomes the previous and the
// store is saved. The source must outlive the hooks.
MeshHooks store_hooks(const env::Source& src);

}  // namespace seedproofx
