// The joining side of the ceremony against the test seed holder on loopback: the errors of
// a failed confirmation with what the holder receives, the time step, and the roster merge.
#include <string>

#include <gtest/gtest.h>

#include "pairing/pairhost_store.hpp"
#include "pairing/wire_initiator.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"
#include "support/endpoint_support.hpp"
#include "support/seed_holder.hpp"

namespace {

using endpoint_test::Ms;
using seed_holder::Knobs;
using seed_holder::SeedHolder;
using wire::PairingError;

// The stores and the endpoint last for one whole test, so a second run() in the same test sees
// what the first one stored. A test that loops over cases has to clear that state itself or rely
// on the earlier cases storing nothing.
class Ceremony : public ::testing::Test {
protected:
    void SetUp() override { ep_.emplace(endpoint_test::bind_endpoint()); }
    void TearDown() override { ep_.reset(); }

    // One ceremony with `code` at `secs` and `adjust` on a fresh connection to `h`.
    Status<PairingError> run(SeedHolder& h, const std::string& code, uint64_t secs = 95, uint64_t adjust = 0) {
        // The coroutine reads its captures by reference through this closure, so `go` and the
        // arguments of run() must outlive it. They do because rt_.run below returns before this
        // scope ends.
        auto go = [&]() -> asio::awaitable<Status<PairingError>> {
            auto c = co_await endpoint::connect_alpn(*ep_, h.addr(), "orvo-core/pair/0");
            if (!c.ok()) co_return err(PairingError::io(c.error().to_string()));
            co_return co_await wire::run_initiator(c.value(), ep_->id(), "lab", code, std::nullopt, subnets_, roster_,
                                                   secs, adjust);
        };
        // The outer optional is empty if the ceremony has not finished within 20000 ms; that
        // becomes a protocol error, so a hang fails the test's assertion.
        auto r = rt_.run(endpoint_test::opt(go()), Ms(20000), "ceremony");
        if (!r) return err(PairingError::protocol("did not finish"));
        return std::move(**r);
    }

    endpoint_test::Runtime rt_;
    std::optional<endpoint::Endpoint> ep_;
    subnet::SubnetStore subnets_;
    roster::RosterStore roster_;
};

TEST_F(Ceremony, TheStepIsTheCeremonySecondsOver30LessTheAdjustment) {
    struct Row {
        uint64_t secs, adjust, step;
    };
    // Division rounds down: 95 / 30 is 3, less 1 is 2, and 29 / 30 is 0. The last row would be 0 -
    // 1, which must stop at 0 and not wrap round the unsigned type.
    for (auto row : {Row{95, 0, 3}, Row{95, 1, 2}, Row{29, 0, 0}, Row{20, 1, 0}}) {
        SCOPED_TRACE(std::to_string(row.secs) + "/" + std::to_string(row.adjust));
        SeedHolder h;
        // Drops the subnet stored by the previous row, so each row joins as if for the first time.
        subnets_ = {};
        ASSERT_TRUE(run(h, Knobs().code, row.secs, row.adjust).ok());
        EXPECT_EQ(h.seen()[0].step, row.step);
    }
}

TEST_F(Ceremony, AFailedConfirmationSendsOneAbortAndEndsTheStream) {
    struct Row {
        const char* name;
        std::optional<std::string> spake2_msg;
        std::string code;
        bool detail;  // the failure carries the SPAKE2 text
    };
    // The first row changes only the code. The other two keep the right code and replace the
    // holder's message: one has 32 bytes, the other a leading 'A' plus 32, so 33.
    const Row rows[] = {
        {"wrong_code", std::nullopt, "0000-wrong", false},
        {"message_of_32_bytes", std::string(32, 'B'), Knobs().code, true},
        {"message_with_side_a", std::string("A") + std::string(32, '\x01'), Knobs().code, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Knobs k;
        k.spake2_msg = row.spake2_msg;
        SeedHolder h(k);
        auto r = run(h, row.code);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, PairingError::Kind::ConfirmFailed);
        EXPECT_EQ(r.error().detail.has_value(), row.detail) << r.error().debug();
        // The holder records on its own side of the connection, so its stream must have ended
        // before seen() is complete.
        ASSERT_TRUE(h.wait_ended(1));
        auto seen = h.seen();
        ASSERT_EQ(seen[0].after.size(), 1u);
        EXPECT_EQ(seen[0].after[0], seed_holder::abort_body(6, 0));
        EXPECT_TRUE(seen[0].joiner_finished);
        // No row may store a subnet, which is also why the store needs no clearing between rows.
        EXPECT_TRUE(subnets_.subnets.empty());
    }
}

TEST_F(Ceremony, DoneFalseIsAFailedConfirmationAndNothingMoreIsSent) {
    Knobs k;
    k.after_confirm = seed_holder::AfterConfirm::DoneFalse;
    SeedHolder h(k);
    auto r = run(h, k.code);
    ASSERT_FALSE(r.ok());
    // Compares the whole error: a refusal by the holder carries no detail text.
    EXPECT_EQ(r.error(), PairingError::confirm_failed(std::nullopt));
    ASSERT_TRUE(h.wait_ended(1));
    auto seen = h.seen();
    ASSERT_EQ(seen[0].after.size(), 1u) << "only the Confirm";
    EXPECT_EQ(seen[0].after[0][0], '\x05');
    // The holder accepted the Confirm, so the failure comes from its reply alone and not from a
    // wrong code.
    EXPECT_TRUE(seen[0].confirmed);
}

TEST_F(Ceremony, ASeedForAHeldSubnetStillMergesTheRosterWhenItIsTheSameSeed) {
    Knobs k;
    k.members.push_back({"m1", "l", "m", "", "1", 0});
    SeedHolder h(k);
    // Holds the holder's own seed and epoch under the name the ceremony will use, so the join
    // meets an existing subnet.
    ASSERT_TRUE(subnets_.create("lab", k.seed, k.epoch).ok());
    ASSERT_TRUE(run(h, k.code).ok());
    ASSERT_EQ(subnets_.subnets.size(), 1u);
    ASSERT_EQ(roster_.members.size(), 1u);
    EXPECT_EQ(roster_.members[0].subnet, "lab");
}

TEST(MergeRoster, MembersByLeaseEpochThenTombstonesOnce) {
    roster::RosterStore r;
    roster::RosterEntry held;
    held.pubkey_hex = "p";
    held.subnet = "lab";
    held.label = "held";
    held.lease_epoch = 5;
    r.members.push_back(held);
    // The subnet is left unset here; merge_roster takes it from its own argument.
    auto incoming = [](std::string label, uint64_t lease) {
        roster::RosterEntry e;
        e.pubkey_hex = "p";
        e.label = std::move(label);
        e.lease_epoch = lease;
        return e;
    };
    pairhost::merge_roster(r, "lab", {incoming("equal", 5)}, {{"p", "", "10"}, {"p", "", "11"}});
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].label, "held") << "an equal lease epoch keeps the stored entry";
    ASSERT_EQ(r.tombstones.size(), 1u) << "a repeated tombstone is not added twice";
    // The first of the two is kept, "10" and not "11", and its empty subnet has become "lab". The
    // member with the same key stays in the roster beside it.
    EXPECT_EQ(r.tombstones[0], (roster::Tombstone{"p", "lab", "10"}));
    pairhost::merge_roster(r, "lab", {incoming("newer", 6)}, {});
    EXPECT_EQ(r.members[0].label, "newer");
    // The same key under another subnet is a separate entry, so even lease epoch 0 is added and
    // does not compete with the 6 held in "lab".
    pairhost::merge_roster(r, "other", {incoming("elsewhere", 0)}, {});
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[1].subnet, "other");
}

}  // namespace
