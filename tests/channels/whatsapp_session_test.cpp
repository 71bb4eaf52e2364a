// The WhatsApp session store: the sidecar's auth state kept encrypted in the profile's whatsapp.sqlite,
// and its files discarded after a logout or an unlink.
#include "channels/inbound/whatsapp_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels::inbound {
namespace {

namespace fs = std::filesystem;

class WhatsAppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::current_account_id()) {
      ASSERT_TRUE(platform::set_account_context("whatsapp-channel-test"));
    }
  }
  fs::path store() const {
    return platform::profile_dir_for_user(*platform::current_account_id()).value() / "data" / "whatsapp.sqlite";
  }
  test::TempDir temp_{"tavrin-wasession"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
};

TEST_F(WhatsAppSession, AuthStateIsKeptEncryptedAndReadBack) {
  {
    auto opened = run_current_thread(open_whatsapp_session_store());
    ASSERT_TRUE(opened) << opened.error().what();
    auto& session = **opened;
    nlohmann::json changes = {{"creds", {{"creds", R"({"me":{"id":"15550102:4@s.whatsapp.net","lid":"777:4@lid"}})"}}},
                              {"pre-key", {{"1", "one"}, {"2", "two"}}}};
    ASSERT_TRUE(run_current_thread(session.set(changes)));
    ASSERT_TRUE(run_current_thread(session.set({{"pre-key", {{"1", nullptr}}}})));
    auto keys = run_current_thread(session.get("pre-key", {"1", "2", "3"}));
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::map<std::string, std::string>{{"2", "two"}}));
    auto identity = run_current_thread(session.identity());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->phone, "15550102:4@s.whatsapp.net");
    EXPECT_EQ(identity->lid, "777:4@lid");
  }
  std::ifstream file(store(), std::ios::binary);
  std::string head(16, '\0');
  file.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));  // not a plaintext database
  EXPECT_TRUE(fs::exists(store().string() + ".key"));
  // Owner-only from its first byte, like the program's other databases (its log files take its mode).
  for (const std::string& file : {store().string(), store().string() + "-wal"}) {
    if (!fs::exists(file)) continue;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
  }

  // A second open reads what the first stored.
  auto again = run_current_thread(open_whatsapp_session_store());
  ASSERT_TRUE(again);
  auto keys = run_current_thread((*again)->get("pre-key", {"2"}));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at("2"), "two");
}

// A store its key does not open fails with the fixed text and keeps every file as it was: the linked
// account may still be in it, and connecting again tries the same session.
TEST_F(WhatsAppSession, AStoreItsKeyCannotOpenFailsAndKeepsEveryFile) {
  {
    auto opened = run_current_thread(open_whatsapp_session_store());
    ASSERT_TRUE(opened) << opened.error().what();
  }
  const std::string junk(8192, 'x');
  std::ofstream(store(), std::ios::binary | std::ios::trunc) << junk;
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string key = read(store().string() + ".key");

  auto failed = run_current_thread(open_whatsapp_session_store());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(),
            "could not open the WhatsApp session store: Could not open the WhatsApp session; existing data preserved");
  EXPECT_EQ(read(store()), junk);
  EXPECT_EQ(read(store().string() + ".key"), key);
  EXPECT_TRUE(fs::exists(store().string() + ".encrypted"));
}

TEST_F(WhatsAppSession, DiscardRemovesTheFilesAndRetriesFivePasses) {
  fs::create_directories(store().parent_path());
  for (const char* suffix : {"", ".key", ".encrypted", ".encryption.lock"}) std::ofstream(store().string() + suffix) << "x";
  std::vector<std::string> lines;
  DiscardOptions options{.diagnostics = [&](std::string_view line) { lines.emplace_back(line); },
                         .pause = [](std::chrono::milliseconds) -> Task<void> { co_return; },
                         .store = {}};
  ASSERT_TRUE(run_current_thread(discard_whatsapp_session(options)));
  for (const char* suffix : {"", "-wal", "-shm", ".key", ".encrypted"}) EXPECT_FALSE(fs::exists(store().string() + suffix));
  EXPECT_TRUE(fs::exists(store().string() + ".encryption.lock"));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(run_current_thread(discard_whatsapp_session(options)));  // nothing left: still fine

  // A write-ahead log that cannot be removed (a folder in its place) stops each pass there.
  std::ofstream(store().string() + ".key") << "x";
  fs::create_directories(store().string() + "-wal/inside");
  auto failed = run_current_thread(discard_whatsapp_session(options));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "could not remove " + store().string() + "-wal: Is a directory");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[whatsapp] discard attempt 1 failed, retrying: " + failed.error().what());
  EXPECT_TRUE(fs::exists(store().string() + ".key"));  // the files after it are not tried
  fs::remove_all(store().string() + "-wal");
}

}  // namespace
}  // namespace tavrin::channels::inbound
