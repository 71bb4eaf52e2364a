// Artifact edits and imports as the interface makes them, against an app database of the tests' own in a
// private profile: each becomes a version row over stored content, an import happens once per producing
// message, and a program killed outright in the middle of edits leaves files and rows that agree.
#include "chat/artifact_versions.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/storage/device_file_key.hpp"
#include "platform/account_context.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/account_database.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace tavrin::chat {
namespace {

namespace db = database::app;
namespace fs = std::filesystem;

// The account context is set once per process: these tests share whichever account it has, and the
// child process takes the same one.
constexpr const char* kChildAccount = "TAVRIN_ARTIFACT_EDIT_CHILD_ACCOUNT";
// Set for the child process that edits until it is killed: the folder it shares with the parent.
constexpr const char* kChildRoot = "TAVRIN_ARTIFACT_EDIT_CHILD_ROOT";

std::string numbered_content(int n) {
  // Large enough that a write is caught in the middle now and then.
  return "version " + std::to_string(n) + "\n" + std::string(512 * 1024, static_cast<char>('a' + n % 26));
}

std::string slurp(const fs::path& path) { return read_file(path).value_or("<missing>"); }

class ArtifactVersions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* account = std::getenv(kChildAccount);
    if (!platform::current_account_id()) (void)platform::set_account_context(account ? account : "artifact-versions-test");
    const char* shared = std::getenv(kChildRoot);
    if (shared == nullptr) temp_ = std::make_unique<test::TempDir>("tavrin-artifact-versions");
    root_ = shared != nullptr ? fs::path(shared) : temp_->path();
    data_ = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (root_ / "data").string());
    config_ = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (root_ / "config").string());
  }
  static void TearDownTestSuite() {
    config_.reset();
    data_.reset();
    temp_.reset();
  }
  // Each test opens the profile's database for itself (the child process too).
  void SetUp() override {
    auto opened = test::open_account_database();
    ASSERT_TRUE(opened) << opened.error().what();
    database_ = std::move(opened);
  }

  static fs::path artifacts(const std::string& thread) {
    return platform::profile_dir_for_user(platform::current_account_id().value()).value() / "chats" / thread /
           "artifacts";
  }
  std::string value(const std::string& sql) {
    if (!database_) return "error: " + database_.error().what();
    auto read = database_->connection().call_blocking(
        [sql](database::Connection& c) { return c.query_text("SELECT COALESCE(CAST((" + sql + ") AS TEXT),'NULL')"); });
    return read ? *read : "error: " + read.error().what();
  }
  Result<db::ArtifactVersion> edit(const std::string& thread, const std::string& path, std::string content,
                                   std::optional<std::string> language = std::nullopt) {
    return run_current_thread(save_artifact_edit(database_, ArtifactEdit{.thread_id = thread,
                                                                         .artifact_id = "plan",
                                                                         .rel_path = path,
                                                                         .content = std::move(content),
                                                                         .kind = "text",
                                                                         .title = "Plan",
                                                                         .language = std::move(language)}));
  }
  Result<db::ArtifactVersion> import(const std::string& thread, const fs::path& source,
                                     std::optional<std::string> message, int* waits = nullptr) {
    db::ArtifactImportTimings timings{.retry_delay = std::chrono::milliseconds(400),
                                      .sleep = [waits](std::chrono::milliseconds) {
                                        if (waits != nullptr) ++*waits;
                                      }};
    return run_current_thread(import_artifact(database_,
                                              ArtifactImport{.thread_id = thread,
                                                             .src_path = source.string(),
                                                             .artifact_id = "chart",
                                                             .kind = "image",
                                                             .title = "Chart",
                                                             .language = std::nullopt,
                                                             .source_message_id = std::move(message)},
                                              timings));
  }

  Result<db::AppDatabase> database_ = db::app_database_not_open();
  static inline std::unique_ptr<test::TempDir> temp_;
  static inline fs::path root_;
  static inline std::unique_ptr<test::ScopedEnv> data_;
  static inline std::unique_ptr<test::ScopedEnv> config_;
};

TEST_F(ArtifactVersions, EditsBecomeUserVersionsOverStoredContent) {
  auto first = edit("t-edit", "notes\\plan.md", "# Plan");
  ASSERT_TRUE(first) << first.error().what();
  auto second = edit("t-edit", "notes\\plan.md", "# Plan", "markdown");
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->commit_sha, second->commit_sha) << "the same bytes are one stored object";
  EXPECT_EQ(first->commit_sha, sha256_hex(byte_view("# Plan")));
  EXPECT_EQ(first->rel_path, "notes\\plan.md") << "recorded as given";
  EXPECT_EQ(slurp(artifacts("t-edit") / "notes" / "plan.md"), "# Plan");
  const nlohmann::ordered_json shown = db::to_json(*first);
  EXPECT_EQ(shown["source"], "user");
  EXPECT_EQ(shown["language"], nullptr);
  EXPECT_EQ(shown["sourceMessageId"], nullptr);
  EXPECT_EQ(db::to_json(*second)["language"], "markdown");
  EXPECT_EQ(value("SELECT count(*) FROM artifact_versions WHERE thread_id='t-edit'"), "2");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {".Versions/x.txt", "artifact path uses the reserved versions directory"},
      {"a/../b.txt", "path must contain nonempty relative components"},
      {"", "path must contain nonempty relative components"},
  };
  for (const auto& [path, message] : refused) {
    auto result = edit("t-refused", path, "x");
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().what(), message) << path;
  }
  EXPECT_FALSE(fs::exists(artifacts("t-refused"))) << "nothing is written for a refused path";
  EXPECT_EQ(edit("t-refused", "big.txt", std::string(26'214'401, 'x')).error().what(),
            "artifact_too_large: Files larger than 25 MiB cannot be versioned or previewed.");
  EXPECT_TRUE(edit("t-refused", "big.txt", std::string(26'214'400, 'x')));
}

TEST_F(ArtifactVersions, AnImportHappensOncePerProducingMessage) {
  const fs::path out = root_ / "out";
  fs::create_directories(out / "a");
  fs::create_directories(out / "b");
  ASSERT_TRUE(atomic_write_file(out / "a" / "chart.png", std::string_view("first")));
  ASSERT_TRUE(atomic_write_file(out / "b" / "chart.png", std::string_view("second")));

  auto imported = import("t-import", out / "a" / "chart.png", "m1");
  ASSERT_TRUE(imported) << imported.error().what();
  EXPECT_EQ(imported->source, "model");
  EXPECT_EQ(imported->rel_path, "chart/chart.png");
  fs::remove(out / "a" / "chart.png");
  auto again = import("t-import", out / "a" / "chart.png", "m1");
  ASSERT_TRUE(again) << "the file is not read again: " << again.error().what();
  EXPECT_EQ(again->id, imported->id);
  EXPECT_EQ(again->commit_sha, imported->commit_sha);

  // Without a message each call is a new version; a file of the same name replaces the working copy.
  auto other = import("t-import", out / "b" / "chart.png", std::nullopt);
  auto other_again = import("t-import", out / "b" / "chart.png", std::nullopt);
  ASSERT_TRUE(other && other_again);
  EXPECT_NE(other->id, other_again->id);
  EXPECT_EQ(slurp(artifacts("t-import") / "chart" / "chart.png"), "second");
  EXPECT_EQ(value("SELECT count(*) FROM artifact_versions WHERE thread_id='t-import'"), "3");

  int waits = 0;
  auto missing = import("t-import", out / "gone.png", "m2", &waits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what().rfind("import_artifact: read failed: ", 0), 0u) << missing.error().what();
  EXPECT_EQ(waits, 5) << "six attempts, five pauses from the timings record";
  waits = 0;
  EXPECT_EQ(import("t-import", "relative/chart.png", "m3", &waits).error().what().rfind("import_artifact: read failed: ", 0),
            0u);
  EXPECT_EQ(waits, 0) << "a refused path is not retried";
}

TEST_F(ArtifactVersions, TheWorkingPathIsBelowTheChosenFolderOrTheThreadsOwn) {
  EXPECT_EQ(resolve_artifact_working_path("t/1", "notes\\plan.md", std::string("/work/d"))->string(),
            "/work/d/notes/plan.md");
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    EXPECT_EQ(resolve_artifact_working_path("t/1", "plan.md", none)->string(),
              (artifacts("t_1") / "plan.md").string());
  }
  EXPECT_EQ(resolve_artifact_working_path("t", ".versions/a", std::nullopt).error().what(),
            "artifact path uses the reserved versions directory");
  EXPECT_FALSE(fs::exists(artifacts("t_1"))) << "nothing is made";
}

// Runs only in the child process: edits one artifact until the parent kills it, reporting each commit.
TEST_F(ArtifactVersions, EditChild) {
  if (std::getenv(kChildRoot) == nullptr) return;  // alone it has nothing to do
  for (int n = 0;; ++n) {
    auto saved = edit("t-crash", "doc.txt", numbered_content(n));
    if (!saved) std::abort();
    std::printf("%d\n", n);
    std::fflush(stdout);
  }
}

TEST_F(ArtifactVersions, AKillDuringEditsLeavesFilesAndRowsInAgreement) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  platform::ProcessOptions options{.program = *self, .args = {"--gtest_filter=ArtifactVersions.EditChild"}};
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env[kChildRoot] = root_.string();
  env[kChildAccount] = platform::current_account_id().value();
  options.env = env;
  options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().what();
  std::string pending;
  int committed = -1;
  while (committed < 5) {
    auto line = test::read_line(child->stdout_pipe().get(), pending);
    ASSERT_TRUE(line) << line.error().what();
    if (!line->empty() && std::isdigit(static_cast<unsigned char>((*line)[0]))) committed = std::stoi(*line);
  }
  ASSERT_TRUE(child->kill(SIGKILL));
  (void)child->wait_for(std::chrono::seconds(30));

  // Every row points at a whole stored object, and the working copy is whole: one of the contents written,
  // no older than the last recorded version and at most the one edit that was under way.
  const fs::path folder = artifacts("t-crash");
  std::set<std::string> written;
  for (int n = 0; n <= committed + 1; ++n) written.insert(sha256_hex(byte_view(numbered_content(n))));
  auto rows = run_current_thread(db::list_thread_artifact_versions(*database_, "t-crash"));
  ASSERT_TRUE(rows) << rows.error().what();
  ASSERT_GE(rows->size(), static_cast<std::size_t>(committed + 1));
  for (const db::ArtifactVersion& row : *rows) {
    const std::string object = slurp(folder / ".versions" / row.commit_sha);
    EXPECT_EQ(sha256_hex(byte_view(object)), row.commit_sha) << "row " << row.id;
  }
  const std::string working = slurp(folder / "doc.txt");
  const std::string working_sha = sha256_hex(byte_view(working));
  EXPECT_TRUE(written.contains(working_sha)) << "the working copy is whole";
  const int working_n = std::stoi(working.substr(8, working.find('\n') - 8));
  const std::string last_row = slurp(folder / ".versions" / rows->back().commit_sha);
  const int last_n = std::stoi(last_row.substr(8, last_row.find('\n') - 8));
  EXPECT_TRUE(working_n == last_n || working_n == last_n + 1) << working_n << " after row of " << last_n;
}

}  // namespace
}  // namespace tavrin::chat
