// The single-user layout's data moving into the first account's profile: what moves where, what stays,
// the record of the move, the paths rewritten, and the moves that must refuse.
#include "accounts/legacy_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/account_folders.hpp"

namespace tavrin::accounts {
namespace {

namespace fs = std::filesystem;
using testing::AccountFolders;

// A runtime package counts as valid when it holds a file named "valid".
const LegacyDataMoveServices kServices{.is_valid_runtime_package = [](const fs::path& folder) {
  return fs::exists(folder / "valid");
}};

class LegacyDataMove : public ::testing::Test {
 protected:
  std::string owner_record() const { return AccountFolders::read(folders_.root() / "control" / "data-owner.json"); }
  AccountFolders folders_;
};

TEST_F(LegacyDataMove, TheSingleUserLayoutMovesIntoTheFirstProfileOnce) {
  const fs::path A = folders_.root();
  const fs::path H = folders_.home_product();
  const fs::path P = folders_.profile("abc");
  AccountFolders::write(A / "strategies.json", R"({"notes":")" + (H / "notes.txt").string() + R"("})");
  AccountFolders::write(A / "logs" / "tavrin.log", "old log");
  for (const char* kept : {"webchannel.json", "nmhost.log", "nmhost-manifest.json"}) AccountFolders::write(H / kept, kept);
  AccountFolders::write(H / "secrets" / "asr.json", "asr");
  AccountFolders::write(H / "secrets" / "other.json", "other");
  AccountFolders::write(H / "data.deleting-x" / "f", "f");
  AccountFolders::write(H / "notes.txt", "notes");
  AccountFolders::write(H / "codex" / "config.toml", "config");
  AccountFolders::write(H / "codex" / "runtime" / "0.1.0" / "valid", "");
  AccountFolders::write(H / "memory" / "v" / "sources.yaml", "sources:\n  - path: " + (H / "data" / "x").string() + "\n");

  ASSERT_TRUE(migrate_legacy_data("abc", kServices));

  EXPECT_EQ(owner_record(), R"({"user_id":"abc","complete":true})");
  EXPECT_EQ(AccountFolders::mode(A / "control" / "data-owner.json"), 0600u);
  for (const fs::path& moved : {P / "asr.json", P / "secrets" / "other.json", P / "timeline" / "data.deleting-x" / "f",
                                P / "notes.txt", P / "logs" / "tavrin.log", P / "codex" / "config.toml",
                                A / "codex" / "runtime" / "0.1.0" / "valid"}) {
    EXPECT_TRUE(fs::exists(moved)) << moved;
  }
  for (const char* kept : {"webchannel.json", "nmhost.log", "nmhost-manifest.json"}) {
    EXPECT_EQ(AccountFolders::read(H / kept), kept);
    EXPECT_FALSE(fs::exists(P / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(H / "secrets" / "asr.json"));
  EXPECT_FALSE(fs::exists(A / "logs"));
  // Stored paths follow the data: JSON rewritten as JSON, YAML scalar by scalar.
  EXPECT_NE(AccountFolders::read(P / "strategies.json").find((P / "notes.txt").string()), std::string::npos);
  const std::string sources = AccountFolders::read(P / "memory" / "v" / "sources.yaml");
  EXPECT_NE(sources.find((P / "timeline" / "data" / "x").string()), std::string::npos) << sources;
  EXPECT_NE(sources.find("path:"), std::string::npos) << sources;

  // Another account, and the same one again, find the move done and touch nothing.
  AccountFolders::write(A / "model.txt", "later");
  ASSERT_TRUE(migrate_legacy_data("xyz", kServices));
  ASSERT_TRUE(migrate_legacy_data("abc", kServices));
  EXPECT_EQ(AccountFolders::read(A / "model.txt"), "later");
  EXPECT_FALSE(fs::exists(folders_.profile("xyz")));
}

TEST_F(LegacyDataMove, AClashFailsTheMoveWhichStaysIncompleteUntilItIsGone) {
  const fs::path A = folders_.root();
  const fs::path P = folders_.profile("abc");
  AccountFolders::write(A / "strategies.json", R"({"v":"old"})");
  AccountFolders::write(P / "strategies.json", R"({"v":"new"})");
  AccountFolders::write(A / "logs" / "a.log", "a");
  AccountFolders::write(P / "logs" / "b.log", "b");

  for (int start = 0; start < 2; ++start) {
    auto moved = migrate_legacy_data("abc", kServices);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().what(), "Cannot move " + (A / "strategies.json").string() + ": " +
                                        (P / "strategies.json").string() + " already exists");
    EXPECT_EQ(owner_record(), R"({"user_id":"abc","complete":false})");
    EXPECT_EQ(AccountFolders::read(A / "strategies.json"), R"({"v":"old"})");
  }
  // The folders before the clash merged entry by entry.
  EXPECT_TRUE(fs::exists(P / "logs" / "a.log"));
  EXPECT_TRUE(fs::exists(P / "logs" / "b.log"));

  fs::remove(P / "strategies.json");
  ASSERT_TRUE(migrate_legacy_data("abc", kServices));
  EXPECT_EQ(AccountFolders::read(P / "strategies.json"), R"({"v":"old"})");
  EXPECT_EQ(owner_record(), R"({"user_id":"abc","complete":true})");
}

// A file where a folder of the old layout stood holds none of that folder's entries: the fixed pair
// through it has nothing to move, and the file itself moves like any other entry.
TEST_F(LegacyDataMove, AFileWhereAnOldFolderStoodMovesAsAnEntry) {
  const fs::path H = folders_.home_product();
  const fs::path P = folders_.profile("abc");
  AccountFolders::write(H / "secrets", "a file");
  ASSERT_TRUE(migrate_legacy_data("abc", kServices));
  EXPECT_EQ(AccountFolders::read(P / "secrets"), "a file");
  EXPECT_FALSE(fs::exists(P / "asr.json"));
  EXPECT_EQ(owner_record(), R"({"user_id":"abc","complete":true})");
}

// A record of the move that does not read (left empty by a disk that filled up, say) stops the move before
// anything is touched, and the failure names the file.
TEST_F(LegacyDataMove, ADamagedRecordOfTheMoveIsNamedAndNothingMoves) {
  const fs::path A = folders_.root();
  AccountFolders::write(A / "control" / "data-owner.json", "");
  AccountFolders::write(A / "strategies.json", "{}");
  auto moved = migrate_legacy_data("abc", kServices);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().what().starts_with((A / "control" / "data-owner.json").string() + ": invalid JSON"))
      << moved.error().what();
  EXPECT_EQ(owner_record(), "");
  EXPECT_TRUE(fs::exists(A / "strategies.json"));
  EXPECT_FALSE(fs::exists(folders_.profile("abc")));
}

TEST_F(LegacyDataMove, MovesThatRefuse) {
  const fs::path A = folders_.root();
  const fs::path P = folders_.profile("abc");
  // A link to a folder is never merged through, even onto a folder.
  AccountFolders::write(folders_.temp() / "elsewhere" / "x", "x");
  fs::create_directories(A);
  fs::create_symlink(folders_.temp() / "elsewhere", A / "cache");
  fs::create_directories(P / "cache");
  auto link = move_path(A / "cache", P / "cache");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().what(), "Cannot move " + (A / "cache").string() + ": " + (P / "cache").string() + " already exists");
  EXPECT_TRUE(fs::exists(folders_.temp() / "elsewhere" / "x"));

  // A missing source is nothing to move.
  EXPECT_TRUE(move_path(A / "absent", P / "absent"));

  // rename(2) does not cross file systems: the data stays where it was.
  const fs::path shm = "/dev/shm";
  struct stat here {}, there {};
  if (::stat(shm.c_str(), &there) != 0 || ::stat(folders_.temp().c_str(), &here) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  std::error_code ec;
  const fs::path source = shm / ("tavrin-accounts-" + std::to_string(::getpid()));
  fs::create_directories(source, ec);
  AccountFolders::write(source / "f", "f");
  auto across = move_path(source / "f", P / "f");
  fs::remove_all(source, ec);
  ASSERT_FALSE(across);
  EXPECT_TRUE(across.error().what().starts_with("Could not move " + (source / "f").string() + " to " +
                                                (P / "f").string() + ": "))
      << across.error().what();
}

TEST_F(LegacyDataMove, RuntimePackagesMergeKeepingTheValidCopy) {
  const fs::path from = folders_.home_product() / "codex" / "runtime";
  const fs::path to = folders_.root() / "codex" / "runtime";
  AccountFolders::write(from / "1.0.0" / "valid", "old valid");
  AccountFolders::write(to / "1.0.0" / "valid", "shared valid");
  AccountFolders::write(from / "2.0.0" / "valid", "old valid");
  AccountFolders::write(to / "2.0.0" / "broken", "shared broken");
  AccountFolders::write(from / "3.0.0" / "broken", "old broken");
  AccountFolders::write(to / "3.0.0" / "broken", "shared broken");
  ASSERT_TRUE(merge_runtime_packages(from, to, kServices.is_valid_runtime_package));

  EXPECT_EQ(AccountFolders::read(to / "1.0.0" / "valid"), "shared valid");
  EXPECT_TRUE(fs::exists(from / "1.0.0"));
  EXPECT_EQ(AccountFolders::read(to / "2.0.0" / "valid"), "old valid");
  EXPECT_TRUE(fs::exists(from / "3.0.0"));
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(to)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".incomplete-")) continue;
    ++set_aside;
    EXPECT_EQ(name.size(), std::string(".incomplete-").size() + 6);
    EXPECT_EQ(AccountFolders::read(entry.path() / "2.0.0" / "broken"), "shared broken");
  }
  EXPECT_EQ(set_aside, 1);
}

TEST_F(LegacyDataMove, AnOptionalConfigThatDoesNotParseStaysByteForByte) {
  const fs::path P = folders_.profile("abc");
  const std::string broken = "sources: [unclosed\n";
  AccountFolders::write(P / "memory" / "v" / "sources.yaml", broken);
  AccountFolders::write(P / "memory" / "vaults.json", "{not json");
  // Several documents in one file: rewriting the first alone would drop the others.
  const std::string documents = "path: /old/a\n---\npath: /old/b\n";
  AccountFolders::write(P / "memory" / "w" / "sources.yaml", documents);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rewrite_optional_configs(P, {{"/old", "/new"}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(AccountFolders::read(P / "memory" / "v" / "sources.yaml"), broken);
  EXPECT_EQ(AccountFolders::read(P / "memory" / "w" / "sources.yaml"), documents);
  EXPECT_NE(err.find("[accounts] Leaving invalid optional config " + (P / "memory" / "w" / "sources.yaml").string() +
                     " unchanged: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[accounts] Leaving invalid optional config " + (P / "memory" / "v" / "sources.yaml").string() +
                     " unchanged: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[accounts] Leaving invalid optional config " + (P / "memory" / "vaults.json").string()),
            std::string::npos);
}

// A config that is not text fails the move and is left byte for byte; the failure names it.
TEST_F(LegacyDataMove, AnOptionalConfigThatIsNotTextFailsTheMoveUnchanged) {
  const fs::path P = folders_.profile("abc");
  for (const fs::path& config : {P / "memory" / "vaults.json", P / "memory" / "v" / "sources.yaml"}) {
    const std::string bytes = std::string("path: /old/a # caf\xe9\n");
    AccountFolders::write(config, bytes);
    auto rewritten = rewrite_optional_configs(P, {{"/old", "/new"}});
    ASSERT_FALSE(rewritten) << config;
    EXPECT_EQ(rewritten.error().what(), config.string() + ": not valid UTF-8 text");
    EXPECT_EQ(AccountFolders::read(config), bytes);
    fs::remove(config);
  }
}

// A vault folder kept elsewhere through a link of its own has its sources rewritten where the link leads:
// refusing the link would fail the move at every start.
TEST_F(LegacyDataMove, AVaultFolderThatIsALinkHasItsSourcesRewrittenWhereTheLinkLeads) {
  const fs::path P = folders_.profile("abc");
  const fs::path elsewhere = folders_.temp() / "vault-elsewhere";
  AccountFolders::write(elsewhere / "sources.yaml", "path: /old/a\n");
  fs::create_directories(P / "memory");
  fs::create_directory_symlink(elsewhere, P / "memory" / "v");
  ASSERT_TRUE(rewrite_optional_configs(P, {{"/old", "/new"}}));
  EXPECT_TRUE(fs::is_symlink(P / "memory" / "v"));
  EXPECT_NE(AccountFolders::read(elsewhere / "sources.yaml").find("/new/a"), std::string::npos);
}

TEST_F(LegacyDataMove, ALargeOptionalConfigIsRewrittenToo) {
  const fs::path P = folders_.profile("abc");
  // Beyond a mebibyte, as a strategies file with long notes may be.
  const std::string filler(std::size_t{3} << 19, 'x');
  AccountFolders::write(P / "strategies.json", R"({"filler":")" + filler + R"(","notes":"/old/notes.txt"})");
  ASSERT_TRUE(rewrite_optional_configs(P, {{"/old", "/new"}}));
  EXPECT_NE(AccountFolders::read(P / "strategies.json").find(R"("notes": "/new/notes.txt")"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::accounts
