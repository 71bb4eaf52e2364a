// Artifact versions: the content-addressed store below the profile and the `artifact_versions` rows.
#include "database/app/artifacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "database/app/app_records_fixture.hpp"
#include "platform/account_context.hpp"

namespace tavrin::database::app {
namespace {

namespace fs = std::filesystem;

// The account context is set once per process: these tests share whichever account it has.
class ArtifactsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override {
    if (!platform::current_account_id()) {
      ASSERT_TRUE(platform::set_account_context("artifacts-test"));
    }
    profile_ = platform::profile_dir_for_user(platform::current_account_id().value()).value();
  }

  fs::path artifacts_dir(const std::string& thread) const { return profile_ / "chats" / thread / "artifacts"; }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path profile_;
};

TEST_F(ArtifactsTest, StoresEachContentOnceAndAWorkingCopyPerPath) {
  const std::string sha = sha256_hex(byte_view("# Plan\n"));
  auto first = write_artifact_version("t-1", "notes\\plan.md", byte_view("# Plan\n"));
  ASSERT_TRUE(first) << first.error().what();
  auto second = write_artifact_version("t-1", "other.md", byte_view("# Plan\n"));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(*first, sha);
  EXPECT_EQ(*second, sha);
  const fs::path dir = artifacts_dir("t-1");
  EXPECT_EQ(names_in(dir / ".versions"), std::vector<std::string>{sha});
  EXPECT_EQ(slurp(dir / "notes" / "plan.md"), "# Plan\n");
  EXPECT_EQ(slurp(dir / "other.md"), "# Plan\n");
  EXPECT_EQ((fs::status(dir / ".versions" / sha).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // A new state replaces the working copy and keeps the old object.
  ASSERT_TRUE(write_artifact_version("t-1", "notes/plan.md", byte_view("# Plan v2\n")));
  EXPECT_EQ(slurp(dir / "notes" / "plan.md"), "# Plan v2\n");
  EXPECT_EQ(names_in(dir / ".versions").size(), 2u);
  auto old = read_artifact_version("t-1", sha);
  ASSERT_TRUE(old) << old.error().what();
  EXPECT_EQ(to_string(*old), "# Plan\n");
  // An id in upper case passes the check and names its file unchanged, so it does not find the
  // lower-case object.
  std::string upper = sha;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto by_upper = read_artifact_version("t-1", upper);
  ASSERT_FALSE(by_upper);
  EXPECT_EQ(by_upper.error().what(), "read version " + upper + ": No such file or directory (os error 2)");
  // One stored under an upper-case name is the one it reads.
  const std::string shouting(64, 'C');
  put(artifacts_dir("t-1") / ".versions" / shouting, "upper");
  put(artifacts_dir("t-1") / ".versions" / std::string(64, 'c'), "lower");
  auto own = read_artifact_version("t-1", shouting);
  ASSERT_TRUE(own) << own.error().what();
  EXPECT_EQ(to_string(*own), "upper");
  fs::remove(artifacts_dir("t-1") / ".versions" / shouting);
  fs::remove(artifacts_dir("t-1") / ".versions" / std::string(64, 'c'));

  // Saving bytes whose object is intact leaves that file alone; an object that no longer holds its
  // bytes (same size and other bytes, cut short, or longer) is written anew.
  const fs::path object = dir / ".versions" / sha;
  struct stat before {};
  ASSERT_EQ(::stat(object.c_str(), &before), 0);
  ASSERT_TRUE(write_artifact_version("t-1", "again.md", byte_view("# Plan\n")));
  struct stat after {};
  ASSERT_EQ(::stat(object.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  for (std::string_view damaged : {"# Plxn\n", "# Pl", "# Plan\n\n"}) {
    put(object, damaged);
    ASSERT_TRUE(write_artifact_version("t-1", "again.md", byte_view("# Plan\n")));
    EXPECT_EQ(slurp(object), "# Plan\n") << damaged;
  }

  // Thread ids are folder names only after sanitising.
  ASSERT_TRUE(write_artifact_version("../evil", "x.md", byte_view("x")));
  EXPECT_TRUE(fs::exists(profile_ / "chats" / "___evil" / "artifacts" / "x.md"));
}

TEST_F(ArtifactsTest, NormalisesOrRefusesRelativePaths) {
  struct Case {
    std::string in;
    std::string out;  // the path, or the refusal
  };
  const Case cases[] = {
      {"notes\\plan.md", "notes/plan.md"},
      {"a/.versions/x.md", "a/.versions/x.md"},
      {".Versions/x.md", std::string(kReservedVersionsDirectory)},
      {".versions", std::string(kReservedVersionsDirectory)},
      {"a/../b", "path must contain nonempty relative components"},
      {"", "path must contain nonempty relative components"},
      {"con.txt", "path contains a reserved device name"},
      {"what?.md", "path contains a nonportable filename"},
  };
  for (const auto& c : cases) {
    auto got = normalize_artifact_rel_path(c.in);
    EXPECT_EQ(got ? *got : got.error().what(), c.out) << c.in;
  }
  auto refused = write_artifact_version("t-2", ".Versions/x.md", byte_view("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), kReservedVersionsDirectory);
}

TEST_F(ArtifactsTest, VersionsUpToTwentyFiveMebibytes) {
  std::string bytes(kArtifactSizeLimit, 'a');
  auto at_limit = write_artifact_version("t-3", "big.txt", byte_view(bytes));
  ASSERT_TRUE(at_limit) << at_limit.error().what();
  auto back = read_artifact_version("t-3", *at_limit);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kArtifactSizeLimit);

  bytes.push_back('b');
  auto over = write_artifact_version("t-3", "sub/bigger.txt", byte_view(bytes));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), kArtifactTooLarge);
  EXPECT_EQ(names_in(artifacts_dir("t-3") / ".versions").size(), 1u);
  EXPECT_TRUE(names_in(artifacts_dir("t-3") / "sub").empty());
  // The path's folders are opened before the size is looked at, so a folder that cannot be is what is said.
  put(artifacts_dir("t-3") / "file", "x");
  auto blocked = write_artifact_version("t-3", "file/bigger.txt", byte_view(bytes));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().what().starts_with("open artifact directory: ")) << blocked.error().what();

  // A working file over the limit is refused by its size, in the store's words.
  put(temp() / "work" / "huge.txt", bytes);
  auto snapshot = snapshot_working_file("t-3", temp() / "work", "huge.txt");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().what(), "read working file huge.txt: " + std::string(kArtifactTooLarge));
}

TEST_F(ArtifactsTest, ImportsAFileAsArtifactIdAndName) {
  put(temp() / "in" / "report.pdf", "%PDF-1.7");
  auto imported = import_artifact_file("t-4", "r1", temp() / "in" / "report.pdf");
  ASSERT_TRUE(imported) << imported.error().what();
  EXPECT_EQ(imported->rel_path, "r1/report.pdf");
  EXPECT_EQ(imported->version_id, sha256_hex(byte_view("%PDF-1.7")));
  EXPECT_EQ(slurp(artifacts_dir("t-4") / "r1" / "report.pdf"), "%PDF-1.7");

  // ".." anywhere in the id is refused, not only as the whole id.
  for (const char* id : {"..", "a..b", "v1..2", "a/b", "a\\b", ""}) {
    auto refused = import_artifact_file("t-4", id, temp() / "in" / "report.pdf");
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().what(), "import_artifact: invalid artifact id: " + std::string(id));
  }
  auto dotted = import_artifact_file("t-4", "v1.2", temp() / "in" / "report.pdf");
  ASSERT_TRUE(dotted) << dotted.error().what();
  EXPECT_EQ(dotted->rel_path, "v1.2/report.pdf");
  auto device = import_artifact_file("t-4", "con", temp() / "in" / "report.pdf");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().what(), "path contains a reserved device name");

  // A refused file fails at once; a missing one is tried six times, five waits apart.
  int waits = 0;
  ArtifactImportTimings timings{.retry_delay = std::chrono::milliseconds(400),
                                .sleep = [&](std::chrono::milliseconds d) {
                                  EXPECT_EQ(d.count(), 400);
                                  ++waits;
                                }};
  put(temp() / "in" / "setup.exe", "MZ");
  auto exe = import_artifact_file("t-4", "r2", temp() / "in" / "setup.exe", timings);
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error().what(), "import_artifact: read failed: extension not allowed (.exe)");
  EXPECT_EQ(waits, 0);
  auto missing = import_artifact_file("t-4", "r3", temp() / "in" / "gone.txt", timings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what().rfind("import_artifact: read failed: ", 0), 0u) << missing.error().what();
  EXPECT_NE(missing.error().what().find("No such file"), std::string::npos) << missing.error().what();
  EXPECT_EQ(waits, 5);
}

TEST_F(ArtifactsTest, SnapshotsAWorkingFileWithoutCopyingIt) {
  put(temp() / "work" / "src" / "main.py", "print(1)\n");
  auto snap = snapshot_working_file("t-5", temp() / "work", "src\\main.py");
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_EQ(snap->rel_path, "src/main.py");
  EXPECT_EQ(names_in(artifacts_dir("t-5")), std::vector<std::string>{".versions"});
  EXPECT_EQ(to_string(read_artifact_version("t-5", snap->version_id).value()), "print(1)\n");

  auto missing = snapshot_working_file("t-5", temp() / "work", "src/none.py");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what().rfind("read working file src/none.py: ", 0), 0u) << missing.error().what();
}

TEST_F(ArtifactsTest, ReadsOnlyWellFormedIdsAndCreatesNothing) {
  const std::string short_id(63, 'a');
  const std::string not_hex = std::string(63, 'a') + "g";
  for (const std::string& id : {short_id, not_hex}) {
    auto read = read_artifact_version("t-6", id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().what(), "invalid content hash: " + id);
  }
  const std::string absent(64, 'a');
  EXPECT_FALSE(read_artifact_version("never-written", absent));
  EXPECT_FALSE(fs::exists(profile_ / "chats" / "never-written"));

  ASSERT_TRUE(write_artifact_version("t-6", "a.md", byte_view("a")));
  auto read = read_artifact_version("t-6", absent);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().what(), "read version " + absent + ": " + std::strerror(ENOENT) + " (os error 2)");
}

TEST_F(ArtifactsTest, WritesThroughAProfileFolderThatIsALink) {
  // The profile kept on another disk, reached through a link where the program looks for it.
  ASSERT_TRUE(write_artifact_version("t-7", "a.md", byte_view("a")));
  const fs::path real = profile_.string() + ".elsewhere";
  fs::rename(profile_, real);
  fs::create_directory_symlink(real, profile_);
  auto written = write_artifact_version("t-7", "b.md", byte_view("b"));
  auto read = read_artifact_version("t-7", sha256_hex(byte_view("a")));
  fs::remove(profile_);
  fs::rename(real, profile_);
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(slurp(artifacts_dir("t-7") / "b.md"), "b");
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(to_string(*read), "a");
}

TEST_F(ArtifactsTest, RegistersModelVersionsOncePerMessageAndListsByArtifact) {
  open();
  ArtifactVersion model{.thread_id = "t",
                        .artifact_id = "B",
                        .source = "model",
                        .kind = "markdown",
                        .title = "Plan",
                        .language = std::nullopt,
                        .rel_path = "plan.md",
                        .commit_sha = std::string(64, 'a'),
                        .created_at = 5,
                        .source_message_id = "m1"};
  auto first = run_current_thread(insert_artifact_version(db(), model, true));
  ASSERT_TRUE(first) << first.error().what();
  model.title = "Plan again";
  auto again = run_current_thread(insert_artifact_version(db(), model, true));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->title, "Plan");
  EXPECT_FALSE(run_current_thread(insert_artifact_version(db(), model, false)));

  ArtifactVersion user{.thread_id = "t",
                       .artifact_id = "A",
                       .source = "user",
                       .kind = "code",
                       .title = "x",
                       .language = "python",
                       .rel_path = "x.py",
                       .commit_sha = std::string(64, 'b'),
                       .created_at = 7,
                       .source_message_id = std::nullopt};
  ASSERT_TRUE(run_current_thread(insert_artifact_version(db(), user, false)));
  ASSERT_TRUE(run_current_thread(insert_artifact_version(db(), user, false)));
  user.thread_id = "other";
  ASSERT_TRUE(run_current_thread(insert_artifact_version(db(), user, false)));

  auto listed = run_current_thread(list_thread_artifact_versions(db(), "t"));
  ASSERT_TRUE(listed) << listed.error().what();
  std::vector<std::string> order;
  for (const auto& v : *listed) order.push_back(v.artifact_id + std::to_string(v.id));
  EXPECT_EQ(order, (std::vector<std::string>{"A2", "A3", "B1"}));
  EXPECT_EQ(value("SELECT count(*) FROM artifact_versions"), "4");

  EXPECT_EQ(to_json(listed->back()).dump(),
            R"({"id":1,"threadId":"t","artifactId":"B","source":"model","kind":"markdown","title":"Plan",)"
            R"("language":null,"relPath":"plan.md","commitSha":")" +
                std::string(64, 'a') + R"(","createdAt":5,"sourceMessageId":"m1"})");
  EXPECT_EQ(to_json(listed->front()).at("language"), "python");
  EXPECT_TRUE(to_json(listed->front()).at("sourceMessageId").is_null());
}

}  // namespace
}  // namespace tavrin::database::app
