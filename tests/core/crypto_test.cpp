#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace tavrin {
namespace {
namespace crypto_test {

Bytes unhex(std::string_view text) {
  auto r = hex_decode(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Bytes{};
}

TEST(RandomName, LettersAndDigitsOfTheAskedLengthEachCharacterInUse) {
  EXPECT_EQ(random_name(0).value(), "");
  std::set<char> seen;
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    std::string name = random_name(20).value();
    ASSERT_EQ(name.size(), 20u);
    for (char c : name) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
      seen.insert(c);
    }
    names.insert(std::move(name));
  }
  EXPECT_EQ(names.size(), 200u);
  // 4,000 draws from 62 characters: a skewed or short alphabet would leave some out.
  EXPECT_EQ(seen.size(), 62u);
}

// A source that hands out `bytes` in order, then fails as a source without randomness does.
RandomFill scripted_source(std::vector<std::uint8_t> bytes) {
  auto next = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), next](std::span<std::uint8_t> out) -> Status {
    for (std::uint8_t& byte : out) {
      if (*next == bytes.size()) return fail(Error("random bytes: no entropy", "rand"));
      byte = bytes[(*next)++];
    }
    return {};
  };
}

TEST(RandomName, DrawsAgainPastTheFairRangeAndReportsAFailingSource) {
  // Bytes at or above 248 are drawn again; 0, 61, 62 and 247 map to the alphabet's first, last, first and last.
  std::vector<std::uint8_t> bytes = {248, 0, 255, 61, 62, 247};
  bytes.resize(64, 1);
  EXPECT_EQ(random_name(4, scripted_source(bytes)).value(), "A9A9");

  // A source that fails, at once or after a refill of skipped bytes, fails the name with its own error.
  for (const std::vector<std::uint8_t>& given : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(6, 250)}) {
    Result<std::string> name = random_name(2, scripted_source(given));
    ASSERT_FALSE(name) << *name;
    EXPECT_EQ(name.error().what(), "random bytes: no entropy");
    EXPECT_EQ(name.error().code(), "rand");
  }
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(hex_encode(sha256(byte_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(byte_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha512(byte_view("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_encode(blake2b512(byte_view("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Pkce, AChallengeIsUnpaddedBase64UrlOfTheHashAndAVerifierIsOfUrlCharacters) {
  // Worked out apart: base64url(SHA-256), which here needs both '_' and a cut '='.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92IZ1xnd9E8Lbh4jm6Q2I6ho9ozA"), "i41x98Ly48ZoG9GNzjCGmYGPO4BwCtR1P_iioYSavvo");
  Result<std::string> verifier = new_code_verifier();
  ASSERT_TRUE(verifier) << verifier.error().what();
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_EQ(verifier->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << *verifier;
  Result<std::string> token = random_url_token(24);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
}

TEST(Hash, IncrementalMatchesOneShotAndRestartsAfterFinish) {
  Sha256 hasher;
  hasher.update(byte_view("a")).update(byte_view("")).update(byte_view("bc"));
  EXPECT_EQ(hasher.finish(), sha256(byte_view("abc")));
  hasher.update(byte_view("abc"));
  EXPECT_EQ(hasher.finish(), sha256(byte_view("abc")));
  EXPECT_EQ(hasher.finish(), sha256(byte_view("")));
}

TEST(Hmac, KnownAnswers) {
  // RFC 4231 test case 2 and RFC 2202 test case 2.
  const auto key = byte_view("Jefe");
  const auto data = byte_view("what do ya want for nothing?");
  EXPECT_EQ(hex_encode(hmac_sha256(key, data)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_encode(hmac_sha512(key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  Hmac sha1(HashAlgorithm::sha1, key);
  EXPECT_EQ(sha1.digest_size(), 20u);
  EXPECT_EQ(hex_encode(sha1.update(data).finish()), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // Empty key is legal HMAC.
  EXPECT_EQ(hex_encode(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, ReusableUnderTheSameKey) {
  Hmac mac(HashAlgorithm::sha512, byte_view("page key"));
  const Sha512Digest expected = hmac_sha512(byte_view("page key"), byte_view("page 1"));
  Bytes first = mac.update(byte_view("page ")).update(byte_view("1")).finish();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin(), expected.end()));
  mac.update(byte_view("garbage"));
  mac.reset();
  EXPECT_EQ(mac.update(byte_view("page 1")).finish(), first);
}

TEST(Pbkdf2, KnownAnswers) {
  struct Case {
    HashAlgorithm algorithm;
    std::uint32_t iterations;
    std::size_t size;
    std::string_view expected;
  };
  // RFC 6070 (SHA-1) and the matching published SHA-256/SHA-512 vectors, password "password", salt "salt".
  const Case cases[] = {
      {HashAlgorithm::sha1, 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {HashAlgorithm::sha1, 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
      {HashAlgorithm::sha256, 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {HashAlgorithm::sha256, 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {HashAlgorithm::sha512, 2, 64,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
       "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
  };
  for (const auto& c : cases) {
    auto key = pbkdf2(c.algorithm, byte_view("password"), byte_view("salt"), c.iterations, c.size);
    ASSERT_TRUE(key) << key.error().what();
    EXPECT_EQ(hex_encode(key->view()), c.expected) << c.iterations;
  }
  EXPECT_FALSE(pbkdf2(HashAlgorithm::sha256, byte_view("p"), byte_view("s"), 0, 32));
  EXPECT_FALSE(pbkdf2(HashAlgorithm::sha256, byte_view("p"), byte_view("s"), 1, 0));
  EXPECT_TRUE(pbkdf2(HashAlgorithm::sha512, {}, {}, 1, 64));
}

struct AeadCipher {
  const char* name;
  Result<Bytes> (*seal)(ByteView, ByteView, ByteView, ByteView);
  Result<SecretBytes> (*open)(ByteView, ByteView, ByteView, ByteView);
};
const AeadCipher kCiphers[] = {
    {"AES-256-GCM", aes256gcm_seal, aes256gcm_open},
    {"ChaCha20-Poly1305", chacha20poly1305_seal, chacha20poly1305_open},
};

TEST(Aead, KnownAnswers) {
  // Test case 14 of the original GCM paper (McGrew and Viega).
  auto gcm = aes256gcm_seal(Bytes(32, 0), Bytes(12, 0), Bytes(16, 0));
  ASSERT_TRUE(gcm);
  EXPECT_EQ(hex_encode(*gcm), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  // RFC 8439 section 2.8.2.
  Bytes key;
  for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<std::uint8_t>(i));
  const Bytes nonce = unhex("070000004041424344454647");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto sealed = chacha20poly1305_seal(key, nonce, byte_view(text), aad);
  ASSERT_TRUE(sealed);
  std::string hex = hex_encode(*sealed);
  EXPECT_EQ(hex.substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex.substr(hex.size() - 32), "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = chacha20poly1305_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->as_string_view(), text);
}

TEST(Aead, TamperingIsRefusedWithoutPlaintext) {
  const Bytes key(32, 0x11);
  const Bytes nonce(12, 0x22);
  const Bytes aad = to_bytes("entropy");
  for (const auto& cipher : kCiphers) {
    SCOPED_TRACE(cipher.name);
    auto sealed = cipher.seal(key, nonce, byte_view("secret message"), aad);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 14 + kAeadTagSize);
    auto opened = cipher.open(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->as_string_view(), "secret message");

    Bytes flipped_text = *sealed;
    flipped_text[0] ^= 1;
    Bytes flipped_tag = *sealed;
    flipped_tag.back() ^= 0x80;
    Bytes other_key = key;
    other_key[31] ^= 1;
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 1;
    const Bytes truncated(sealed->begin(), sealed->end() - 1);
    const Bytes short_input(sealed->begin(), sealed->begin() + 15);
    struct Case {
      const char* what;
      Bytes key, nonce, sealed, aad;
    };
    const Case cases[] = {
        {"ciphertext", key, nonce, flipped_text, aad},
        {"tag", key, nonce, flipped_tag, aad},
        {"associated data", key, nonce, *sealed, to_bytes("entropY")},
        {"missing associated data", key, nonce, *sealed, {}},
        {"key", other_key, nonce, *sealed, aad},
        {"nonce", key, other_nonce, *sealed, aad},
        {"truncated", key, nonce, truncated, aad},
        {"shorter than a tag", key, nonce, short_input, aad},
    };
    for (const auto& c : cases) {
      auto r = cipher.open(c.key, c.nonce, c.sealed, c.aad);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code(), "aead_auth_failed") << c.what;
    }
  }
}

TEST(Aead, EmptyPlaintextAndBadSizes) {
  for (const auto& cipher : kCiphers) {
    SCOPED_TRACE(cipher.name);
    auto sealed = cipher.seal(Bytes(32, 1), Bytes(12, 2), {}, to_bytes("bound"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kAeadTagSize);
    auto opened = cipher.open(Bytes(32, 1), Bytes(12, 2), *sealed, to_bytes("bound"));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_FALSE(cipher.open(Bytes(32, 1), Bytes(12, 2), *sealed, to_bytes("other")));

    EXPECT_EQ(cipher.seal(Bytes(16, 1), Bytes(12, 2), {}, {}).error().code(), "bad_key_size");
    EXPECT_EQ(cipher.open(Bytes(33, 1), Bytes(12, 2), *sealed, {}).error().code(), "bad_key_size");
    EXPECT_EQ(cipher.seal(Bytes(32, 1), Bytes(16, 2), {}, {}).error().code(), "bad_nonce_size");
    EXPECT_EQ(cipher.open(Bytes(32, 1), Bytes(8, 2), *sealed, {}).error().code(), "bad_nonce_size");
  }
}

TEST(Ecdsa, SignVerifyAndPkcs8RoundTrip) {
  auto key = EcdsaP256Key::generate();
  ASSERT_TRUE(key) << key.error().what();
  auto point = key->public_key_point();
  auto spki = key->public_key_spki_der();
  ASSERT_TRUE(point && spki);
  EXPECT_EQ(point->size(), 65u);

  auto sig = key->sign(byte_view("challenge"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ecdsa_p256_verify(*point, byte_view("challenge"), *sig));
  EXPECT_TRUE(ecdsa_p256_verify(*spki, byte_view("challenge"), *sig));

  auto der = key->to_pkcs8_der();
  ASSERT_TRUE(der);
  auto restored = EcdsaP256Key::from_pkcs8_der(der->view());
  ASSERT_TRUE(restored) << restored.error().what();
  EXPECT_EQ(*restored->public_key_point(), *point);
  auto sig2 = restored->sign(byte_view("challenge"));
  ASSERT_TRUE(sig2);
  EXPECT_TRUE(ecdsa_p256_verify(*point, byte_view("challenge"), *sig2));

  EcdsaP256Signature bad = *sig;
  bad[40] ^= 1;
  EXPECT_EQ(ecdsa_p256_verify(*point, byte_view("challenge"), bad).error().code(), "signature_invalid");
  EXPECT_EQ(ecdsa_p256_verify(*point, byte_view("challengE"), *sig).error().code(), "signature_invalid");
  EXPECT_EQ(ecdsa_p256_verify(*point, byte_view("challenge"), ByteView(*sig).first(63)).error().code(),
            "signature_invalid");
  auto other = EcdsaP256Key::generate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(ecdsa_p256_verify(*other->public_key_point(), byte_view("challenge"), *sig));
}

TEST(Ecdsa, KnownSignatureVerifies) {
  // RFC 6979 A.2.5, P-256 with SHA-256, message "sample".
  const Bytes point = unhex(
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const Bytes sig = unhex(
      "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
      "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_TRUE(ecdsa_p256_verify(point, byte_view("sample"), sig));
  EXPECT_FALSE(ecdsa_p256_verify(point, byte_view("test"), sig));
}

TEST(Ecdsa, MalformedKeysAreRefused) {
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  for (const Bytes& key : {Bytes{}, Bytes{0x00}, off_curve, Bytes(64, 0x04), unhex("3000")}) {
    auto r = ecdsa_p256_verify(key, byte_view("m"), Bytes(64, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "key_invalid");
  }
  // A well-formed PKCS#8 key on secp256k1 is not a P-256 key.
  const Bytes k1 = unhex(
      "308184020100301006072a8648ce3d020106052b8104000a046d306b0201010420380622c6fb030be168de3298150e86c04ff04c"
      "63d83793d957f9d5bfab74abd6a1440342000440ee2826bd320458f79af052b2285137421f9a9cfebd6b06105d0a535d72c783"
      "fd1dea2c8b0415c0c80a2f940b72d1a100266da513915c0d8c82619dbb485e9a");
  auto wrong_curve = EcdsaP256Key::from_pkcs8_der(k1);
  ASSERT_FALSE(wrong_curve);
  EXPECT_EQ(wrong_curve.error().code(), "key_invalid");

  auto key = EcdsaP256Key::generate();
  ASSERT_TRUE(key);
  Bytes der = to_bytes(key->to_pkcs8_der()->as_string_view());
  der.push_back(0);
  EXPECT_FALSE(EcdsaP256Key::from_pkcs8_der(der));
  der.resize(der.size() - 10);
  EXPECT_FALSE(EcdsaP256Key::from_pkcs8_der(der));
}

TEST(Ed25519, KnownAnswersAndTampering) {
  // RFC 8032 section 7.1, tests 1 and 2.
  const Bytes pk1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig1 = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe24655141438e7a100b");
  const Bytes pk2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes sig2 = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2e"
      "aeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519_verify(pk1, {}, sig1));
  EXPECT_TRUE(ed25519_verify(pk2, Bytes{0x72}, sig2));
  EXPECT_EQ(ed25519_verify(pk2, Bytes{0x73}, sig2).error().code(), "signature_invalid");
  EXPECT_EQ(ed25519_verify(pk1, Bytes{0x72}, sig2).error().code(), "signature_invalid");
  EXPECT_EQ(ed25519_verify(pk1, {}, ByteView(sig1).first(63)).error().code(), "signature_invalid");
  EXPECT_EQ(ed25519_verify(ByteView(pk1).first(31), {}, sig1).error().code(), "key_invalid");
}

TEST(Crypto, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(constant_time_equal(byte_view("abc"), byte_view("abc")));
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_FALSE(constant_time_equal(byte_view("abc"), byte_view("abd")));
  EXPECT_FALSE(constant_time_equal(byte_view("abc"), byte_view("ab")));

  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto s = random_secret(16);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 16u);
  EXPECT_TRUE(random_bytes(0)->empty());
}

}  // namespace crypto_test
}  // namespace
}  // namespace tavrin
