// Joining a subnet end to end on loopback, against the test seed holder: what a join saves,
// how every refusal of the holder is reported, the wrong code and the previous-step retry,
// the time bounds, rendezvous, and that a join that does not finish changes no file.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "common/env.hpp"
#include "pairing/bounded.hpp"
#include "pairing/meet.hpp"
#include "pairing/memscan.hpp"
#include "pairing/ntp.hpp"
#include "pairing/pairhost.hpp"
#include "store/atomic.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"
#include "support/endpoint_support.hpp"
#include "support/private_dirs.hpp"
#include "support/seed_holder.hpp"

namespace {

namespace fs = std::filesystem;
using endpoint_test::bound;
using endpoint_test::Ms;
using pairhost::JoinOptions;
using pairhost::JoinRequest;
using seed_holder::Knobs;
using seed_holder::SeedHolder;
using JoinResult = Result<std::string, pairhost::PairJoinError>;
using Kind = pairhost::PairJoinError::Kind;

// 1000000005: step 33333333, five seconds into it.
constexpr uint64_t kNow = 1000000005;
constexpr uint64_t kStep = kNow / 30;
const std::string kLabel = "joiner-box";
const std::string kMachineId(64, 'c');

std::string file_text(const fs::path& p) {
    auto r = atomic::read_file(p);
    return r.ok() ? r.value() : std::string("<missing>");
}

class PairJoin : public ::testing::Test {
protected:
    void SetUp() override {
        // No join of these tests may ask a public time server.
        env::set("ORVO_NTP_SERVER", "off");
        dir_ = fs::temp_directory_path() /
               ("orvo-pairhost-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        testdirs::create_private_dirs(dir_ / "identity");
        paths_ = {dir_ / "identity" / "subnet.json", dir_ / "identity" / "roster.json",
                  dir_ / "identity" / "peer-addrs.json", dir_ / "epoch"};
        ep_.emplace(endpoint_test::bind_endpoint());
    }
    void TearDown() override {
        ep_.reset();
        fs::remove_all(dir_);
    }

    JoinOptions options() const {
        JoinOptions o;
        o.clock = [] { return kNow; };
        o.host_label = [] { return std::optional<std::string>(kLabel); };
        o.machine_id = [] { return std::optional<std::string>(kMachineId); };
        o.ceremony_timeout = bound(10000);
        o.connect_timeout = bound(5000);
        o.confirm_retry_pause = Ms(50);
        o.meet_deadline = Ms(300);
        o.meet_retry_pause = Ms(50);
        o.meet_probe_timeout = bound(10000);
        return o;
    }

    std::optional<JoinResult> join(JoinRequest req, JoinOptions o, Ms limit = Ms(30000)) {
        auto r = rt_.run(endpoint_test::opt(pairhost::join(*ep_, paths_, std::move(req), std::move(o))), limit, "join");
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    std::optional<JoinResult> join_at(SeedHolder& h, const std::string& subnet, const std::string& code,
                                      JoinOptions o) {
        return join(JoinRequest{subnet, code, h.addr()}, std::move(o));
    }

    // A join against a holder with `k` that must fail: its error, and how many ceremonies the
    // holder saw.
    // A join started on the runtime; its result is read from the future.
    std::future<std::optional<JoinResult>> start_join(JoinRequest req, JoinOptions o) {
        return asio::co_spawn(rt_.ioc(), endpoint_test::opt(pairhost::join(*ep_, paths_, std::move(req), std::move(o))),
                              asio::use_future);
    }

    std::pair<std::optional<pairhost::PairJoinError>, size_t> refused(const Knobs& k, JoinOptions o) {
        SeedHolder h(k);
        auto r = join_at(h, "lab", k.code, std::move(o));
        if (!r) return {std::nullopt, h.seen().size()};
        if (r->ok()) {
            ADD_FAILURE() << "the join succeeded";
            return {std::nullopt, h.seen().size()};
        }
        return {r->error(), h.seen().size()};
    }

    // The three store files as they are now.
    std::vector<std::string> files() const {
        return {file_text(paths_.subnet), file_text(paths_.roster), file_text(paths_.peer_addrs)};
    }

    fs::path dir_;
    pairhost::StorePaths paths_;
    endpoint_test::Runtime rt_;  // before the endpoint: it must go first
    std::optional<endpoint::Endpoint> ep_;
};

TEST_F(PairJoin, SuccessSavesTheSeedTheRosterAndTheHoldersAddress) {
    Knobs k;
    k.epoch = 4;
    k.members.push_back({"m1", "other-box", "mid-1", R"({"id":"x","addrs":[]})", "123", 2});
    k.tombstones.push_back({"gone", "77"});
    SeedHolder h(k);
    // The epoch file gives this machine's lease epoch in its own entries.
    ASSERT_TRUE(atomic::atomic_write(paths_.epoch, "9\n").ok());

    auto r = join_at(h, "lab", k.code, options());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok()) << r->error().to_string();
    EXPECT_EQ(r->value(), "joined subnet 'lab'");

    auto seen = h.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].subnet, "lab");
    EXPECT_EQ(seen[0].step, kStep);
    EXPECT_TRUE(seen[0].has_intro);
    EXPECT_EQ(seen[0].label, kLabel);
    EXPECT_EQ(seen[0].machine_id, kMachineId);
    EXPECT_TRUE(seen[0].confirmed);
    EXPECT_TRUE(seen[0].joiner_finished) << "the joiner finishes its side after Confirm";

    auto subnets = subnet::SubnetStore::load_from(paths_.subnet);
    ASSERT_EQ(subnets.subnets.size(), 1u);
    EXPECT_EQ(subnets.subnets[0].name, "lab");
    EXPECT_EQ(subnets.subnets[0].seed_hex, subnet::seed_hex(k.seed));
    EXPECT_EQ(subnets.subnets[0].epoch, 4u);

    const std::string holder = h.id().to_hex();
    const std::string self = ep_->id().to_hex();
    auto roster = roster::RosterStore::load_from(paths_.roster);
    ASSERT_EQ(roster.members.size(), 3u);
    EXPECT_EQ(roster.members[0].pubkey_hex, "m1");
    EXPECT_EQ(roster.members[0].subnet, "lab");
    EXPECT_EQ(roster.members[0].label, "other-box");
    EXPECT_EQ(roster.members[0].lease_epoch, 2u);
    EXPECT_EQ(roster.members[1].pubkey_hex, holder);
    EXPECT_EQ(roster.members[1].subnet, "lab");
    ASSERT_TRUE(roster.members[1].address.has_value());
    EXPECT_EQ((*roster.members[1].address)["id"], holder);
    EXPECT_EQ(roster.members[1].last_seen, std::to_string(kNow));
    EXPECT_EQ(roster.members[2].pubkey_hex, self);
    EXPECT_EQ(roster.members[2].label, kLabel);
    EXPECT_EQ(roster.members[2].machine_id, kMachineId);
    EXPECT_EQ(roster.members[2].lease_epoch, 9u);
    EXPECT_FALSE(roster.members[2].address.has_value());
    ASSERT_EQ(roster.tombstones.size(), 1u);
    EXPECT_EQ(roster.tombstones[0], (roster::Tombstone{"gone", "lab", "77"}));

    auto addrs = peeraddrs::PeerAddrStore::load(paths_.peer_addrs);
    ASSERT_EQ(addrs.addrs.count(holder), 1u);
    EXPECT_EQ(addrs.addrs[holder]["id"], holder);
    EXPECT_EQ(addrs.addrs[holder]["addrs"][0]["Ip"], h.addr().addrs[0].text);
}

TEST_F(PairJoin, WithoutLabelOrMachineIdTheHelloHasNoIntroAndTheEntryEmptyTexts) {
    SeedHolder h;
    auto o = options();
    o.machine_id = [] { return std::optional<std::string>(); };
    auto r = join_at(h, "lab", Knobs().code, o);
    ASSERT_TRUE(r && r->ok());
    EXPECT_FALSE(h.seen()[0].has_intro);
    auto roster = roster::RosterStore::load_from(paths_.roster);
    ASSERT_FALSE(roster.members.empty());
    EXPECT_EQ(roster.members.back().label, kLabel);
    EXPECT_EQ(roster.members.back().machine_id, "");
}

TEST_F(PairJoin, AHolderAlreadyInTheRosterKeepsItsEntryAndGetsItsNewAddress) {
    SeedHolder h;
    roster::RosterStore before;
    before.upsert("lab", h.id().to_hex(), "holder-box", "mid-h", jsonrec::Json("old"), "5", 3);
    before.upsert("other", h.id().to_hex(), "elsewhere", "", std::nullopt, "6", 1);
    ASSERT_TRUE(before.save_to(paths_.roster).ok());
    auto r = join_at(h, "lab", Knobs().code, options());
    ASSERT_TRUE(r && r->ok());
    auto roster = roster::RosterStore::load_from(paths_.roster);
    ASSERT_GE(roster.members.size(), 2u);
    const auto& m = roster.members[0];
    EXPECT_EQ(m.subnet, "lab");
    EXPECT_EQ(m.label, "holder-box");
    EXPECT_EQ(m.machine_id, "mid-h");
    EXPECT_EQ(m.last_seen, "5");
    EXPECT_EQ(m.lease_epoch, 3u);
    ASSERT_TRUE(m.address.has_value());
    EXPECT_EQ((*m.address)["id"], h.id().to_hex());
    EXPECT_EQ(roster.members[1].subnet, "other");
    EXPECT_FALSE(roster.members[1].address.has_value()) << "only the joined subnet's entry changes";
}

struct Refusal {
    const char* name;
    Knobs knobs;
    Kind kind;
    std::string detail;
    std::optional<uint64_t> retry_after;
};

Knobs aborting(uint8_t reason, uint64_t value) {
    Knobs k;
    k.abort_on_hello = std::make_pair(reason, value);
    return k;
}
Knobs with(std::function<void(Knobs&)> f) {
    Knobs k;
    f(k);
    return k;
}

TEST_F(PairJoin, EveryRefusalOfTheHolderHasItsClassAndDetailAndChangesNoFile) {
    const Refusal rows[] = {
        {"busy", aborting(1, 99), Kind::RateLimited, "responder busy with another ceremony", std::nullopt},
        {"retry_after_30", aborting(2, 30), Kind::RateLimited, "rate-limited \u2014 retry in 30s", 30},
        {"step_rejected", aborting(3, 0), Kind::ClockSkew, "TOTP step rejected \u2014 check this machine's clock",
         std::nullopt},
        {"unknown_subnet", aborting(4, 5), Kind::UnknownSubnet, "responder holds no subnet 'lab'", std::nullopt},
        {"reason_0", aborting(0, 0), Kind::Other, "unknown abort reason 0", std::nullopt},
        {"reason_7", aborting(7, 0), Kind::Other, "unknown abort reason 7", std::nullopt},
        {"reason_255", aborting(255, 0), Kind::Other, "unknown abort reason 255", std::nullopt},
        {"spake2_instead_of_announce", with([](Knobs& k) { k.spake2_on_hello = true; }), Kind::Other,
         "expected Announce, got Spake2", std::nullopt},
        {"abort_after_done", with([](Knobs& k) { k.after_confirm = seed_holder::AfterConfirm::AbortAfterDone; }),
         Kind::Other, "expected Seed, got Abort", std::nullopt},
        {"deep_roster_address",
         with([](Knobs& k) {
             k.members.push_back({"m1", "l", "m", std::string(200, '[') + std::string(200, ']'), "1", 0});
         }),
         Kind::Other, "roster address not json", std::nullopt},
    };
    const auto before = files();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [e, ceremonies] = refused(row.knobs, options());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), row.kind);
        EXPECT_EQ(e->to_string(), row.detail);
        EXPECT_EQ(e->retry_after_secs(), row.retry_after);
        EXPECT_EQ(ceremonies, 1u) << "no retry after a refusal that is not a failed confirmation";
        EXPECT_EQ(files(), before);
    }
}

TEST_F(PairJoin, AFailedConfirmationFromTheHolderIsAWrongCode) {
    const seed_holder::AfterConfirm refusals[] = {seed_holder::AfterConfirm::DoneFalse,
                                                  seed_holder::AfterConfirm::Abort5, seed_holder::AfterConfirm::Abort6};
    for (auto how : refusals) {
        SCOPED_TRACE(static_cast<int>(how));
        Knobs k;
        k.after_confirm = how;
        auto [e, ceremonies] = refused(k, options());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), Kind::WrongCode);
        EXPECT_EQ(ceremonies, 2u) << "one retry with the previous step";
    }
}

TEST_F(PairJoin, AWrongCodeFailsBothAttemptsAndAbortsEach) {
    Knobs k;
    SeedHolder h(k);
    auto o = options();
    o.confirm_retry_pause = Ms(300);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = join_at(h, "lab", "4417-crand", o);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), Kind::WrongCode);
    EXPECT_EQ(r->error().class_name(), "wrong-code");
    EXPECT_EQ(r->error().to_string(), "pairing confirmation failed (wrong code?)");
    EXPECT_GE(took, Ms(300)) << "the retry waits for its pause";
    ASSERT_TRUE(h.wait_ended(2));
    auto seen = h.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].step, kStep);
    EXPECT_EQ(seen[1].step, kStep - 1);
    for (const auto& s : seen) {
        // Exactly one frame after Spake2, Abort { 6, 0 }, then the end of the stream.
        ASSERT_EQ(s.after.size(), 1u);
        EXPECT_EQ(s.after[0], seed_holder::abort_body(6, 0));
        EXPECT_TRUE(s.joiner_finished);
        EXPECT_FALSE(s.confirmed);
    }
    EXPECT_EQ(files()[0], "<missing>");
}

TEST_F(PairJoin, ACodeThatHadJustRotatedIsAcceptedAgainstThePreviousStep) {
    Knobs k;
    const std::string code = k.code;
    k.code_for_step = [code](uint64_t step) { return step == kStep - 1 ? code : std::string("9999-newer"); };
    SeedHolder h(k);
    ::testing::internal::CaptureStderr();
    auto r = join_at(h, "lab", code, options());
    const std::string err_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok()) << r->error().to_string();
    EXPECT_NE(err_text.find("(code had just rotated \u2014 accepted against the previous step)\n"), std::string::npos)
        << err_text;
    EXPECT_EQ(err_text.find(code), std::string::npos) << "the code is never written out";
    auto seen = h.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].step, kStep - 1);
    EXPECT_EQ(subnet::SubnetStore::load_from(paths_.subnet).subnets.size(), 1u);
}

TEST_F(PairJoin, ACeremonyPastItsBoundIsOtherAndChangesNoFile) {
    const seed_holder::Stall stalls[] = {seed_holder::Stall::BeforeAnnounce, seed_holder::Stall::BeforeSpake2,
                                         seed_holder::Stall::BeforeDone, seed_holder::Stall::BeforeSeed};
    const auto before = files();
    for (auto stall : stalls) {
        SCOPED_TRACE(static_cast<int>(stall));
        Knobs k;
        k.stall = stall;
        auto o = options();
        // Long enough that the holder has taken up the ceremony before the joiner gives up, and
        // short of the holder's idle time-out (5 s), which would otherwise end the stalled
        // connection first.
        o.ceremony_timeout = std::min(bound(1000), Ms(3000));
        auto [e, ceremonies] = refused(k, o);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), Kind::Other);
        EXPECT_EQ(e->to_string(), "ceremony exceeded " + std::to_string((o.ceremony_timeout.count() + 999) / 1000) + "s");
        EXPECT_EQ(ceremonies, 1u);
        EXPECT_EQ(files(), before);
    }
}

TEST_F(PairJoin, AJoinCancelledAtAnyWaitChangesNoFile) {
    // The holder is slow to send the seed; the caller gives up first.
    Knobs k;
    k.delay_before_seed = Ms(2000);
    SeedHolder h(k);
    const auto before = files();
    auto r = rt_.run(
        endpoint_test::opt(bounded::within(pairhost::join(*ep_, paths_, JoinRequest{"lab", k.code, h.addr()}, options()),
                                           Ms(500))),
        Ms(10000), "cancelled join");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->value().has_value()) << "the join was cut off";
    EXPECT_EQ(files(), before);
}

TEST_F(PairJoin, ConcurrentJoinsAreBothSaved) {
    Knobs k;
    k.delay_before_seed = Ms(300);
    SeedHolder h(k);
    // Named requests: g++ 12 mishandles braced temporaries inside a co_await expression.
    JoinRequest alpha{"alpha", k.code, h.addr()};
    JoinRequest beta{"beta", k.code, h.addr()};
    auto both = [&]() -> asio::awaitable<std::pair<JoinResult, JoinResult>> {
        using namespace asio::experimental::awaitable_operators;
        auto ja = endpoint_test::opt(pairhost::join(*ep_, paths_, alpha, options()));
        auto jb = endpoint_test::opt(pairhost::join(*ep_, paths_, beta, options()));
        auto ab = co_await (std::move(ja) && std::move(jb));
        co_return std::make_pair(std::move(*std::get<0>(ab)), std::move(*std::get<1>(ab)));
    };
    auto r = rt_.run(endpoint_test::opt(both()), Ms(30000), "two joins");
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->first.ok()) << (*r)->first.error().to_string();
    ASSERT_TRUE((*r)->second.ok()) << (*r)->second.error().to_string();
    auto subnets = subnet::SubnetStore::load_from(paths_.subnet);
    ASSERT_EQ(subnets.subnets.size(), 2u) << file_text(paths_.subnet);
    EXPECT_TRUE(subnets.find("alpha") && subnets.find("beta"));
    // This machine's own entries cover both subnets.
    auto roster = roster::RosterStore::load_from(paths_.roster);
    size_t own = 0;
    for (const auto& m : roster.members) own += m.pubkey_hex == ep_->id().to_hex() ? 1 : 0;
    EXPECT_EQ(own, 2u);
}

// Holders that say nothing after a Hello until they are released, each with a join waiting
// on it; released (then refusing as busy) when the value goes, whatever the test did.
struct SilentHolders {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::unique_ptr<SeedHolder>> holders;
    std::vector<std::future<std::optional<JoinResult>>> joins;
    bool open = false;

    Knobs knobs() const {
        Knobs k;
        k.silent_until = released;
        k.abort_on_hello = std::make_pair(uint8_t{1}, uint64_t{0});
        k.idle_timeout = bound(60000);  // silent for as long as the test needs
        return k;
    }
    void let_go() {
        if (!open) release.set_value();
        open = true;
    }
    bool still_waiting() const {
        for (const auto& j : joins)
            if (!j.valid() || j.wait_for(Ms(0)) == std::future_status::ready) return false;
        return true;
    }
    ~SilentHolders() {
        let_go();
        for (auto& j : joins)
            if (j.valid()) (void)j.wait_for(bound(10000));
    }
};

// The silent joins are started first, the other join once a silent ceremony is under way: it
// is answered while they all still wait, and every silent ceremony ran at the same time.
class JoinsSideBySide : public PairJoin {
protected:
    void start_silent(SilentHolders& s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            s.holders.push_back(std::make_unique<SeedHolder>(s.knobs()));
            auto o = options();
            o.ceremony_timeout = bound(60000);  // they end when released, not at their bound
            s.joins.push_back(
                start_join(JoinRequest{"quiet" + std::to_string(i), Knobs().code, s.holders.back()->addr()}, o));
        }
        ASSERT_TRUE(s.holders[0]->wait_hellos(1)) << "the first silent join never reached its holder";
    }
    // The other join's result, read while the silent ones still wait.
    std::optional<JoinResult> beside(SilentHolders& s, JoinRequest req) {
        auto f = start_join(std::move(req), options());
        if (f.wait_for(bound(10000)) != std::future_status::ready) {
            ADD_FAILURE() << "the join waited behind the silent ones";
            return std::nullopt;
        }
        EXPECT_TRUE(s.still_waiting()) << "a silent join ended before its holder was released";
        for (size_t i = 0; i < s.holders.size(); ++i)
            EXPECT_TRUE(s.holders[i]->wait_hellos(1)) << "silent ceremony " << i << " did not run beside the others";
        return f.get();
    }
    void end_silent(SilentHolders& s) {
        s.let_go();
        for (auto& j : s.joins) {
            ASSERT_EQ(j.wait_for(bound(10000)), std::future_status::ready) << "a released join did not end";
            auto r = j.get();
            ASSERT_TRUE(r && !r->ok());
            EXPECT_EQ(r->error().to_string(), "responder busy with another ceremony");
        }
    }
};

TEST_F(JoinsSideBySide, ALiveJoinBesideFourSilentOnesIsAnsweredFirst) {
    SilentHolders silent;
    start_silent(silent, 4);
    SeedHolder live;
    auto r = beside(silent, JoinRequest{"lab", Knobs().code, live.addr()});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok()) << r->error().to_string();
    end_silent(silent);
    EXPECT_EQ(subnet::SubnetStore::load_from(paths_.subnet).subnets.size(), 1u);
}

TEST_F(JoinsSideBySide, AClosedAddressBesideASilentJoinFailsAtOnce) {
    SilentHolders silent;
    start_silent(silent, 1);
    endpoint::EndpointAddr closed{
        identity::IdentitySecretKey::generate().public_key(),
        {endpoint::TransportAddr::ip("127.0.0.1:" + std::to_string(endpoint_test::closed_udp_port()))}};
    auto r = beside(silent, JoinRequest{"lab", "code", closed});
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().class_name(), "no-seed-holder");
    EXPECT_NE(r->error().to_string().find("Connection refused"), std::string::npos) << r->error().to_string();
    end_silent(silent);
}

TEST_F(PairJoin, ASeedForAHeldSubnetReplacesItOnlyWhenNewer) {
    subnet::SubnetStore held;
    std::array<uint8_t, 20> old_seed{};
    old_seed.fill(0x01);
    ASSERT_TRUE(held.create("lab", old_seed, 3).ok());
    ASSERT_TRUE(held.save_to(paths_.subnet).ok());

    {
        SCOPED_TRACE("older or equal epoch with another seed: refused, nothing changes");
        const auto before = files();
        for (uint64_t epoch : {2u, 3u}) {
            Knobs k;
            k.epoch = epoch;
            auto [e, ceremonies] = refused(k, options());
            ASSERT_TRUE(e);
            EXPECT_EQ(e->to_string(), "seed store: subnet already exists: lab");
            EXPECT_EQ(files(), before);
        }
    }
    {
        SCOPED_TRACE("the same seed and epoch again: nothing is lost, the join succeeds");
        Knobs k;
        k.seed = old_seed;
        k.epoch = 3;
        SeedHolder h(k);
        auto r = join_at(h, "lab", k.code, options());
        ASSERT_TRUE(r && r->ok());
        auto s = subnet::SubnetStore::load_from(paths_.subnet);
        EXPECT_EQ(s.subnets[0].seed_hex, subnet::seed_hex(old_seed));
        EXPECT_FALSE(s.subnets[0].prev_seed_hex.has_value());
    }
    {
        SCOPED_TRACE("a newer epoch: the new seed, the old one kept as previous");
        Knobs k;
        k.epoch = 4;
        SeedHolder h(k);
        auto r = join_at(h, "lab", k.code, options());
        ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "");
        auto s = subnet::SubnetStore::load_from(paths_.subnet);
        ASSERT_EQ(s.subnets.size(), 1u);
        EXPECT_EQ(s.subnets[0].seed_hex, subnet::seed_hex(k.seed));
        EXPECT_EQ(s.subnets[0].prev_seed_hex, subnet::seed_hex(old_seed));
        EXPECT_EQ(s.subnets[0].epoch, 4u);
    }
}

// A roster address the wire reader takes (up to 128 levels) may still be too deep for the
// roster file, which puts three levels around it: the join refuses it before it writes
// anything, so the next join still finds the roster held for the other subnets.
TEST_F(PairJoin, ARosterTheStoreCouldNotReadBackIsRefusedAndChangesNoFile) {
    roster::RosterStore held;
    held.upsert("other", "aa", "other-box", "mid", jsonrec::Json{{"id", "aa"}}, "5", 2);
    ASSERT_TRUE(held.save_to(paths_.roster).ok());
    subnet::SubnetStore subnets;
    std::array<uint8_t, 20> other_seed{};
    other_seed.fill(0x02);
    ASSERT_TRUE(subnets.create("other", other_seed, 1).ok());
    ASSERT_TRUE(subnets.save_to(paths_.subnet).ok());
    const auto before = files();
    auto deep = [](size_t depth) {
        Knobs k;
        k.members.push_back({"m1", "l", "m", std::string(depth, '[') + std::string(depth, ']'), "1", 0});
        return k;
    };
    for (size_t depth : {126, 127, 128}) {
        SCOPED_TRACE(depth);
        auto [e, ceremonies] = refused(deep(depth), options());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), Kind::Other);
        EXPECT_EQ(e->to_string(), "roster save: roster store io: refusing to write " + paths_.roster.string() +
                                      ": its text would not read back: recursion limit exceeded: nesting "
                                      "deeper than 128 levels");
        EXPECT_EQ(files(), before) << "a refused join changed a file";
    }
    SeedHolder h(deep(125));
    auto r = join_at(h, "deep", Knobs().code, options());
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "no outcome");
    auto roster = roster::RosterStore::load_from(paths_.roster);
    ASSERT_GE(roster.members.size(), 2u);
    EXPECT_EQ(roster.members[0].subnet, "other");
    EXPECT_EQ(roster.members[0].label, "other-box");
    EXPECT_EQ(roster.members[1].pubkey_hex, "m1");
    EXPECT_EQ(roster.members[1].subnet, "deep");
}

// Secrets a join handles, held masked (memscan) so that the test's own needles are not found.
struct Secrets {
    std::vector<memscan::Masked> needles;
    std::vector<std::string> names;
    void add(std::string name, const void* p, size_t n) {
        memscan::Masked m;
        m.append(p, n);
        needles.push_back(std::move(m));
        names.push_back(std::move(name));
    }
    // The session key of every ceremony the holder got as far as Spake2 in.
    std::function<void(const spake::Secret32&)> key_sink(const std::string& name) {
        return [this, name](const spake::Secret32& k) { add("the session key of " + name, k.bytes.data(), k.bytes.size()); };
    }
    // Every one that is still somewhere in this process's memory, and where.
    void expect_gone() const {
        const auto found = memscan::find_all(needles);
        for (size_t i = 0; i < needles.size(); ++i)
            EXPECT_TRUE(found[i].empty()) << names[i] << " is still in memory: " << ::testing::PrintToString(found[i]);
    }
};

// A random code of `n` characters from the digits, the small letters and '-', as a heap copy.
std::string random_code(size_t n) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz-";
    std::string c = pairhost::secret_copy("");
    for (size_t i = 0; i < n; ++i) c.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
    return c;
}

// The seed is stored on purpose (as hex, in the subnet file), the code and the session key are
// not stored at all; once a join has ended, however it ended, none of them is left in any
// buffer on its way (the QUIC library's packet buffers, the stream's receive blocks, the
// frame's body, the decoded message, a stack). Codes shorter than 8 characters are left out:
// in a scan of the whole process a random match is then likely. The holder sends the Seed
// body in two writes cut inside the seed, so the whole seed is only ever on the joining side.
TEST_F(PairJoin, NoSecretIsLeftInMemoryOnceAJoinEnds) {
    struct Row {
        const char* name;
        std::function<void(Knobs&)> knobs;
        bool wrong_code;
        bool joins;
    };
    const Row rows[] = {
        {"refused at the Hello", [](Knobs& k) { k.abort_on_hello = std::make_pair(uint8_t{2}, uint64_t{30}); }, false,
         false},
        {"a wrong code", nullptr, true, false},
        {"refused after Confirm", [](Knobs& k) { k.after_confirm = seed_holder::AfterConfirm::DoneFalse; }, false,
         false},
        {"refused after Done", [](Knobs& k) { k.after_confirm = seed_holder::AfterConfirm::AbortAfterDone; }, false,
         false},
        {"joined", nullptr, false, true},
    };
    const size_t lengths[] = {8, 15, 16, 31, 32, 33, 64};
    int n = 0;
    for (const auto& row : rows) {
        for (size_t len : lengths) {
            const std::string name = std::string(row.name) + ", code of " + std::to_string(len) + " characters";
            SCOPED_TRACE(name);
            // Looked for after each join: the next one may reuse (and so overwrite) a buffer.
            Secrets secrets;
            Knobs k;
            if (row.knobs) row.knobs(k);
            k.with_roster = false;
            k.code = random_code(len);
            randombytes_buf(k.seed.data(), k.seed.size());
            k.on_key = secrets.key_sink(name);
            secrets.add("the code (" + name + ")", k.code.data(), k.code.size());
            if (row.joins) secrets.add("the seed (" + name + ")", k.seed.data(), k.seed.size());
            {
                std::string code = row.wrong_code ? random_code(len) : pairhost::secret_copy(k.code);
                if (row.wrong_code) secrets.add("the wrong code (" + name + ")", code.data(), code.size());
                // Made after every change to `secrets` of this thread: the holder adds keys to it.
                SeedHolder h(k);
                auto r = join(JoinRequest{"lab" + std::to_string(n++), std::move(code), h.addr()}, options());
                ASSERT_TRUE(r);
                EXPECT_EQ(r->ok(), row.joins) << (r->ok() ? std::string("joined") : r->error().to_string());
            }
            wire::wipe(k.code);
            sodium_memzero(k.seed.data(), k.seed.size());
            secrets.expect_gone();
        }
    }
}

// Fills frames down the stack, then leaves `n` bytes of `code` in the deepest: what a lazily
// bound call leaves when the dynamic linker saves the caller's vector registers. How much it
// saves depends on the processor, so the test puts the copy there itself.
[[gnu::noinline]] void leave_on_stack(const char* code, size_t n, int depth) {
    volatile char frame[320];
    frame[0] = 0;
    if (depth > 0)
        leave_on_stack(code, n, depth - 1);
    else
        for (size_t i = 0; i < n && i + 8 < sizeof frame; ++i) frame[i + 8] = code[i];
    frame[1] = frame[0];  // the frame stays in use after the call: no tail call
}

// A copy of the code on the runtime thread's stack below the frame a join starts from, as a
// call that handled the code may leave it: the join scrubs it once it has taken the code.
TEST_F(PairJoin, ACopyOfTheCodeLeftOnTheRuntimeThreadsStackDoesNotOutliveTheJoin) {
    Secrets secrets;
    Knobs k;
    k.code = random_code(64);
    secrets.add("the code", k.code.data(), k.code.size());
    {
        SeedHolder h(k);
        std::string code = pairhost::secret_copy(k.code);
        wire::wipe(k.code);
        // From the depth a join starts at: a coroutine of the same runtime.
        auto spill = [&code]() -> asio::awaitable<bool> {
            leave_on_stack(code.data(), code.size(), 80);
            co_return true;
        };
        ASSERT_TRUE(rt_.run(spill(), Ms(5000), "spill"));
        auto r = join(JoinRequest{"lab", std::move(code), h.addr()}, options());
        ASSERT_TRUE(r && r->ok()) << (r ? r->error().to_string() : "no outcome");
    }
    secrets.expect_gone();
}

// While a join waits for the holder after its Confirm (here, until the holder goes), neither
// the code nor the session key is held any more: both have done their work.
TEST_F(PairJoin, NeitherTheCodeNorTheSessionKeyWaitsWithAJoinAfterItsConfirm) {
    Secrets secrets;
    Knobs k;
    k.stall = seed_holder::Stall::BeforeDone;
    k.idle_timeout = bound(60000);
    k.code = random_code(40);
    k.forget_code = true;
    k.on_key = secrets.key_sink("the stalled ceremony");
    secrets.add("the code", k.code.data(), k.code.size());
    auto h = std::make_unique<SeedHolder>(k);
    std::string code = pairhost::secret_copy(k.code);
    wire::wipe(k.code);
    auto o = options();
    o.ceremony_timeout = bound(60000);
    auto f = start_join(JoinRequest{"lab", std::move(code), h->addr()}, o);
    ASSERT_TRUE(h->wait_confirmed(1)) << "the ceremony never reached its Confirm";
    EXPECT_NE(f.wait_for(Ms(0)), std::future_status::ready) << "the join did not wait for the holder";
    secrets.expect_gone();
    h.reset();  // the join's read fails
    ASSERT_EQ(f.wait_for(bound(10000)), std::future_status::ready);
}

TEST_F(PairJoin, AnUnreachableResponderFailsAtOnceWithoutMeetOrRetry) {
    // A bound UDP socket that never answers: the connect can only end at its bound.
    const int fd = endpoint_test::udp_socket_on("127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint::EndpointAddr silent{identity::IdentitySecretKey::generate().public_key(),
                                  {endpoint::TransportAddr::ip("127.0.0.1:" + std::to_string(ntohs(a.sin_port)))}};
    // The join's bound owns the dial: an endpoint handshake limit shorter than it does not
    // end the dial first with a text of its own.
    endpoint::Options eo;
    eo.handshake_timeout = Ms(50);
    ep_.emplace(endpoint_test::bind_endpoint(eo));
    auto o = options();
    o.connect_timeout = Ms(300);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = join(JoinRequest{"lab", "code", silent}, o);
    const auto took = std::chrono::steady_clock::now() - t0;
    ::close(fd);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), Kind::NoSeedHolder);
    EXPECT_EQ(r->error().class_name(), "no-seed-holder");
    EXPECT_EQ(r->error().to_string(), "no seed-holder found: connect failed: no handshake within 1s");
    EXPECT_LT(took, bound(30000)) << "the connect is bounded by the join, not by the endpoint's handshake limit";
}

TEST_F(PairJoin, AResponderAtAClosedPortIsRefusedWithoutWaitingForTheBound) {
    endpoint::EndpointAddr closed{
        identity::IdentitySecretKey::generate().public_key(),
        {endpoint::TransportAddr::ip("127.0.0.1:" + std::to_string(endpoint_test::closed_udp_port()))}};
    auto o = options();
    o.connect_timeout = Ms(pairhost::CONNECT_TIMEOUT_SECS * 1000);
    auto r = join(JoinRequest{"lab", "code", closed}, o);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().class_name(), "no-seed-holder");
    // The kernel's refusal, which the bound's time-out cannot give.
    const std::string detail = r->error().to_string();
    EXPECT_EQ(detail.rfind("no seed-holder found: connect failed: 127.0.0.1:", 0), 0u) << detail;
    EXPECT_NE(detail.find("unreachable: Connection refused"), std::string::npos) << detail;
}

// A responder address with several transport addresses: a closed or silent one beside the
// holder's, in either order, still joins.
TEST_F(PairJoin, EveryAddressOfTheResponderIsTried) {
    const int fd = endpoint_test::udp_socket_on("127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto silent = endpoint::TransportAddr::ip("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    const auto closed = endpoint::TransportAddr::ip("127.0.0.1:" + std::to_string(endpoint_test::closed_udp_port()));
    const Knobs k;  // one seed and epoch: each join after the first finds it held already
    for (int other_first : {1, 0}) {
        for (const auto& other : {closed, silent}) {
            SCOPED_TRACE((other == closed ? "closed" : "silent") + std::string(other_first ? " first" : " second"));
            SeedHolder h(k);
            endpoint::EndpointAddr to = h.addr();
            to.addrs.insert(other_first ? to.addrs.begin() : to.addrs.end(), other);
            auto r = join(JoinRequest{"lab", k.code, to}, options());
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->ok()) << r->error().to_string();
        }
    }
    ::close(fd);
}

TEST_F(PairJoin, WithoutAnAddressTheHolderIsFoundByRendezvous) {
    SeedHolder h;
    h.serve_rendezvous("lab", kStep);
    ep_->set_resolver(h.resolver());
    auto r = join(JoinRequest{"lab", Knobs().code, std::nullopt}, options());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok()) << r->error().to_string();
    EXPECT_GE(h.probes(), 1);
    EXPECT_EQ(h.seen().size(), 1u);
    EXPECT_EQ(peeraddrs::PeerAddrStore::load(paths_.peer_addrs).addrs.count(h.id().to_hex()), 1u);
}

TEST_F(PairJoin, WithNoHolderAtTheRendezvousMeetsRepeatUntilTheDeadline) {
    auto o = options();
    o.meet_deadline = bound(2000);  // long enough for more than one meet
    o.meet_probe_timeout = Ms(150);
    int clock_reads = 0;
    o.clock = [&clock_reads] {
        ++clock_reads;
        return kNow;
    };
    // Nobody resolves the rendezvous ids: every probe's connect fails or times out.
    ep_->set_resolver([](const endpoint::IdentityPublicKey&) { return std::vector<endpoint::TransportAddr>{}; });
    auto r = join(JoinRequest{"lab", "code", std::nullopt}, o);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), Kind::NoSeedHolder);
    EXPECT_EQ(r->error().to_string().rfind("no seed-holder found: rendezvous meet", 0), 0u) << r->error().to_string();
    EXPECT_GE(clock_reads, 2) << "more than one meet, each at the then-current step";
}

TEST_F(PairJoin, WithoutAResolverARendezvousJoinFailsAtOnceAndSaysWhy) {
    auto o = options();
    o.meet_deadline = bound(60000);  // a meet that started would run into the run's bound
    int clock_reads = 0;
    o.clock = [&clock_reads] {
        ++clock_reads;
        return kNow;
    };
    auto r = join(JoinRequest{"lab", "code", std::nullopt}, o);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().class_name(), "no-seed-holder");
    EXPECT_EQ(r->error().to_string(), "no seed-holder found: " + std::string(pairhost::kNoResolver));
    EXPECT_NE(r->error().to_string().find("none is set"), std::string::npos);
    EXPECT_EQ(clock_reads, 0) << "no meet is started";
}

TEST_F(PairJoin, TheCeremonyClockIsReadOffTheRuntimeThread) {
    SeedHolder h;
    std::thread::id runtime_thread;
    auto probe = rt_.run(endpoint_test::opt([]() -> asio::awaitable<std::thread::id> {
                             co_return std::this_thread::get_id();
                         }()),
                         Ms(2000), "runtime thread id");
    ASSERT_TRUE(probe);
    runtime_thread = **probe;
    std::mutex mu;
    std::vector<std::thread::id> readers;
    auto o = options();
    o.clock = [&] {
        std::lock_guard<std::mutex> l(mu);
        readers.push_back(std::this_thread::get_id());
        return kNow;
    };
    auto r = join_at(h, "lab", Knobs().code, o);
    ASSERT_TRUE(r && r->ok());
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(readers.empty());
    for (auto id : readers) EXPECT_NE(id, runtime_thread);
}

TEST_F(PairJoin, AGivenTimeServerSetsTheStepOfTheHello) {
    // A fake time server 90 seconds ahead: the Hello's step is three steps later.
    const int fd = endpoint_test::udp_socket_on("127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([fd] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound(5000).count())) <= 0) return;
        char req[48];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        if (::recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen) != 48) return;
        std::string r(48, '\0');
        r[0] = 0x24;
        r.replace(24, 8, std::string(req + 40, 8));
        const uint64_t t = ntp::unix_now_secs() + 90 + 2208988800ULL;
        for (int i = 0; i < 4; ++i) r[40 + i] = static_cast<char>((t >> (24 - 8 * i)) & 0xff);
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    });
    SeedHolder h;
    auto o = options();
    o.clock = nullptr;
    o.ntp_server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const uint64_t before = ntp::unix_now_secs();
    auto r = join_at(h, "lab", Knobs().code, o);
    const uint64_t after = ntp::unix_now_secs();
    server.join();
    ::close(fd);
    ASSERT_TRUE(r && r->ok());
    const uint64_t step = h.seen()[0].step;
    EXPECT_GE(step, (before + 89) / 30);
    EXPECT_LE(step, (after + 91) / 30);
}

}  // namespace
