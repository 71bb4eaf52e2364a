// Proof-of-possession tokens: the exact header and claims, the signature checked the way the service
// checks it, the target URI cut, the thumbprint, and a public point that cannot serve.
#include "auth/dpop/proof.hpp"

#include <gtest/gtest.h>

#include "auth/personal/key.hpp"
#include "auth/support/fake_key_store.hpp"
#include "core/encoding.hpp"
#include "fakes/fake_maker_api.hpp"

namespace tavrin::auth::dpop {
namespace {

std::shared_ptr<const personal::Key> software_key() {
  auto key = personal::create_device_key();
  EXPECT_TRUE(key);
  return std::make_shared<const personal::Key>(std::move(*key));
}

TEST(DpopProof, HeaderClaimsAndSignatureAreWhatTheServiceChecks) {
  auto signer = dpop_signer_from_key(software_key());
  ASSERT_TRUE(signer);
  auto proof = create_dpop_proof(*signer, "POST", "https://api.example:8443/auth/v2/refresh?x=1#f", std::nullopt, 0,
                                 "jti-1");
  ASSERT_TRUE(proof) << proof.error().what();
  auto checked = test::check_dpop_proof(*proof);
  ASSERT_TRUE(checked.well_formed);
  EXPECT_TRUE(checked.signature_valid);
  EXPECT_EQ(checked.header_text, R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" + signer->jwk.x +
                                     R"(","y":")" + signer->jwk.y + R"("},"typ":"dpop+jwt"})");
  EXPECT_EQ(checked.claims.dump(), R"({"htm":"POST","htu":"https://api.example:8443/auth/v2/refresh","iat":0,"jti":"jti-1"})");

  auto with_token = create_dpop_proof(*signer, "GET", "https://api.example/v1/openrouter/catalog?wire=responses",
                                      std::string("token"), 1700000000, "jti-2");
  ASSERT_TRUE(with_token);
  auto second = test::check_dpop_proof(*with_token);
  EXPECT_TRUE(second.signature_valid);
  EXPECT_EQ(second.header_text, checked.header_text);
  EXPECT_EQ(second.claims.dump(),
            R"({"ath":"PEaenWxYddN6Q_NT1PiOYfz4EsZu7jRXRlpAsNpBU-A","htm":"GET",)"
            R"("htu":"https://api.example/v1/openrouter/catalog","iat":1700000000,"jti":"jti-2"})");
}

TEST(DpopProof, TargetUriAndThumbprint) {
  EXPECT_EQ(proof_target_uri("https://h/v1/openrouter/catalog?wire=responses"), "https://h/v1/openrouter/catalog");
  EXPECT_EQ(proof_target_uri("https://h:444/a/b#frag"), "https://h:444/a/b");
  EXPECT_EQ(proof_target_uri("https://h/a"), "https://h/a");
  // As a URL reader writes it: the case of scheme and host, a default port and a missing path do not count.
  EXPECT_EQ(proof_target_uri("HTTPS://API.Example.COM:443/v1/Feedback?x=1"), "https://api.example.com/v1/Feedback");
  EXPECT_EQ(proof_target_uri("http://[::1]:80"), "http://[::1]/");
  EXPECT_EQ(proof_target_uri("https://[::1]:0444/a"), "https://[::1]:444/a");
  EXPECT_EQ(proof_target_uri("https://h:"), "https://h/");
  EXPECT_EQ(jwk_thumbprint({"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}),
            "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
}

TEST(DpopProof, APublicPointThatIsNotSixtyFourBytesIsALostKey) {
  personal::testing::RecordedKeyStoreEvents events;
  const std::string xy64 = base64url_encode(Bytes(64, 7));
  for (const std::string& xy : {base64url_encode(Bytes(63, 7)), base64url_encode(Bytes(65, 7)),
                                base64url_encode(Bytes(64, 7), true), std::string("!")}) {
    SCOPED_TRACE(xy);
    auto key = std::make_shared<const personal::Key>(personal::KeyKind::Software, "m", xy);
    auto signer = dpop_signer_from_key(std::move(key), {}, events.analytics());
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().what(), personal::kKeyLostText);
  }
  EXPECT_EQ(events.events(), std::vector<std::string>(4, "sign/missing"));
  auto signer = dpop_signer_from_key(std::make_shared<const personal::Key>(personal::KeyKind::Software, "m", xy64));
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->jwk.x, base64url_encode(Bytes(32, 7)));
}

}  // namespace
}  // namespace tavrin::auth::dpop
