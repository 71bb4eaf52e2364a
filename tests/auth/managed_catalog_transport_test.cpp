// The managed model catalogue over the signed personal transport: the picker may renew a session, a
// diagnostics read may not, and the call is a signed GET of the catalogue.
#include <gtest/gtest.h>

#include "auth/personal/cloud.hpp"
#include "auth/personal/renewal.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "models/catalog/catalog.hpp"

namespace tavrin::auth::personal {
namespace {

using test::FakeMakerApi;

class ManagedCatalogTransport : public testing::MakerApiFixture {
 protected:
  ManagedCatalogTransport() {
    put_credential(record(key_json(key_)));
    catalog_.set_transport(managed_catalog_transport(services_));
  }

  Result<models::catalog::Catalog> fetch(bool picker_opened) {
    return run_current_thread(catalog_.fetch(picker_opened));
  }

  models::catalog::ManagedCatalog catalog_;
};

TEST_F(ManagedCatalogTransport, OnlyThePickerMayRenewTheSession) {
  api_.serve_catalog(FakeMakerApi::catalog_reply({"a", "b"}));
  auto waiting = fetch(false);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().what(), kDiagnosticsWaitText);
  EXPECT_TRUE(api_.refresh_calls().empty());
  EXPECT_TRUE(api_.requests_to("/v1/openrouter/catalog").empty());

  auto fetched = fetch(true);
  ASSERT_TRUE(fetched) << fetched.error().what();
  ASSERT_EQ(fetched->models.size(), 2u);
  EXPECT_EQ(fetched->models[1].id, "b");
  const auto calls = api_.requests_to("/v1/openrouter/catalog");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].target, "/v1/openrouter/catalog?wire=responses");
  EXPECT_EQ(calls[0].header("Authorization"), "DPoP access-1");
  auto proof = test::check_dpop_proof(calls[0].header("DPoP").value_or(""));
  EXPECT_TRUE(proof.signature_valid);
  EXPECT_EQ(proof.claims.at("htu"), api_.base_url() + "/v1/openrouter/catalog");

  // Cached for the same stored credential, even for a diagnostics read.
  ASSERT_TRUE(fetch(false));
  EXPECT_EQ(api_.requests_to("/v1/openrouter/catalog").size(), 1u);
}

TEST_F(ManagedCatalogTransport, FailuresKeepTheirTexts) {
  api_.serve_catalog({.status = 401});
  auto refused = fetch(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Managed model catalog returned HTTP 401");
  api_.serve_catalog(FakeMakerApi::challenge("session_revoked"));
  auto revoked = fetch(true);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().what(), kSignInRequiredText);
  // Signed out now: the stored credential's own text, before any request.
  auto signed_out = fetch(true);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().what(), kSignInRequiredText);
  EXPECT_EQ(api_.requests_to("/v1/openrouter/catalog").size(), 2u);
}

}  // namespace
}  // namespace tavrin::auth::personal
