#include "core/wire/sealed_envelope.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace tavrin {
namespace {

const std::string kSecret(64, 'a');

IpcKey key_of(const std::string& secret) { return *parse_ipc_key(secret); }

TEST(ParseIpcKey, AcceptsOnly64HexCharactersOfEitherCase) {
  EXPECT_TRUE(parse_ipc_key(std::string(32, 'A') + std::string(32, 'f')).has_value());
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "g0",
                                 std::string(), std::string(62, 'a') + " 0"}) {
    auto key = parse_ipc_key(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_EQ(key.error().what(), "Invalid IPC secret") << bad;
  }
}

TEST(SealedEnvelope, OpensOnlyUnderTheSameKeyAndAssociatedData) {
  const IpcKey key = key_of(kSecret);
  auto first = seal_envelope(key, byte_view("aad"), byte_view("hello"));
  auto second = seal_envelope(key, byte_view("aad"), byte_view("hello"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce, second->nonce);
  auto plain = open_envelope(key, byte_view("aad"), *first, 5);
  ASSERT_TRUE(plain.has_value()) << plain.error().what();
  EXPECT_EQ(plain->as_string_view(), "hello");

  Envelope flipped_text = *first;
  Bytes raw = *base64_decode(flipped_text.ciphertext);
  raw[0] ^= 1;
  flipped_text.ciphertext = base64_encode(raw);
  Envelope flipped_nonce = *first;
  flipped_nonce.nonce[11] ^= 0x80;
  Envelope short_text = *first;
  short_text.ciphertext = base64_encode(Bytes(15, 0));

  struct Case {
    const char* name;
    std::string secret;
    std::string aad;
    Envelope envelope;
    std::size_t limit;
    const char* error;
  };
  const Case cases[] = {
      {"wrong key", std::string(64, 'b'), "aad", *first, 5, "IPC authentication failed"},
      {"other associated data", kSecret, "aae", *first, 5, "IPC authentication failed"},
      {"altered ciphertext", kSecret, "aad", flipped_text, 5, "IPC authentication failed"},
      {"altered nonce", kSecret, "aad", flipped_nonce, 5, "IPC authentication failed"},
      {"shorter than the tag", kSecret, "aad", short_text, 5, "IPC authentication failed"},
      {"not base64", kSecret, "aad", Envelope{first->nonce, "AAAA*AAA"}, 5, "Invalid IPC envelope"},
      {"unpadded base64", kSecret, "aad", Envelope{first->nonce, "AAAAAA"}, 5, "Invalid IPC envelope"},
      // Two texts must never decode alike: padding only at the end, and no stray bits before it.
      {"padding inside the text", kSecret, "aad", Envelope{first->nonce, "AA==" + std::string(40, 'A')}, 64,
       "Invalid IPC envelope"},
      {"non-canonical padding", kSecret, "aad", Envelope{first->nonce, std::string(40, 'A') + "AB=="}, 64,
       "Invalid IPC envelope"},
      // 21 sealed bytes are 28 base64 characters, within the text bound of a 4-byte limit (28), but the
      // plaintext is 5 bytes.
      {"plaintext over the limit", kSecret, "aad", *first, 4, "IPC message exceeds limit"},
      {"text longer than any allowed", kSecret, "aad", Envelope{first->nonce, first->ciphertext + "AAAA"}, 5,
       "IPC message exceeds limit"},
  };
  for (const Case& c : cases) {
    auto opened = open_envelope(key_of(c.secret), byte_view(c.aad), c.envelope, c.limit);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().what(), c.error) << c.name;
  }
}

TEST(SealedEnvelope, JsonFormCarriesTwelveByteNonceAndBase64Text) {
  Envelope envelope{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255}, "AAAA"};
  const std::string json = envelope_to_json(envelope);
  EXPECT_EQ(json, R"({"nonce":[0,1,2,3,4,5,6,7,8,9,10,255],"ciphertext":"AAAA"})");
  auto back = envelope_from_json(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->nonce, envelope.nonce);
  EXPECT_EQ(back->ciphertext, "AAAA");
  EXPECT_TRUE(envelope_from_json(R"({"ciphertext":"","nonce":[0,0,0,0,0,0,0,0,0,0,0,0]})")) << "in either order";

  for (const char* bad : {
           R"({"ciphertext":"","extra":1,"nonce":[0,0,0,0,0,0,0,0,0,0,0,0]})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"AAAA","ciphertext":"AAAA"})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"AAAA"})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"AAAA"})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,256],"ciphertext":"AAAA"})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,-1],"ciphertext":"AAAA"})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,1.5],"ciphertext":"AAAA"})",
           R"({"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA"})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":5})",
           R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0]})",
           R"([])",
           "",
       }) {
    EXPECT_FALSE(envelope_from_json(bad).has_value()) << bad;
  }
}

TEST(LabelledAssociatedData, EndsTheLabelAndEachPartWithANulAndAppendsTheRequestNonceToAResponse) {
  const Bytes request = labelled_associated_data("tavrin-memory-v2", {"POST", "/v1/x"}, std::nullopt);
  EXPECT_EQ(std::string(request.begin(), request.end()), std::string("tavrin-memory-v2\0POST\0/v1/x\0", 28));
  EnvelopeNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes response = labelled_associated_data("l", {"", "b"}, nonce);
  Bytes expected = {'l', 0, 0, 'b', 0};
  expected.insert(expected.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(response, expected);
}

}  // namespace
}  // namespace tavrin
