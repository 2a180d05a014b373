// The endpoint address in JSON and the endpoint's error texts.
#include "endpoint/endpoint.hpp"

#include <gtest/gtest.h>

namespace {

using endpoint::EndpointAddr;
using endpoint::TransportAddr;
using jsonrec::Json;

// The secret is fixed, a first byte of 1 and 31 zero bytes, so the id is the same in every run and
// can be spliced into the literal JSON below.
const std::string kId = endpoint::IdentitySecretKey::from_secret_bytes(identity::Bytes32{1}).public_key().to_hex();

TEST(EndpointAddrJson, RoundTripsEveryKindAsASet) {
    // Five entries in scrambled order, one of them twice: the expected dump has four, so reading
    // must both sort and merge.
    auto doc = jsonrec::parse(R"({"id":")" + kId + R"(","addrs":[{"Ip":"[::1]:9"},{"Custom":{"id":7,"data":[1,2]}},)"
                              R"({"Ip":"127.0.0.1:4433"},{"Relay":"https://relay.example/"},{"Ip":"127.0.0.1:4433"}]})");
    ASSERT_TRUE(doc.ok());
    auto a = endpoint::addr_from_json(doc->value);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->id.to_hex(), kId);
    // Sorted by kind, then value; the repeated address merged; Relay and Custom unchanged.
    EXPECT_EQ(jsonrec::dump(endpoint::addr_to_json(a.value())),
              R"({"id":")" + kId +
                  R"(","addrs":[{"Relay":"https://relay.example/"},{"Ip":"127.0.0.1:4433"},{"Ip":"[::1]:9"},)"
                  R"({"Custom":{"id":7,"data":[1,2]}}]})");
}

TEST(EndpointAddrJson, RefusesBadInputWithAReadableText) {
    // `says` is a fragment looked for anywhere in the error, so the wording around it may change
    // without breaking the row.
    struct Case {
        const char* name;
        std::string json;
        std::string says;
    };
    // Each row spoils one thing and keeps the rest valid, so that the intended check is the one
    // that answers. For example "abcd" is proper hex but decodes to 2 bytes, which reaches the
    // length check, and 65536 is one above the largest port.
    const Case cases[] = {
        {"not an object", "7", "invalid type"},
        {"id missing", R"({"addrs":[]})", "missing field `id`"},
        {"id not hex", R"({"id":"zz","addrs":[]})", "invalid hex"},
        {"id too short", R"({"id":"abcd","addrs":[]})", "bad length: expected 32 bytes, got 2"},
        {"unknown kind", R"({"id":")" + kId + R"(","addrs":[{"Tor":"x"}]})", "unknown variant `Tor`"},
        {"bad ip", R"({"id":")" + kId + R"(","addrs":[{"Ip":"localhost:80"}]})", "invalid socket address"},
        {"port too big", R"({"id":")" + kId + R"(","addrs":[{"Ip":"1.2.3.4:65536"}]})", "invalid socket address"},
        {"two keys", R"({"id":")" + kId + R"(","addrs":[{"Ip":"1.2.3.4:1","Relay":"x"}]})", "single key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = jsonrec::parse(c.json);
        // Every row is well-formed JSON; the refusal must come from addr_from_json, not from the
        // parser.
        ASSERT_TRUE(doc.ok());
        auto a = endpoint::addr_from_json(doc->value);
        ASSERT_FALSE(a.ok());
        EXPECT_NE(a.error().find(c.says), std::string::npos) << a.error();
    }
}

TEST(EndpointAddrJson, SetMergesEqualAddresses) {
    // Built directly, without addr_from_json, so the entries stay unsorted and doubled until
    // normalise() is called.
    EndpointAddr a{endpoint::IdentitySecretKey::generate().public_key(),
                   {TransportAddr::ip("127.0.0.1:2"), TransportAddr::ip("127.0.0.1:1"), TransportAddr::ip("127.0.0.1:2")}};
    a.normalise();
    ASSERT_EQ(a.addrs.size(), 2u);
    EXPECT_EQ(a.addrs[0].text, "127.0.0.1:1");
}

TEST(EndpointErrorText, NamesTheVariant) {
    EXPECT_EQ(endpoint::EndpointError::bind("Address already in use").to_string(),
              "endpoint bind failed: Address already in use");
    EXPECT_EQ(endpoint::EndpointError::connect("timed out").to_string(), "connect failed: timed out");
}

}  // namespace
