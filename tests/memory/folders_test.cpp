#include "memory/infra/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "memory/vault/raw_log.hpp"
#include "memory_test_support.hpp"

namespace tavrin::memory {
namespace folders_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class MemoryFolders : public testing::MemoryWorld {
 protected:
  fs::path vault(const std::string& name = "v") {
    fs::path folder = memory_root() / name;
    fs::create_directories(folder);
    return folder;
  }
  static std::vector<std::string> names(const ordered_json& array, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& item : array) out.push_back(item.at(key).get<std::string>());
    return out;
  }
};

TEST(TitleFromSlug, TitlesTheLastComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"projects/alpha-beta_gamma", "Alpha Beta Gamma"},
      {"notes/iOS-tips", "IOS Tips"},
      {"", "Untitled"},
      {"a/ - _", "Untitled"},
      {"straße", "Straße"},
      {"ßig", "SSig"},
      {"émile  zola", "Émile  Zola"},
      {"x/ünter\u00A0über", "Ünter\u00A0Über"},
      // Expanding mappings beyond the Latin ones: Greek with iota subscript, Armenian ligatures.
      {"\u1FB3ra \uFB13e \u0390x", "\u0391\u0399ra \u0544\u0546e \u0399\u0308\u0301x"},
  };
  for (const auto& [slug, title] : cases) EXPECT_EQ(title_from_slug(slug), title) << slug;
}

TEST(VaultHandleName, IsTheFoldersLastNameOrDefault) {
  auto connection = database::DatabaseHandle::open(":memory:");
  ASSERT_TRUE(connection) << connection.error().what();
  const database::vault::Db db(*connection);
  const std::pair<std::string, std::string_view> cases[] = {
      {"/m/work", "work"}, {"/m/work/", "work"}, {"/m/work/.", "work"}, {"work", "work"},
      {"/m/work/..", "default"}, {"/", "default"}, {"", "default"}, {"/m/\xff\xfe", "default"},
  };
  for (const auto& [root, name] : cases) EXPECT_EQ(new_vault_handle(db, root).name, name) << root;
}

TEST_F(MemoryFolders, VaultNamesMustBeOnePlainExistingFolder) {
  vault("v");
  for (std::string_view bad : {"", ".hidden", "..", ".", "a/b", "a\\b"}) {
    auto child = memory_dir_child(bad);
    ASSERT_FALSE(child) << bad;
    EXPECT_EQ(child.error().what(), "invalid vault name: " + std::string(bad));
  }
  auto missing = memory_dir_child("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "vault not found: nope");
  EXPECT_EQ(memory_dir_child("v").value(), memory_root() / "v");
}

TEST_F(MemoryFolders, ListsVaultsDefaultFirstThenByName) {
  EXPECT_EQ(memory_list_vaults().value(), ordered_json::array());  // no memory root yet
  write(memory_root() / "default" / "index.md", "# Index\n");
  write(memory_root() / "Beta" / ".db" / "memory.sqlite", "");
  write(memory_root() / "alpha" / "index.md", "");
  write(memory_root() / ".archive" / "index.md", "");
  vault("plain");                                  // neither index nor database
  write(memory_root() / "file.md", "");            // not a folder
  auto listed = memory_list_vaults();
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"default", "alpha", "Beta"}));
  EXPECT_EQ((*listed)[0].dump(),
            ordered_json({{"name", "default"}, {"path", (memory_root() / "default").string()}, {"is_default", true}})
                .dump());
  EXPECT_FALSE((*listed)[1].at("is_default").get<bool>());
}

TEST_F(MemoryFolders, ListsAVaultFolderHidingReservedAndHiddenEntries) {
  fs::path root = vault();
  for (const char* dir : {"attachments", "skills", "raw", "notes", "Zeta", ".obsidian"}) fs::create_directories(root / dir);
  write(root / "b.md", "b");
  write(root / "A.md", "a");
  write(root / ".hidden.md", "");
  write(root / "notes" / "n.md", "n");
  write(root / "raw2", "");
  fs::create_symlink(root / "A.md", root / "link.md");
  fs::last_write_time(root / "b.md", fs::file_time_type::clock::from_sys(
                                          std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::March / 14 / 2025}}));

  auto listed = memory_list_dir("v", "");
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(names(listed->at("entries")), (std::vector<std::string>{"notes", "Zeta", "A.md", "b.md", "raw2"}));
  EXPECT_FALSE(listed->at("truncated").get<bool>());
  const ordered_json& b = listed->at("entries")[3];
  EXPECT_EQ(b.dump(), R"({"name":"b.md","rel_path":"b.md","kind":"file","mtime":"2025-03-14T00:00:00+00:00"})");
  EXPECT_EQ(listed->at("entries")[0].at("kind"), "dir");

  auto inside = memory_list_dir("v", "notes/");
  ASSERT_TRUE(inside) << inside.error().what();
  EXPECT_EQ(names(inside->at("entries"), "rel_path"), std::vector<std::string>{"notes/n.md"});
  EXPECT_EQ(memory_list_dir("v", "raw").value().at("entries"), ordered_json::array());

  struct Refusal {
    std::string_view rel_path;
    std::string_view error;
  };
  for (const Refusal& r : {Refusal{"missing", "not a directory: missing"}, Refusal{"b.md", "not a directory: b.md"},
                           Refusal{"../v", "path must contain nonempty relative components"}}) {
    auto refused = memory_list_dir("v", r.rel_path);
    ASSERT_FALSE(refused) << r.rel_path;
    EXPECT_EQ(refused.error().what(), r.error);
  }
}

// A time before 1970, by however little, has no mtime; one after it is shown in whole seconds.
TEST_F(MemoryFolders, AnEntrysTimeIsNullBefore1970) {
  fs::path root = vault();
  struct Case {
    const char* name;
    timespec time;
    ordered_json mtime;
  };
  const Case cases[] = {
      {"a-second-before.md", {-1, 0}, nullptr},
      {"a-microsecond-before.md", {-1, 999'999'000}, nullptr},
      {"the-epoch.md", {0, 0}, "1970-01-01T00:00:00+00:00"},
      {"just-after.md", {0, 700'000'000}, "1970-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    write(root / c.name, "");
    const timespec times[2] = {c.time, c.time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / c.name).c_str(), times, 0), 0) << c.name;
  }
  auto listed = memory_list_dir("v", "");
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->at("entries").size(), std::size(cases));
  for (const ordered_json& entry : listed->at("entries")) {
    const auto name = entry.at("name").get<std::string>();
    const auto* c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.name == name; });
    ASSERT_NE(c, std::end(cases)) << name;
    EXPECT_EQ(entry.at("mtime"), c->mtime) << name;
  }
}

TEST_F(MemoryFolders, AListingStopsAtItsLimit) {
  fs::path root = vault();
  fs::create_directories(root / "many");
  for (std::size_t i = 0; i < kMaxDirEntries; ++i) std::ofstream(root / "many" / std::to_string(i));
  auto listed = memory_list_dir("v", "many");
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(listed->at("entries").size(), kMaxDirEntries);
  EXPECT_TRUE(listed->at("truncated").get<bool>());
}

TEST_F(MemoryFolders, LogPagesGoNewestFirstAndPageByStrictlyEarlierTimes) {
  fs::path root = vault();
  constexpr std::int64_t kBase = 1'741'939'200'000'000'000;  // 2025-03-14T08:00:00Z
  const std::int64_t times[] = {kBase, kBase + 1'500'000'000, kBase + 2'000'000'000, kBase + 2'000'000'000,
                                kBase + 86'400'000'000'000};
  int n = 0;
  for (std::int64_t ts : times) {
    LogEvent event{.ts_ns = ts, .source = "chat", .kind = "turn", .text = "e" + std::to_string(n++)};
    if (n == 1) event.actor = "me";
    ASSERT_TRUE(append_log_event(raw_logs_dir(root), event));
  }
  auto first = memory_list_logs("v", std::nullopt, 2);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(names(first->at("events"), "text"), (std::vector<std::string>{"e4", "e3"}));
  EXPECT_EQ(first->at("next_cursor"), "2025-03-14T08:00:02+00:00");
  // e2 has the cursor's very time and did not fit: no later page returns it.
  auto second = memory_list_logs("v", first->at("next_cursor").get<std::string>(), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(names(second->at("events"), "text"), (std::vector<std::string>{"e1", "e0"}));
  EXPECT_EQ(second->at("next_cursor"), nullptr);
  EXPECT_EQ(second->at("events")[0].dump(),
            R"({"ts":"2025-03-14T08:00:01.500+00:00","source":"chat","kind":"turn","text":"e1","actor":null})");
  EXPECT_EQ(second->at("events")[1].at("actor"), "me");

  EXPECT_EQ(memory_list_logs("v", std::nullopt, 0).value().at("events").size(), 1u);
  EXPECT_EQ(memory_list_logs("v", std::nullopt, 10'000).value().at("events").size(), 5u);
  EXPECT_EQ(memory_list_logs("v", "2025-03-14T09:00:01.6+01:00", std::nullopt).value().at("events").size(), 2u);
  auto bad = memory_list_logs("v", "yesterday", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("invalid `before` timestamp: ")) << bad.error().what();
  EXPECT_EQ(memory_list_logs(vault("empty").filename().string(), std::nullopt, std::nullopt).value().dump(),
            R"({"events":[],"next_cursor":null})");
}

TEST_F(MemoryFolders, ReadsAttachmentsInsideTheAttachmentsFolderOnly) {
  fs::path root = vault();
  write(root / "attachments" / "img" / "a.bin", std::string("\x00\xff\x41", 3));
  write(root / "secret.txt", "s");
  EXPECT_EQ(memory_read_attachment("v", "img/a.bin").value().dump(), "[0,255,65]");
  struct Refusal {
    std::string_view path;
    std::string_view error;
  };
  for (const Refusal& r : {Refusal{"img/none.bin", "attachment not found: img/none.bin"},
                           Refusal{"img", "attachment not found: img"},
                           Refusal{"../secret.txt", "path must contain nonempty relative components"},
                           Refusal{"CON", "path contains a reserved device name"}}) {
    auto refused = memory_read_attachment("v", r.path);
    ASSERT_FALSE(refused) << r.path;
    EXPECT_EQ(refused.error().what(), r.error);
  }
}

}  // namespace folders_test
}  // namespace tavrin::memory
