#include "integrations/managed/connections.hpp"

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "database/app/secrets.hpp"

namespace tavrin::integrations::managed {
namespace {

using database::testing::AppRecordsTest;

constexpr const char* kLinear1 = "0123456789abcdef0123456789abcdef";
constexpr const char* kLinear2 = "1123456789ABCDEF0123456789abcdef";
constexpr const char* kGithub = "2123456789abcdef0123456789abcdef";
constexpr const char* kNotion = "3123456789abcdef0123456789abcdef";
constexpr const char* kStripe = "4123456789abcdef0123456789abcdef";
constexpr const char* kClose = "5123456789abcdef0123456789abcdef";
constexpr const char* kAttio = "6123456789abcdef0123456789abcdef";
constexpr const char* kGitlab = "7123456789abcdef0123456789abcdef";

class SavedConnections : public AppRecordsTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open()); }

  void row(const char* id, const char* provider, const char* method, int enabled, const char* created,
           const char* region = nullptr) {
    exec(std::string("INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, ") +
         "created_at, updated_at, region, credential_enabled) VALUES ('" + id + "','" + provider + "','L','" + method +
         "','read','" + created + "','" + created + "'," + (region ? "'" + std::string(region) + "'" : "NULL") + "," +
         std::to_string(enabled) + ")");
  }
  void secret(const char* id, const std::string& document) {
    auto key = db().secret_store()->credential_key();
    auto done = db().connection().call_blocking([&](database::Connection& c) {
      return database::app::put_secret(c, *key, std::string("integrations.connection.") + id, document);
    });
    ASSERT_TRUE(done) << done.error().what();
  }
  // A stored value that no longer opens.
  void broken_secret(const char* id) {
    exec(std::string("INSERT INTO secrets(key,value,updated_at) VALUES ('integrations.connection.") + id +
         "','tavrin-secret:v1:AAAA',0)");
  }
  static std::string document(const char* provider, const char* method, const char* region = nullptr) {
    const std::string credential = std::string(method) == "api_key"
                                       ? R"({"type":"api_key","key":"k"})"
                                       : R"({"type":"oauth","credentials":{"client_id":"c"},"client_secret":null})";
    return std::string(R"({"provider_id":")") + provider + R"(","auth_method":")" + method +
           R"(","access_mode":"read","region":)" + (region ? "\"" + std::string(region) + "\"" : "null") +
           R"(,"credential":)" + credential + "}";
  }
};

TEST_F(SavedConnections, StartingStatusOfEachKindOfRow) {
  row(kLinear1, "linear", "oauth", 1, "2026-01-01T00:00:01+00:00");
  row(kLinear2, "linear", "oauth", 1, "2026-01-01T00:00:02+00:00");
  broken_secret(kLinear1);  // held back with its provider: never read
  row(kGithub, "github", "api_key", 1, "2026-01-01T00:00:03+00:00");
  secret(kGithub, document("github", "api_key"));
  row(kNotion, "notion", "oauth", 1, "2026-01-01T00:00:04+00:00");
  secret(kNotion, document("notion", "oauth", "eu"));
  row(kStripe, "stripe", "api_key", 1, "2026-01-01T00:00:05+00:00");
  secret(kStripe, document("stripe", "oauth"));
  row(kClose, "close", "oauth", 1, "2026-01-01T00:00:06+00:00");
  broken_secret(kClose);
  row(kAttio, "attio", "oauth", 0, "2026-01-01T00:00:07+00:00");
  secret(kAttio, document("attio", "oauth"));
  row(kGitlab, "gitlab", "oauth", 1, "2026-01-01T00:00:08+00:00");
  row("0123456789abcdef0123456789abcdeg", "hunter", "oauth", 1, "2026-01-01T00:00:09+00:00");

  auto loaded = run_current_thread(load_saved_connections(db(), program_integration_catalogue(), real_clock()));
  ASSERT_TRUE(loaded) << loaded.error().what();
  struct Expected {
    const char* id;
    ConnectionStatus status;
    std::optional<std::string> message;
    bool conflict;
  };
  const std::string mismatch = "Credentials do not match this connection. Reconnect to continue.";
  const Expected expected[] = {
      {kLinear1, ConnectionStatus::disconnected, std::nullopt, true},
      {kLinear2, ConnectionStatus::disconnected, std::nullopt, true},
      {kGithub, ConnectionStatus::unverified, std::string(kCheckingSavedConnection), false},
      {kNotion, ConnectionStatus::disconnected, mismatch, false},
      {kStripe, ConnectionStatus::disconnected, mismatch, false},
      {kClose, ConnectionStatus::disconnected, "Credentials are unavailable. Reconnect to continue.", false},
      {kAttio, ConnectionStatus::disconnected,
       "This connection is disabled. Reconnect to replace its credentials, or Remove to delete it.", false},
      {kGitlab, ConnectionStatus::disconnected, std::nullopt, false},
  };
  ASSERT_EQ(loaded->size(), std::size(expected));
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    const ConnectionEntry& entry = (*loaded)[i];
    EXPECT_EQ(entry.record.id, expected[i].id);
    EXPECT_EQ(entry.status, expected[i].status) << entry.record.id;
    EXPECT_EQ(entry.message, expected[i].message) << entry.record.id;
    EXPECT_EQ(entry.provider_conflict, expected[i].conflict) << entry.record.id;
  }
  EXPECT_TRUE((*loaded)[2].credential);
}

// One disabled row whose sealed document went bad must not keep the service (and every integration
// command, Remove included) from starting: it reads as still stored.
TEST_F(SavedConnections, ADisabledRowsUnreadableSecretCountsAsStored) {
  row(kAttio, "attio", "oauth", 0, "2026-01-01T00:00:01+00:00");
  broken_secret(kAttio);
  row(kGithub, "github", "api_key", 1, "2026-01-01T00:00:02+00:00");
  secret(kGithub, document("github", "api_key"));
  auto loaded = run_current_thread(load_saved_connections(db(), program_integration_catalogue(), real_clock()));
  ASSERT_TRUE(loaded) << loaded.error().what();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].message,
            "This connection is disabled. Reconnect to replace its credentials, or Remove to delete it.");
  EXPECT_EQ((*loaded)[1].status, ConnectionStatus::unverified);
}

TEST(CloseScopeRule, GrantsBeyondTheChosenModeAreRefusedForCloseOnly) {
  const IntegrationCatalogue catalogue(program_catalogue_settings());
  auto grant = [](std::vector<std::string> scopes) -> Credential {
    return OAuthCredential{.credentials = {.client_id = "c", .granted_scopes = std::move(scopes)}, .client_secret = {}};
  };
  const std::string refused =
      "Close granted more access than selected. Revoke Tavrin in Close and reconnect with the requested permissions.";
  struct Case {
    std::string provider;
    AccessMode mode;
    Credential credential;
    std::string outcome;
  };
  const Case cases[] = {
      {"close", AccessMode::Read, grant({"mcp.read", "offline_access"}), ""},
      {"close", AccessMode::Read, grant({}), ""},
      {"close", AccessMode::Read, grant({"mcp.read", "mcp.write_safe"}), refused},
      {"close", AccessMode::ReadWrite, grant({"mcp.write_safe"}), ""},
      {"close", AccessMode::ReadWrite, grant({"MCP.READ"}), refused},
      {"linear", AccessMode::Read, grant({"write"}), ""},
      {"close", AccessMode::Read, ApiKeyCredential{"k"}, ""},
  };
  for (const Case& c : cases) {
    Status checked = check_close_scopes(catalogue, c.provider, c.mode, c.credential);
    EXPECT_EQ(checked ? std::string() : checked.error().what(), c.outcome) << c.provider;
  }
}

}  // namespace
}  // namespace tavrin::integrations::managed
