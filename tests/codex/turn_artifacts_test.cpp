// What a turn changed in its workspace: the walk, the line diff, the stored versions and the two chunks.
#include "codex/turn/artifacts.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex::turn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ArtifactChunkSink : public RunChunkSink {
 public:
  void push_chunk(UiChunk chunk) override { chunks.push_back(json(chunk)); }
  void turn_started(std::string /*turn_id*/) override {}
  std::vector<json> chunks;
};

class TurnArtifactsTest : public ::testing::Test {
 protected:
  TurnArtifactsTest()
      : data_env_("XDG_DATA_HOME", (temp_.path() / "data").string(), test::OtherThreads::fail),
        config_env_("XDG_CONFIG_HOME", (temp_.path() / "config").string(), test::OtherThreads::fail) {}

  void SetUp() override {
    if (!platform::current_account_id()) {
      ASSERT_TRUE(platform::set_account_context("turn-artifacts-test"));
    }
    fs::create_directories(root());
  }

  fs::path root() const { return temp_.path() / "work"; }
  void put(const std::string& rel, std::string_view bytes) const {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << bytes;
  }
  // Moves the file's last-write time so that a rewrite within the clock's resolution still counts.
  void touch_later(const std::string& rel) const {
    fs::last_write_time(root() / rel, fs::last_write_time(root() / rel) + std::chrono::seconds(5));
  }

  WorkspaceSnapshot snapshot() const {
    auto walked = snapshot_workspace_files(root());
    EXPECT_TRUE(walked);
    return walked.value_or(WorkspaceSnapshot{});
  }
  WorkspaceTexts texts(const WorkspaceSnapshot& snap) const { return snapshot_workspace_texts(root(), snap); }

  test::TempDir temp_{"tavrin-turn-artifacts"};
  test::ScopedEnv data_env_;
  test::ScopedEnv config_env_;
};

std::string diff_lines(const json& diff) {
  std::string out;
  for (const auto& line : diff["hunks"][0]["lines"]) {
    out += line["kind"].get<std::string>() + " " + line["oldLine"].dump() + " " + line["newLine"].dump() + " " +
           line["text"].get<std::string>() + "\n";
  }
  return out;
}

TEST(ArtifactLineDiffTest, ListsContextAdditionsAndRemovals) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string lines;
    std::size_t additions;
    std::size_t deletions;
  };
  const std::vector<Case> cases = {
      {"a new file", "", "a\nb\nc\n", "add null 1 a\nadd null 2 b\nadd null 3 c\n", 3, 0},
      {"a changed line lists the new one first", "a", "b", "add null 1 b\nremove 1 null a\n", 1, 1},
      {"line ends differ, lines do not", "x\r\n", "x\n", "context 1 1 x\n", 0, 0},
      {"a deletion in the middle", "a\nb\nc", "a\nc", "context 1 1 a\nremove 2 null b\ncontext 3 2 c\n", 0, 1},
  };
  for (const auto& c : cases) {
    json diff = json(artifact_line_diff(c.old_text, c.new_text));
    EXPECT_EQ(diff_lines(diff), c.lines) << c.name;
    EXPECT_EQ(diff["additions"], c.additions) << c.name;
    EXPECT_EQ(diff["deletions"], c.deletions) << c.name;
  }

  // Past a million table cells only the new lines are listed.
  std::string old_text;
  std::string new_text;
  for (int i = 0; i < 1200; ++i) old_text += "old " + std::to_string(i) + "\n";
  for (int i = 0; i < 1000; ++i) new_text += "new " + std::to_string(i) + "\n";
  json big = json(artifact_line_diff(old_text, new_text));
  EXPECT_EQ(big["additions"], 1000);
  EXPECT_EQ(big["deletions"], 1200);
  EXPECT_EQ(big["hunks"][0]["lines"].size(), 1000u);
}

TEST(ArtifactKindTest, KnownExtensionsOnlyAndNoCredentials) {
  EXPECT_EQ(artifact_kind_for_path("docs/Report.PDF"), "pdf");
  EXPECT_EQ(artifact_kind_for_path("a/b.md"), "markdown");
  EXPECT_EQ(artifact_kind_for_path("x.tsx"), "code");
  for (const char* path : {".env", "keys/id_rsa", "server.pem", "blob.bin", "Makefile", "config.yaml"}) {
    EXPECT_EQ(artifact_kind_for_path(path), std::nullopt) << path;
  }
}

TEST_F(TurnArtifactsTest, VersionsChangesAndMergesTheRuntimesDiff) {
  put("keep.txt", "same\n");
  put("touched.md", "one\n");
  put("gone.py", "a\nb\n");
  put("node_modules/pkg/index.js", "x");
  put("deep/.versions/obj.txt", "x");
  auto before = snapshot();
  EXPECT_FALSE(before.contains("node_modules/pkg/index.js"));
  EXPECT_FALSE(before.contains("deep/.versions/obj.txt"));
  auto before_texts = texts(before);

  put("touched.md", "one\n");
  touch_later("touched.md");
  fs::remove(root() / "gone.py");
  put("src/new.rs", "fn main() {}\n");
  put("secret.env", "TOKEN=1\n");
  put("data.bin", "\x01");
  std::string big(2'000'000, 'a');
  put("big.txt", big);

  json runtime_diff = {{"files",
                        {{{"relPath", "src\\new.rs"}, {"additions", 40}, {"status", "added"}},
                         {{"relPath", "elsewhere.c"}, {"additions", 2}, {"deletions", 1}},
                         {{"relPath", 3}}}}};
  ArtifactChunkSink sink;
  std::size_t versioned =
      register_turn_artifacts("thread-a", root(), before, {}, before_texts, nlohmann::ordered_json(runtime_diff), sink);
  EXPECT_EQ(versioned, 3u);
  ASSERT_EQ(sink.chunks.size(), 2u);

  const json& artifacts = sink.chunks[0];
  EXPECT_EQ(artifacts["type"], "data-artifacts");
  std::map<std::string, json> by_path;
  for (const auto& file : artifacts["data"]["files"]) by_path[file["relPath"]] = file;
  ASSERT_EQ(by_path.size(), 3u);
  EXPECT_EQ(by_path["touched.md"]["commitSha"], sha256_hex(byte_view("one\n")));
  EXPECT_EQ(by_path["big.txt"]["kind"], "code");
  EXPECT_TRUE(by_path["src/new.rs"].contains("commitSha"));

  const json& diff = sink.chunks[1];
  EXPECT_EQ(diff["type"], "data-turn-diff");
  EXPECT_EQ(diff["id"], "turn-diff");
  std::vector<std::string> paths;
  for (const auto& file : diff["data"]["files"]) paths.push_back(file["relPath"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"big.txt", "elsewhere.c", "gone.py", "src/new.rs", "touched.md"}));
  const json& files = diff["data"]["files"];
  // A touched file without a content change; a file too big for a diff; the snapshot overrides the runtime.
  EXPECT_EQ(files[4]["status"], "modified");
  EXPECT_EQ(files[4]["hunks"], json::array());
  EXPECT_EQ(files[0]["additions"], 0);
  EXPECT_FALSE(files[0].contains("hunks"));
  EXPECT_EQ(files[3]["additions"], 1);
  EXPECT_EQ(files[3]["status"], "added");
  EXPECT_EQ(files[2]["status"], "deleted");
  EXPECT_EQ(files[2]["deletions"], 2);
  EXPECT_FALSE(files[2].contains("commitSha"));
  EXPECT_EQ(diff["data"]["totalAdditions"], 3);  // 0 + 2 + 0 + 1 + 0
  EXPECT_EQ(diff["data"]["totalDeletions"], 3);  // 1 + 2
}

// A backslash is part of a file's name on this system: the version is of the file that changed, even where its
// path, with the backslash made a slash, names another file.
TEST_F(TurnArtifactsTest, AFileWhoseNameHoldsABackslashIsVersionedFromItsOwnContent) {
  put("rep/x.md", "old\n");
  auto before = snapshot();
  put("rep\\x.md", "new\n");

  ArtifactChunkSink sink;
  EXPECT_EQ(register_turn_artifacts("thread-c", root(), before, {}, texts(before), std::nullopt, sink), 1u);
  ASSERT_EQ(sink.chunks.size(), 2u);
  const json& artifact = sink.chunks[0]["data"]["files"][0];
  EXPECT_EQ(artifact["relPath"], "rep/x.md");
  EXPECT_EQ(artifact["commitSha"], sha256_hex(byte_view("new\n")));
  const json& change = sink.chunks[1]["data"]["files"][0];
  EXPECT_EQ(change["status"], "added");
  EXPECT_EQ(change["commitSha"], artifact["commitSha"]);
  EXPECT_EQ(diff_lines(change), "add null 1 new\n");
}

TEST_F(TurnArtifactsTest, LinksCountOnlyWhenTheyStayInsideTheWorkspace) {
  put("real.txt", "inside\n");
  fs::create_directories(temp_.path() / "outside");
  std::ofstream(temp_.path() / "outside" / "private.txt") << "secret\n";
  auto before = snapshot();

  fs::create_symlink(root() / "real.txt", root() / "inner-link.txt");
  fs::create_symlink(temp_.path() / "outside" / "private.txt", root() / "outer-link.txt");
  fs::create_symlink(temp_.path() / "outside", root() / "outer-dir");
  fs::create_directories(root() / "sub");
  fs::create_symlink(root() / "sub", root() / "dir-link");

  auto after = snapshot();
  EXPECT_TRUE(after.contains("inner-link.txt"));
  EXPECT_EQ(after.at("inner-link.txt").size, 7u);
  EXPECT_FALSE(after.contains("outer-link.txt"));
  EXPECT_FALSE(after.contains("outer-dir/private.txt"));
  EXPECT_FALSE(after.contains("dir-link"));
  EXPECT_EQ(read_artifact_text_limited(root(), "outer-link.txt", 7), std::nullopt);
  EXPECT_EQ(read_artifact_text_limited(root(), "outer-dir/private.txt", 7), std::nullopt) << "a linked folder on the way";

  ArtifactChunkSink sink;
  register_turn_artifacts("thread-b", root(), before, {}, texts(before), std::nullopt, sink);
  ASSERT_EQ(sink.chunks.size(), 2u);
  ASSERT_EQ(sink.chunks[0]["data"]["files"].size(), 1u);
  EXPECT_EQ(sink.chunks[0]["data"]["files"][0]["relPath"], "inner-link.txt");
  EXPECT_EQ(sink.chunks[0]["data"]["files"][0]["commitSha"], sha256_hex(byte_view("inside\n")));
}

TEST_F(TurnArtifactsTest, WalkSkipsToolFoldersKeepsTextsOfArtifactsAndStopsAtItsLimit) {
  put("src/a.txt", "hello");
  put("src/node_modules/dep.js", "x");
  put(".git/HEAD", "ref");
  put(".tavrin-inputs-1", "staged");
  put("bin.dat", std::string("\xff\xfe", 2));
  put("notes.txt", std::string("\xff\xfe", 2));
  put("exact.txt", std::string(kArtifactTextLimit, 'e'));
  put("over.txt", std::string(kArtifactTextLimit + 1, 'o'));
  fs::create_directory_symlink(root(), root() / "src" / "loop");  // inside the workspace: not walked into

  const auto files = snapshot();
  std::vector<std::string> names;
  for (const auto& [rel, stamp] : files) names.push_back(rel);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bin.dat", "exact.txt", "notes.txt", "over.txt", "src/a.txt"}));
  EXPECT_EQ(files.at("src/a.txt").size, 5u);
  const auto before_texts = texts(files);
  EXPECT_EQ(before_texts.size(), 2u) << "UTF-8 texts within the limit, of files that can become artifacts";
  EXPECT_EQ(before_texts.at("src/a.txt"), "hello");
  EXPECT_TRUE(before_texts.contains("exact.txt"));

  // Ten entries in all (skipped ones count, folders too): one more than the limit gives nothing, and a
  // turn whose workspace grew past the limit registers nothing.
  EXPECT_TRUE(snapshot_workspace_files(root(), 10));
  EXPECT_FALSE(snapshot_workspace_files(root(), 9));
  put("new.md", "# new\n");
  ArtifactChunkSink sink;
  EXPECT_EQ(register_turn_artifacts("thread-d", root(), files, {}, before_texts, std::nullopt, sink, 10), 0u);
  EXPECT_TRUE(sink.chunks.empty());
}

TEST_F(TurnArtifactsTest, AStoreThatCannotOpenRecordsItsErrorOnceAndTheDiffStillGoesOut) {
  auto before = snapshot();
  put("a.md", "# a\n");
  put("b.txt", "b\n");
  // The thread's folder is a file: the artifact storage cannot open.
  auto profile = platform::current_profile_dir();
  ASSERT_TRUE(profile);
  fs::create_directories(*profile / "chats");
  std::ofstream(*profile / "chats" / "thread-e") << "not a folder";

  ArtifactChunkSink sink;
  EXPECT_EQ(register_turn_artifacts("thread-e", root(), before, {}, texts(before), std::nullopt, sink), 0u);
  ASSERT_EQ(sink.chunks.size(), 2u);
  const json& artifacts = sink.chunks[0]["data"]["files"];
  ASSERT_EQ(artifacts.size(), 2u) << "a failed file does not stop the next one";
  for (const auto& file : artifacts) {
    const std::string error = file.value("error", "");
    EXPECT_TRUE(error.starts_with("open artifact storage: ")) << error;
    EXPECT_EQ(error.find("open artifact storage: ", 1), std::string::npos) << error;
    EXPECT_FALSE(file.contains("commitSha"));
  }
  for (const auto& file : sink.chunks[1]["data"]["files"]) {
    EXPECT_EQ(file["status"], "added");
    EXPECT_FALSE(file.contains("commitSha"));
  }
  fs::remove(*profile / "chats" / "thread-e");
}

// Leaves no descriptor free while it lives, so that no folder can be opened; restores the limit after.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(TurnArtifactsTest, AFolderTheSecondWalkCannotReadHoldsNoDeletions) {
  put("kept.txt", "kept\n");
  put("sub/also.md", "# also\n");
  auto before = snapshot();
  ASSERT_EQ(before.size(), 2u);

  std::vector<std::string> unread;
  {
    NoFreeDescriptors tight;
    EXPECT_TRUE(snapshot_workspace_files(root(), kWorkspaceEntryLimit, &unread));
  }
  EXPECT_EQ(unread, std::vector<std::string>{""});

  ArtifactChunkSink sink;
  {
    NoFreeDescriptors tight;
    EXPECT_EQ(register_turn_artifacts("thread-f", root(), before, {}, texts(before), std::nullopt, sink), 0u);
  }
  EXPECT_TRUE(sink.chunks.empty()) << "files nobody could look at are not deleted";

  // A folder that is really gone is: its files are deleted.
  fs::remove_all(root() / "sub");
  unread.clear();
  EXPECT_TRUE(snapshot_workspace_files(root(), kWorkspaceEntryLimit, &unread));
  EXPECT_TRUE(unread.empty());
  ArtifactChunkSink gone;
  register_turn_artifacts("thread-f", root(), before, {}, texts(before), std::nullopt, gone);
  ASSERT_EQ(gone.chunks.size(), 1u);
  EXPECT_EQ(gone.chunks[0]["data"]["files"][0]["relPath"], "sub/also.md");
  EXPECT_EQ(gone.chunks[0]["data"]["files"][0]["status"], "deleted");
}

TEST_F(TurnArtifactsTest, AFolderTheFirstWalkCannotReadHoldsNoAdditions) {
  put("kept.txt", "kept\n");
  put("sub/also.md", "# also\n");
  std::vector<std::string> unread;
  std::optional<WorkspaceSnapshot> before;
  {
    NoFreeDescriptors tight;
    before = snapshot_workspace_files(root(), kWorkspaceEntryLimit, &unread);
  }
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  ASSERT_EQ(unread, std::vector<std::string>{""});

  ArtifactChunkSink sink;
  EXPECT_EQ(register_turn_artifacts("thread-g", root(), *before, unread, {}, std::nullopt, sink), 0u);
  EXPECT_TRUE(sink.chunks.empty()) << "files the first walk could not see are not added";
}

TEST_F(TurnArtifactsTest, NothingKnownChangedPushesNothing) {
  auto before = snapshot();
  put("blob.bin", "x");
  ArtifactChunkSink sink;
  EXPECT_EQ(register_turn_artifacts("thread-c", root(), before, {}, {}, std::nullopt, sink), 0u);
  EXPECT_TRUE(sink.chunks.empty());
}

}  // namespace
}  // namespace tavrin::codex::turn
