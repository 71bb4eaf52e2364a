// Dialog picks completed from the recent-file list, written here as GTK writes it, and the walk over a
// most-recently-used index list.
#include <glib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cua/record/recents.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::record {
namespace {

namespace fs = std::filesystem;

class RecentList : public ::testing::Test {
 protected:
  // A file (created unless `exists` is false) that `app` used at `when` seconds.
  fs::path use(const fs::path& relative, const std::string& app, std::int64_t when, bool exists = true,
               bool is_private = false) {
    const fs::path path = root_.path() / relative;
    fs::create_directories(path.parent_path());
    if (exists) std::ofstream(path) << "x";
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    GDateTime* stamp = g_date_time_new_from_unix_utc(when);
    g_bookmark_file_set_application_info(bookmarks_, uri, app.c_str(), (app + " %u").c_str(), 1, stamp, nullptr);
    g_bookmark_file_set_visited_date_time(bookmarks_, uri, stamp);
    if (is_private) g_bookmark_file_set_is_private(bookmarks_, uri, TRUE);
    g_date_time_unref(stamp);
    g_free(uri);
    if (!exists) fs::remove(path);
    return path;
  }

  std::optional<std::string> resolve(std::string_view name, std::string_view app) {
    EXPECT_TRUE(g_bookmark_file_to_file(bookmarks_, xbel_.c_str(), nullptr));
    return resolve_from_recent_lists(name, app, {.xbel = xbel_});
  }

  void TearDown() override { g_bookmark_file_free(bookmarks_); }

  test::TempDir root_{"tavrin-recents"};
  fs::path xbel_ = root_.path() / "recently-used.xbel";
  GBookmarkFile* bookmarks_ = g_bookmark_file_new();
};

TEST_F(RecentList, ARecentFileOfThatNameWinsAndAGoneOneIsPassedOver) {
  const fs::path kept = use("old/Report.pdf", "evince", 100);
  use("new/report.pdf", "evince", 200, /*exists=*/false);
  EXPECT_EQ(resolve("report.PDF", ""), kept.string());
  // Only the last component of what the chooser showed counts.
  EXPECT_EQ(resolve("some/where/report.pdf", ""), kept.string());
  EXPECT_FALSE(resolve("", "evince"));
  EXPECT_FALSE(resolve("missing.pdf", ""));
}

TEST_F(RecentList, WithoutAMatchTheApplicationsLatestFolderDecides) {
  use("docs/a.txt", "mousepad", 100);
  use("notes/b.txt", "mousepad", 300);
  use("elsewhere/c.txt", "gedit", 400);
  std::ofstream(root_.path() / "notes" / "invoice") << "x";
  std::ofstream(root_.path() / "docs" / "plan") << "x";
  // A name without an extension goes straight to the application's folder.
  EXPECT_EQ(resolve("invoice", "mousepad.exe"), (root_.path() / "notes" / "invoice").string());
  // The latest folder does not hold it: none, even though an older folder does.
  EXPECT_FALSE(resolve("plan", "Mousepad"));
  // With no application nothing but the name search is tried.
  EXPECT_FALSE(resolve("invoice", ""));
}

TEST_F(RecentList, AFolderThatIsGoneLetsTheNextEntryOfTheApplicationDecide) {
  use("docs/a.txt", "mousepad", 100);
  use("gone/b.txt", "mousepad", 300);
  fs::remove_all(root_.path() / "gone");
  std::ofstream(root_.path() / "docs" / "plan") << "x";
  EXPECT_EQ(resolve("plan", "mousepad"), (root_.path() / "docs" / "plan").string());
}

TEST_F(RecentList, AnotherApplicationsPrivateEntryIsNeverTheAnswer) {
  const fs::path diary = use("private/diary.pdf", "secret-notes", 200, /*exists=*/true, /*is_private=*/true);
  EXPECT_FALSE(resolve("diary.pdf", "mousepad"));
  EXPECT_FALSE(resolve("diary.pdf", ""));
  EXPECT_EQ(resolve("diary.pdf", "secret-notes"), diary.string()) << "the application that registered it sees it";
}

TEST(MruWalk, IndicesInOrderUpToTheTerminatorSkippingMissingValues) {
  const std::map<std::uint32_t, std::vector<std::uint8_t>> values = {{0, {'a'}}, {2, {'c'}}, {7, {'h'}}};
  const MruLookup lookup = [&](std::uint32_t index) -> std::optional<std::vector<std::uint8_t>> {
    auto it = values.find(index);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  using Bytes = std::vector<std::uint8_t>;
  using Entries = std::vector<Bytes>;
  EXPECT_EQ(read_mru_entries(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, lookup), (Entries{{'c'}, {'a'}}));
  EXPECT_EQ(read_mru_entries(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}, lookup), Entries{});
  EXPECT_EQ(read_mru_entries(Bytes{5, 0, 0, 0, 7, 0, 0, 0}, lookup), (Entries{{'h'}}));
  EXPECT_EQ(read_mru_entries(Bytes{0, 0, 0, 0, 7, 0}, lookup), (Entries{{'a'}}));
  EXPECT_EQ(read_mru_entries(std::nullopt, lookup), Entries{});
}

}  // namespace
}  // namespace tavrin::cua::record
