// The rendezvous values and the meet probe against the test seed holder's rendezvous
// endpoints on loopback.
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "pairing/meet.hpp"
#include "pairing/rendezvous.hpp"
#include "support/endpoint_support.hpp"
#include "support/seed_holder.hpp"

namespace {

using endpoint_test::Ms;
using seed_holder::Knobs;
using seed_holder::MeetReply;
using seed_holder::SeedHolder;

// Hashes directly with libsodium, so the expected values below do not come from the rendezvous
// code under test.
rendezvous::Value sha256(const std::string& in) {
    rendezvous::Value v{};
    crypto_hash_sha256(v.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
    return v;
}

TEST(Rendezvous, ValueIsTheDigestOfLabelLengthNameAndStep) {
    // The hashed input is the label, the name's length as four big-endian bytes (3 for "lab"), the
    // name itself, then the step as eight big-endian bytes (0x0102 ends in 01 02). The explicit
    // sizes 4 and 8 are needed because the literals contain zero bytes, at which a conversion from
    // a plain C string would stop.
    const std::string in = std::string("orvo-core pairing rendezvous 1") + std::string("\0\0\0\x03", 4) + "lab" +
                           std::string("\0\0\0\0\0\0\x01\x02", 8);
    EXPECT_EQ(rendezvous::rendezvous_value("lab", 0x0102), sha256(in));
    // The exact bytes of the name count: case and blanks give other values.
    EXPECT_NE(rendezvous::rendezvous_value("Lab", 7), rendezvous::rendezvous_value("lab", 7));
    EXPECT_NE(rendezvous::rendezvous_value(" lab", 7), rendezvous::rendezvous_value("lab", 7));
    EXPECT_NE(rendezvous::rendezvous_value("lab", 8), rendezvous::rendezvous_value("lab", 7));
}

TEST(Rendezvous, WindowIsThePreviousThisAndTheNextStep) {
    auto w = rendezvous::rendezvous_window("lab", 10);
    EXPECT_EQ(w[0], rendezvous::rendezvous_value("lab", 9));
    EXPECT_EQ(w[1], rendezvous::rendezvous_value("lab", 10));
    EXPECT_EQ(w[2], rendezvous::rendezvous_value("lab", 11));
    // Step 0 has no predecessor, so the window must repeat a value there instead of wrapping round
    // to the largest uint64_t.
    auto z = rendezvous::rendezvous_window("lab", 0);
    EXPECT_EQ(z[0], z[1]) << "at step 0 the first two values are equal";
    EXPECT_EQ(z[2], rendezvous::rendezvous_value("lab", 1));
}

TEST(Rendezvous, KeyIsTheDigestOfItsLabelAndTheValue) {
    const auto v = rendezvous::rendezvous_value("lab", 5);
    const auto key = meet::rendezvous_secret_key(v);
    // The value goes into the digest as its raw bytes, not as hex text.
    const auto want = sha256(std::string("orvo-core pairing rendezvous sk 1") +
                             std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    EXPECT_EQ(key.secret_bytes(), want);
    // A step lasts 30 seconds and the pair is (step, seconds into it): 95 = 3 * 30 + 5 gives (3,
    // 5), and 29 is still in step 0.
    EXPECT_EQ(meet::totp_step(95), std::make_pair(uint64_t{3}, uint64_t{5}));
    EXPECT_EQ(meet::totp_step(29), std::make_pair(uint64_t{0}, uint64_t{29}));
}

class Meet : public ::testing::Test {
protected:
    void SetUp() override { ep_.emplace(endpoint_test::bind_endpoint()); }
    // Drops the endpoint while the runtime is still alive. A holder local to the test body is
    // already gone by then.
    void TearDown() override { ep_.reset(); }

    // A meet at `step` against a holder answering as `how`; the holder serves `served`.
    Result<endpoint::Connection, meet::MeetError> meet_with(SeedHolder& h, uint64_t step, meet::MeetOptions o = {}) {
        // The resolver must be in place before the meet runs, because the ids it derives from
        // "lab" and the step are looked up through the holder.
        ep_->set_resolver(h.resolver());
        auto r = rt_.run(endpoint_test::opt(meet::run_meet(*ep_, "lab", step, o)), Ms(20000), "meet");
        // An empty result means the run hit its 20 second bound. It becomes an ordinary protocol
        // error, so a hang shows up as a failed Result with its own text.
        if (!r) return err(meet::MeetError::protocol("did not finish"));
        return std::move(**r);
    }

    endpoint_test::Runtime rt_;
    std::optional<endpoint::Endpoint> ep_;
};

TEST_F(Meet, FindsTheHolderAndConnectsToItsCeremonyAddress) {
    SeedHolder h;
    h.serve_rendezvous("lab", 100);
    auto c = meet_with(h, 100);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c.value().remote_id(), h.id());
    EXPECT_EQ(c.value().alpn(), "orvo-core/pair/0");
    // A lower bound only, since the asker has a window of three values and more than one probe may
    // reach the holder.
    EXPECT_GE(h.probes(), 1);
}

// The two windows share steps 100 and 101, so sides whose clocks are one step apart still meet.
TEST_F(Meet, AHolderServingOnlyANeighbouringStepIsFound) {
    SeedHolder h;
    h.serve_rendezvous("lab", 101);  // its window is 100..102; the asker's 99..101
    auto c = meet_with(h, 100);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
}

TEST_F(Meet, RepliesAreCheckedBeforeTheyAreUsed) {
    struct Row {
        const char* name;
        MeetReply how;
        std::string text;  // the start of the meet's error; empty: success
    };
    // The first two rows pin the size limit from both sides: a reply of 4096 bytes is accepted and
    // one of 4097 is refused.
    const Row rows[] = {
        {"max_4096", MeetReply::Max4096, ""},
        {"too_large", MeetReply::TooLarge, "rendezvous meet protocol error: meet reply too large: 4097"},
        {"empty", MeetReply::Empty, "rendezvous meet protocol error: decode addr: "},
        {"not_json", MeetReply::NotJson, "rendezvous meet protocol error: decode addr: "},
        {"silent", MeetReply::Silent, "rendezvous meet protocol error: meet probe timed out"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Knobs k;
        k.meet_reply = row.how;
        // The knobs are handed over at construction, so each row builds its own holder.
        SeedHolder h(k);
        h.serve_rendezvous("lab", 100);
        // Only the silent holder is meant to reach the probe's bound; the others answer.
        meet::MeetOptions o;
        // The short bound keeps the silent row quick. The others get a long one, because a timeout
        // on a slow machine would replace the error text the row expects.
        o.probe_timeout = row.how == MeetReply::Silent ? Ms(300) : endpoint_test::bound(10000);
        auto c = meet_with(h, 100, o);
        if (row.text.empty()) {
            EXPECT_TRUE(c.ok()) << c.error().to_string();
            continue;
        }
        ASSERT_FALSE(c.ok());
        // rfind with position 0 is a prefix test, which leaves the decoder's own wording after
        // "decode addr: " open.
        EXPECT_EQ(c.error().to_string().rfind(row.text, 0), 0u) << c.error().to_string();
    }
}

TEST_F(Meet, WithNobodyAtTheRendezvousTheLastProbesErrorIsReported) {
    SeedHolder h;  // serves no rendezvous: the ids resolve to nothing
    meet::MeetOptions o;
    o.probe_timeout = Ms(300);
    auto c = meet_with(h, 100, o);
    ASSERT_FALSE(c.ok());
    // This prefix stops before the kind of error, so the last probe may fail in whichever way it
    // does.
    EXPECT_EQ(c.error().to_string().rfind("rendezvous meet", 0), 0u) << c.error().to_string();
}

}  // namespace
