#include "database/encrypted/whatsapp_store.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "database/encrypted/encrypted_open.hpp"
#include "database/encrypted/key_files.hpp"
#include "encrypted_test_support.hpp"
#include "platform/account_context.hpp"

namespace tavrin::database::encrypted {
namespace whatsapp_store_test {

namespace fs = std::filesystem;
using testing::EncryptedTest;

// The account context is set once per process: this test program shares whichever account it has.
class WhatsAppStoreTest : public EncryptedTest {
 protected:
  void SetUp() override {
    if (!platform::current_account_id()) {
      // Before any account: the path has no profile to live in.
      EXPECT_EQ(whatsapp_database_path().error().what(), "tavrin home is unavailable");
      ASSERT_TRUE(platform::set_account_context("whatsapp-test"));
    }
    profile_ = platform::profile_dir_for_user(platform::current_account_id().value()).value();
  }

  fs::path store_path() const { return profile_ / "data" / "whatsapp.sqlite"; }

  // Stands in for the WhatsApp client's pool: opens `connections` connections through the hook and
  // keeps them; the first creates the session table.
  struct Pool {
    std::vector<Connection> connections;
  };
  Status start(Pool& pool, int connections = 2) {
    auto open_store = [&pool, connections](const WhatsAppStoreConfig& config) -> Status {
      for (int i = 0; i < connections; ++i) {
        TAVRIN_ASSIGN_OR_RETURN(Connection conn, open_whatsapp_store_connection(config));
        pool.connections.push_back(std::move(conn));
      }
      return pool.connections[0].exec("CREATE TABLE IF NOT EXISTS identity (jid TEXT)");
    };
    return run_current_thread(open_whatsapp_session_store(WhatsAppStoreConfig{}, std::move(open_store)));
  }

  fs::path profile_;
};

TEST_F(WhatsAppStoreTest, FirstStartKeysEveryPooledConnection) {
  ASSERT_EQ(whatsapp_database_path().value(), store_path());
  EXPECT_TRUE(fs::is_directory(store_path().parent_path()));

  // The key and marker exist before the store writes its file.
  bool key_first = false;
  auto open_store = [&](const WhatsAppStoreConfig& config) -> Status {
    key_first = fs::exists(key_file_path(config.path)) && fs::exists(marker_file_path(config.path)) &&
                !fs::exists(config.path);
    TAVRIN_ASSIGN_OR_RETURN(Connection conn, open_whatsapp_store_connection(config));
    return conn.exec("CREATE TABLE identity (jid TEXT); INSERT INTO identity VALUES ('me@s.whatsapp.net')");
  };
  auto started = run_current_thread(open_whatsapp_session_store(WhatsAppStoreConfig{}, std::move(open_store)));
  ASSERT_TRUE(started) << started.error().what();
  EXPECT_TRUE(key_first);
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0]["store"], "whatsapp");
  EXPECT_EQ(outcomes_[0]["action"], "opened");
  EXPECT_EQ(outcomes_[0]["outcome"], "success");

  // Later connections of the pool read the store through the hook; a connection without it cannot.
  Pool pool;
  ASSERT_TRUE(start(pool, 3));
  for (auto& conn : pool.connections) {
    EXPECT_EQ(conn.query_text("SELECT jid FROM identity").value_or("?"), "me@s.whatsapp.net");
  }
  EXPECT_EQ(file_bytes(store_path()).find("s.whatsapp.net"), std::string::npos);
  // Owner-only, as the other stores are, its log files with it.
  for (const fs::path& file : {store_path(), fs::path(store_path().string() + "-wal")}) {
    if (!fs::exists(file)) continue;
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << file;
  }
  auto bare = Connection::open(store_path()).value();
  auto unkeyed = bare.query_int64("SELECT count(*) FROM sqlite_master");
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().what(), "file is not a database");

  // A configuration without a hook never reaches the file unkeyed.
  EXPECT_FALSE(open_whatsapp_store_connection(WhatsAppStoreConfig{store_path(), nullptr}));
}

TEST_F(WhatsAppStoreTest, FailedStartsLeaveTheSessionInPlace) {
  Pool first;
  ASSERT_TRUE(start(first));
  first.connections.clear();
  const std::string store_before = file_bytes(store_path());
  const fs::path key = key_file_path(store_path());
  const std::string key_before = file_bytes(key);

  // The key file is gone while the marker stays.
  fs::rename(key, key.string() + ".aside");
  clear_events();
  Pool missing;
  auto no_key = start(missing);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().what().starts_with("Database key missing; data preserved")) << no_key.error().what();
  EXPECT_TRUE(missing.connections.empty());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0]["failure_type"], "key_missing");
  fs::rename(key.string() + ".aside", key);

  // The store file of another account (its own key) in place of ours.
  const fs::path other = data_root() / "profiles/other-account/data/whatsapp.sqlite";
  fs::create_directories(other.parent_path());
  auto other_key = ensure_database_key(other, keys_);
  ASSERT_TRUE(other_key) << other_key.error().what();
  {
    auto conn = Connection::open(other).value();
    auto keyed = key_whatsapp_connection(conn, other_key->as_string_view());
    ASSERT_TRUE(keyed) << keyed.error().what();
    ASSERT_TRUE(conn.exec("CREATE TABLE identity (jid TEXT)"));
  }
  fs::copy_file(store_path(), temp() / "ours.sqlite");
  fs::copy_file(other, store_path(), fs::copy_options::overwrite_existing);
  const std::string foreign = file_bytes(store_path());
  clear_events();
  Pool wrong;
  auto refused = start(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Could not open the WhatsApp session; existing data preserved");
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0]["outcome"], "failure");
  EXPECT_EQ(outcomes_[0]["failure_type"], "io");
  EXPECT_EQ(file_bytes(store_path()), foreign);
  EXPECT_EQ(file_bytes(key), key_before);

  // Our own file back: the session opens again with nothing lost.
  fs::copy_file(temp() / "ours.sqlite", store_path(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(file_bytes(store_path()), store_before);
  Pool again;
  ASSERT_TRUE(start(again));
  EXPECT_TRUE(again.connections[1].query_int64("SELECT count(*) FROM identity"));
}

// A pooled connection refused under a wrong key closes without checkpointing the log of an interrupted
// session, which under that key reads as empty.
TEST_F(WhatsAppStoreTest, AWrongKeyLeavesTheLogInPlace) {
  const fs::path store = data_root() / "profiles/log-account/data/whatsapp.sqlite";
  const fs::path other = data_root() / "profiles/other-log-account/data/whatsapp.sqlite";
  fs::create_directories(store.parent_path());
  fs::create_directories(other.parent_path());
  auto key = ensure_database_key(store, keys_);
  auto other_key = ensure_database_key(other, keys_);
  ASSERT_TRUE(key && other_key);
  {
    auto conn = Connection::open(store).value();
    ASSERT_TRUE(key_whatsapp_connection(conn, key->as_string_view()));
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
    ASSERT_TRUE(conn.exec("CREATE TABLE identity (jid TEXT); INSERT INTO identity VALUES ('me@s.whatsapp.net')"));
    ASSERT_TRUE(keep_log_on_close(conn, true));
  }
  fs::path log = store;
  log += "-wal";
  const std::string log_before = file_bytes(log);
  ASSERT_FALSE(log_before.empty());
  {
    auto conn = Connection::open(store).value();
    EXPECT_FALSE(key_whatsapp_connection(conn, other_key->as_string_view()));
  }
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(file_bytes(log), log_before);
  auto conn = Connection::open(store).value();
  ASSERT_TRUE(key_whatsapp_connection(conn, key->as_string_view()));
  EXPECT_EQ(conn.query_text("SELECT jid FROM identity").value_or("?"), "me@s.whatsapp.net");
}

TEST_F(WhatsAppStoreTest, DataFolderThatCannotBeCreatedFailsTheStartWithoutAnEvent) {
  fs::create_directories(profile_);
  fs::remove_all(profile_ / "data");
  std::ofstream(profile_ / "data") << "a file where the folder belongs";
  auto path = whatsapp_database_path();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().what().starts_with("create whatsapp session dir: ")) << path.error().what();
  EXPECT_TRUE(path.error().what().ends_with(")")) << path.error().what();

  Pool pool;
  auto started = start(pool);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), path.error().what());
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(WhatsAppStoreTest, SingleUseHookKeysOnce) {
  auto key = ensure_database_key(store_path(), keys_);
  ASSERT_TRUE(key);
  WhatsAppConnectionHook hook(std::move(*key));
  auto conn = Connection::open(store_path()).value();
  ASSERT_TRUE(std::move(hook).key_once(conn));
  EXPECT_TRUE(conn.exec("CREATE TABLE t (a)"));
  EXPECT_EQ(conn.query_int64("PRAGMA busy_timeout").value_or(0), 10000);
  // The key text is gone: a second use cannot key anything.
  auto second = Connection::open(store_path()).value();
  EXPECT_FALSE(std::move(hook).key_once(second));
}

}  // namespace whatsapp_store_test
}  // namespace tavrin::database::encrypted
