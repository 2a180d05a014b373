// The pairing wire format: every message kind, every limit and every refusal text, as
// tables of bodies built byte by byte here (not by the encoders under test).
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pairing/wire.hpp"

namespace {

using wire::PairingError;
using wire::PairingMessage;
using Kind = PairingError::Kind;

// Writes big-endian bytes by hand, so the tables do not lean on the encoders: 65537 becomes 00 01
// 00 01.
std::string u32(uint32_t v) {
    std::string b;
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    return b;
}
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); }
// A field is a 4-byte length and then its bytes, so fld("ab") is 00 00 00 02 61 62 and an empty
// field is four zero bytes.
std::string fld(const std::string& bytes) { return u32(static_cast<uint32_t>(bytes.size())) + bytes; }
// Tags stand in a body without a length. This is the wire form of what tag_array builds for the
// same character.
std::string tag_of(char c) { return std::string(32, c); }
// Takes integers so that zero bytes and values above 127 can be written plainly. A string literal
// converted to std::string would stop at its first zero.
std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s.push_back(static_cast<char>(x));
    return s;
}
wire::Tag tag_array(char c) {
    wire::Tag t{};
    t.fill(static_cast<uint8_t>(c));
    return t;
}

// One roster entry in wire order: five length-prefixed fields and then the lease epoch as a bare
// 8-byte number. The subnet is not part of it.
std::string member(const std::string& pk, const std::string& label, const std::string& mid,
                   const std::string& addr, const std::string& seen, uint64_t lease) {
    return fld(pk) + fld(label) + fld(mid) + fld(addr) + fld(seen) + u64(lease);
}
// Tag 7, twenty seed bytes and epoch 9, 29 bytes in all. This is already a complete Seed, because
// the roster after it may be absent. It must be defined above the tables, which use it during
// their own initialization.
const std::string kSeedHead = b({7}) + std::string(20, '\x5a') + u64(9);
const std::string kAMember = member("aa", "lab", "mid", "", "100", 1);

// The name becomes part of the test name, so it may hold only letters, digits and underscores and
// must be unique in the table. The text must match the protocol error exactly.
struct Refusal {
    const char* name;
    std::string body;
    const char* text;
};

// The length limit is tested before the remaining bytes are: a label length of 65537 with nothing
// behind it is out of range, not truncated. Huge roster counts instead end as truncated. Hello is
// strict about its end, since any byte after the step starts an intro, so a lone "x" is refused.
// The bytes ed a0 80 encode a surrogate, which UTF-8 forbids.
const Refusal kRefusals[] = {
    {"empty_body", "", "frame truncated"},
    {"tag_8", b({8}), "unknown frame tag 8"},
    {"tag_255", b({255}), "unknown frame tag 255"},
    {"abort_without_value", b({0, 6}) + std::string(7, '\0'), "frame truncated"},
    {"abort_without_reason", b({0}), "frame truncated"},
    {"hello_subnet_field_65537", b({1}) + u32(65537) + std::string(65537, 'a') + u64(1), "field length out of range"},
    {"hello_subnet_cut", b({1}) + u32(5) + "ab", "frame truncated"},
    {"hello_subnet_not_utf8", b({1}) + fld("\xff") + u64(1), "subnet name not utf-8"},
    {"hello_step_cut", b({1}) + fld("ab") + std::string(7, '\0'), "frame truncated"},
    {"hello_one_extra_byte", b({1}) + fld("ab") + u64(1) + "x", "frame truncated"},
    {"hello_intro_without_machine_id", b({1}) + fld("ab") + u64(1) + fld("lab"), "frame truncated"},
    {"hello_intro_label_65537", b({1}) + fld("ab") + u64(1) + u32(65537), "field length out of range"},
    {"hello_intro_label_not_utf8", b({1}) + fld("ab") + u64(1) + fld("\xc3") + fld("m"), "intro label not utf-8"},
    {"hello_intro_machine_id_not_utf8", b({1}) + fld("ab") + u64(1) + fld("l") + fld("\xed\xa0\x80"),
     "intro machine id not utf-8"},
    {"announce_cut", b({2}) + std::string(7, '\0'), "frame truncated"},
    {"spake1_no_length", b({3, 0, 0}), "frame truncated"},
    {"spake1_field_cut", b({3}) + u32(5) + "abc", "frame truncated"},
    {"spake1_field_4294967295", b({3}) + u32(0xffffffff), "field length out of range"},
    {"spake2_tag_cut", b({4}) + fld("m") + std::string(31, 't'), "frame truncated"},
    {"confirm_tag_cut", b({5}) + std::string(31, 't'), "frame truncated"},
    {"done_empty", b({6}), "frame truncated"},
    {"seed_seed_cut", b({7}) + std::string(19, 's'), "frame truncated"},
    {"seed_epoch_cut", b({7}) + std::string(20, 's') + std::string(7, '\0'), "frame truncated"},
    {"seed_member_count_cut", kSeedHead + b({0, 0}), "frame truncated"},
    {"seed_member_count_beyond_body", kSeedHead + u32(2) + kAMember + u32(0), "frame truncated"},
    {"seed_member_count_huge", kSeedHead + u32(0xffffffff), "frame truncated"},
    {"seed_tombstone_count_missing", kSeedHead + u32(1) + kAMember, "frame truncated"},
    {"seed_tombstone_count_huge", kSeedHead + u32(0) + u32(0xffffffff) + fld("p"), "frame truncated"},
    {"roster_pubkey_not_utf8", kSeedHead + u32(1) + member("\xff", "l", "m", "", "1", 0) + u32(0),
     "roster pubkey not utf-8"},
    {"roster_label_not_utf8", kSeedHead + u32(1) + member("p", "\xff", "m", "", "1", 0) + u32(0),
     "roster label not utf-8"},
    {"roster_machine_id_not_utf8", kSeedHead + u32(1) + member("p", "l", "\xff", "", "1", 0) + u32(0),
     "roster machine_id not utf-8"},
    {"roster_last_seen_not_utf8", kSeedHead + u32(1) + member("p", "l", "m", "", "\xff", 0) + u32(0),
     "roster last_seen not utf-8"},
    {"tombstone_pubkey_not_utf8", kSeedHead + u32(0) + u32(1) + fld("\xff") + fld("s"), "tombstone pubkey not utf-8"},
    {"tombstone_stamp_not_utf8", kSeedHead + u32(0) + u32(1) + fld("p") + fld("\xff"), "tombstone stamp not utf-8"},
    {"tombstone_stamp_missing", kSeedHead + u32(0) + u32(1) + fld("p"), "frame truncated"},
    {"roster_address_unfinished_object", kSeedHead + u32(1) + member("p", "l", "m", "{\"a\":", "1", 0) + u32(0),
     "roster address not json"},
    {"roster_address_two_values", kSeedHead + u32(1) + member("p", "l", "m", "1 2", "1", 0) + u32(0),
     "roster address not json"},
    {"roster_address_deeper_than_the_json_limit",
     kSeedHead + u32(1) + member("p", "l", "m", std::string(200, '[') + std::string(200, ']'), "1", 0) + u32(0),
     "roster address not json"},
    {"roster_address_field_65537", kSeedHead + u32(1) + fld("p") + fld("l") + fld("m") + u32(65537), "field length out of range"},
    {"roster_lease_epoch_cut", kSeedHead + u32(1) + fld("p") + fld("l") + fld("m") + fld("") + fld("1") + "\0\0",
     "frame truncated"},
};

class WireRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WireRefusal, IsAProtocolErrorWithItsText) {
    const auto& row = GetParam();
    auto got = wire::decode_message(row.body);
    // Stops the test here, as error() below is meaningful only for a failed result.
    ASSERT_FALSE(got.ok()) << "a malformed body must not decode";
    EXPECT_EQ(got.error(), PairingError::protocol(row.text)) << got.error().debug();
}

INSTANTIATE_TEST_SUITE_P(Bodies, WireRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected value is a whole variant, so a row fixes both the message kind and its contents.
struct Accepted {
    const char* name;
    std::string body;
    PairingMessage want;
};

// Exactly the largest permitted field. One byte more is refused by the table above.
const std::string kBig(65536, 'q');

// Abort, Announce, Spake1, Spake2, Confirm and Done ignore bytes after their last value. An
// unknown abort reason such as 200 is kept as it is, since giving it a meaning is left to
// abort_to_error. For Done, 0 is false, while 1 and 2 both read as true. An intro with two empty
// fields is still an intro, distinct from none.
const Accepted kAccepted[] = {
    {"abort", b({0, 6, 0, 0, 0, 0, 0, 0, 0, 0}), wire::Abort{6, 0}},
    {"abort_unknown_reason_kept_raw", b({0, 200}) + u64(77), wire::Abort{200, 77}},
    {"abort_trailing_ignored", b({0, 2}) + u64(30) + "zz", wire::Abort{2, 30}},
    {"hello_without_intro", b({1}) + fld("ab") + u64(1), wire::Hello{"ab", 1, std::nullopt}},
    {"hello_empty_subnet", b({1}) + fld("") + u64(0), wire::Hello{"", 0, std::nullopt}},
    {"hello_subnet_byte_for_byte", b({1}) + fld(" Home ") + u64(5), wire::Hello{" Home ", 5, std::nullopt}},
    {"hello_with_intro", b({1}) + fld("ab") + u64(3) + fld("box") + fld("cafe"),
     wire::Hello{"ab", 3, wire::Intro{"box", "cafe"}}},
    {"hello_with_empty_intro", b({1}) + fld("ab") + u64(3) + fld("") + fld(""), wire::Hello{"ab", 3, wire::Intro{"", ""}}},
    {"announce", b({2}) + u64(0x0102030405060708), wire::Announce{0x0102030405060708}},
    {"announce_trailing_ignored", b({2}) + u64(4) + "xyz", wire::Announce{4}},
    {"spake1", b({3}) + fld("\x41msg"), wire::Spake1{"\x41msg"}},
    {"spake1_empty_field", b({3}) + fld(""), wire::Spake1{""}},
    {"spake1_field_65536", b({3}) + fld(kBig), wire::Spake1{kBig}},
    {"spake1_trailing_ignored", b({3}) + fld("m") + "rest", wire::Spake1{"m"}},
    {"spake2", b({4}) + fld("B123") + tag_of('t'), wire::Spake2{"B123", tag_array('t')}},
    {"spake2_trailing_ignored", b({4}) + fld("") + tag_of('u') + "x", wire::Spake2{"", tag_array('u')}},
    {"confirm", b({5}) + tag_of('c'), wire::Confirm{tag_array('c')}},
    {"confirm_trailing_ignored", b({5}) + tag_of('c') + "x", wire::Confirm{tag_array('c')}},
    {"done_0_is_false", b({6, 0}), wire::Done{false}},
    {"done_1_is_true", b({6, 1}), wire::Done{true}},
    {"done_2_is_true", b({6, 2}), wire::Done{true}},
    {"done_trailing_ignored", b({6, 0, 1}), wire::Done{false}},
};

class WireAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(WireAccepted, DecodesToTheMessage) {
    const auto& row = GetParam();
    auto got = wire::decode_message(row.body);
    ASSERT_TRUE(got.ok()) << got.error().debug();
    // Comparing the alternative first lets the std::get below rely on the kind. A mismatch would
    // otherwise end in an exception rather than a readable failure.
    ASSERT_EQ(got.value().index(), row.want.index()) << "decoded as " << wire::kind_name(got.value());
    std::visit(
        [&](const auto& want) {
            using T = std::decay_t<decltype(want)>;
            // The visitor is compiled for every alternative, so Seed is excluded at compile time
            // and needs no equality operator here. No row holds a Seed; the WireSeed tests compare
            // its parts.
            if constexpr (!std::is_same_v<T, wire::Seed>) {
                EXPECT_TRUE(std::get<T>(got.value()) == want);
            }
        },
        row.want);
}

INSTANTIATE_TEST_SUITE_P(Bodies, WireAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns a reference into the result it is given, so callers keep that result in a named variable
// for as long as they use the Seed.
const wire::Seed& as_seed(const Result<PairingMessage, PairingError>& r) {
    if (!r.ok()) ADD_FAILURE() << r.error().debug();
    return std::get<wire::Seed>(r.value());
}

TEST(WireSeed, WithoutRosterOrWithZeroCountsCarriesNoMembers) {
    // Bodies of 29, 37 and 41 bytes: no roster at all, two zero counts, and two zero counts
    // followed by bytes that are ignored. The size in the trace tells them apart.
    for (const std::string& body : {kSeedHead, kSeedHead + u32(0) + u32(0), kSeedHead + u32(0) + u32(0) + "junk"}) {
        SCOPED_TRACE(body.size());
        auto r = wire::decode_message(body);
        const auto& s = as_seed(r);
        EXPECT_EQ(s.seed.bytes, (std::array<uint8_t, 20>{0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                                        0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}));
        EXPECT_EQ(s.epoch, 9u);
        EXPECT_TRUE(s.members.empty());
        EXPECT_TRUE(s.tombstones.empty());
    }
}

TEST(WireSeed, ReadsMembersAndTombstonesInFrameOrderWithoutSubnet) {
    // The three members cover the address cases: an empty field, the JSON text null, and an
    // object. Key "aa" is both a member and a tombstone, to show that decoding keeps both and
    // leaves reconciling them to others.
    const std::string body = kSeedHead + u32(3) + member("aa", "one", "m1", "", "100", 1) +
                             member("bb", "two", "m2", "null", "200", 2) +
                             member("cc", "", "", "{\"id\":\"x\",\"addrs\":[{\"Ip\":\"1.2.3.4:5\"}]}", "300", 3) +
                             u32(2) + fld("dd") + fld("s1") + fld("aa") + fld("s2") + "trailing";
    auto r = wire::decode_message(body);
    const auto& s = as_seed(r);
    ASSERT_EQ(s.members.size(), 3u);
    EXPECT_EQ(s.members[0].pubkey_hex, "aa");
    EXPECT_EQ(s.members[0].label, "one");
    EXPECT_EQ(s.members[0].machine_id, "m1");
    EXPECT_FALSE(s.members[0].address.has_value()) << "an empty address field is no address";
    EXPECT_EQ(s.members[0].last_seen, "100");
    EXPECT_EQ(s.members[0].lease_epoch, 1u);
    ASSERT_TRUE(s.members[1].address.has_value()) << "the bytes null are a JSON null address";
    EXPECT_TRUE(s.members[1].address->is_null());
    ASSERT_TRUE(s.members[2].address.has_value());
    // The dump must equal the input text, so "id" stays ahead of "addrs": keys keep their order of
    // arrival instead of being sorted.
    EXPECT_EQ(s.members[2].address->dump(), "{\"id\":\"x\",\"addrs\":[{\"Ip\":\"1.2.3.4:5\"}]}");
    EXPECT_EQ(s.members[2].lease_epoch, 3u);
    for (const auto& m : s.members) EXPECT_EQ(m.subnet, "") << "the frame carries no subnet";
    ASSERT_EQ(s.tombstones.size(), 2u);
    // The middle value is empty because the frame gives only a public key and a stamp for each
    // tombstone.
    EXPECT_EQ(s.tombstones[0], (roster::Tombstone{"dd", "", "s1"}));
    EXPECT_EQ(s.tombstones[1], (roster::Tombstone{"aa", "", "s2"}));
}

TEST(WireSeed, AcceptsARosterFieldOfTheFieldLimit) {
    // The limit applies to each field, not to the body. This body exceeds 65536 bytes in total, so
    // read_frame would refuse it as a frame, while decode_message accepts it.
    const std::string label(65536, 'L');
    auto r = wire::decode_message(kSeedHead + u32(1) + member("aa", label, "m", "", "1", 0) + u32(0));
    const auto& s = as_seed(r);
    ASSERT_EQ(s.members.size(), 1u);
    EXPECT_EQ(s.members[0].label.size(), 65536u);
}

TEST(WireEncode, GivesTheExactBytes) {
    EXPECT_EQ(wire::encode_abort(6, 0), b({0, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Eight different bytes reveal any mistake in byte order, which the value 0 in the line above
    // cannot.
    EXPECT_EQ(wire::encode_abort(2, 0x0102030405060708), b({0, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(wire::encode_hello("ab", 1, std::nullopt), b({1, 0, 0, 0, 2, 0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 1}));
    // An intro has no marker of its own: its two fields simply follow the step, and an empty
    // machine id still takes four bytes.
    EXPECT_EQ(wire::encode_hello("ab", 1, wire::Intro{"lab", ""}),
              b({1, 0, 0, 0, 2, 0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 1}) + fld("lab") + fld(""));
    EXPECT_EQ(wire::encode_spake1("A\x01"), b({3, 0, 0, 0, 2, 0x41, 1}));
    EXPECT_EQ(wire::encode_confirm(tag_array('c')), b({5}) + tag_of('c'));
    // Starting from a non-empty buffer shows that put_field appends and does not overwrite.
    std::string buf = "x";
    wire::put_field(buf, "");
    wire::put_field(buf, "hi");
    EXPECT_EQ(buf, "x" + b({0, 0, 0, 0, 0, 0, 0, 2}) + "hi");
}

// Runs each encoder's output through the decoder. Both forms of Hello are included, because the
// intro's presence can be told only from whether bytes remain after the step.
TEST(WireEncode, WhatTheJoinerSendsDecodesBack) {
    const std::optional<wire::Intro> intros[] = {std::nullopt, wire::Intro{"box", "id"}};
    for (const auto& intro : intros) {
        auto h = wire::decode_message(wire::encode_hello("sub", 42, intro));
        ASSERT_TRUE(h.ok());
        EXPECT_TRUE(std::get<wire::Hello>(h.value()) == (wire::Hello{"sub", 42, intro}));
    }
    auto a = wire::decode_message(wire::encode_abort(6, 0));
    EXPECT_TRUE(std::get<wire::Abort>(a.value()) == (wire::Abort{6, 0}));
    auto s = wire::decode_message(wire::encode_spake1(std::string(33, 'A')));
    EXPECT_TRUE(std::get<wire::Spake1>(s.value()) == (wire::Spake1{std::string(33, 'A')}));
    auto c = wire::decode_message(wire::encode_confirm(tag_array('k')));
    EXPECT_TRUE(std::get<wire::Confirm>(c.value()) == (wire::Confirm{tag_array('k')}));
}

TEST(WireAbort, MapsEveryReasonByteAndNeverIndexesOutOfRange) {
    struct Row {
        // Kept as an int so that the trace prints a number; a uint8_t would be printed as a
        // character.
        int reason;
        uint64_t value;
        PairingError want;
    };
    // Only reason 2 passes its value on, as in 30 here; reason 1 drops its 99. Reason 4 takes the
    // subnet name from the caller and ignores the 77. Reasons 5 and 6 give the same error. 128 and
    // 255 would turn negative if the byte were handled as a signed char.
    const Row rows[] = {
        {0, 0, PairingError::protocol("unknown abort reason 0")},
        {1, 99, PairingError::rate_limited(std::nullopt)},
        {2, 30, PairingError::rate_limited(30)},
        {3, 5, PairingError::clock_skew()},
        {4, 77, PairingError::unknown_subnet("home")},
        {5, 1, PairingError::confirm_failed(std::nullopt)},
        {6, 0, PairingError::confirm_failed(std::nullopt)},
        {7, 0, PairingError::protocol("unknown abort reason 7")},
        {128, 0, PairingError::protocol("unknown abort reason 128")},
        {255, 0, PairingError::protocol("unknown abort reason 255")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        const auto got = wire::abort_to_error(static_cast<uint8_t>(row.reason), row.value, "home");
        EXPECT_EQ(got, row.want) << got.debug();
    }
}

TEST(WireNames, KindNamesAndTheUnexpectedMessageText) {
    const std::pair<PairingMessage, const char*> rows[] = {
        {wire::Hello{}, "Hello"},   {wire::Announce{}, "Announce"}, {wire::Spake1{}, "Spake1"},
        {wire::Spake2{}, "Spake2"}, {wire::Confirm{}, "Confirm"},   {wire::Done{}, "Done"},
        {wire::Seed{}, "Seed"},     {wire::Abort{}, "Abort"},
    };
    for (const auto& [m, name] : rows) EXPECT_EQ(wire::kind_name(m), name);
    // The first argument names what was awaited, and the second supplies its own kind name. An
    // Abort gets the same text as any other kind here, so turning it into its own error takes a
    // separate call to abort_to_error.
    EXPECT_EQ(wire::unexpected_message("Announce", wire::Spake2{}), PairingError::protocol("expected Announce, got Spake2"));
    EXPECT_EQ(wire::unexpected_message("Seed", wire::Abort{6, 0}), PairingError::protocol("expected Seed, got Abort"));
}

// ---- frames over a stream ----

struct FakeError {
    std::string text;
    // The frame functions append this text to their own prefix, giving for example "read len:
    // stream ended early".
    const std::string& to_string() const { return text; }
};

// A receiving half over fixed bytes: read_exact fails when the bytes run out.
struct FakeRecv {
    std::string data;
    // Start of the unread bytes. It advances only on a successful read, so it never passes the end
    // of data.
    size_t pos = 0;
    // Every size requested, failed requests included, so a test can tell what was asked of the
    // stream before an error.
    std::vector<size_t> asked;

    asio::awaitable<Result<std::string, FakeError>> read_exact(size_t n) {
        asked.push_back(n);
        // Comparing with the bytes left, rather than adding n to pos, cannot overflow for a large
        // n. As pos never exceeds the size, the subtraction cannot wrap either.
        if (n > data.size() - pos) co_return err(FakeError{"stream ended early"});
        std::string out = data.substr(pos, n);
        pos += n;
        co_return out;
    }
};

// A sending half that records its writes and can fail the n-th one.
struct FakeSend {
    std::vector<std::string> writes;
    // Counts successful writes from zero: 0 fails the first write and 1 the second. The default of
    // -1 matches no count, so nothing fails.
    int fail_write = -1;

    asio::awaitable<Status<FakeError>> write_all(std::string bytes) {
        // A failed write is not recorded, so the count stays the same and later writes fail too.
        if (static_cast<int>(writes.size()) == fail_write) co_return err(FakeError{"stream reset"});
        writes.push_back(std::move(bytes));
        co_return Unit{};
    }
};

// Drives one coroutine to its end on a private io_context and hands back its result, so the tests
// can stay synchronous.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context ioc;
    // Optional, so T needs no default constructor and an operation that never finished can be told
    // from one that did.
    std::optional<T> out;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    // Returns once no work is left. The fakes never wait for anything outside, so this cannot
    // block on them.
    ioc.run();
    // Also reached when the coroutine throws, because asio::detached discards the exception. With
    // no T to return, the process has to stop.
    if (!out) {
        ADD_FAILURE() << "the operation did not complete";
        std::abort();
    }
    return std::move(*out);
}

TEST(WireFrame, LengthLimitsAreCheckedBeforeTheBodyIsRead) {
    struct Row {
        const char* name;
        std::string data;
        std::optional<PairingError> want_error;
        // The exact read sizes expected. A lone 4 means that the frame was given up after its
        // length, before a body was requested.
        std::vector<size_t> reads;
    };
    // One tag byte, a 4-byte field length and 65531 characters make exactly 65536, the largest
    // frame body allowed.
    const std::string big_body = b({3}) + fld(std::string(65536 - 5, 'm'));
    // Lengths 0, 65537 and 4294967295 are refused after the first read, even where bytes follow. A
    // short stream gives an io error naming the part being read, while a complete but malformed
    // body gives the decoder's protocol error. The last row leaves "next" unread, since only the
    // 10 announced bytes are requested.
    const Row rows[] = {
        {"length_0", u32(0) + "xx", PairingError::protocol("frame length 0 out of range"), {4}},
        {"length_65537", u32(65537) + std::string(65537, '\x02'), PairingError::protocol("frame length 65537 out of range"), {4}},
        {"length_4294967295", u32(0xffffffff), PairingError::protocol("frame length 4294967295 out of range"), {4}},
        {"length_65536_read", u32(65536) + big_body, std::nullopt, {4, 65536}},
        {"length_cut", b({0, 0}), PairingError::io("read len: stream ended early"), {4}},
        {"body_cut", u32(10) + "abc", PairingError::io("read body: stream ended early"), {4, 10}},
        {"body_malformed", u32(1) + b({9}), PairingError::protocol("unknown frame tag 9"), {4, 1}},
        {"abort_frame", u32(10) + b({0, 6, 0, 0, 0, 0, 0, 0, 0, 0}) + "next", std::nullopt, {4, 10}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRecv rx{row.data, 0, {}};
        auto got = run(wire::read_frame(rx));
        if (row.want_error) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), *row.want_error) << got.error().debug();
        } else {
            EXPECT_TRUE(got.ok()) << got.error().debug();
        }
        // Checked for successes and failures alike, as an error with the right text could still
        // have come after an unwanted read.
        EXPECT_EQ(rx.asked, row.reads) << "what was read from the stream";
    }
}

TEST(WireFrame, WritesTheLengthThenTheBodyAndNamesTheFailingWrite) {
    FakeSend tx;
    auto ok = run(wire::write_frame(tx, wire::encode_abort(6, 0)));
    ASSERT_TRUE(ok.ok());
    // Length and body go out as two separate writes, which is what lets the cases below fail each
    // one on its own.
    EXPECT_EQ(tx.writes, (std::vector<std::string>{u32(10), wire::encode_abort(6, 0)}));

    // Write 0 is the length, so the error must carry the prefix "write len".
    FakeSend bad_len{{}, 0};
    auto e1 = run(wire::write_frame(bad_len, "x"));
    ASSERT_FALSE(e1.ok());
    EXPECT_EQ(e1.error(), PairingError::io("write len: stream reset"));

    // Here the length is accepted and write 1, the body, fails.
    FakeSend bad_body{{}, 1};
    auto e2 = run(wire::write_frame(bad_body, "x"));
    ASSERT_FALSE(e2.ok());
    EXPECT_EQ(e2.error(), PairingError::io("write body: stream reset"));
}

TEST(WireFrame, WhatIsWrittenIsReadBack) {
    FakeSend tx;
    ASSERT_TRUE(run(wire::write_frame(tx, wire::encode_hello("net", 7, wire::Intro{"l", "m"}))).ok());
    ASSERT_TRUE(run(wire::write_frame(tx, wire::encode_confirm(tag_array('z')))).ok());
    // Each frame made two writes, so four pieces are joined into one stream. The second read_frame
    // succeeds only if the first consumed exactly its own frame.
    FakeRecv rx{tx.writes[0] + tx.writes[1] + tx.writes[2] + tx.writes[3], 0, {}};
    auto h = run(wire::read_frame(rx));
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(std::get<wire::Hello>(h.value()) == (wire::Hello{"net", 7, wire::Intro{"l", "m"}}));
    auto c = run(wire::read_frame(rx));
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(std::get<wire::Confirm>(c.value()) == (wire::Confirm{tag_array('z')}));
}

}  // namespace
