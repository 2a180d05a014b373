// The transcript identities, the confirmation tags and the joining side's two SPAKE2 steps
// against a responder played here with side B.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/encoding.hpp"
#include "pairing/spake.hpp"
#include "pairing/transcript.hpp"

namespace {

using transcript::PairingRole;
using transcript::Transcript;

// Shifts from 24 down to 0, so the most significant byte comes first: 258 gives 00 00 01 02. The
// counter is signed because the loop ends when it drops below zero.
std::string u32(uint32_t v) {
    std::string b;
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    return b;
}
// High half first, so the number 7 becomes seven zero bytes and then 07.
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); }
// The length prefix keeps neighbouring strings apart: without it "ab" then "c" and "a" then "bc"
// would give the same bytes.
std::string pre(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }
// The string is copied out within the same expression, so this holds even if to_bytes() returns a
// temporary. The count of 32 is explicit because key bytes may contain zeros.
std::string raw(const identity::IdentityPublicKey& k) {
    return std::string(reinterpret_cast<const char*>(k.to_bytes().data()), 32);
}
std::string hex(std::string_view b) { return encoding::hex_encode(b); }
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
    return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
std::string str(const transcript::Tag& t) { return std::string(reinterpret_cast<const char*>(t.data()), t.size()); }

// The key pair is derived from a secret of 32 equal bytes, so one fill value gives the same public
// key on every run. The literal answers below depend on that.
identity::IdentityPublicKey key_of(uint8_t fill) {
    identity::Bytes32 s{};
    s.fill(fill);
    return identity::IdentitySecretKey::from_secret_bytes(s).public_key();
}

// Announce 7 and step 3 differ, as do the two keys, so an encoder that swaps either pair produces
// other bytes. Changing any value here invalidates the fixed hex answers below.
Transcript sample(std::string subnet = "home") {
    return Transcript{std::move(subnet), 7, 3, key_of(0x11), key_of(0x22)};
}

transcript::Key32 key32(uint8_t fill) {
    transcript::Key32 k{};
    k.fill(fill);
    return k;
}

// Builds the expected bytes by hand: a bare label, then every value behind its own 4-byte length,
// the 8-byte numbers included.
TEST(TranscriptIds, LayOutLabelRoleSubnetAnnounceStepAndBothKeys) {
    const Transcript t = sample("ab");
    for (auto role : {PairingRole::Initiator, PairingRole::Responder}) {
        const std::string name = role == PairingRole::Initiator ? "initiator" : "responder";
        SCOPED_TRACE(name);
        // Only the label has no length in front. Both role names are nine characters long, so the
        // total size does not depend on the role.
        const std::string want = "orvo-core pairing id 1" + pre(name) + pre("ab") + pre(u64(7)) + pre(u64(3)) +
                                 pre(raw(t.initiator_key)) + pre(raw(t.responder_key));
        const std::string got = transcript::transcript_id_bytes(t, role);
        EXPECT_EQ(hex(got), hex(want));
        // 135 is the size with an empty subnet: 22 for the label, 13 for the role, 4 for the
        // subnet's length, 24 for the two numbers and 72 for the two keys. The subnet "ab" adds 2.
        EXPECT_EQ(got.size(), 135u + 2u);
    }
    EXPECT_EQ(transcript::transcript_id_bytes(sample(""), PairingRole::Initiator).size(), 135u);
    EXPECT_EQ(transcript::role_name(PairingRole::Initiator), "initiator");
    EXPECT_EQ(transcript::role_name(PairingRole::Responder), "responder");
}

TEST(TranscriptTags, AreTheHmacOfTheConfirmationInput) {
    const Transcript t = sample();
    const auto k = key32(0x33);
    const std::string mi = "A-initiator-message", mr = "B-responder-message";
    // Unlike the transcript identity, only the two messages and the subnet carry lengths here. The
    // role, numbers and keys go in bare, their sizes being fixed.
    const std::string in = "orvo-core pairing confirm 1" + std::string("responder") + pre(mi) + pre(mr) + pre("home") +
                           u64(7) + u64(3) + raw(t.initiator_key) + raw(t.responder_key);
    // The expected tag comes straight from libsodium, so confirm_tag is compared with an
    // independent HMAC-SHA-256 computation over the same input.
    unsigned char want[32];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, k.data(), k.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    crypto_auth_hmacsha256_final(&st, want);
    const auto got = transcript::confirm_tag(t, k, PairingRole::Responder, mi, mr);
    EXPECT_EQ(hex(got), hex(std::string_view(reinterpret_cast<char*>(want), 32)));
    // The literal also pins the input layout: a change made both in confirm_tag and in the string
    // built above would still fail here.
    EXPECT_EQ(hex(got), "c89f529a8a064a42c098e7afc21099439df3c0fe9f9e375d102e73ccda3e865b");
}

// Establishes that both genuine tags verify, then changes one input per row, so a row that passes
// verification points at the input the tag fails to cover.
TEST(TranscriptTags, VerifyOnlyForTheSameRoleOrderKeyAndTranscript) {
    const Transcript t = sample();
    const auto k = key32(0x44);
    const std::string mi = "mi", mr = "mr";
    const std::string good = str(transcript::confirm_tag(t, k, PairingRole::Responder, mi, mr));
    const std::string initiator = str(transcript::confirm_tag(t, k, PairingRole::Initiator, mi, mr));
    EXPECT_NE(good, initiator) << "the two tags of one ceremony differ";
    EXPECT_TRUE(transcript::verify_confirm_tag(t, k, PairingRole::Responder, mi, mr, good));
    EXPECT_TRUE(transcript::verify_confirm_tag(t, k, PairingRole::Initiator, mi, mr, initiator));

    // "Home" differs from "home" only in case, which must be enough to change the tag. The other
    // three copies are altered below, one aspect each.
    Transcript other_subnet = sample("Home"), other_announce = sample(), other_step = sample(), swapped_keys = sample();
    other_announce.announce = 8;
    other_step.step = 2;
    swapped_keys.initiator_key = t.responder_key;
    swapped_keys.responder_key = t.initiator_key;
    struct Row {
        const char* name;
        // A reference, so the transcripts must be named variables that outlive the rows.
        const Transcript& t;
        transcript::Key32 key;
        PairingRole role;
        std::string mi, mr, tag;
    };
    // The tag rows cover one byte too few, one too many, none at all, and the right length with
    // the lowest bit of the last byte flipped.
    const Row rows[] = {
        {"other_role", t, k, PairingRole::Initiator, mi, mr, good},
        {"messages_swapped", t, k, PairingRole::Responder, mr, mi, good},
        {"other_key", t, key32(0x45), PairingRole::Responder, mi, mr, good},
        {"other_subnet", other_subnet, k, PairingRole::Responder, mi, mr, good},
        {"other_announce", other_announce, k, PairingRole::Responder, mi, mr, good},
        {"other_step", other_step, k, PairingRole::Responder, mi, mr, good},
        {"keys_swapped", swapped_keys, k, PairingRole::Responder, mi, mr, good},
        {"tag_31_bytes", t, k, PairingRole::Responder, mi, mr, good.substr(0, 31)},
        {"tag_33_bytes", t, k, PairingRole::Responder, mi, mr, good + "x"},
        {"tag_empty", t, k, PairingRole::Responder, mi, mr, ""},
        {"tag_one_bit_off", t, k, PairingRole::Responder, mi, mr, std::string(good).replace(31, 1, 1, good[31] ^ 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(transcript::verify_confirm_tag(row.t, row.key, row.role, row.mi, row.mr, row.tag));
    }
}

// The seed holder's side of the two steps, as a responder built against this format does it.
struct Responder {
    // Both identities are passed in the order initiator, responder, although this is side B. The
    // order has to match the joining side's or the two would derive different keys.
    spake::Spake2 b;
    explicit Responder(const Transcript& t, const std::string& code)
        : b(spake::Spake2::start(spake::Side::B, code, transcript::transcript_id_bytes(t, PairingRole::Initiator),
                                 transcript::transcript_id_bytes(t, PairingRole::Responder))) {}
};

TEST(SpakeSteps, AGoodResponderIsConfirmedAndGetsTheInitiatorTag) {
    const Transcript t = sample();
    auto [pending, msg] = spake::spake_start(t, "123456");
    // One leading side byte, 'A' here, followed by 32 bytes. The fixed answers below show the
    // responder's message starting with 42, which is 'B'.
    ASSERT_EQ(msg.size(), 33u);
    EXPECT_EQ(msg[0], 'A');
    EXPECT_EQ(pending.own_message, msg);
    Responder r(t, "123456");
    const std::string rmsg = r.b.message();
    auto k = r.b.finish(msg);
    ASSERT_TRUE(k.ok());
    // The tag covers both messages in full, initiator's first, whichever side computes it.
    const auto rtag = transcript::confirm_tag(t, k.value().bytes, PairingRole::Responder, msg, rmsg);

    // The pending state is moved in, so it serves one finish only. The message and transcript used
    // below are separate variables.
    auto done = spake::spake_finish(std::move(pending), rmsg, str(rtag));
    ASSERT_TRUE(done.ok()) << "the right code and tag must confirm";
    EXPECT_EQ(done.value().shared_key, k.value());
    EXPECT_EQ(done.value().responder_key, t.responder_key);
    // Closes the circle: the responder checks the returned tag with its own key, under the
    // initiator role.
    EXPECT_TRUE(transcript::verify_confirm_tag(t, k.value().bytes, PairingRole::Initiator, msg, rmsg,
                                               str(done.value().initiator_tag)))
        << "the responder must accept the initiator's tag";
}

// Fixing both scalars removes the randomness, so both messages, the shared key and both tags can
// be compared with literals. A change applied equally to both sides would still agree with itself,
// but not with these values.
TEST(SpakeSteps, KnownAnswersWithFixedScalars) {
    const Transcript t = sample();
    spake::Secret32 x, y;
    x.bytes.fill(0x07);
    x.bytes[31] = 0;
    y.bytes.fill(0x09);
    y.bytes[31] = 0;
    auto [pending, msg] = spake::spake_start_with_scalar(t, "123456", x);
    EXPECT_EQ(hex(msg), "412132f9de36dcb861a74c08c9befca31e7a8bd9a802fdfecec0f946bd5885109d");
    auto b = spake::Spake2::start_with_scalar(spake::Side::B, "123456",
                                              transcript::transcript_id_bytes(t, PairingRole::Initiator),
                                              transcript::transcript_id_bytes(t, PairingRole::Responder), y);
    const std::string rmsg = b.message();
    auto k = b.finish(msg);
    ASSERT_TRUE(k.ok());
    const auto rtag = transcript::confirm_tag(t, k.value().bytes, PairingRole::Responder, msg, rmsg);
    auto done = spake::spake_finish(std::move(pending), rmsg, str(rtag));
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(hex(rmsg), "42f85ed2741dc7c1eea3cecdf7556bf412145bb48c0b9a4e51664194debfb44c84");
    EXPECT_EQ(hex(done.value().shared_key.bytes), "1939eccc58fbe0b5c7aab0fba0e69d48c229ad891fc848093561021fa4cb5d4a");
    EXPECT_EQ(hex(rtag), "252a7deec428f1636229676f738d13604a6499af038da0dd0375f7dd2b807880");
    EXPECT_EQ(hex(done.value().initiator_tag), "0e181b31f2c1caf1dd0246e6020c73568befabfc20c4dfd0f8677bc3b2fdcc3f");
}

// A wrong code and a tag for the wrong role are both reported without detail, while a message of
// the wrong length carries its text.
TEST(SpakeSteps, FailuresCarryTheSpakeTextOrNoDetailForABadTag) {
    const Transcript t = sample();
    struct Row {
        const char* name;
        std::string responder_code;
        bool cut_message;
        PairingRole tag_role;
        std::optional<std::string> detail;
    };
    const Row rows[] = {
        {"wrong_code", "123457", false, PairingRole::Responder, std::nullopt},
        {"tag_of_the_other_role", "123456", false, PairingRole::Initiator, std::nullopt},
        {"message_of_32_bytes", "123456", true, PairingRole::Responder, "wrong length: expected 33 bytes, got 32"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto [pending, msg] = spake::spake_start(t, "123456");
        Responder r(t, row.responder_code);
        std::string rmsg = r.b.message();
        auto k = r.b.finish(msg);
        // This holds for the wrong code as well: SPAKE2 does not notice a differing code in this
        // step, it just yields another key. The mismatch surfaces when the tag is checked.
        ASSERT_TRUE(k.ok());
        const auto tag = transcript::confirm_tag(t, k.value().bytes, row.tag_role, msg, rmsg);
        // Cut after the tag was computed over the full message. Dropping the first byte of 33
        // leaves 32, the count in the expected text.
        if (row.cut_message) rmsg = rmsg.substr(1);
        auto got = spake::spake_finish(std::move(pending), rmsg, str(tag));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().detail, row.detail);
    }
}

}  // namespace
