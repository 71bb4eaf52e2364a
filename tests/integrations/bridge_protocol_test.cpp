// The integration bridge's shared wire rules: which descriptors are usable, the associated data byte by
// byte, what a seal binds, the size limits and the identifiers.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "integrations/bridge_protocol.hpp"

namespace tavrin::integrations {
namespace {

using nlohmann::ordered_json;

IntegrationBridgeDescriptor usable_descriptor() {
  return {.version = 3, .port = 4242, .ca_certificate = "pem", .secret = base64_encode(Bytes(32, 7))};
}

TEST(BridgeProtocol, OnlyVersionThreeOnAPortWithACanonical32ByteKeyIsUsable) {
  struct Case {
    const char* what;
    IntegrationBridgeDescriptor descriptor;
    bool usable;
  };
  auto with = [](auto change) {
    IntegrationBridgeDescriptor d = usable_descriptor();
    change(d);
    return d;
  };
  const std::string padded = base64_encode(Bytes(32, 7));
  const Case cases[] = {
      {"the written form", usable_descriptor(), true},
      {"version 2", with([](auto& d) { d.version = 2; }), false},
      {"version 4", with([](auto& d) { d.version = 4; }), false},
      {"port 0", with([](auto& d) { d.port = 0; }), false},
      {"31 bytes", with([](auto& d) { d.secret = base64_encode(Bytes(31, 7)); }), false},
      {"33 bytes", with([](auto& d) { d.secret = base64_encode(Bytes(33, 7)); }), false},
      {"no final padding", with([&](auto& d) { d.secret = padded.substr(0, padded.size() - 1); }), false},
  };
  for (const Case& c : cases) {
    auto key = bridge_cipher_key(c.descriptor);
    EXPECT_EQ(key.has_value(), c.usable) << c.what;
    if (!key) {
      EXPECT_EQ(key.error().what(), kBridgeUnavailable) << c.what;
    }
  }
  auto round = parse_bridge_descriptor(serialize_bridge_descriptor(usable_descriptor()));
  ASSERT_TRUE(round);
  EXPECT_EQ(serialize_bridge_descriptor(*round), serialize_bridge_descriptor(usable_descriptor()));
  EXPECT_EQ(serialize_bridge_descriptor(usable_descriptor()).substr(0, 22), R"({"version":3,"port":42)");
  EXPECT_FALSE(parse_bridge_descriptor(R"({"version":3,"port":70000,"ca_certificate":"","secret":""})"));
}

TEST(BridgeProtocol, AssociatedDataBindsRouteDirectionAndTheRequestNonce) {
  const Bytes tools = bridge_aad(kBridgeToolsPath);
  const std::string expected("tavrin-integration-bridge-v2\0/v2/tools\0request\0", 47);
  EXPECT_EQ(std::string(tools.begin(), tools.end()), expected);
  EnvelopeNonce nonce{};
  nonce.fill(9);
  EXPECT_EQ(bridge_aad(kBridgeToolsPath, nonce).size(), 60u);
  EXPECT_EQ(bridge_aad(kBridgeCancelPath).size(), 48u);
  EXPECT_EQ(bridge_aad(kBridgeCancelPath, nonce).size(), 61u);
}

TEST(BridgeProtocol, AReplyOpensOnlyForItsOwnRequestAndRoute) {
  const IntegrationBridgeDescriptor d = usable_descriptor();
  EnvelopeNonce request_nonce{};
  request_nonce.fill(1);
  EnvelopeNonce other_nonce{};
  other_nonce.fill(2);
  ordered_json data;
  data["b"] = 1;
  data["a"] = 2;
  auto sealed = seal_bridge_response(d, kBridgeToolsPath, request_nonce, data);
  ASSERT_TRUE(sealed) << sealed.error().what();
  auto opened = open_bridge_reply(d, kBridgeToolsPath, request_nonce, *sealed, kBridgeReplyLimit);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(std::string(open_bridge_message(d, kBridgeToolsPath, request_nonce, *sealed, kBridgeReplyLimit)
                            ->as_string_view()),
            R"({"status":"success","data":{"b":1,"a":2}})")
      << "compact, members in the written order";

  for (auto [route, nonce] : {std::pair{kBridgeToolsPath, other_nonce}, std::pair{kBridgeCancelPath, request_nonce}}) {
    auto refused = open_bridge_reply(d, route, nonce, *sealed, kBridgeReplyLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), kBridgeReplyUnauthenticated);
  }
  EXPECT_FALSE(open_bridge_message(d, kBridgeToolsPath, std::nullopt, *sealed, kBridgeReplyLimit))
      << "a reply is not a request";

  auto again = seal_bridge_response(d, kBridgeToolsPath, request_nonce, data);
  EXPECT_NE(again->ciphertext, sealed->ciphertext) << "a fresh nonce for every message";

  auto error = seal_bridge_response(d, kBridgeToolsPath, request_nonce, fail("boom"));
  EXPECT_EQ(*open_bridge_reply(d, kBridgeToolsPath, request_nonce, *error, kBridgeReplyLimit),
            nlohmann::json::parse(R"({"status":"error","data":"boom"})"));
}

TEST(BridgeProtocol, ARequestOfExactlyTheLimitIsSealedAndOpenedOneByteMoreIsNot) {
  const IntegrationBridgeDescriptor d = usable_descriptor();
  const std::string shell = R"({"request_id":"x","name":"integrations.call","arguments":""})";
  ordered_json request;
  request["request_id"] = "x";
  request["name"] = "integrations.call";
  request["arguments"] = std::string(kBridgeRequestLimit - shell.size(), 'a');
  auto sealed = seal_bridge_request(d, kBridgeToolsPath, request, kBridgeRequestLimit);
  ASSERT_TRUE(sealed) << sealed.error().what();
  EXPECT_TRUE(open_bridge_message(d, kBridgeToolsPath, std::nullopt, *sealed, kBridgeRequestLimit));
  EXPECT_LE(sealed->ciphertext.size(), bridge_ciphertext_limit(kBridgeRequestLimit));

  request["arguments"] = std::string(kBridgeRequestLimit - shell.size() + 1, 'a');
  auto refused = seal_bridge_request(d, kBridgeToolsPath, request, kBridgeRequestLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Integration bridge message exceeds its size limit");
  auto oversized = seal_bridge_request(d, kBridgeToolsPath, request, kBridgeRequestLimit + 1);
  EXPECT_FALSE(open_bridge_message(d, kBridgeToolsPath, std::nullopt, *oversized, kBridgeRequestLimit));

  EXPECT_EQ(bridge_ciphertext_limit(kBridgeRequestLimit), 1'398'380u);
  EXPECT_EQ(bridge_ciphertext_limit(kBridgeReplyLimit), 22'369'900u);
  Envelope too_long{.nonce = {}, .ciphertext = std::string(22'369'901, 'A')};
  EXPECT_EQ(open_bridge_reply(d, kBridgeToolsPath, {}, too_long, kBridgeReplyLimit).error().what(),
            kBridgeReplyUnauthenticated);
}

TEST(BridgeProtocol, IdentifiersAre32LowerCaseHexDigits) {
  for (int i = 0; i < 64; ++i) {
    auto id = random_hex_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    EXPECT_TRUE(is_bridge_request_id(*id));
  }
  EXPECT_TRUE(is_bridge_request_id("0123456789ABCDEFabcdef0123456789"));
  EXPECT_FALSE(is_bridge_request_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_bridge_request_id("0123456789abcdef0123456789abcdeg"));
}

}  // namespace
}  // namespace tavrin::integrations
