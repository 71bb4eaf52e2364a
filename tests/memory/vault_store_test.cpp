#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "database/storage/storage_path.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/vault/layout.hpp"
#include "memory/vault/paths.hpp"
#include "memory/vault/scan.hpp"
#include "memory/vault/write.hpp"
#include "memory/vault/yaml_limits.hpp"
#include "child_process.hpp"
#include "memory_test_support.hpp"
#include "vault_world.hpp"
#include "support/eventually.hpp"

namespace tavrin::memory::vault {
namespace vault_store_test {

namespace fs = std::filesystem;
using database::vault::Db;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path fixture_vault() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  fs::path root = source != nullptr ? fs::path(source) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  return root / "tests" / "memory" / "fixtures" / "vault";
}

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".db") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !it->is_symlink()) files[it->path().lexically_relative(root).string()] = slurp(it->path());
  }
  return files;
}

// The vault with its index open, and the interface events the memory store sends as their JSON.
class VaultStore : public memory::testing::VaultWorld {
 protected:
  void SetUp() override { open_vault([](const nlohmann::json& payload) { return payload.dump(); }); }

  Result<std::int64_t> put(std::string slug, std::string text) {
    return run_current_thread(put_vault_page(vault(), parse_vault_page(slug, text)));
  }
};

// ---- paths and the page write ----

TEST_F(VaultStore, SlugsMapToCheckedPageFiles) {
  auto plan = vault_page_path(vault(), "projects/plan");
  ASSERT_TRUE(plan) << plan.error().what();
  EXPECT_EQ(*plan, fs::canonical(root()) / "projects" / "plan.md");
  // Names beginning with "." at any depth too: the scan and the watcher never read a page there.
  for (const char* slug : {"../escape", "con", "a//b", "raw/x", "attachments/x", "skills/x", ".db/x", ".obsidian/x",
                           ".notes/plan", "notes/.drafts/plan", "notes/.plan", ".plan"}) {
    SCOPED_TRACE(slug);
    auto refused = vault_page_path(vault(), slug);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_input") << refused.error().what();
    EXPECT_FALSE(put(slug, "x"));
  }
  EXPECT_TRUE(vault_page_path(vault(), "raw")) << "a page named raw is no folder";
  EXPECT_FALSE(fs::exists(root() / "raw" / "x.md"));
  EXPECT_FALSE(fs::exists(memory_root() / "escape.md"));
  EXPECT_FALSE(fs::exists(root() / ".notes"));
  EXPECT_FALSE(fs::exists(root() / "notes" / ".plan.md"));
  EXPECT_TRUE(vault_page_path(vault(), "notes/v1.2/plan.x")) << "a dot inside a name is no hidden name";
}

TEST_F(VaultStore, APageWriteReplacesTheFileIndexesItAndAnnouncesIt) {
  const auto id = put("projects/plan", "Plan body #work [[index]]");
  ASSERT_TRUE(id);
  const fs::path file = root() / "projects" / "plan.md";
  EXPECT_EQ(slurp(file), "---\ntitle: Plan\n---\nPlan body #work [[index]]\n");
  EXPECT_EQ(text("SELECT title || '|' || frontmatter || '|' || (SELECT group_concat(tag) FROM tags) FROM pages"),
            "Plan|null|work");
  EXPECT_TRUE(std::regex_match(text("SELECT file_mtime FROM pages"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
  auto own = own_writes_->find(file);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->sha256, sha256_hex(byte_view(slurp(file))));

  const std::string chunks = text("SELECT group_concat(id) FROM content_chunks");
  EXPECT_EQ(put("projects/plan", "Plan body #work [[index]]"), id);  // a rewrite keeps the row id
  EXPECT_EQ(text("SELECT group_concat(id) FROM content_chunks"), chunks);
  ASSERT_TRUE(put("index", "Top"));
  const std::string upsert = R"({"op":"upsert","parent":"projects","slug":"projects/plan","vault":"default"})";
  EXPECT_EQ(events(), (std::vector<std::string>{upsert, upsert,
                                               R"({"op":"upsert","parent":"","slug":"index","vault":"default"})"}));
  // No temporary file is left beside the page.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "projects"), fs::directory_iterator()), 1);
}

TEST_F(VaultStore, APageNamedUpToTheFileNameLimitIsWrittenAndRewritten) {
  // 252 bytes of two-byte characters and ".md": the file system's longest name.
  std::string slug;
  for (int i = 0; i < 126; ++i) slug += "\xC3\xA9";
  ASSERT_TRUE(put("notes/" + slug, "Long")) << put("notes/" + slug, "Long").error().what();
  const std::string title = title_from_slug(slug);
  EXPECT_EQ(slurp(root() / "notes" / (slug + ".md")), "---\ntitle: " + title + "\n---\nLong\n");

  // Written by hand without front matter: the scan rewrites it in standard form.
  MemoryWorld::write(root() / (slug + ".md"), "By hand\n");
  auto scanned = run_current_thread(scan_vault(vault()));
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(slurp(root() / (slug + ".md")), "---\ntitle: " + title + "\n---\nBy hand\n");
  EXPECT_EQ(text("SELECT compiled_body FROM pages WHERE slug = '" + slug + "'"), "By hand\n");
  for (const fs::path& folder : {root(), root() / "notes"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().find(".tmp-") != std::string::npos) << entry.path();
    }
  }
}

TEST_F(VaultStore, AReadOnlyPageIsNeverReplacedYetStillIndexed) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes read-only files";
  const fs::path file = root() / "notes" / "kept.md";
  MemoryWorld::write(file, "Kept as written\n");  // no front matter: the scan would rewrite it
  fs::permissions(file, fs::perms(0444));
  MemoryWorld::write(root() / "locked" / "page.md", "In a read-only folder\n");
  fs::permissions(root() / "locked", fs::perms(0500));

  auto refused = put("notes/kept", "Replaced");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "write page " + (fs::canonical(root()) / "notes" / "kept.md").string() + ": " +
                                        std::strerror(EACCES));
  EXPECT_EQ(slurp(file), "Kept as written\n");

  auto scanned = run_current_thread(scan_vault(vault()));
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(slurp(file), "Kept as written\n");
  EXPECT_EQ(slurp(root() / "locked" / "page.md"), "In a read-only folder\n");
  EXPECT_EQ(text("SELECT group_concat(slug || '=' || compiled_body, '|') FROM (SELECT * FROM pages ORDER BY slug)"),
            "locked/page=In a read-only folder\n|notes/kept=Kept as written\n");
  fs::permissions(root() / "locked", fs::perms(0700));
}

TEST_F(VaultStore, AFailedIndexKeepsTheNewFileAndTheOldRowsAndSendsNothing) {
  ASSERT_TRUE(put("p", "old"));
  ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) {
    return c.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON pages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  })));
  auto failed = put("p", "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "sqlite call: Error(\"refused\")");
  EXPECT_EQ(slurp(root() / "p.md"), "---\ntitle: P\n---\nnew\n");
  EXPECT_EQ(text("SELECT compiled_body FROM pages"), "old");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(VaultStore, LinksOnTheWayToAPageAreNeverFollowed) {
  const fs::path outside = temp() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root() / "real");
  MemoryWorld::write(root() / "real" / "target.md", "kept\n");
  fs::create_directory_symlink(outside, root() / "linked");
  fs::create_directory_symlink(root() / "real", root() / "inner-folder");
  fs::create_symlink(root() / "real" / "target.md", root() / "inner-file.md");
  for (const char* slug : {"linked/plan", "inner-folder/plan", "inner-file"}) {
    SCOPED_TRACE(slug);
    auto refused = put(slug, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_input") << refused.error().what();
  }
  EXPECT_NE(put("inner-file", "x").error().what().find(kLinkInPagePath), std::string::npos);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root() / "real" / "plan.md"));
  EXPECT_EQ(slurp(root() / "real" / "target.md"), "kept\n");
}

TEST_F(VaultStore, AVaultWhoseFolderIsALinkIsReadThroughTheFolderItNames) {
  // The vault lives in a synced folder; the memory root holds a link to it.
  const fs::path synced = temp() / "synced" / "brain";
  fs::create_directories(synced);
  MemoryWorld::write(synced / "notes" / "plan.md", "Plan body\n");
  const fs::path outside = temp() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, synced / "linked");
  const fs::path linked = memory_root() / "work";
  fs::create_directory_symlink(synced, linked);

  VaultHandle handle = new_vault_handle(*db_, linked);
  EXPECT_EQ(handle.name, "work");
  EXPECT_EQ(handle.root, fs::canonical(synced));
  auto scanned = run_current_thread(scan_vault(handle));
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(*scanned, 1u);
  EXPECT_EQ(slurp(synced / "notes" / "plan.md"), "---\ntitle: Plan\n---\nPlan body\n");
  EXPECT_EQ(vault_page_path(handle, "notes/plan").value_or(fs::path()), fs::canonical(synced) / "notes" / "plan.md");
  ASSERT_TRUE(run_current_thread(put_vault_page(handle, parse_vault_page("index", "Top"))));
  EXPECT_TRUE(fs::is_regular_file(synced / "index.md"));

  // Below the resolved folder, links are refused as in any vault.
  auto refused = run_current_thread(put_vault_page(handle, parse_vault_page("linked/plan", "x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_input") << refused.error().what();
  EXPECT_TRUE(fs::is_empty(outside));

  auto read = run_current_thread(memory_read_page(*db_, "work", "notes/plan"));
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ((*read)["body"], "Plan body\n");
}

// ---- the start-up scan ----

TEST_F(VaultStore, AHandWrittenVaultSurvivesStartUpsChangedOnlyWhereNothingIsLost) {
  fs::copy(fixture_vault(), root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path outside = temp() / "outside";
  fs::create_directories(outside / "folder");
  MemoryWorld::write(outside / "elsewhere.md", "not the vault's\n");
  MemoryWorld::write(outside / "folder" / "page.md", "not the vault's\n");
  fs::create_symlink(outside / "elsewhere.md", root() / "outside.md");
  fs::create_directory_symlink(outside / "folder", root() / "outside-folder");
  std::map<std::string, std::string> before = snapshot(root());

  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(scan_vault(vault()));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error().what();

  std::map<std::string, std::string> expected = before;
  expected["index.md"] = "---\ntitle: Index\n---\n" + before["index.md"];
  expected["deep/raw/kept.md"] = "---\ntitle: Kept\n---\n" + before["deep/raw/kept.md"];
  expected["quoted.md"] =
      "---\ndone: \"true\"\nkind: project\ntitle: Quoted\nyear: \"2024\"\n---\nA body that keeps #tags.\n";
  std::map<std::string, std::string> after = snapshot(root());
  EXPECT_EQ(after, expected);
  EXPECT_EQ(slurp(outside / "elsewhere.md"), "not the vault's\n");

  const std::string pages =
      "broken-yaml crlf deep/raw/kept index notes/dup notes/standard odd-yaml quoted";
  EXPECT_EQ(*scanned, 8u);
  EXPECT_EQ(text("SELECT group_concat(slug, ' ') FROM (SELECT slug FROM pages ORDER BY slug)"), pages);
  EXPECT_EQ(text("SELECT title || '|' || frontmatter FROM pages WHERE slug = 'broken-yaml'"), "Broken Yaml|null");
  EXPECT_EQ(text("SELECT frontmatter FROM pages WHERE slug = 'odd-yaml'"),
            R"({"again":["one","two"],"aliases":["one","two"],"title":"Odd","when":"2024-01-05"})");
  EXPECT_EQ(text("SELECT compiled_body FROM pages WHERE slug = 'crlf'"), "Line one\r\n\r\nLine two\r\n");
  EXPECT_NE(printed.find("memory::scan_vault skipped " + (root() / "utf16.md").string() + ": read "), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("memory::scan_vault skipped " + (root() / "con.md").string() + ": " +
                         std::string(database::storage::kReservedDeviceName)),
            std::string::npos)
      << printed;

  // The next start-up writes nothing: every file keeps its bytes and its time.
  std::map<std::string, fs::file_time_type> times;
  for (const auto& [name, bytes] : after) times[name] = fs::last_write_time(root() / name);
  ::testing::internal::CaptureStderr();
  auto again = run_current_thread(scan_vault(vault()));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 8u);
  EXPECT_EQ(snapshot(root()), after);
  for (const auto& [name, time] : times) EXPECT_EQ(fs::last_write_time(root() / name), time) << name;
}

TEST_F(VaultStore, AScanLeavesAlonePagesTheIndexHoldsAsTheyAre) {
  auto scan = [&](ScanPlan plan = {}) {
    ::testing::internal::CaptureStderr();
    auto scanned = run_current_thread(scan_vault(vault(), std::move(plan)));
    (void)::testing::internal::GetCapturedStderr();
    return scanned ? *scanned : 999u;
  };
  MemoryWorld::write(root() / "a.md", "A links [[b]]\n");
  EXPECT_EQ(scan(), 1u);
  MemoryWorld::write(root() / "b.md", "B\n");
  std::size_t seen = events().size();
  EXPECT_EQ(scan(), 2u);
  EXPECT_EQ(events().size(), seen + 1) << "b alone";
  // a's link can find b once b is in the index: a is indexed again, the link found.
  EXPECT_EQ(scan(), 2u);
  EXPECT_EQ(events().size(), seen + 2);
  EXPECT_EQ(text("SELECT d.slug FROM links l JOIN pages d ON d.id = l.dst_page"), "b");
  seen = events().size();
  EXPECT_EQ(scan(), 2u);
  EXPECT_EQ(events().size(), seen) << "nothing changed: nothing indexed again";

  // Rows that no longer render to the file, and a file touched without a change: both indexed again.
  ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) {
    return c.exec("UPDATE pages SET compiled_body = 'stale' WHERE slug = 'b'");
  })));
  fs::last_write_time(root() / "a.md", fs::last_write_time(root() / "a.md") + std::chrono::seconds(5));
  EXPECT_EQ(scan(), 2u);
  EXPECT_EQ(events().size(), seen + 2);
  EXPECT_NE(text("SELECT compiled_body FROM pages WHERE slug = 'b'"), "stale");

  // A large page, new or changed, can be left to later: named, not counted, not indexed.
  MemoryWorld::write(root() / "big.md", std::string(300, 'x') + "\n");
  MemoryWorld::write(root() / "b.md", "B changed\n");
  ScanPlan plan{.defer_above = 200, .deferred = std::make_shared<ScanLeftovers>()};
  EXPECT_EQ(scan(plan), 2u);
  EXPECT_EQ(plan.deferred->large, std::vector<fs::path>{root() / "big.md"});
  EXPECT_TRUE(plan.deferred->past_budget.empty());
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM pages WHERE slug = 'big'"), "0");
  EXPECT_EQ(text("SELECT compiled_body FROM pages WHERE slug = 'b'"), "B changed\n");

  // Once the vault's stop is requested, the scan gives up.
  std::stop_source quit;
  quit.request_stop();
  VaultHandle stopping = vault();
  stopping.stop = quit.get_token();
  auto stopped = run_current_thread(scan_vault(stopping));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "stopped");
}

TEST_F(VaultStore, AScanPastItsBudgetLeavesTheNewAndChangedPagesAndStillKnowsTheUnchangedOnes) {
  // Pages over more batches than one, so that the later ones are looked at once the budget is spent.
  constexpr int kOld = 300;
  for (int p = 0; p < kOld; ++p) MemoryWorld::write(root() / ("old" + std::to_string(p) + ".md"), "Old " + std::to_string(p) + "\n");
  ::testing::internal::CaptureStderr();
  auto first = run_current_thread(scan_vault(vault()));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, std::size_t{kOld});

  std::set<fs::path> changed;
  for (int p = 0; p < 200; ++p) {
    const fs::path added = root() / ("new" + std::to_string(p) + ".md");
    MemoryWorld::write(added, "New " + std::to_string(p) + "\n");
    changed.insert(added);
  }
  for (int p = 0; p < 10; ++p) {
    // Changed at the same second, and the same bytes at another time: both told apart from the rest.
    const fs::path edited = root() / ("old" + std::to_string(p) + ".md");
    const auto time = fs::last_write_time(edited);
    MemoryWorld::write(edited, "Edited " + std::to_string(p) + "\n");
    fs::last_write_time(edited, time);
    const fs::path touched = root() / ("old" + std::to_string(100 + p) + ".md");
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));
    changed.insert({edited, touched});
  }

  ScanPlan plan{.defer_above = 1000, .budget_pages = 3, .deferred = std::make_shared<ScanLeftovers>()};
  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(scan_vault(vault(), plan));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(*scanned, std::size_t{kOld - 20 + 3});
  EXPECT_TRUE(plan.deferred->large.empty());
  const std::set<fs::path> left(plan.deferred->past_budget.begin(), plan.deferred->past_budget.end());
  EXPECT_EQ(left.size(), plan.deferred->past_budget.size()) << "each named once";
  EXPECT_EQ(left.size(), changed.size() - 3);
  EXPECT_TRUE(std::includes(changed.begin(), changed.end(), left.begin(), left.end())) << "only new or changed pages";
  // What was left is not in the index as it is now: a new page has no row, a changed one its old text.
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM pages WHERE slug LIKE 'new%'"),
            std::to_string(std::count_if(changed.begin(), changed.end(), [&](const fs::path& file) {
              return file.filename().string().starts_with("new") && !left.contains(file);
            })));

  // The budget counts bytes too: a page that would pass it is left, and so is every one after it. A page
  // left is not read: one that is no text is named by the background, not by the scan.
  const fs::path unreadable = root() / "unreadable.md";
  MemoryWorld::write(unreadable, "\xff\xfe" + std::string(10, 'x'));
  changed.insert(unreadable);
  plan = ScanPlan{.defer_above = 1000, .budget_bytes = 5, .deferred = std::make_shared<ScanLeftovers>()};
  ::testing::internal::CaptureStderr();
  scanned = run_current_thread(scan_vault(vault(), plan));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, std::size_t{kOld - 20 + 3}) << "every page over 5 bytes";
  EXPECT_EQ(plan.deferred->past_budget.size(), changed.size() - 3);
  EXPECT_EQ(printed.find("unreadable.md"), std::string::npos) << printed;
}

TEST_F(VaultStore, AScanEndsOnlyOnAFailedIndexOrAnUnlistableRoot) {
  auto missing = run_current_thread(scan_vault(new_vault_handle(*db_, memory_root() / "absent")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("read_dir " + (memory_root() / "absent").string())) << missing.error().what();

  MemoryWorld::write(root() / "a.md", "A");
  MemoryWorld::write(root() / "big.md", std::string(kMaxPageFileBytes + 1, 'x'));
  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(scan_vault(vault()));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, 1u);
  EXPECT_NE(printed.find("big.md: read " + (root() / "big.md").string() + ": file too large"), std::string::npos) << printed;

  ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) { return c.exec("DROP TABLE tags"); })));
  MemoryWorld::write(root() / "a.md", "A, changed");  // an unchanged page would not reach the table
  ::testing::internal::CaptureStderr();
  auto failed = run_current_thread(scan_vault(vault()));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("sqlite call: ")) << failed.error().what();
}

// The file notes\plan.md beside the folder notes is not the page notes/plan: it is left out as a name the
// path rules refuse, and the page keeps its own file's rows.
TEST_F(VaultStore, AScanLeavesOutAFileWithABackslashInItsName) {
  MemoryWorld::write(root() / "notes" / "plan.md", "# Real\n");
  MemoryWorld::write(root() / "notes\\plan.md", "# Other\n");
  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(scan_vault(vault()));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(*scanned, 1u);
  EXPECT_EQ(text("SELECT group_concat(slug || '|' || compiled_body) FROM pages"), "notes/plan|# Real\n");
  EXPECT_NE(printed.find("memory::scan_vault skipped " + (root() / "notes\\plan.md").string() + ": " +
                         std::string(database::storage::kNonportableFilename)),
            std::string::npos)
      << printed;
  EXPECT_EQ(slurp(root() / "notes\\plan.md"), "# Other\n");
}

TEST_F(VaultStore, AScanOfManyBatchesIndexesEveryPageInWalkOrder) {
  // More pages than two of the scan's transactions hold, some of them unreadable, each linking to the
  // pages on either side of it in the walk.
  constexpr int kPages = 600;
  for (int p = 0; p < kPages; ++p) {
    const fs::path folder = root() / ("f" + std::to_string(p % 7));
    fs::create_directories(folder);
    const std::string text = p % 97 == 5 ? std::string("\xff\xfe") : "Body " + std::to_string(p) + " #t" + std::to_string(p % 3);
    MemoryWorld::write(folder / ("p" + std::to_string(p) + ".md"), text);
  }
  auto files = collect_page_files(root());
  ASSERT_TRUE(files);
  std::vector<std::string> slugs;
  for (const fs::path& file : *files) slugs.push_back(page_slug(file.lexically_relative(root())));
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (slurp((*files)[i]).starts_with("\xff")) continue;
    const std::string before = i > 0 ? slugs[i - 1] : slugs.back();
    const std::string after = i + 1 < slugs.size() ? slugs[i + 1] : slugs.front();
    MemoryWorld::write((*files)[i], slurp((*files)[i]) + " [[" + before + "]] [[" + after + "]]");
  }

  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(scan_vault(vault()));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error().what();

  std::vector<std::string> unreadable, indexed, expected_events;
  std::string resolved;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const std::string text = slurp((*files)[i]);
    if (text.starts_with("\xff")) {
      unreadable.push_back((*files)[i].string());
      continue;
    }
    indexed.push_back(slugs[i]);
    const std::string parent = slugs[i].substr(0, slugs[i].find('/'));
    expected_events.push_back(R"({"op":"upsert","parent":")" + parent + R"(","slug":")" + slugs[i] + R"(","vault":"default"})");
    EXPECT_TRUE(text.starts_with("---\ntitle: ")) << "rewritten in standard form: " << slugs[i];
    // A link finds the pages indexed before it, in this transaction or an earlier one.
    for (std::size_t target : {i > 0 ? i - 1 : files->size() - 1, i + 1 < files->size() ? i + 1 : 0}) {
      if (target < i && !slurp((*files)[target]).starts_with("\xff")) resolved += slugs[i] + ">" + slugs[target] + " ";
    }
  }
  EXPECT_EQ(*scanned, indexed.size());
  EXPECT_EQ(unreadable.size(), 7u);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM pages"), std::to_string(indexed.size()));
  EXPECT_EQ(text("SELECT group_concat(s.slug || '>' || d.slug || ' ', '') FROM (SELECT * FROM links ORDER BY id) l "
                 "JOIN pages s ON s.id = l.src_page JOIN pages d ON d.id = l.dst_page"),
            resolved);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM tags"), std::to_string(indexed.size()));
  EXPECT_EQ(events(), expected_events) << "one event a page, in walk order";
  // The skipped files are named in walk order.
  std::size_t at = 0;
  for (const std::string& file : unreadable) {
    at = printed.find("memory::scan_vault skipped " + file + ": read ", at);
    ASSERT_NE(at, std::string::npos) << file << "\n" << printed;
  }
}

// ---- other programs writing the same files ----

// The page file's mode bits.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

TEST_F(VaultStore, ARewriteReplacesOnlyTheFileItRead) {
  const fs::path file = root() / "plan.md";
  const std::string mine = "Mine, as read.\n";
  auto saved_by_rename = [&] {
    MemoryWorld::write(root() / "incoming", "Theirs, saved over.\n");
    fs::rename(root() / "incoming", file);
  };
  // Same length, and the time put back: only the bytes tell.
  auto edited_in_place = [&] {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "Mine, but new.\n";
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Case {
    const char* label;
    std::function<void()> meanwhile;
    std::string body;  // the page's body as indexed and as the file holds it, in standard form
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, mine},
      {"saved over by another program", saved_by_rename, "Theirs, saved over.\n"},
      {"edited in place", edited_in_place, "Mine, but new.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryWorld::write(file, mine);
    auto read = read_page_file(root(), "plan.md");
    ASSERT_TRUE(read) << read.error().what();
    ASSERT_NO_FATAL_FAILURE(c.meanwhile());
    auto settled = settle_page_file(*own_writes_, root(), "plan.md", "plan", std::move(*read));
    ASSERT_TRUE(settled) << settled.error().what();
    EXPECT_EQ(slurp(file), "---\ntitle: Plan\n---\n" + c.body);
    EXPECT_EQ(settled->page.compiled_body, c.body);
    auto now = read_page_file(root(), "plan.md");
    ASSERT_TRUE(now);
    EXPECT_EQ(settled->file, now->identity) << "the answer names the file as it stands";
  }

  // Removed meanwhile: nothing comes back.
  MemoryWorld::write(file, mine);
  auto read = read_page_file(root(), "plan.md");
  ASSERT_TRUE(read);
  fs::remove(file);
  auto settled = settle_page_file(*own_writes_, root(), "plan.md", "plan", std::move(*read));
  ASSERT_FALSE(settled);
  EXPECT_TRUE(is_page_file_gone(settled.error())) << settled.error().what();
  EXPECT_FALSE(fs::exists(file));
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(is_page_temporary_name(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(VaultStore, TheRowsFollowAFileSavedOverWhileItsWriteWasIndexed) {
  const fs::path file = root() / "plan.md";
  const std::string theirs = "---\ntitle: Theirs\n---\nTheir text.\n";
  // The index is kept busy until another program has saved over the file just written.
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread busy([&] {
    auto hold = [&holding, released](database::Connection&) -> Status {
      holding.set_value();
      released.wait();
      return {};
    };
    EXPECT_TRUE(run_current_thread(db_->call(std::move(hold))));
  });
  holding.get_future().wait();
  auto written = std::async(std::launch::async, [&] { return put("plan", "---\ntitle: Ours\n---\nOur text.\n"); });
  ASSERT_TRUE(test::eventually([&] { return slurp(file).find("Our text.") != std::string::npos; }));
  MemoryWorld::write(root() / "incoming", theirs);
  fs::rename(root() / "incoming", file);
  release.set_value();
  busy.join();
  auto put_answer = written.get();
  ASSERT_TRUE(put_answer) << put_answer.error().what();
  EXPECT_EQ(text("SELECT title || '|' || compiled_body FROM pages WHERE slug = 'plan'"), "Theirs|Their text.\n");
  EXPECT_EQ(slurp(file), theirs);
}

TEST_F(VaultStore, TheScanClearsWhatCutWritesLeftAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  const std::vector<std::string> ours = {".plan.md.tmp-" + digits, "notes/.idea.md.tmp-" + digits,
                                         "notes/deep/.a b.md.tmp-fedcba9876543210"};
  const std::vector<std::string> theirs = {
      ".plan.md.tmp-0123456789ABCDEF", ".plan.md.tmp-" + digits + "0", ".plan.md.tmp-0123", "plan.md.tmp-" + digits,
      ".plan.txt.tmp-" + digits,       ".md.tmp-" + digits,             "..x.md.tmp-" + digits, ".plan.md.swp",
      ".obsidian/.x.md.tmp-" + digits, "raw/.x.md.tmp-" + digits,       "attachments/.x.md.tmp-" + digits};
  for (const std::string& name : ours) MemoryWorld::write(root() / name, "half a page");
  for (const std::string& name : theirs) MemoryWorld::write(root() / name, "someone else's");
  // A link or a folder under our naming is not ours either.
  MemoryWorld::write(temp() / "target.md", "kept");
  fs::create_symlink(temp() / "target.md", root() / (".link.md.tmp-" + digits));
  fs::create_directories(root() / (".folder.md.tmp-" + digits));
  MemoryWorld::write(root() / "plan.md", "# Plan\n");

  ::testing::internal::CaptureStderr();
  auto scanned = run_current_thread(scan_vault(vault()));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(*scanned, 1u);
  EXPECT_NE(printed.find("memory::scan_vault removed 3 unfinished page write(s)"), std::string::npos) << printed;
  for (const std::string& name : ours) EXPECT_FALSE(fs::exists(root() / name)) << name;
  for (const std::string& name : theirs) EXPECT_EQ(slurp(root() / name), "someone else's") << name;
  EXPECT_TRUE(fs::is_symlink(root() / (".link.md.tmp-" + digits)));
  EXPECT_EQ(slurp(temp() / "target.md"), "kept");
  EXPECT_TRUE(fs::is_directory(root() / (".folder.md.tmp-" + digits)));
}

// ---- reading a page ----

TEST_F(VaultStore, ReadPageAnswersThePageOrOneFailureText) {
  MemoryWorld::write(root() / "notes" / "plan.md", "---\nkind: project\nb: 1\na: 2\n---\nIntro  \n## Timeline\n- x\n");
  MemoryWorld::write(root() / "bad.md", "\xff\xfe");
  auto read = [this](std::string vault_name, std::string slug) {
    return run_current_thread(memory_read_page(*db_, std::move(vault_name), std::move(slug)));
  };
  auto answer = read("default", "notes/plan");
  ASSERT_TRUE(answer) << answer.error().what();
  std::string mtime = (*answer)["mtime"].get<std::string>();
  EXPECT_TRUE(std::regex_match(mtime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << mtime;
  (*answer)["mtime"] = "t";
  EXPECT_EQ(answer->dump(), R"({"slug":"notes/plan","title":"Plan","kind":"project","frontmatter":{"a":2,"b":1,)"
                            R"("kind":"project"},"body":"Intro\n\n## Timeline\n- x\n","mtime":"t"})");

  struct Case {
    std::string vault;
    std::string slug;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"default", "missing", "memory_page_not_found"},
      {".db", "x", "invalid vault name: .db"},
      {"nope", "x", "vault not found: nope"},
      {"default", "bad", "memory_page_unavailable"},
      {"default", "../x", std::string(database::storage::kEmptyComponent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    auto failed = read(c.vault, c.slug);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), c.error);
  }
  // A read under way at shutdown gives up.
  std::stop_source stopping;
  stopping.request_stop();
  auto stopped = run_current_thread(memory_read_page(*db_, "default", "notes/plan", stopping.get_token()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(), "memory_page_unavailable");
}

// ---- a page write killed midway ----

constexpr const char* kWriterEnv = "TAVRIN_TEST_PAGE_WRITER_ROOT";

std::string version_text(char fill) { return std::string(256 * 1024, fill) + "\n"; }

// Run as a child by the test below: rewrites one page in a loop, one byte on stdout per finished write.
TEST(PageWriterChild, RewritesAPageUntilKilled) {
  const char* root = std::getenv(kWriterEnv);
  if (root == nullptr) return;  // only the child of a page write test: alone it has nothing to do
  for (std::size_t i = 0;; ++i) {
    if (!write_page_file(root, "plan.md", version_text(i % 2 == 0 ? 'a' : 'b'))) std::_Exit(3);
    if (::write(1, "w", 1) != 1) std::_Exit(4);
  }
}

TEST_F(VaultStore, APageWriteKilledMidwayLeavesTheOldTextOrTheNew) {
  const fs::path file = root() / "plan.md";
  ASSERT_TRUE(write_page_file(root(), "plan.md", version_text('a')));
  for (int round = 0; round < 12; ++round) {
    memory::testing::TestChild child = memory::testing::spawn_test_child("PageWriterChild.*", kWriterEnv, root().string());
    ASSERT_GT(child.pid, 0);
    // Let it finish a varying number of writes, then kill it wherever it is.
    char seen[8];
    std::size_t wanted = 1 + static_cast<std::size_t>(round % 5), got = 0;
    while (got < wanted) {
      ssize_t n = ::read(child.out, seen, std::min(sizeof seen, wanted - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    ASSERT_EQ(got, wanted) << "the writer stopped early";
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = slurp(file);
    EXPECT_TRUE(now == version_text('a') || now == version_text('b')) << "round " << round << ": " << now.size();
  }
}

// ---- a scan killed midway ----

constexpr const char* kScannerEnv = "TAVRIN_TEST_VAULT_SCANNER_ROOT";
constexpr int kKilledScanPages = 600;  // three of the scan's transactions

std::string scan_page_text(int page) {
  return "Text of page " + std::to_string(page) + " [[p" + std::to_string((page + 1) % kKilledScanPages) + "]]\n";
}

// Run as a child by the test below: writes every page anew without front matter (so that the scan
// rewrites each one), a byte 1 on stdout (after the test program's own lines), scans the vault, then
// waits for its kill. Nothing is written after the scan: a kill that comes only once the scan is done
// (on a loaded machine) finds the pages as the scan left them.
TEST(VaultScannerChild, ScansARewrittenVaultAndWaitsToBeKilled) {
  const char* root = std::getenv(kScannerEnv);
  if (root == nullptr) return;  // only the child of the scan test: alone it has nothing to do
  auto db = run_current_thread(database::vault::open_vault_index(root, {}));
  if (!db) {
    std::fprintf(stderr, "scanner: %s\n", db.error().what().c_str());
    std::_Exit(3);
  }
  for (int p = 0; p < kKilledScanPages; ++p) {
    if (!write_page_file(root, "p" + std::to_string(p) + ".md", scan_page_text(p))) std::_Exit(4);
  }
  if (::write(1, "\x01", 1) != 1) std::_Exit(5);
  if (!run_current_thread(scan_vault(new_vault_handle(*db, root)))) std::_Exit(6);
  for (;;) ::pause();
}

TEST_F(VaultStore, AScanKilledMidwayLosesNothingAndTheNextScanIndexesEveryPage) {
  for (int round = 0; round < 3; ++round) {
    // Each killed scan starts from an empty index, which is the child's alone while it runs.
    ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) { return c.exec("DELETE FROM pages"); })));
    ASSERT_TRUE(db_->connection().close());
    memory::testing::TestChild child = memory::testing::spawn_test_child("VaultScannerChild.*", kScannerEnv, root().string());
    ASSERT_GT(child.pid, 0);
    // Once the pages are written, kill it when the scan has rewritten a varying share of them: while it
    // reads the first transaction's pages, the second's, the last's (read while the second goes in).
    char seen = 0;
    while (::read(child.out, &seen, 1) == 1 && seen != '\x01') {
    }
    ASSERT_EQ(seen, '\x01') << "the scanner stopped early";
    auto files = collect_page_files(root());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), static_cast<std::size_t>(kKilledScanPages));
    const fs::path& mark = (*files)[std::vector<std::size_t>{0, 300, 599}[static_cast<std::size_t>(round)]];
    // Woken by each change in the folder rather than reading the mark over and over, which kept a core
    // busy for the whole scan; watched before the first look, so that no change falls between the two.
    const int changes = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(changes, 0);
    ASSERT_GE(::inotify_add_watch(changes, mark.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE), 0);
    while (!slurp(mark).starts_with("---\n")) {
      int status = 0;
      if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
        ::close(changes);
        FAIL() << "the scanner ended: " << status;
      }
      // The timeout only looks at the child again, which would end without changing a file.
      pollfd ready{.fd = changes, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) > 0) {
        char events[4096];
        (void)::read(changes, events, sizeof events);
      }
    }
    ::close(changes);
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Every file is whole, in its written form or its standard one, and the next scan indexes each as it is.
    auto reopened = run_current_thread(database::vault::open_vault_index(root(), {}));
    ASSERT_TRUE(reopened) << reopened.error().what();
    db_.emplace(std::move(*reopened));
    const std::string left = text("SELECT CAST(count(*) AS TEXT) FROM pages");
    EXPECT_TRUE(left == "0" || left == "256" || left == "512" || left == "600") << "whole transactions only: " << left;
    ::testing::internal::CaptureStderr();
    auto scanned = run_current_thread(scan_vault(vault()));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(scanned) << scanned.error().what();
    EXPECT_EQ(*scanned, static_cast<std::size_t>(kKilledScanPages));
    std::string expected;
    for (int p = 0; p < kKilledScanPages; ++p) {
      const std::string text = slurp(root() / ("p" + std::to_string(p) + ".md"));
      const std::string body = scan_page_text(p);
      EXPECT_EQ(text, "---\ntitle: P" + std::to_string(p) + "\n---\n" + body) << "round " << round;
      expected += "p" + std::to_string(p) + "=" + parse_vault_page("p" + std::to_string(p), text).compiled_body + "|";
    }
    EXPECT_EQ(text("SELECT group_concat(slug || '=' || compiled_body || '|', '') FROM (SELECT * FROM pages ORDER BY "
                   "CAST(substr(slug, 2) AS INTEGER))"),
              expected);
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), kKilledScanPages + 1)
        << "the pages and the index folder, no temporary file";
  }
}

// ---- layout and sources ----

TEST_F(VaultStore, SeedingMakesTheVaultTreeOnceAndNeverReplacesAFile) {
  const fs::path vault_root = memory_root() / "work";
  ASSERT_TRUE(seed_vault_layout(vault_root));
  for (const char* folder : {"raw/logs", "attachments", ".obsidian"}) EXPECT_TRUE(fs::is_directory(vault_root / folder));
  EXPECT_EQ(slurp(vault_root / "index.md"), seed_index_page());
  EXPECT_EQ(slurp(vault_root / ".obsidian" / "app.json"), seed_obsidian_app_json());
  EXPECT_EQ(nlohmann::json::parse(seed_obsidian_app_json()),
            (nlohmann::json{{"attachmentFolderPath", "attachments"}, {"newLinkFormat", "shortest"},
                            {"useMarkdownLinks", false}, {"alwaysUpdateLinks", true}}));
  EXPECT_TRUE(yaml_to_json(seed_notability_yaml()));
  // The seed texts other tools and the agent's skill expect, to the byte.
  EXPECT_EQ(seed_index_page().size(), 970u);
  EXPECT_EQ(seed_obsidian_app_json().size(), 133u);
  EXPECT_EQ(seed_notability_yaml().size(), 967u);
  EXPECT_EQ(seed_sources_yaml().size(), 904u);
  EXPECT_TRUE(seed_index_page().ends_with("\n## Pages\n\n_(empty)_\n"));
  EXPECT_TRUE(seed_notability_yaml().starts_with("# Notability thresholds for the tavrin-memory `digest` skill.\n"
                                                 "# Read by the `extract` phase of every digest cycle.\n"));
  EXPECT_EQ(yaml_to_json(seed_notability_yaml()),
            (nlohmann::json{{"concept_promotion", {{"min_mentions", 3}, {"min_distinct_sources", 2}, {"min_days_active", 1}}},
                            {"timeline_entry", {{"min_chars", 20}, {"require_verb", true}}}}));
  EXPECT_EQ(slurp(memory_root() / "vaults.json"),
            "[\n  {\n    \"default\": true,\n    \"id\": \"default\",\n    \"name\": \"Default\",\n    \"path\": \"" +
                vault_root.string() + "\"\n  }\n]");
  auto sources = load_sources_file(vault_root);
  ASSERT_TRUE(sources) << sources.error().what();
  EXPECT_TRUE(sources->empty()) << "the template declares nothing";

  // Owner-only, as every store; what an older build left open is closed at the next start.
  const std::vector<fs::path> folders = {memory_root(), vault_root, vault_root / "raw", vault_root / "raw" / "logs",
                                         vault_root / "attachments", vault_root / ".obsidian"};
  const std::vector<fs::path> files = {memory_root() / "vaults.json", vault_root / "index.md",
                                       vault_root / ".obsidian" / "app.json", vault_root / "notability.yaml",
                                       vault_root / "sources.yaml"};
  auto expect_owner_only = [&] {
    for (const fs::path& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    for (const fs::path& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
  };
  expect_owner_only();
  for (const fs::path& folder : folders) fs::permissions(folder, fs::perms(0755));
  for (const fs::path& file : files) fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(seed_vault_layout(vault_root));
  expect_owner_only();

  MemoryWorld::write(vault_root / "notability.yaml", "mine");
  MemoryWorld::write(memory_root() / "vaults.json", "");
  fs::remove(vault_root / "index.md");
  ASSERT_TRUE(seed_vault_layout(vault_root));
  EXPECT_EQ(slurp(vault_root / "notability.yaml"), "mine");
  EXPECT_EQ(slurp(memory_root() / "vaults.json"), "");
  EXPECT_EQ(slurp(vault_root / "index.md"), seed_index_page());

  // A file in the way of raw/logs, at any level of it, fails the first step with the system's text.
  struct Blocked {
    const char* folder;
    fs::path file;
    const char* text;
  };
  const Blocked blocked_cases[] = {{"at-logs", "raw/logs", "create_dir_all raw/logs: File exists"},
                                   {"at-raw", "raw", "create_dir_all raw/logs: Not a directory"},
                                   {"at-obsidian", ".obsidian", "create_dir_all .obsidian: File exists"}};
  for (const Blocked& c : blocked_cases) {
    const fs::path blocked = memory_root() / c.folder;
    MemoryWorld::write(blocked / c.file, "a file");
    Status failed = seed_vault_layout(blocked);
    ASSERT_FALSE(failed) << c.folder;
    EXPECT_EQ(failed.error().what(), c.text);
    EXPECT_FALSE(fs::exists(blocked / "index.md")) << c.folder;
  }
  EXPECT_FALSE(fs::exists(memory_root() / "at-logs" / "attachments"));
}

constexpr const char* kSeederEnv = "TAVRIN_TEST_SEED_VAULT_ROOT";

// Run as a child by the test below: seeds the vault with files limited to 64 bytes, as a full disk
// would cut them, and prints the error on a line of its own.
TEST(SeedWriterChild, SeedsWithFilesCutShort) {
  const char* root = std::getenv(kSeederEnv);
  if (root == nullptr) return;  // only the child of the seeding test: alone it has nothing to do
  ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit{64, 64};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
  Status seeded = seed_vault_layout(root);
  const std::string line = "\nseed: " + (seeded ? std::string("ok") : seeded.error().what()) + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
  std::_Exit(0);
}

TEST_F(VaultStore, ASeedFileCutShortIsRemovedAndWrittenWholeAtTheNextStart) {
  const fs::path vault_root = memory_root() / "work";
  struct Case {
    fs::path file;
    std::string_view text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {vault_root / "index.md", seed_index_page(), "write \"" + (vault_root / "index.md").string() + "\": "},
      {vault_root / ".obsidian" / "app.json", seed_obsidian_app_json(), "write \""},
      {vault_root / "notability.yaml", seed_notability_yaml(), "write \""},
      {vault_root / "sources.yaml", seed_sources_yaml(), "write seed " + (vault_root / "sources.yaml").string()},
      {memory_root() / "vaults.json", {}, "write vaults.json: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file.string());
    fs::remove_all(vault_root);
    fs::remove(memory_root() / "vaults.json");
    fs::create_directories(vault_root / ".obsidian");
    for (std::size_t before = 0; before < i; ++before) MemoryWorld::write(cases[before].file, "in place");

    memory::testing::TestChild child = memory::testing::spawn_test_child("SeedWriterChild.*", kSeederEnv, vault_root.string());
    ASSERT_GT(child.pid, 0);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const std::size_t at = out.find("\nseed: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_TRUE(out.substr(at + 7).starts_with(c.error)) << out.substr(at + 7);

    EXPECT_FALSE(fs::exists(c.file)) << "a cut file would never be written again";
    ASSERT_TRUE(seed_vault_layout(vault_root));
    if (!c.text.empty()) {
      EXPECT_EQ(slurp(c.file), c.text);
    }
    EXPECT_TRUE(nlohmann::json::parse(slurp(memory_root() / "vaults.json")).is_array());
  }
}

TEST_F(VaultStore, TheSourcesFileLoadsItsEntriesOrFailsWhole) {
  const fs::path file = root() / "sources.yaml";
  const std::string parse = "parse " + file.string() + ": ";
  // Nine levels of ten aliases each: a billion nodes in about a kilobyte, refused before the walk gets far.
  std::string alias_bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 9; ++level) {
    const std::string previous = "*l" + std::to_string(level - 1);
    alias_bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + previous;
    for (int k = 1; k < 10; ++k) alias_bomb += ", " + previous;
    alias_bomb += "]\n";
  }
  alias_bomb += "sources: []\n";
  struct Case {
    const char* label;
    std::optional<std::string> text;
    std::string error;  // empty: loads
    std::vector<Source> sources = {};
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"no value", "sources:\n", ""},
      {"another key only", "other: 1\n", ""},
      {"an entry",
       "sources:\n  - id: shots\n    kind: folder\n    trigger: watch\n    path: ~/Desktop\n    label: x\n"
       "  - {id: mail, kind: gmail, trigger: pull, account: default, query: \"newer_than:1d\"}\n",
       "",
       {Source{"shots", "folder", SourceTrigger::watch, {}, "~/Desktop", {}},
        Source{"mail", "gmail", SourceTrigger::pull, "default", {}, "newer_than:1d"}}},
      {"no trigger", "sources:\n  - {id: a, kind: folder}\n  - {id: b, kind: gmail, trigger: pull}\n", "missing field"},
      {"trigger in another case", "sources:\n  - {id: a, kind: folder, trigger: Watch}\n", "unknown variant"},
      {"a key given twice", "sources:\n  - id: a\n    id: b\n    kind: folder\n    trigger: push\n", "duplicate field `id`"},
      {"an ignored key given twice, or repeating keys inside",
       "other: {a: 1, a: 2}\nother: 3\nsources:\n  - {id: a, kind: folder, trigger: push, label: {x: 1, x: 2}}\n", "",
       {Source{"a", "folder", SourceTrigger::push, {}, {}, {}}}},
      {"sources given twice", "sources: []\nsources:\n  - {id: a, kind: folder, trigger: push}\n",
       "duplicate field `sources`"},
      {"empty", "", "no YAML document"},
      {"only comments", "# nothing\n", "no YAML document"},
      {"two documents", "sources: []\n---\nsources: []\n", "more than one YAML document"},
      {"not YAML", "sources: [\n", ""},
      {"a stray flow indicator", ",\n", "invalid YAML at line 1, column 1"},
      {"aliases expanding past the node cap", alias_bomb, "too large to read: more than 10000 values"},
      {"nested past the depth cap", "sources: " + std::string(300, '[') + std::string(300, ']'), "too large to read"},
      {"over the byte cap", "sources: []\n" + std::string(kMaxYamlBytes, '#'), "too large to read: more than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(file);
    if (c.text) MemoryWorld::write(file, *c.text);
    auto loaded = load_sources_file(root());
    if (c.error.empty() && std::string_view(c.label) != "not YAML") {
      ASSERT_TRUE(loaded) << loaded.error().what();
      EXPECT_EQ(*loaded, c.sources);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().what().starts_with(parse + c.error)) << loaded.error().what();
    }
  }
}

}  // namespace vault_store_test
}  // namespace tavrin::memory::vault
