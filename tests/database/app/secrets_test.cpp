// The secrets table through the app database set-up: values sealed under a credential key created
// once, the key checked on every connection, the guard triggers, helper processes kept away from the
// session's credentials, and a reset that later writes survive.
#include "database/app/secrets.hpp"

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "database/app/migrations.hpp"
#include "database/db.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "platform/data_protection.hpp"

namespace tavrin::database::app {
namespace {

namespace fs = std::filesystem;
using storage::CredentialKeyKind;

// The user's data protection refuses a key file that others may read: every seal and open then fails
// as storage unavailable.
class ProtectionUnavailable {
 public:
  ProtectionUnavailable() : path_(*platform::data_protection_key_path()) { ::chmod(path_.c_str(), 0644); }
  ~ProtectionUnavailable() { ::chmod(path_.c_str(), 0600); }

 private:
  fs::path path_;
};

std::string captured(auto&& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

class SecretsTest : public testing::AppRecordsTest {
 protected:
  // An older build's database: the schema before the secret encryption, with credentials and the
  // custom MCP servers still in plain text.
  void SetUp() override {
    fs::create_directories(file().parent_path());
    auto old = run_current_thread(encrypted::open_encrypted_connection(file(), keys_));
    ASSERT_TRUE(old) << old.error().what();
    ASSERT_TRUE(old->call_blocking([](Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(run_migrations(c, APP_MIGRATIONS.first(24)));
      return c.exec(
          "INSERT INTO secrets VALUES ('channels.env', 'TELEGRAM_TOKEN=abc', 1700000000),"
          "  ('auth.tavrin', '{\"user\":{\"id\":\"u1\"}}', 1700000000);"
          "INSERT INTO settings VALUES ('mcp.custom_servers', '[{\"name\":\"fs\"}]', 1700000001);");
    }));
    ASSERT_TRUE(old->close());
  }

  CredentialKeyRef key() { return db().secret_store()->credential_key(); }

  Result<std::optional<std::string>> get(const std::string& name) {
    auto k = key();
    return db().connection().call_blocking([&](Connection& c) { return get_secret(c, *k, name); });
  }
  Status put(const std::string& name, const std::string& value) {
    auto k = key();
    return db().connection().call_blocking([&](Connection& c) { return put_secret(c, *k, name, value); });
  }
  // What a new connection to this file would load, with the lines it writes.
  std::pair<CredentialKeyRef, std::string> init_again() {
    Result<std::shared_ptr<SecretStoreState>> state = fail("not run");
    auto init = [](Connection& c) { return init_secret_store(c); };
    std::string err = captured([&] { state = db().connection().call_blocking(init); });
    EXPECT_TRUE(state) << state.error().what();
    return {state ? (*state)->credential_key() : nullptr, err};
  }
  std::string stored_key_id() { return value("SELECT key_id FROM secret_encryption"); }
};

TEST_F(SecretsTest, PlainCredentialsOfAnOlderBuildAreSealedOnTheFirstDesktopStart) {
  {
    // A helper that opens first leaves the state to the desktop process.
    std::string err = captured([&] { open(/*helper=*/true); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(key()->kind, CredentialKeyKind::Unavailable);
    EXPECT_EQ(value("SELECT count(*) FROM secret_encryption"), "0");
    EXPECT_EQ(value("SELECT value FROM secrets WHERE key='channels.env'"), "TELEGRAM_TOKEN=abc");
  }

  std::string err = captured([&] { open(); });
  EXPECT_EQ(err, "");
  ASSERT_EQ(key()->kind, CredentialKeyKind::Protected);
  EXPECT_EQ(key()->key_id, stored_key_id());
  EXPECT_EQ(value("SELECT cleanup_pending FROM secret_encryption"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM settings WHERE key='mcp.custom_servers'"), "0");
  EXPECT_EQ(value("SELECT updated_at FROM secrets WHERE key='mcp.custom_servers'"), "1700000001");

  const std::regex sealed("tavrin-secret:v1:([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?");
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "3");
  for (const char* name : {"channels.env", "auth.tavrin", "mcp.custom_servers"}) {
    std::string stored = value(std::string("SELECT value FROM secrets WHERE key='") + name + "'");
    EXPECT_TRUE(std::regex_match(stored, sealed)) << name << ": " << stored;
  }
  EXPECT_EQ(get("channels.env").value_or(std::nullopt), "TELEGRAM_TOKEN=abc");
  EXPECT_EQ(get("auth.tavrin").value_or(std::nullopt), "{\"user\":{\"id\":\"u1\"}}");
  EXPECT_EQ(get("mcp.custom_servers").value_or(std::nullopt), "[{\"name\":\"fs\"}]");

  // The scrub clears the flag; the next start proves the same key without a word.
  ASSERT_TRUE(db().connection().call_blocking(cleanup_secret_storage));
  EXPECT_EQ(value("SELECT cleanup_pending FROM secret_encryption"), "0");
  const std::string first_id = key()->key_id;
  open();
  EXPECT_EQ(key()->kind, CredentialKeyKind::Protected);
  EXPECT_EQ(key()->key_id, first_id);
}

TEST_F(SecretsTest, ASealingFailureOnTheFirstStartFailsTheSetUpAndKeepsThePlainRowsForTheNextStart) {
  auto conn = run_current_thread(encrypted::open_encrypted_connection(file(), keys_));
  ASSERT_TRUE(conn) << conn.error().what();
  ASSERT_TRUE(conn->call_blocking(rename_app_migrations));
  {
    ProtectionUnavailable broken;
    Result<std::shared_ptr<SecretStoreState>> state = std::make_shared<SecretStoreState>();
    auto init = [](Connection& c) { return init_secret_store(c); };
    std::string err = captured([&] { state = conn->call_blocking(init); });
    ASSERT_FALSE(state) << "a store whose plain values could not be sealed";
    EXPECT_EQ(state.error().code(), storage::kStorageUnavailableCode);
    EXPECT_TRUE(state.error().what().starts_with(storage::kStorageUnavailableText)) << state.error().what();
    EXPECT_EQ(err, "");
  }
  auto plain = conn->call_blocking([](Connection& c) -> Result<std::string> {
    return testing::first_value(c,
                                "SELECT (SELECT count(*) FROM secret_encryption) || '|' || group_concat(value, '|') "
                                "FROM (SELECT value FROM secrets ORDER BY key)");
  });
  EXPECT_EQ(plain.value_or("?"), "0|{\"user\":{\"id\":\"u1\"}}|TELEGRAM_TOKEN=abc|[{\"name\":\"fs\"}]");
  ASSERT_TRUE(conn->close());

  open();
  EXPECT_EQ(key()->kind, CredentialKeyKind::Protected);
  EXPECT_EQ(get("channels.env").value_or(std::nullopt), "TELEGRAM_TOKEN=abc");
}

TEST_F(SecretsTest, EveryConnectionChecksTheStoredKey) {
  open();
  const std::string own_id = key()->key_id;
  const std::string no_match = "[secrets] no saved credential matches this device's key; saved credentials are locked\n";
  struct Case {
    std::string name;
    std::string arrange;  // SQL run before the check
    bool protection_broken;
    CredentialKeyKind kind;
    std::string stderr_text;
    std::string key_rows_after;
  };
  const std::vector<Case> cases = {
      {"own key", "", false, CredentialKeyKind::Protected, "", "1"},
      {"foreign key id", "UPDATE secret_encryption SET key_id='0e6f3c9a-5b1d-4c2e-9f8a-7d6b5c4a3b2e'", false,
       CredentialKeyKind::Locked, no_match, "1"},
      {"key id not a UUID", "UPDATE secret_encryption SET key_id='device-key'", false, CredentialKeyKind::Locked, "",
       "1"},
      {"protection unavailable", "", true, CredentialKeyKind::Unavailable, no_match, "1"},
      {"metadata lost", "DELETE FROM secret_encryption", false, CredentialKeyKind::Locked,
       "[secrets] encryption metadata is missing; saved credentials are locked\n", "0"},
      // A row the walk cannot read, after one that proves the key: it is never reached.
      {"unreadable row after the proof",
       "INSERT INTO secrets VALUES (CAST('zz.unread' AS BLOB), 'tavrin-secret:v1:AAAA', 0)", false,
       CredentialKeyKind::Protected, "", "1"},
      {"no value to prove it", "DELETE FROM secrets", false, CredentialKeyKind::Protected, "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange.empty()) exec(c.arrange);
    std::pair<CredentialKeyRef, std::string> checked;
    if (c.protection_broken) {
      ProtectionUnavailable broken;
      checked = init_again();
    } else {
      checked = init_again();
    }
    ASSERT_TRUE(checked.first);
    EXPECT_EQ(checked.first->kind, c.kind);
    EXPECT_EQ(checked.second, c.stderr_text);
    EXPECT_EQ(value("SELECT count(*) FROM secret_encryption"), c.key_rows_after);
    // Nothing was overwritten: the stored values still open under the own key.
    if (c.name != "no value to prove it") {
      EXPECT_EQ(get("channels.env").value_or(std::nullopt), "TELEGRAM_TOKEN=abc");
    }
    exec("DELETE FROM secret_encryption; INSERT INTO secret_encryption VALUES (1, 1, '" + own_id + "', 0)");
  }

  // Under a locked key reads fail as unreadable and writes leave the row alone.
  ASSERT_TRUE(put("channels.env", "TELEGRAM_TOKEN=abc"));
  exec("UPDATE secret_encryption SET key_id='0e6f3c9a-5b1d-4c2e-9f8a-7d6b5c4a3b2e'");
  EXPECT_EQ(captured([&] { open(); }), no_match);
  ASSERT_EQ(key()->kind, CredentialKeyKind::Locked);
  auto read = get("auth.codex");
  EXPECT_EQ(read.value_or(std::nullopt), std::nullopt) << "an absent key is still absent";
  auto locked = put("auth.codex", "token");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(storage::is_unreadable(locked.error()));
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key='auth.codex'"), "0");
}

TEST_F(SecretsTest, ValuesAreSealedUnderTheirOwnNameAndTheTriggersRefusePlainText) {
  open();
  ASSERT_TRUE(put("auth.codex", "first"));
  ASSERT_TRUE(put("auth.codex", "second"));
  EXPECT_EQ(get("auth.codex").value_or(std::nullopt), "second");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key='auth.codex' AND updated_at >= unixepoch() - 5 AND "
                  "updated_at <= unixepoch()"),
            "1");
  EXPECT_EQ(get("auth.google.gmail").value_or("?"), std::nullopt);
  // Bytes that are not UTF-8 could never be read back: refused, and the stored value stays.
  auto not_text = put("auth.codex", "sec\xC3ret");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().code(), "invalid_input");
  EXPECT_EQ(get("auth.codex").value_or(std::nullopt), "second");

  // A sealed value copied to another key does not open there.
  exec("INSERT INTO secrets SELECT 'auth.google.drive', value, updated_at FROM secrets WHERE key='auth.codex'");
  auto copied = get("auth.google.drive");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(storage::is_unreadable(copied.error()));

  auto k = key();
  ASSERT_TRUE(db().connection().call_blocking([&](Connection& c) { return delete_secret(c, *k, "auth.codex"); }));
  ASSERT_TRUE(db().connection().call_blocking([&](Connection& c) { return delete_secret(c, *k, "never.stored"); }));
  EXPECT_EQ(get("auth.codex").value_or("?"), std::nullopt);

  struct Refused {
    std::string sql;
    std::string error;
  };
  for (const Refused& r : std::vector<Refused>{
           {"INSERT INTO secrets VALUES ('plain', 'token', 1)", "Credential encryption is required"},
           {"UPDATE secrets SET value='token' WHERE key='channels.env'", "Credential encryption is required"},
           {"INSERT INTO settings VALUES ('mcp.custom_servers', '[]', 1)",
            "Custom MCP configuration requires encrypted storage"},
       }) {
    auto done = db().connection().call_blocking([&](Connection& c) { return c.exec(r.sql); });
    ASSERT_FALSE(done) << r.sql;
    EXPECT_EQ(done.error().what(), r.error);
  }
  EXPECT_EQ(get("channels.env").value_or(std::nullopt), "TELEGRAM_TOKEN=abc");
}

TEST_F(SecretsTest, ConditionalWritesChangeOnlyWhatTheyExpect) {
  open();
  struct Replace {
    std::string name;
    std::optional<std::string> stored;
    std::string expected;
    std::optional<std::string> replacement;
    bool replaced;
    std::optional<std::string> after;
  };
  const std::vector<Replace> replaces = {
      {"absent, remove", std::nullopt, "x", std::nullopt, false, std::nullopt},
      {"absent, replace", std::nullopt, "x", "y", false, std::nullopt},
      {"differs", "old", "other", "new", false, "old"},
      {"equal, replace", "old", "old", "new", true, "new"},
      {"equal, remove", "old", "old", std::nullopt, true, std::nullopt},
  };
  auto k = key();
  for (const Replace& r : replaces) {
    SCOPED_TRACE(r.name);
    exec("DELETE FROM secrets WHERE key='auth.tavrin'");
    if (r.stored) {
      ASSERT_TRUE(put("auth.tavrin", *r.stored));
    }
    auto replaced = db().connection().call_blocking(
        [&](Connection& c) { return replace_secret_if_equal(c, *k, "auth.tavrin", r.expected, r.replacement); });
    ASSERT_TRUE(replaced) << replaced.error().what();
    EXPECT_EQ(*replaced, r.replaced);
    EXPECT_EQ(get("auth.tavrin").value_or("?"), r.after);
    EXPECT_TRUE(db().connection().call_blocking([](Connection& c) -> Result<bool> { return c.autocommit(); }).value());
  }

  auto archive = [&](const std::string& value) {
    return db().connection().call_blocking(
        [&](Connection& c) { return archive_legacy_value(c, *k, "legacy.file.secrets/auth.json", value); });
  };
  EXPECT_EQ(archive("Zmlyc3Q=").value_or(false), true);
  EXPECT_EQ(archive("Zmlyc3Q=").value_or(false), true);
  EXPECT_EQ(archive("c2Vjb25k").value_or(true), false);
  EXPECT_EQ(get("legacy.file.secrets/auth.json").value_or(std::nullopt), "Zmlyc3Q=");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key LIKE 'legacy.file.%'"), "1");
}

TEST_F(SecretsTest, HelperProcessesAreKeptAwayFromTheSessionCredentials) {
  open();
  // The helper's own connection: the reserved row is skipped, the others prove the key.
  open(/*helper=*/true);
  EXPECT_EQ(key()->kind, CredentialKeyKind::Protected);
  EXPECT_TRUE(key()->helper);

  EXPECT_EQ(get("channels.env").value_or(std::nullopt), "TELEGRAM_TOKEN=abc");
  auto k = key();
  for (const char* reserved : {"auth.tavrin", "legacy.file.secrets/auth.json"}) {
    SCOPED_TRACE(reserved);
    auto read = get(reserved);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), "invalid_query");
    EXPECT_FALSE(put(reserved, "x"));
    EXPECT_FALSE(db().connection().call_blocking([&](Connection& c) { return delete_secret(c, *k, reserved); }));
  }
  auto state = db().secret_store();
  auto reset = db().connection().call_blocking([&](Connection& c) { return reset_secret_storage(c, *state); });
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().code(), "invalid_query");
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "3");
}

TEST_F(SecretsTest, AResetDiscardsEverySecretAndLaterWritesOpenAfterARestart) {
  open();
  const std::string old_id = key()->key_id;
  auto state = db().secret_store();
  ASSERT_TRUE(db().connection().call_blocking([&](Connection& c) { return reset_secret_storage(c, *state); }));
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "0");
  EXPECT_EQ(value("SELECT count(*) || ' ' || min(id) || ' ' || min(version) || ' ' || min(cleanup_pending) "
                  "FROM secret_encryption"),
            "1 1 1 1");
  const std::string new_id = stored_key_id();
  EXPECT_NE(new_id, old_id);
  // The handle seals with the new key at once.
  EXPECT_EQ(key()->key_id, new_id);
  ASSERT_TRUE(put("auth.codex", "after reset"));

  open();
  EXPECT_EQ(key()->kind, CredentialKeyKind::Protected);
  EXPECT_EQ(get("auth.codex").value_or(std::nullopt), "after reset");
}

// A statement that fails inside the reset takes the whole reset back: the old rows and key stay.
TEST_F(SecretsTest, AResetThatFailsMidwayKeepsEverySecretAndTheOldKey) {
  open();
  const std::string old_id = key()->key_id;
  const std::string secrets_before = value("SELECT count(*) FROM secrets");
  ASSERT_TRUE(db().connection().call_blocking([](Connection& c) {
    return c.exec("CREATE TEMP TRIGGER refuse_new_key BEFORE INSERT ON secret_encryption "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  auto state = db().secret_store();
  EXPECT_FALSE(db().connection().call_blocking([&](Connection& c) { return reset_secret_storage(c, *state); }));
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), secrets_before);
  EXPECT_EQ(stored_key_id(), old_id);
  EXPECT_EQ(key()->key_id, old_id);
  EXPECT_EQ(get("channels.env").value_or(std::nullopt), "TELEGRAM_TOKEN=abc");
}

}  // namespace
}  // namespace tavrin::database::app
