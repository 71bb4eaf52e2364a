#include "integrations/managed/wire_records.hpp"

#include <gtest/gtest.h>

#include "integrations/managed/credentials.hpp"

namespace tavrin::integrations::managed {
namespace {

using nlohmann::ordered_json;

TEST(TokenResponse, ReadsMembersAsSentAndKeepsUnknownOnes) {
  auto plain = read_token_response(R"({"access_token":"a","token_type":"Bearer"})");
  ASSERT_TRUE(plain) << plain.error().what();
  EXPECT_EQ(plain->token_type, "bearer");
  EXPECT_FALSE(plain->expires_in);
  EXPECT_FALSE(plain->refresh_token);
  EXPECT_FALSE(plain->scope);
  EXPECT_TRUE(plain->extra.empty());

  auto slack = read_token_response(R"({"access_token":"a","token_type":"bot","scope":"a,b","team":{"id":"T1"}} trailing)");
  ASSERT_TRUE(slack) << slack.error().what();
  EXPECT_EQ(slack->token_type, "bot");
  EXPECT_EQ(slack->scope, std::vector<std::string>{"a,b"});
  EXPECT_EQ(slack->extra, ordered_json({{"team", {{"id", "T1"}}}}));
  EXPECT_EQ(token_response_json(*slack).dump(),
            R"({"access_token":"a","token_type":"bot","scope":"a,b","team":{"id":"T1"}})");

  struct Case {
    std::string body;
    bool readable;
    std::optional<std::vector<std::string>> scope = std::nullopt;
  };
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"BEARER","expires_in":null})", true},
      {R"({"access_token":"a","token_type":"bearer","expires_in":"3600"})", false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":-1})", false},
      {R"({"access_token":"a","token_type":"bearer","expires_in":1.5})", false},
      {R"({"token_type":"bearer"})", false},
      {R"({"access_token":"a"})", false},
      {R"({"access_token":"a","token_type":"bearer","scope":""})", true, std::vector<std::string>{""}},
      {R"({"access_token":"a","token_type":"bearer","scope":"a  b"})", true, std::vector<std::string>{"a", "", "b"}},
      {R"({"access_token":"a","token_type":"bearer","scope":null})", true},
      // Nested past any document the program reads: refused, not copied until the stack runs out.
      {"{\"access_token\":\"a\",\"token_type\":\"bearer\",\"x\":" + std::string(300000, '[') +
           std::string(300000, ']') + "}",
       false},
  };
  for (const Case& c : cases) {
    auto read = read_token_response(c.body);
    EXPECT_EQ(read.has_value(), c.readable) << c.body;
    if (read) {
      EXPECT_EQ(read->scope, c.scope) << c.body;
    }
  }
}

TEST(Registration, RequestInOrderAndStrictResponse) {
  EXPECT_EQ(encode_registration_request("http://127.0.0.1:5000/oauth/callback", {"read", "offline_access"}, "native"),
            R"({"client_name":"Tavrin","redirect_uris":["http://127.0.0.1:5000/oauth/callback"],)"
            R"("grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
            R"("response_types":["code"],"scope":"read offline_access","application_type":"native"})");
  EXPECT_EQ(encode_registration_request("u", {}, std::nullopt).find("scope"), std::string::npos);

  auto read = read_registration_response(R"({"client_id":"c","redirect_uris":[],"client_secret":null})");
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_FALSE(read->client_secret);
  EXPECT_FALSE(read_registration_response(R"({"client_id":"c"})"));
  auto trailing = read_registration_response(R"({"client_id":"c","redirect_uris":[]} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().what(), std::string("trailing characters"));
  EXPECT_TRUE(read_registration_response(R"({"client_id":"c","redirect_uris":[]} )" "\t\r\n"));
  EXPECT_FALSE(read_registration_response(R"({"client_id":1,"redirect_uris":[]})"));
  auto deep = read_registration_response("{\"client_id\":\"c\",\"redirect_uris\":[],\"x\":" +
                                         std::string(300000, '[') + std::string(300000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), "json_too_deep");
}

TEST(AuthorizationAdapter, RewritesOnlyTheTwoProviderQuirks) {
  struct Case {
    int status;
    std::string body;
    int want_status;
    std::string want_body;
  };
  const std::string public_client = R"({"client_id":"c","redirect_uris":["u"],"token_endpoint_auth_method":"none","client_secret":"s"})";
  const Case cases[] = {
      {200, R"({"ok":false,"error":"invalid_code"})", 400, R"({"error":"invalid_grant","error_description":"invalid_code"})"},
      {200, R"({"ok":false,"error":"ratelimited"})", 400, R"({"error":"ratelimited","error_description":"ratelimited"})"},
      {200, R"({"ok":false})", 400, R"({"error":"invalid_grant","error_description":""})"},
      {200, R"({"ok":true,"access_token":"a"})", 200, R"({"ok":true,"access_token":"a"})"},
      {200, R"([{"ok":false}])", 200, R"([{"ok":false}])"},
      {200, "not json", 200, "not json"},
      {400, R"({"ok":false,"error":"x"})", 400, R"({"ok":false,"error":"x"})"},
      {201, public_client, 201, R"({"client_id":"c","redirect_uris":["u"],"token_endpoint_auth_method":"none"})"},
      {201, R"({"client_id":"c","redirect_uris":["u"],"token_endpoint_auth_method":"client_secret_basic","client_secret":"s"})",
       201, R"({"client_id":"c","redirect_uris":["u"],"token_endpoint_auth_method":"client_secret_basic","client_secret":"s"})"},
      {201, R"({"client_id":"c","token_endpoint_auth_method":"none","client_secret":"s"})", 201,
       R"({"client_id":"c","token_endpoint_auth_method":"none","client_secret":"s"})"},
  };
  for (const Case& c : cases) {
    AdaptedAnswer adapted = adapt_authorization_answer(c.status, c.body);
    EXPECT_EQ(adapted.status, c.want_status) << c.body;
    EXPECT_EQ(adapted.body, c.want_body) << c.body;
  }
}

TEST(Credential, RoundTripsAndRefusesMalformedDocuments) {
  OAuthCredentials grant{.client_id = "cid",
                         .token_response = *read_token_response(
                             R"({"access_token":"a","token_type":"bearer","expires_in":3600,"refresh_token":"r","user":{"n":1}})"),
                         .granted_scopes = {"read"},
                         .token_received_at = 1767225600,
                         .issuer = "https://auth.example"};
  StoredConnection stored{.provider_id = "linear",
                          .auth_method = AuthMethod::OAuth,
                          .access_mode = AccessMode::Read,
                          .region = std::nullopt,
                          .credential = OAuthCredential{grant, std::nullopt}};
  auto encoded = encode_stored_connection(stored);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded,
            R"({"provider_id":"linear","auth_method":"oauth","access_mode":"read","region":null,"credential":{"type":"oauth",)"
            R"("credentials":{"client_id":"cid","token_response":{"access_token":"a","token_type":"bearer","expires_in":3600,)"
            R"("refresh_token":"r","user":{"n":1}},"granted_scopes":["read"],"token_received_at":1767225600,)"
            R"("issuer":"https://auth.example"},"client_secret":null}})");
  auto decoded = decode_stored_connection(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(decoded->credential, stored.credential);

  auto array = decode_stored_connection(R"(["github","api_key","read",null,{"type":"api_key","key":"k"}])");
  ASSERT_TRUE(array) << array.error().what();
  EXPECT_EQ(std::get<ApiKeyCredential>(array->credential).key, "k");
  auto no_region = decode_stored_connection(
      R"({"credential":{"type":"api_key","key":"k"},"access_mode":"read","auth_method":"api_key","provider_id":"github"})");
  ASSERT_TRUE(no_region) << no_region.error().what();
  EXPECT_FALSE(no_region->region);

  for (const char* bad : {
           R"({"provider_id":"a","provider_id":"b","auth_method":"api_key","access_mode":"read","credential":{"type":"api_key","key":"k"}})",
           R"({"provider_id":"a","auth_method":"api_key","access_mode":"read","credential":{"type":"token","key":"k"}})",
           R"({"provider_id":"a","auth_method":"api_key","access_mode":"read","credential":{"type":"api_key"}})",
           R"({"provider_id":"a","auth_method":"api_key","access_mode":"read"})",
           R"(["github","api_key","read",{"type":"api_key","key":"k"}])",
           R"({"provider_id":"a","auth_method":"api_key","access_mode":"read","credential":{"type":"oauth","credentials":{"client_id":1}}})",
       }) {
    EXPECT_FALSE(decode_stored_connection(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin::integrations::managed
