// The seed-proof exchange over an in-process duplex pipe: a decision table of both roles
// with matching, mismatched and previous seeds, hooks on either side and member policies;
// a scripted bad peer; the roster and catch-up phases with what they let through; the
// store hooks; and one run over real QUIC connections on loopback.
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "nethost/seedproof_pipe.hpp"
#include "nethost/seedproof_exchange.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"
#include "support/endpoint_support.hpp"
#include "support/store_support.hpp"

namespace {

using namespace seedproofx;
using namespace asio::experimental::awaitable_operators;
using pipetest::Duplex;
using pipetest::frames_of;
using pipetest::Ms;
using pipetest::run_bounded;
using identity::IdentitySecretKey;
using EKind = ExchangeError::Kind;

// Twenty bytes is the seed size the subnet store works with. Equal letters mean equal seeds, so a
// row can show a match or a mismatch with one character.
std::string seed_of(char c) { return std::string(20, c); }
// `prev` is the earlier seed with its epoch. It comes last here so that it can be left out, while
// the constructor takes it ahead of the epoch.
SubnetMaterial mat(std::string name, std::string seed, uint64_t epoch = 1,
                   std::optional<std::pair<std::string, uint64_t>> prev = std::nullopt) {
    return SubnetMaterial(std::move(name), std::move(seed), std::move(prev), epoch);
}

// What a side's hooks saw.
struct Seen {
    std::vector<RosterSnapshot> applied;
    // Name, seed and epoch of each seed_update call, in call order.
    std::vector<std::tuple<std::string, std::string, uint64_t>> seeds;
    // One entry for each question, repeats included, so a test can also see how often the policy
    // was consulted.
    std::vector<std::string> policy_asked;
};

// One party to an exchange: what it holds, how its hooks answer, and what they recorded. The hooks
// point back into this object, so it must neither move nor go away while they are in use.
struct Side {
    std::vector<SubnetMaterial> material;
    bool hooks = false;
    std::map<std::string, MemberPolicy> policy;  // unnamed subnets: AllowPrevious
    RosterSnapshot snapshot;                     // what roster_snapshot returns
    // Generated for each Side, so the two parties of a run have different identities.
    IdentitySecretKey key = IdentitySecretKey::generate();
    Seen seen;

    // None stands for a side that has no hooks at all, which is a different case from hooks that
    // do nothing: the frame counts in the table depend on it.
    std::optional<MeshHooks> make_hooks() {
        if (!hooks) return std::nullopt;
        MeshHooks h;
        // Ignores the proven set and returns the stored snapshot as it is, so filtering by subnet
        // is not tested through this hook.
        h.roster_snapshot = [this](const ProvenSet&, const Json&) { return snapshot; };
        h.roster_apply = [this](RosterSnapshot s) { seen.applied.push_back(std::move(s)); };
        // Records the question before answering, so a refusal shows up in policy_asked too.
        h.member_policy = [this](const std::string& subnet, const std::string&) {
            seen.policy_asked.push_back(subnet);
            auto it = policy.find(subnet);
            return it == policy.end() ? MemberPolicy::AllowPrevious : it->second;
        };
        h.seed_update = [this](const std::string& n, const std::string& s, uint64_t e) {
            seen.seeds.emplace_back(n, s, e);
        };
        return h;
    }
};

// Lifts a result into an optional, which can be default-constructed even where T cannot. Once the
// coroutine completes, the optional holds a value; exceptions pass through.
template <class T>
asio::awaitable<std::optional<T>> opt(asio::awaitable<T> a) {
    co_return co_await std::move(a);
}

struct Ran {
    // Both stay none if the run hits its time limit; the frames below are filled in even then.
    std::optional<Outcome> dialer, acceptor;
    std::vector<std::string> d_frames, a_frames;  // bodies each side sent
};

// Both roles at once over one pipe.
Ran run_pair(Side& d, Side& a) {
    // Declared first so that it is destroyed last: the pipe's timers belong to this context.
    asio::io_context ioc;
    Duplex p(ioc.get_executor());
    // Maps, hooks, keys and hex texts are named locals rather than temporaries, so they stay alive
    // while the two coroutines are suspended and resumed inside run_bounded.
    const auto dmap = subnet_name_map(d.material), amap = subnet_name_map(a.material);
    const auto dh = d.make_hooks(), ah = a.make_hooks();
    const auto dk = d.key.public_key(), ak = a.key.public_key();
    const Json addr = nullptr;
    const std::string dhex = dk.to_hex(), ahex = ak.to_hex();
    auto both = [&]() -> asio::awaitable<std::pair<std::optional<Outcome>, std::optional<Outcome>>> {
        // The && operator starts both roles and waits for both, which the exchange needs because
        // each side waits for the other's frames. Both calls take the dialer's key before the
        // acceptor's, but each gets the hex of its peer.
        auto [x, y] = co_await (opt(seedproof_dialer(p.a_tx, p.a_rx, d.material, dmap, dk, ak, ahex, dh, addr)) &&
                                opt(seedproof_acceptor(p.b_tx, p.b_rx, a.material, amap, dk, ak, dhex, ah, addr)));
        co_return std::make_pair(std::move(x), std::move(y));
    };
    Ran r;
    if (auto got = run_bounded(ioc, both(), Ms(5000), "exchange")) {
        r.dialer = std::move(got->first);
        r.acceptor = std::move(got->second);
    }
    // Taken from the logs, not the buffers, because reading removes bytes from a buffer. a_to_b
    // holds what the dialer wrote and b_to_a what the acceptor wrote.
    r.d_frames = frames_of(p.a_to_b->log);
    r.a_frames = frames_of(p.b_to_a->log);
    return r;
}

// Turns an outcome into comparable text. Names are sorted first, so the order in which subnets
// were proven does not matter: b then a gives "{a,b}". An empty set is a success and prints "{}",
// unlike a failure or a run that never ended.
std::string show(const std::optional<Outcome>& o) {
    if (!o) return "(did not finish)";
    if (!o->ok()) return "fail: " + o->error().to_string();
    std::set<std::string> sorted(o->value().begin(), o->value().end());
    std::string s = "{";
    // The string starts as the lone brace, so a size above 1 means that a name has already been
    // written and a comma is due.
    for (const auto& n : sorted) s += (s.size() > 1 ? "," : "") + n;
    return s + "}";
}
const char* kFail = "fail";

struct Row {
    const char* name;
    std::function<void(Side& d, Side& a)> setup;
    std::string dialer;    // expected show() of the outcome; "fail" matches any failure
    std::string acceptor;
    // One Offer, one Proofs frame for each shared name, and two more if the side has hooks. With
    // one shared name and hooks that is 1 + 1 + 2 = 4.
    size_t d_frames, a_frames;
};

// A run that did not finish prints "(did not finish)", which lacks the "fail:" prefix, so a hang
// cannot pass for an expected failure.
bool matches(const std::string& want, const std::optional<Outcome>& got) {
    std::string s = show(got);
    return want == kFail ? s.rfind("fail:", 0) == 0 : s == want;
}

// A rotated acceptor: current seed 'N' at epoch 2, previous 'O' at epoch 1.
void rotated_acceptor(Side& a) { a.material.push_back(mat("a", seed_of('N'), 2, std::make_pair(seed_of('O'), 1))); }

// Each row fills in two fresh sides and states both outcomes and both frame counts. The two
// outcomes are listed separately because they can differ: one side may succeed where the other
// refuses.
const Row kRows[] = {
    {"match_no_hooks", [](Side& d, Side& a) {
         d.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("a", seed_of('x')));
     }, "{a}", "{a}", 2, 2},
    {"dialer_b_a_b_acceptor_a_b_c", [](Side& d, Side& a) {
         // The dialer lists "b" twice but it is proven once: the shared names are a and b, giving
         // 1 + 2 frames on each side.
         for (auto n : {"b", "a", "b"}) d.material.push_back(mat(n, seed_of(n[0])));
         for (auto n : {"a", "b", "c"}) a.material.push_back(mat(n, seed_of(n[0])));
     }, "{a,b}", "{a,b}", 3, 3},
    {"mismatched_seed", [](Side& d, Side& a) {
         d.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("a", seed_of('y')));
     }, kFail, kFail, 2, 2},
    {"mismatched_epoch", [](Side& d, Side& a) {
         // The seeds are equal and only the epoch differs, which is enough to fail, since neither
         // side holds a previous seed to fall back on.
         d.material.push_back(mat("a", seed_of('x'), 1));
         a.material.push_back(mat("a", seed_of('x'), 2));
     }, kFail, kFail, 2, 2},
    {"acceptor_holds_none", [](Side& d, Side& a) {
         // The acceptor still sends its Offer, so each side's count is 1: the run ends before any
         // proof is sent.
         d.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("z", seed_of('x')));
     }, kFail, kFail, 1, 1},
    {"dialer_holds_nothing", [](Side&, Side& a) { a.material.push_back(mat("a", seed_of('x'))); },
     kFail, kFail, 1, 1},
    {"one_of_two_proven", [](Side& d, Side& a) {
         // Both sides still send a Proofs frame for "b", so the count is 1 + 2. The failed subnet
         // is left out of the result and does not spoil the proven one.
         d.material.push_back(mat("a", seed_of('x')));
         d.material.push_back(mat("b", seed_of('x')));
         a.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("b", seed_of('y')));
     }, "{a}", "{a}", 3, 3},
    {"same_name_twice_later_wins", [](Side& d, Side& a) {
         // The acceptor knows only seed '2', so the row passes only if the dialer proves with its
         // later entry.
         d.material.push_back(mat("a", seed_of('1')));
         d.material.push_back(mat("a", seed_of('2')));
         a.material.push_back(mat("a", seed_of('2')));
     }, "{a}", "{a}", 2, 2},
    {"peer_behind_no_hooks", [](Side& d, Side& a) {
         // The acceptor recognises the peer by its previous seed and succeeds, but with an empty
         // set: a peer that is behind is not counted as proven. The dialer sees its own seed
         // confirmed and reports {a}.
         d.material.push_back(mat("a", seed_of('O'), 1));
         rotated_acceptor(a);
     }, "{a}", "{}", 2, 2},
    {"peer_behind_hooks_both", [](Side& d, Side& a) {
         d.material.push_back(mat("a", seed_of('O'), 1));
         rotated_acceptor(a);
         d.hooks = a.hooks = true;
     }, "{a}", "{}", 4, 4},
    {"peer_behind_current_only", [](Side& d, Side& a) {
         // Same seeds as the rows above, but the acceptor's policy no longer accepts the previous
         // one, so it fails. Its four frames are sent all the same, and the dialer, having no
         // hooks, still ends with {a}.
         d.material.push_back(mat("a", seed_of('O'), 1));
         rotated_acceptor(a);
         a.hooks = true;
         a.policy["a"] = MemberPolicy::CurrentOnly;
     }, "{a}", kFail, 2, 4},
    {"deny_with_right_proof", [](Side& d, Side& a) {
         // The proof is valid under the current seed, so the refusal comes from the policy alone.
         d.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("a", seed_of('x')));
         a.hooks = true;
         a.policy["a"] = MemberPolicy::Deny;
     }, "{a}", kFail, 2, 4},
    {"current_only_with_current_proof", [](Side& d, Side& a) {
         // The counterpart of peer_behind_current_only: the strict policy does not get in the way
         // of a peer that holds the current seed.
         d.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("a", seed_of('x')));
         d.hooks = a.hooks = true;
         d.policy["a"] = MemberPolicy::CurrentOnly;
         a.policy["a"] = MemberPolicy::CurrentOnly;
     }, "{a}", "{a}", 4, 4},
    {"hooks_dialer_only", [](Side& d, Side& a) {
         // Only the dialer sends the two extra frames. That its peer never answers them must not
         // turn its outcome into a failure; the next row checks the same with the roles reversed.
         d.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("a", seed_of('x')));
         d.hooks = true;
     }, "{a}", "{a}", 4, 2},
    {"hooks_acceptor_only", [](Side& d, Side& a) {
         d.material.push_back(mat("a", seed_of('x')));
         a.material.push_back(mat("a", seed_of('x')));
         a.hooks = true;
     }, "{a}", "{a}", 2, 4},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it the
// parameter would appear as a dump of raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ExchangeTable : public ::testing::TestWithParam<Row> {};

TEST_P(ExchangeTable, Outcomes) {
    const Row& row = GetParam();
    Side d, a;
    row.setup(d, a);
    Ran r = run_pair(d, a);
    EXPECT_TRUE(matches(row.dialer, r.dialer)) << "dialer: " << show(r.dialer);
    EXPECT_TRUE(matches(row.acceptor, r.acceptor)) << "acceptor: " << show(r.acceptor);
    EXPECT_EQ(r.d_frames.size(), row.d_frames) << "frames the dialer sent";
    EXPECT_EQ(r.a_frames.size(), row.a_frames) << "frames the acceptor sent";
    // Each side's first frame is its Offer.
    for (auto* frames : {&r.d_frames, &r.a_frames}) {
        // front() on an empty vector is undefined, so this has to stop the test rather than just
        // record a failure.
        ASSERT_FALSE(frames->empty());
        auto m = seedproof::SeedProofMessage::decode(frames->front());
        EXPECT_TRUE(m && std::holds_alternative<seedproof::Offer>(m->value));
    }
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ExchangeTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The dialer's Offer keeps its list as given, repeats included. The acceptor answers with the
// shared names once each in byte order, and that order decides which subnet each later Proofs
// frame belongs to.
TEST(Exchange, AcceptorAnswersSharedNamesSortedAndProvesInThatOrder) {
    Side d, a;
    // "\xc3\xa9" sorts after "z" in byte order.
    for (auto n : {"b", "\xc3\xa9", "a", "z", "b"}) d.material.push_back(mat(n, seed_of(n[0])));
    // The first byte of "\xc3\xa9" is 0xc3, so its seed differs from those of the one-letter
    // names. "c" is held only here and must not appear in the answer.
    for (auto n : {"c", "z", "b", "a", "\xc3\xa9"}) a.material.push_back(mat(n, seed_of(n[0])));
    Ran r = run_pair(d, a);
    auto offer = seedproof::SeedProofMessage::decode(r.d_frames.at(0));
    EXPECT_EQ(std::get<seedproof::Offer>(offer->value).subnet_names,
              (std::vector<std::string>{"b", "\xc3\xa9", "a", "z", "b"}));
    auto answer = seedproof::SeedProofMessage::decode(r.a_frames.at(0));
    EXPECT_EQ(std::get<seedproof::Offer>(answer->value).subnet_names,
              (std::vector<std::string>{"a", "b", "z", "\xc3\xa9"}));
    // One Offer and four Proofs frames: the repeated "b" counts once and the unshared "c" not at
    // all.
    EXPECT_EQ(r.d_frames.size(), 5u);
    EXPECT_EQ(r.a_frames.size(), 5u);
    // Every subnet's seed differs, so both sides proving all four means each Proofs frame
    // was read at the position of its subnet.
    EXPECT_EQ(show(r.dialer), "{a,b,z,\xc3\xa9}");
    EXPECT_EQ(show(r.acceptor), "{a,b,z,\xc3\xa9}");
}

// Follows the table's peer_behind_hooks_both row into the hooks: the seed must travel from the
// side that is ahead to the one behind, and not the other way.
TEST(Exchange, BehindPeerIsSentTheCurrentSeedAndAppliesIt) {
    Side d, a;
    d.material.push_back(mat("a", seed_of('O'), 1));
    rotated_acceptor(a);
    d.hooks = a.hooks = true;
    Ran r = run_pair(d, a);
    ASSERT_EQ(d.seen.seeds.size(), 1u);
    // Seed and epoch arrive together: 'N' with epoch 2, the acceptor's current pair, not the 'O'
    // that the dialer used in its proof.
    EXPECT_EQ(d.seen.seeds[0], std::make_tuple(std::string("a"), seed_of('N'), uint64_t{2}));
    EXPECT_TRUE(a.seen.seeds.empty());
    EXPECT_EQ(d.seen.policy_asked, std::vector<std::string>{"a"});
    EXPECT_EQ(a.seen.policy_asked, std::vector<std::string>{"a"});
}

// ---- the roster and catch-up phases, one side driven by a script ----

roster::RosterEntry member(std::string subnet, std::string pk) {
    // The address is left unset. BodiesRoundTripAndRefuseFaults computes a byte offset from the
    // three-letter label and machine id, so changing their lengths moves that offset.
    roster::RosterEntry e;
    e.pubkey_hex = std::move(pk);
    e.subnet = std::move(subnet);
    e.label = "lab";
    e.machine_id = "mid";
    e.last_seen = "100";
    e.lease_epoch = 3;
    return e;
}

// The peer sends `peer_body` as its one frame of the phase; the side under test runs the
// dialer form with `tally`.
template <class Phase>
void run_phase(Phase phase, const std::string& peer_body) {
    asio::io_context ioc;
    Duplex p(ioc.get_executor());
    // Reads before it writes, because the dialer form sends its own frame first. A named lambda
    // keeps the captures alive for as long as the coroutine runs.
    auto script = [&]() -> asio::awaitable<bool> {
        auto sent = co_await read_frame(p.b_rx, SEED_PROOF_MAX_FRAME);  // the side's own frame
        auto w = co_await write_frame(p.b_tx, peer_body);
        co_return sent.ok() && w.ok();
    };
    auto both = [&]() -> asio::awaitable<bool> {
        // This closure is a temporary, but it lives until the end of the whole co_await
        // expression, so its captured references stay valid while the coroutine runs.
        auto [ok, _] = co_await (script() && [&]() -> asio::awaitable<bool> {
            // Whatever the phase returns is dropped; callers judge it by what reached their hooks.
            co_await phase(p.a_tx, p.a_rx);
            co_return true;
        }());
        co_return ok;
    };
    auto ran = run_bounded(ioc, both(), Ms(5000), "phase");
    // Fails on a timeout and also if one of the script's two frames went wrong. The assertion
    // leaves only this helper, so the calling test goes on to its own checks.
    ASSERT_TRUE(ran && *ran);
}

TEST(Phases, RosterFromPeerIsAppliedOnlyForProvenSubnets) {
    ProofTally tally;
    // Only "a" counts as proven. "b", whose peer used the previous seed, must be filtered out just
    // like "c" and "z", which are in neither set.
    tally.proven = {"a"};
    tally.behind = {"b"};
    RosterSnapshot theirs;
    theirs.members = {member("a", "p1"), member("b", "p2"), member("c", "p3")};
    theirs.members[0].address = Json::parse(R"({"id":"x","addrs":[]})");
    theirs.tombstones = {{"p4", "a", "1"}, {"p5", "b", "2"}, {"p6", "z", "3"}};
    std::vector<RosterSnapshot> applied;
    MeshHooks h;
    // The other hooks stay unset. The side must still send a frame of its own without a
    // roster_snapshot hook, because the script waits for one.
    h.roster_apply = [&](RosterSnapshot s) { applied.push_back(std::move(s)); };
    const Json addr = nullptr;
    run_phase([&](SendHalf& tx, RecvHalf& rx) { return exchange_roster_dialer(tx, rx, h, tally, addr); },
              encode_roster_snapshot(theirs));
    ASSERT_EQ(applied.size(), 1u);
    ASSERT_EQ(applied[0].members.size(), 1u) << "a member of an unproven subnet got through";
    EXPECT_EQ(applied[0].members[0].pubkey_hex, "p1");
    EXPECT_EQ(applied[0].members[0].address, theirs.members[0].address);
    ASSERT_EQ(applied[0].tombstones.size(), 1u) << "a tombstone of an unproven subnet got through";
    EXPECT_EQ(applied[0].tombstones[0], (roster::Tombstone{"p4", "a", "1"}));
}

// A snapshot too large for one frame is refused by the frame reader and applies nothing.
TEST(Phases, OversizeSnapshotIsLost) {
    ProofTally tally;
    tally.proven = {"a"};
    RosterSnapshot theirs;
    // The 40-byte keys alone come to 80,000 bytes, already above the 65,536-byte limit.
    for (int i = 0; i < 2000; ++i) theirs.members.push_back(member("a", std::string(40, 'p')));
    const std::string body = encode_roster_snapshot(theirs);
    // Without this the test could pass for the wrong reason if the encoding became smaller or the
    // limit larger.
    ASSERT_GT(body.size(), SEED_PROOF_MAX_FRAME);
    size_t applied = 0;
    MeshHooks h;
    h.roster_apply = [&](RosterSnapshot) { ++applied; };
    const Json addr = nullptr;
    // The script's write has to succeed, so it is the reading side that enforces the limit here.
    // The phase then has to end by itself, within run_phase's time limit.
    run_phase([&](SendHalf& tx, RecvHalf& rx) { return exchange_roster_dialer(tx, rx, h, tally, addr); }, body);
    EXPECT_EQ(applied, 0u);
}

TEST(Phases, CatchUpTakesOnlyNewerSeedsOfProvenSubnets) {
    std::vector<SubnetMaterial> material;
    // Both subnets are held at epoch 5, so the entries for 4, 5 and 6 test just below, at and just
    // above what is held. The offer for "b" is newer too, so only its missing proof can keep it
    // out.
    material.push_back(mat("a", seed_of('c'), 5));
    material.push_back(mat("b", seed_of('c'), 5));
    const NameMap map = subnet_name_map(material);
    ProofTally tally;
    tally.proven = {"a"};
    tally.behind = {"b"};
    std::vector<SeedCatchUp> theirs;
    theirs.emplace_back("a", seed_of('4'), 4);  // older: a rollback
    theirs.emplace_back("a", seed_of('5'), 5);  // the same epoch
    theirs.emplace_back("a", seed_of('6'), 6);  // newer: taken
    theirs.emplace_back("b", seed_of('9'), 9);  // not proven
    theirs.emplace_back("q", seed_of('9'), 9);  // not held
    std::vector<std::tuple<std::string, std::string, uint64_t>> updates;
    MeshHooks h;
    h.seed_update = [&](const std::string& n, const std::string& s, uint64_t e) { updates.emplace_back(n, s, e); };
    run_phase([&](SendHalf& tx, RecvHalf& rx) { return exchange_list_dialer(tx, rx, h, tally, map); },
              encode_list(theirs));
    ASSERT_EQ(updates.size(), 1u) << "an older, equal or unproven seed was taken";
    EXPECT_EQ(updates[0], std::make_tuple(std::string("a"), seed_of('6'), uint64_t{6}));
}

TEST(Phases, BodiesRoundTripAndRefuseFaults) {
    RosterSnapshot s;
    // One member has no address and the other gets one below, so a single round trip covers both
    // forms.
    s.members = {member("a", "p1"), member("a", "p2")};
    s.members[1].address = Json::parse(R"({"id":"y","addrs":[{"Ip":"127.0.0.1:1"}]})");
    s.tombstones = {{"p9", "a", "7"}};
    auto back = decode_roster_snapshot(encode_roster_snapshot(s));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->members.size(), 2u);
    EXPECT_FALSE(back->members[0].address.has_value()) << "no address travels as none";
    EXPECT_EQ(back->members[1].address, s.members[1].address);
    EXPECT_EQ(back->tombstones, s.tombstones);

    std::string body = encode_roster_snapshot(s);
    // A snapshot must use up its body exactly: one byte too many and one too few are both refused.
    EXPECT_FALSE(decode_roster_snapshot(body + "x")) << "bytes left over";
    EXPECT_FALSE(decode_roster_snapshot(body.substr(0, body.size() - 1))) << "cut short";
    RosterSnapshot bad;
    bad.members = {member("a", "p1")};
    std::string raw = encode_roster_snapshot(bad);
    // Replace the empty address field (4 zero bytes after the four texts) with "{" .
    size_t addr_at = 4 + (4 + 2) + (4 + 1) + (4 + 3) + (4 + 3);
    // The offset is 4 + 6 + 5 + 7 + 7 = 29: the count, then key, subnet, label and machine id,
    // each after a four-byte length. The new field claims one byte and holds "{". The explicit
    // size 5 keeps the zero bytes of the literal, and the + 4 skips the old length.
    std::string not_json = raw.substr(0, addr_at) + std::string("\0\0\0\1{", 5) + raw.substr(addr_at + 4);
    EXPECT_FALSE(decode_roster_snapshot(not_json)) << "an address that is not JSON refuses the snapshot";
    std::string not_utf8 = raw;
    // Index 8 is past the count and the first length, on the "p" of the key. The byte 0xff cannot
    // occur in UTF-8.
    not_utf8[4 + 4] = '\xff';
    EXPECT_FALSE(decode_roster_snapshot(not_utf8));
    EXPECT_FALSE(decode_roster_snapshot(std::string("\xff\xff\xff\xff", 4))) << "a count the bytes cannot hold";

    std::vector<SeedCatchUp> list;
    list.emplace_back("a", seed_of('s'), 3);
    auto lb = decode_list(encode_list(list));
    ASSERT_TRUE(lb && lb->size() == 1u);
    EXPECT_EQ((*lb)[0].seed, seed_of('s'));
    EXPECT_EQ((*lb)[0].epoch, 3u);
    EXPECT_FALSE(decode_list(encode_list(list) + "x"));
    // A count of zero is a valid, empty list, which callers must be able to tell from a refusal.
    EXPECT_TRUE(decode_list(std::string(4, '\0')) && decode_list(std::string(4, '\0'))->empty());

    size_t pos = 2;
    // 2 + SIZE_MAX wraps round to 1, which would look as if it fitted in three bytes, so the check
    // must not rely on that sum. A refused take also leaves the position alone.
    EXPECT_FALSE(take("abc", pos, SIZE_MAX)) << "position plus n overflows";
    EXPECT_EQ(pos, 2u);
}

// ---- a scripted bad peer ----

std::string frame(const std::string& body) {
    // A four-byte big-endian length and then the body, so a 33-byte body starts with 00 00 00 21.
    // No limit is applied, which lets the tests build frames that are too long.
    std::string f;
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((body.size() >> s) & 0xff));
    return f + body;
}
// A length with no body behind it, for scripts that announce more than they send.
std::string raw_len(uint32_t l) {
    std::string f;
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((l >> s) & 0xff));
    return f;
}
std::string offer_body(std::vector<std::string> names) {
    return seedproof::SeedProofMessage{seedproof::Offer{Nonce{}, std::move(names)}}.encode();
}
// The entries carry epoch 1, the same as the tested side's material, so it is the proof bytes that
// do not fit. Three entries still encode but are more than the decoder accepts.
std::string proofs_body(size_t n) {
    seedproof::Proofs p;
    for (size_t i = 0; i < n; ++i) p.entries.push_back({1, {}});
    return seedproof::SeedProofMessage{p}.encode();
}

struct BadPeer {
    const char* name;
    Role tested;              // the role of the side under test; the script plays the other
    std::string script;       // bytes the script sends after reading the tested side's first frame (dialer)
                              // or at once (acceptor under test)
    EKind want;
};

std::vector<BadPeer> bad_peers() {
    // A tag and 32 bytes form a message that decodes, so the expected fault is Unexpected rather
    // than Decode.
    const std::string tag0 = std::string(1, '\0') + std::string(32, 'x');
    // The scripts go wrong at successive points: the length, the decoding, the kind of message,
    // the subnet names and finally the proofs. Later faults need a good Offer for "a" in front so
    // that the tested side gets that far. a_len_65537 sends no body at all, so the length alone
    // must be enough to refuse it.
    return {
        {"d_len_0", Role::Dialer, raw_len(0), EKind::FrameLength},
        {"d_len_65537", Role::Dialer, raw_len(65537) + std::string(65537, 'x'), EKind::FrameLength},
        {"d_tag0_for_offer", Role::Dialer, frame(tag0), EKind::Unexpected},
        {"d_proofs_for_offer", Role::Dialer, frame(proofs_body(1)), EKind::Unexpected},
        {"d_garbage", Role::Dialer, frame(std::string(1, '\x09')), EKind::Decode},
        {"d_offer_for_proofs", Role::Dialer, frame(offer_body({"a"})) + frame(offer_body({"a"})), EKind::Unexpected},
        {"d_three_proofs", Role::Dialer, frame(offer_body({"a"})) + frame(proofs_body(3)), EKind::Decode},
        {"d_ends", Role::Dialer, frame(offer_body({"a"})) + "\0\0", EKind::Read},
        {"d_unknown_subnet", Role::Dialer, frame(offer_body({"q"})), EKind::UnknownSubnet},
        {"d_wrong_proofs", Role::Dialer, frame(offer_body({"a"})) + frame(proofs_body(2)), EKind::NotMember},
        {"a_len_0", Role::Acceptor, raw_len(0), EKind::FrameLength},
        {"a_len_65537", Role::Acceptor, raw_len(65537), EKind::FrameLength},
        {"a_tag1_for_offer", Role::Acceptor, frame(std::string(1, '\1') + std::string(32, 'x')), EKind::Unexpected},
        {"a_offer_for_proofs", Role::Acceptor, frame(offer_body({"a"})) + frame(offer_body({"a"})),
         EKind::Unexpected},
        {"a_three_proofs", Role::Acceptor, frame(offer_body({"a"})) + frame(proofs_body(3)), EKind::Decode},
        {"a_no_shared", Role::Acceptor, frame(offer_body({"q", "r"})), EKind::NoSharedSubnet},
        {"a_wrong_proofs", Role::Acceptor, frame(offer_body({"a"})) + frame(proofs_body(1)), EKind::NotMember},
    };
}

// One side under test, holding subnet "a", on its end of a pipe; the test plays the peer
// on the other end.
struct Lone {
    // Member order matters: the pipe takes its executor from this context, and peer_hex below is
    // computed from peer.
    asio::io_context ioc;
    Duplex p{ioc.get_executor()};
    std::vector<SubnetMaterial> material;
    NameMap map;
    IdentityPublicKey me = IdentitySecretKey::generate().public_key();
    IdentityPublicKey peer = IdentitySecretKey::generate().public_key();
    std::string peer_hex = peer.to_hex();
    const std::optional<MeshHooks> none;
    const Json addr = nullptr;

    // The map is built here, once the material is in place; a member initialiser would see an
    // empty list.
    Lone() {
        material.push_back(mat("a", seed_of('x')));
        map = subnet_name_map(material);
    }
    // The tested side uses the pipe's A half in either role, so the script can stay on B. The keys
    // go in as dialer then acceptor, which is why `me` and `peer` change places between the two
    // calls.
    asio::awaitable<Outcome> run(Role tested) {
        if (tested == Role::Dialer) {
            co_return co_await seedproof_dialer(p.a_tx, p.a_rx, material, map, me, peer, peer_hex, none, addr);
        }
        co_return co_await seedproof_acceptor(p.a_tx, p.a_rx, material, map, peer, me, peer_hex, none, addr);
    }
};

// The tested side against a script that writes its bytes and finishes.
std::optional<Outcome> against_script(Role tested, const std::string& script) {
    Lone l;
    // The bytes are written without waiting for the tested side and stay in the pipe until it
    // reads them. Finishing afterwards makes a read past the script fail instead of wait, so the
    // exchange can end.
    auto bad = [&]() -> asio::awaitable<bool> {
        (void)co_await l.p.b_tx.write_all(script);
        (void)co_await l.p.b_tx.finish();
        co_return true;
    };
    auto both = [&]() -> asio::awaitable<std::optional<Outcome>> {
        auto [o, _] = co_await (opt(l.run(tested)) && bad());
        co_return o;
    };
    auto got = run_bounded(l.ioc, both(), Ms(5000), "bad peer");
    // Flattens the two layers, so none means that the run hit its time limit.
    return got ? *got : std::nullopt;
}

TEST(BadPeer, EveryFaultFailsTheExchange) {
    for (const auto& c : bad_peers()) {
        SCOPED_TRACE(c.name);
        auto o = against_script(c.tested, c.script);
        // A fault has to end the exchange; one that left it waiting would show up here as a
        // missing outcome.
        ASSERT_TRUE(o.has_value());
        ASSERT_FALSE(o->ok()) << show(o);
        EXPECT_EQ(o->error().kind, c.want) << o->error().to_string();
    }
}

// The exchange has no time limit of its own: against a silent peer it is still waiting at
// the test's deadline, and cancelling it (as the host's operation bound does) ends it.
TEST(BadPeer, SilentPeerLeavesTheExchangeWaitingUntilCancelled) {
    for (Role tested : {Role::Dialer, Role::Acceptor}) {
        SCOPED_TRACE(tested == Role::Dialer ? "dialer" : "acceptor");
        Lone l;
        auto race = [&]() -> asio::awaitable<int> {
            asio::steady_timer t(co_await asio::this_coro::executor, Ms(100));
            // The || operator cancels the loser and waits for it to end. Index 1 means that the
            // timer won, and race() can return at all only if the exchange gives way to
            // cancellation, which PipeRecv reports as a fault.
            auto r = co_await (opt(l.run(tested)) || t.async_wait(asio::use_awaitable));
            co_return static_cast<int>(r.index());
        };
        auto winner = run_bounded(l.ioc, race(), Ms(5000), "silent peer");
        ASSERT_TRUE(winner.has_value());
        EXPECT_EQ(*winner, 1) << "the exchange finished against a silent peer";
    }
}

TEST(Frames, LengthLimits) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        size_t left;  // bytes still unread in the pipe after the read
    };
    // The limit is tested on both sides: 65536 bytes pass and 65537 do not. For "len_0" only the
    // four length bytes are consumed, leaving the 3 bytes of "abc". A cut length takes nothing, as
    // read_exact removes bytes only once it has enough of them.
    const Case cases[] = {
        {"len_0", raw_len(0) + "abc", false, 3},
        {"len_65536", frame(std::string(65536, 'b')), true, 0},
        {"len_65537", frame(std::string(65537, 'b')), false, 65537},
        {"cut_length", std::string("\0\0", 2), false, 2},
        {"cut_body", raw_len(5) + "ab", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        Duplex p(ioc.get_executor());
        p.b_to_a->buf = c.bytes;
        // Bytes placed straight in the buffer with the channel marked finished make a short read
        // fail at once rather than wait for more.
        p.b_to_a->finished = true;
        auto r = run_bounded(ioc, read_frame(p.a_rx, SEED_PROOF_MAX_FRAME), Ms(5000), "read_frame");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->value().size(), 65536u);
        } else {
            // Unread bytes stay where they were: a bad length leaves the body unread.
            if (std::string(c.name).rfind("len_", 0) == 0) {
                EXPECT_EQ(p.b_to_a->buf.size(), c.left);
            }
        }
    }
    // A write on a broken stream fails.
    asio::io_context ioc;
    Duplex p(ioc.get_executor());
    p.a_to_b->write_fails = true;
    auto w = run_bounded(ioc, write_frame(p.a_tx, "x"), Ms(5000), "write_frame");
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->ok());
}

// ---- secrets ----

// A value's own storage holds no copy of a seed once it is destroyed (the seeds here are
// short enough to sit inside the string object).
template <class T, class Make>
void expect_wiped(Make make, const std::string& secret) {
    // Storage owned by the test remains readable after the destructor. The value is built directly
    // in it, and the destructor is called by hand because placement new leaves that to the caller.
    alignas(T) unsigned char store[sizeof(T)];
    T* v = new (store) T(make());
    v->~T();
    std::string_view bytes(reinterpret_cast<const char*>(store), sizeof store);
    // Only the object's own bytes are searched. Text that a string had moved to the heap would be
    // missed, hence the need for a short secret.
    EXPECT_EQ(bytes.find(secret), std::string_view::npos) << "secret left in freed storage";
}

TEST(Secrets, SeedsAreWipedWhenTheirValuesGo) {
    // A 20-byte seed from seed_of would not do: libstdc++, for one, keeps at most 15 characters
    // inside the string object.
    const std::string s = "SEEDSEEDSEED";  // 12 bytes: kept inside the string object
    expect_wiped<SubnetMaterial>([&] { return mat("a", s, 1); }, s);
    // Here the secret is the previous seed, while the current one is an unrelated text, so wiping
    // only the current seed would not pass.
    expect_wiped<SubnetMaterial>([&] { return mat("a", "other", 2, std::make_pair(s, uint64_t{1})); }, s);
    expect_wiped<SeedCatchUp>([&] { return SeedCatchUp("a", s, 1); }, s);
}

// No failure text of the exchange, and nothing it writes to standard error, carries a seed
// or a mesh key, in any form.
TEST(Secrets, NoSeedOrMeshKeyInErrorsOrLogLines) {
    const std::string seed = seed_of('x');
    // The same seed, name and epoch as the material in Lone, so this is the key the bad-peer runs
    // work with.
    const auto mk = seedproof::mesh_key(seed, "a", 1);
    const std::string mk_raw(reinterpret_cast<const char*>(mk.bytes.data()), mk.bytes.size());
    const std::string forms[] = {seed, encoding::hex_encode(seed), mk_raw, encoding::hex_encode(mk_raw),
                                 encoding::base64_encode(seed), encoding::base64_encode(mk_raw)};
    ::testing::internal::CaptureStderr();
    std::vector<std::string> texts;
    for (const auto& c : bad_peers()) {
        if (auto o = against_script(c.tested, c.script); o && !o->ok()) texts.push_back(o->error().to_string());
    }
    // A full exchange with hooks that fails on differing seeds, adding the text of a two-sided
    // failure to those from the scripts.
    Side d, a;
    d.material.push_back(mat("a", seed));
    a.material.push_back(mat("a", seed_of('y')));
    d.hooks = a.hooks = true;
    Ran r = run_pair(d, a);
    if (r.dialer && !r.dialer->ok()) texts.push_back(r.dialer->error().to_string());
    // Ends the capture started above, so it has to come after the last exchange.
    texts.push_back(::testing::internal::GetCapturedStderr());
    // Covers kinds that no script produced. The loop runs over the numeric values up to NotMember,
    // so a kind numbered above it would not be reached.
    for (int k = 0; k <= static_cast<int>(EKind::NotMember); ++k) texts.push_back(ExchangeError{EKind(k)}.to_string());
    for (const auto& t : texts) {
        for (const auto& f : forms) EXPECT_EQ(t.find(f), std::string::npos) << "secret in: " << t;
    }
}

// ---- the store as material and hooks ----

struct StoreHome {
    // Declared before `src`, which is initialised from its path. Each StoreHome has a scratch
    // directory of its own, so tests do not see each other's stores.
    storetest::ScratchDir dir;
    env::MapSource src{storetest::Vars{{"ORVO_HOME", dir.path().string()}}};
};

// Both sides hold the same seed, so the proofs are good and only the tombstone can make the
// acceptor fail.
TEST(StoreHooks, TombstonedPeerIsDenied) {
    StoreHome home;
    Side d, a;
    d.material.push_back(mat("a", seed_of('x')));
    a.material.push_back(mat("a", seed_of('x')));
    roster::RosterStore r;
    r.add_tombstone("a", d.key.public_key().to_hex(), "1");
    r.add_tombstone("b", a.key.public_key().to_hex(), "1");  // another subnet, another peer
    // store_hooks is given only the source, not `r`, so the tombstones reach it through the saved
    // store.
    ASSERT_TRUE(r.save(home.src).ok());
    // A tombstone counts for one subnet and one key together: the dialer is denied in "a", but the
    // entry in "b" names the acceptor's key and leaves the dialer alone there.
    EXPECT_EQ(roster_member_policy(r, "a", d.key.public_key().to_hex()), MemberPolicy::Deny);
    EXPECT_EQ(roster_member_policy(r, "b", d.key.public_key().to_hex()), MemberPolicy::AllowPrevious);

    asio::io_context ioc;
    Duplex p(ioc.get_executor());
    const auto dmap = subnet_name_map(d.material), amap = subnet_name_map(a.material);
    const auto dk = d.key.public_key(), ak = a.key.public_key();
    // Only the acceptor gets hooks; `none` goes to the dialer, whose outcome is not examined.
    const std::optional<MeshHooks> ah = store_hooks(home.src), none;
    const Json addr = nullptr;
    const std::string dhex = dk.to_hex(), ahex = ak.to_hex();
    auto both = [&]() -> asio::awaitable<std::optional<Outcome>> {
        auto [x, y] = co_await (opt(seedproof_dialer(p.a_tx, p.a_rx, d.material, dmap, dk, ak, ahex, none, addr)) &&
                                opt(seedproof_acceptor(p.b_tx, p.b_rx, a.material, amap, dk, ak, dhex, ah, addr)));
        co_return y;
    };
    auto got = run_bounded(ioc, both(), Ms(5000), "exchange");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(show(*got), "fail: " + ExchangeError{EKind::NotMember}.to_string()) << "a tombstoned peer was admitted";
}

TEST(StoreHooks, MaterialAndSeedUpdateFollowTheStore) {
    StoreHome home;
    subnet::SubnetStore s;
    std::array<uint8_t, 20> seed{};
    seed.fill(0x41);
    ASSERT_TRUE(s.create("a", seed, 3).ok());
    // No epoch is stored with the previous seed here. The material is expected to give it the one
    // before the current, 3 - 1 = 2.
    s.subnets[0].prev_seed_hex = encoding::hex_encode(std::string(20, 'P'));
    ASSERT_TRUE(s.create("b", seed, 0).ok());
    s.subnets[1].seed_hex = "zz";  // does not decode: left out
    ASSERT_TRUE(s.save(home.src).ok());

    auto m = material_from_store(subnet::SubnetStore::load(home.src));
    // The undecodable "b" is skipped by itself and does not cost the store its good entry.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].name, "a");
    EXPECT_EQ(m[0].seed, std::string(20, 'A'));
    EXPECT_EQ(m[0].epoch, 3u);
    ASSERT_TRUE(m[0].previous.has_value());
    EXPECT_EQ(m[0].previous->second, 2u);
    EXPECT_EQ(m[0].previous->first, std::string(20, 'P'));

    MeshHooks h = store_hooks(home.src);
    h.seed_update("a", std::string(20, 'B'), 3);  // not newer: ignored
    h.seed_update("a", std::string(5, 'B'), 9);   // not a seed: ignored
    // Two updates have been turned down by now: epoch 3 equals the one held, and the 5-byte text
    // is refused although its epoch 9 is newer.
    EXPECT_EQ(subnet::SubnetStore::load(home.src).find("a")->epoch, 3u);
    h.seed_update("a", std::string(20, 'B'), 4);
    auto after = subnet::SubnetStore::load(home.src);
    EXPECT_EQ(after.find("a")->epoch, 4u);
    EXPECT_EQ(after.find("a")->seed_hex, encoding::hex_encode(std::string(20, 'B')));
    // Taking the new seed moves the old current one, 'A' (0x41), into the previous slot and pushes
    // out 'P', so peers still on 'A' can be recognised.
    EXPECT_EQ(after.find("a")->prev_seed_hex, encoding::hex_encode(std::string(20, 'A')));

    // Snapshot: only the proven subnets' records; apply merges and saves.
    roster::RosterStore r;
    // The hooks were made before this roster was saved, so the snapshot below is right only if the
    // hook reads the store when it is called.
    r.members = {member("a", "p1"), member("z", "p2")};
    ASSERT_TRUE(r.save(home.src).ok());
    RosterSnapshot snap = h.roster_snapshot(ProvenSet{"a"}, nullptr);
    ASSERT_EQ(snap.members.size(), 1u);
    EXPECT_EQ(snap.members[0].pubkey_hex, "p1");
    RosterSnapshot incoming;
    incoming.members = {member("a", "p3")};
    incoming.tombstones = {{"p1", "a", "9"}};
    h.roster_apply(incoming);
    auto r2 = roster::RosterStore::load(home.src);
    // p3 joins p1 and p2. The tombstone for p1 marks it but does not remove its member record, so
    // the count is 3 and not 2.
    EXPECT_EQ(r2.members.size(), 3u);
    EXPECT_TRUE(r2.is_tombstoned("a", "p1"));
}

// ---- over real QUIC connections ----

TEST(ExchangeQuic, BothRolesOverLoopback) {
    using namespace endpoint_test;
    Runtime rt;
    for (bool same_seed : {true, false}) {
        SCOPED_TRACE(same_seed ? "same seed" : "other seed");
        // New endpoints for each pass, so the failing run does not reuse a connection from the
        // good one. Only `a` listens, which makes it the accepting side; each exchange below is
        // given the id of the endpoint on its own side.
        endpoint::Endpoint a = bind_endpoint(), b = bind_endpoint();
        a.listen(kAlpn);
        auto pair = rt.run(link(a, b, a.addr()), Ms(5000), "link");
        // The outer check catches a timeout and the inner one a link that was not made; both come
        // before the double dereference below.
        ASSERT_TRUE(pair && *pair);
        endpoint::Connection dial_conn = (*pair)->first, acc_conn = (*pair)->second;
        auto go = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            // The material lives in this coroutine's frame, which lasts until both exchanges have
            // ended.
            std::vector<SubnetMaterial> dm, am;
            dm.push_back(mat("a", seed_of('x')));
            am.push_back(mat("a", seed_of(same_seed ? 'x' : 'y')));
            const std::optional<MeshHooks> none;
            const Json addr = nullptr;
            auto [x, y] = co_await (opt(seedproof_exchange(dial_conn, b.id(), Role::Dialer, dm, none, addr)) &&
                                    opt(seedproof_exchange(acc_conn, a.id(), Role::Acceptor, am, none, addr)));
            co_return std::make_pair(show(x), show(y));
        };
        auto got = rt.run(go(), Ms(10000), "exchange");
        ASSERT_TRUE(got.has_value());
        if (same_seed) {
            EXPECT_EQ(got->first, "{a}");
            EXPECT_EQ(got->second, "{a}");
        } else {
            // With differing seeds both roles must report failure; one side succeeding alone would
            // mean that it had accepted a proof made with a seed it does not hold.
            EXPECT_EQ(got->first.rfind("fail:", 0), 0u) << got->first;
            EXPECT_EQ(got->second.rfind("fail:", 0), 0u) << got->second;
        }
    }
}

}  // namespace
