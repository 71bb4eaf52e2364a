// The Google tools of `Tavrin mcp` as the official MCP SDK's client sees them, against a loopback Google
// that keeps Google's own hosts (the program connects there through TAVRIN_RESOLVE and trusts its test
// authority through TAVRIN_EXTRA_CA_FILE).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "fakes/fake_google.hpp"
#include "google_api_fixture.hpp"
#include "integrations/google/tokens.hpp"
#include "platform/account_context.hpp"
#include "support/account_database.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;
namespace google = integrations::google;

TEST(McpSdkGoogle, ListsPagesRefusesAndServesTheCachedDocumentWithGoogleGone) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  test_support::ProgramGoogleProfile profile;
  const std::filesystem::path home = profile.home();
  auto fake = std::make_unique<test::FakeGoogle>();
  // A Gmail token that expires in 30 s: the first call refreshes it.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  profile.store_tokens({{google::GoogleService::gmail,
                         {.refresh_token = "1//refresh", .access_token = "ya29.old", .expires_at = now + 30,
                          .email = "alice@example.com", .client_id = "client", .client_secret = "secret",
                          .granted_scopes = "https://www.googleapis.com/auth/gmail.modify openid email"}}});

  fake->server().on("POST", "/token", {.body = R"({"access_token":"ya29.fresh","expires_in":3599})"});
  fake->server().on("GET", "/gmail/v1/users/me/messages", [](const test::RecordedRequest& request) {
    const auto at = request.target.find("pageToken=");
    const int page = at == std::string::npos ? 0 : std::stoi(request.target.substr(at + 10));
    return test::FakeReply{.body = json{{"messages", {{{"id", "m" + std::to_string(page)}}}},
                                        {"nextPageToken", std::to_string(page + 1)}}
                                       .dump()};
  });
  fake->server().on("GET", "/gmail/v1/users/me/messages/nope",
                    {.status = 404, .body = R"({"error":{"code":404,"message":"Requested entity was not found."}})"});

  std::map<std::string, std::optional<std::string>> env = profile.environment(*fake);
  env["MODE"] = "online";
  const test::ProgramRun online = sdk->drive("tests/mcp/google_sdk_client.mjs", env);
  ASSERT_EQ(online.status, 0u) << online.err << online.out;
  const json summary = json::parse(online.out);
  EXPECT_EQ(summary["services"], json::array({"drive:disconnected", "gmail:connected", "calendar:disconnected"}));
  EXPECT_EQ(summary["pages"], json::array({"m0", "m1", "m2"}));

  std::size_t refreshes = 0;
  std::optional<std::size_t> first_token, first_api;
  const auto requests = fake->server().requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path == "/token" && !first_token) first_token = i;
    if (requests[i].path.starts_with("/gmail/v1/") && !first_api) first_api = i;
    refreshes += requests[i].path == "/token";
  }
  EXPECT_EQ(refreshes, 1u);
  ASSERT_TRUE(first_token && first_api);
  EXPECT_LT(*first_token, *first_api) << "the refresh comes before the first API request";

  const std::filesystem::path cached = home / ".tavrin" / "integrations" / "google" / "discovery-cache" / "gmail_v1.json";
  EXPECT_EQ(read_file(cached).value_or(""), test::FakeGoogle::discovery_document("gmail"));

  fake.reset();
  env["MODE"] = "offline";
  const test::ProgramRun offline = sdk->drive("tests/mcp/google_sdk_client.mjs", env);
  ASSERT_EQ(offline.status, 0u) << offline.err << offline.out;
  const json described = json::parse(offline.out);
  EXPECT_EQ(described["id"], "gmail.users.messages.list");
  EXPECT_EQ(described["pageToken"]["location"], "query");
}

}  // namespace
}  // namespace tavrin::mcp
