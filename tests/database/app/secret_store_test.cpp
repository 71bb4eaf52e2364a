// The asynchronous secret store over the app database: values sealed at rest, absent keys told apart
// from failures, the conditional writes, and every failure reduced to its operation's fixed text.
#include "database/app/secret_store.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"

namespace tavrin::database::app {
namespace {

class SecretStoreTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  AppSecretStore store() { return AppSecretStore(db()); }

  // The stored row as the table holds it, or "no row".
  std::string row(const std::string& key) { return value("SELECT value FROM secrets WHERE key='" + key + "'"); }

  std::optional<std::string> read(const std::string& key) {
    auto read = run_current_thread(store().read_secret(key));
    EXPECT_TRUE(read) << read.error().what();
    return read.value_or(std::nullopt);
  }
  void set(const std::string& key, const std::string& value) {
    auto done = run_current_thread(store().set_secret(key, value));
    ASSERT_TRUE(done) << done.error().what();
  }
};

TEST_F(SecretStoreTest, ValuesAreSealedAtRestAndAbsentKeysAreNoFailure) {
  EXPECT_EQ(read("channels.env"), std::nullopt);
  EXPECT_EQ(run_current_thread(store().has_secret("channels.env")).value_or(true), false);
  EXPECT_TRUE(run_current_thread(store().remove_secret("channels.env")));

  set("channels.env", "TELEGRAM_TOKEN=abc");
  EXPECT_TRUE(row("channels.env").starts_with("tavrin-secret:v1:"));
  EXPECT_EQ(row("channels.env").find("TELEGRAM_TOKEN"), std::string::npos);
  EXPECT_EQ(read("channels.env"), "TELEGRAM_TOKEN=abc");
  EXPECT_EQ(run_current_thread(store().has_secret("channels.env")).value_or(false), true);

  set("channels.env", "");  // an empty value is a value, not an absent key
  EXPECT_EQ(read("channels.env"), "");
  EXPECT_EQ(run_current_thread(store().has_secret("channels.env")).value_or(false), true);

  ASSERT_TRUE(run_current_thread(store().remove_secret("channels.env")));
  EXPECT_EQ(row("channels.env"), "no row");
  EXPECT_EQ(read("channels.env"), std::nullopt);
}

TEST_F(SecretStoreTest, ReplaceIfEqualWritesOnlyOverTheExpectedValue) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string expected;
    std::optional<std::string> replacement;
    bool replaced;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"absent key, removal", std::nullopt, "old", std::nullopt, false, std::nullopt},
      {"absent key, replacement", std::nullopt, "old", "new", false, std::nullopt},
      {"different value", "other", "old", "new", false, "other"},
      {"different value, removal", "other", "old", std::nullopt, false, "other"},
      {"equal value", "old", "old", "new", true, "new"},
      {"equal value, removal", "old", "old", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_current_thread(store().remove_secret("auth.tavrin")));
    if (c.stored) set("auth.tavrin", *c.stored);
    auto replaced = run_current_thread(store().replace_secret_if_equal("auth.tavrin", c.expected, c.replacement));
    ASSERT_TRUE(replaced) << replaced.error().what();
    EXPECT_EQ(*replaced, c.replaced);
    EXPECT_EQ(read("auth.tavrin"), c.after);
  }
}

TEST_F(SecretStoreTest, ArchiveKeepsTheFirstValue) {
  const std::string key = "legacy.file.secrets/providers.json";
  EXPECT_EQ(run_current_thread(store().archive_legacy_value(key, "YWJj")).value_or(false), true);
  EXPECT_EQ(run_current_thread(store().archive_legacy_value(key, "YWJj")).value_or(false), true);
  EXPECT_EQ(value("SELECT count(*) FROM secrets"), "1");
  EXPECT_EQ(run_current_thread(store().archive_legacy_value(key, "ZGVm")).value_or(true), false);
  EXPECT_EQ(read(key), "YWJj");
}

TEST_F(SecretStoreTest, AValueThatDoesNotOpenIsAFailureNotAnAbsentKey) {
  set("providers", "{}");
  // A value sealed under another name does not open under this one.
  exec("UPDATE secrets SET key='mcp.custom_servers' WHERE key='providers'");
  auto read = run_current_thread(store().read_secret("mcp.custom_servers"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().what(), "Could not read a stored credential");
  auto has = run_current_thread(store().has_secret("mcp.custom_servers"));
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().what(), "Could not read a stored credential");
}

TEST_F(SecretStoreTest, AHelperProcessCannotReachTheSessionCredentials) {
  set("auth.tavrin", "{\"user\":{\"id\":\"u1\"}}");
  set("channels.env", "A=1");
  open(/*helper=*/true);
  auto session = run_current_thread(store().read_secret("auth.tavrin"));
  auto overwrite = run_current_thread(store().set_secret("auth.tavrin", "{}"));
  auto channels = run_current_thread(store().read_secret("channels.env"));
  open();

  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().what(), "Could not read a stored credential");
  ASSERT_FALSE(overwrite);
  EXPECT_EQ(overwrite.error().what(), "Could not store a credential");
  EXPECT_EQ(channels.value_or(std::nullopt), "A=1");
  EXPECT_EQ(read("auth.tavrin"), "{\"user\":{\"id\":\"u1\"}}");
}

TEST_F(SecretStoreTest, ALockedKeyFailsEveryWriteWithItsOwnTextAndKeepsTheRow) {
  set("auth.tavrin", "session");
  const std::string before = row("auth.tavrin");
  AppSecretStore locked(
      AppDatabase(db().connection(), std::make_shared<SecretStoreState>(storage::locked_credential_key())));

  auto set = run_current_thread(locked.set_secret("auth.tavrin", "other"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().what(), "Could not store a credential");
  auto replace = run_current_thread(locked.replace_secret_if_equal("auth.tavrin", "session", std::nullopt));
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error().what(), "Could not update the saved session");
  auto archive = run_current_thread(locked.archive_legacy_value("legacy.file.codex/auth.json", "YQ=="));
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().what(), "Could not archive a credential");
  EXPECT_EQ(row("auth.tavrin"), before);
  EXPECT_EQ(row("legacy.file.codex/auth.json"), "no row");
}

TEST_F(SecretStoreTest, AClosedConnectionFailsWithTheFixedText) {
  AppSecretStore closing = store();
  ASSERT_TRUE(db().connection().close());
  auto read = run_current_thread(closing.read_secret("providers"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().what(), "Could not read a stored credential");
  auto remove = run_current_thread(closing.remove_secret("providers"));
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().what(), "Could not remove a credential");
}

// A record's store follows the database its start-up kept, the failure to open included, and a source
// made before the open sees the open once it is filled.
TEST_F(SecretStoreTest, TheStoreFollowsTheDatabaseTheRecordHolds) {
  auto opened = std::make_shared<OpenedAppDatabase>();
  const AppDatabaseSource source = app_database_source(std::shared_ptr<const OpenedAppDatabase>(opened));
  auto none = secret_store_on(database_from(source));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "could not open the app database: the app database is not open");
  EXPECT_EQ(database_from(AppDatabaseSource{}).error().what(), "the app database is not open");

  opened->fill(fail("tavrin_home unavailable; can't open app db"));
  auto failed = secret_store_on(database_from(source));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "could not open the app database: tavrin_home unavailable; can't open app db");

  opened->fill(db());
  ASSERT_TRUE(run_current_thread(store().set_secret("providers", "kept")));
  auto filled = secret_store_on(database_from(source));
  ASSERT_TRUE(filled) << filled.error().what();
  EXPECT_EQ(run_current_thread(filled->read_secret("providers")).value_or(std::nullopt), "kept");
}

}  // namespace
}  // namespace tavrin::database::app
