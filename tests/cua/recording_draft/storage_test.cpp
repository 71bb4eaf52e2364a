// Whole-file replacement and the published workflow folder: exact contents, owner-only modes, the
// refusals, and nothing temporary left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/files.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/workflow_store.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : "<" + text.error().what() + ">";
}

// Names in `folder` that begin with `prefix`.
std::vector<std::string> names_beginning(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

void write_plain(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WriteFileAtomically, CreatesOwnerOnlyFilesAndFoldersAndReplacesWhole) {
  testing::SignedInProfile profile;
  const fs::path target = profile.temp() / "a" / "b" / "current.json";
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen what is written
  ASSERT_TRUE(write_file_atomically(target, "first, and longer"));
  ::umask(old_mask);
  EXPECT_EQ(read_text(target), "first, and longer");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(mode_of(target.parent_path().parent_path()), 0700u);
  ASSERT_TRUE(write_file_atomically(target, "2nd"));
  EXPECT_EQ(read_text(target), "2nd");
  EXPECT_TRUE(names_beginning(target.parent_path(), ".tmp").empty());
}

TEST(WriteFileAtomically, FailsWithoutLeavingAnythingBehind) {
  testing::SignedInProfile profile;
  auto bare = write_file_atomically("current.json", "x");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().what(), "agent error: Missing storage directory");
  EXPECT_FALSE(fs::exists("current.json"));

  const fs::path folder = profile.temp() / "drafts";
  fs::create_directories(folder / "current.json");
  auto over_folder = write_file_atomically(folder / "current.json", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error().what().starts_with("io error: ")) << over_folder.error().what();
  EXPECT_TRUE(fs::is_directory(folder / "current.json"));
  EXPECT_TRUE(names_beginning(folder, ".tmp").empty());

  // A folder that cannot be made answers the system's reason alone, as the other steps do.
  write_plain(profile.temp() / "blocker", "a file where a folder should be");
  auto no_folder = write_file_atomically(profile.temp() / "blocker" / "drafts" / "current.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().what(), "io error: Not a directory");
  EXPECT_TRUE(fs::is_regular_file(profile.temp() / "blocker"));
}

TEST(WriteFileAtomically, ARenamedFileIsWrittenThoughTheFolderFlushFails) {
  testing::SignedInProfile profile;
  const fs::path folder = profile.temp() / "drafts";
  write_plain(folder / "current.json", "old");
  // A path-only descriptor: names are created and renamed through it, but it cannot be flushed.
  platform::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_NE(::fsync(dir.get()), 0);

  auto written = storage_detail::replace_in_folder(dir.get(), folder / "current.json", "new");
  EXPECT_TRUE(written) << written.error().what();
  EXPECT_EQ(read_text(folder / "current.json"), "new");
  EXPECT_TRUE(names_beginning(folder, ".tmp").empty());
}

TEST(StoragePaths, ShareTheSignedInProfile) {
  testing::SignedInProfile profile;
  EXPECT_EQ(*draft_file_path(), profile.profile() / "workflow-drafts" / "current.json");
  EXPECT_EQ(*batch_cache_dir(), profile.profile() / "cache" / "batch");
  EXPECT_EQ(*conversation_dir(), profile.profile() / "conversation");
  EXPECT_EQ(*share_cache_dir(), profile.profile() / "cache" / "share");
}

constexpr const char* kDraftId = "0b8a7c36-8f0e-4c1e-9a4e-5b7f7e1c2d3a";

ReplayWorkflow sample_workflow(std::string name) {
  return ReplayWorkflow{.name = std::move(name), .recorded_at = "2026-12-28 07:30:00",
                        .steps = {ReplayStep{.action_type = "click", .app = "gnome-calculator", .hint = "Press 7"}}};
}

TEST(PublishRecordingDraft, WritesTheThreeFilesOnceAndOwnerOnly) {
  testing::SignedInProfile profile;
  const std::string name = recording_publish_name("Note the sum", kDraftId);
  ASSERT_EQ(name, std::string("note-the-sum-") + kDraftId);
  const ReplayWorkflow workflow = sample_workflow(name);
  auto published = publish_recording_draft(kDraftId, name, "1. Press 7\n2. Press +", workflow);
  ASSERT_TRUE(published) << published.error().what();

  const fs::path skills = profile.profile() / "skills";
  const fs::path data = skills / name / ".tavrin";
  EXPECT_EQ(read_text(data / "steps.txt"),
            "Workflow: " + name + "\nRecorded at 2026-12-28 07:30:00\n\n1. Press 7\n2. Press +");
  const std::string json = read_text(data / "workflow.json");
  EXPECT_EQ(json, workflow_json_text(workflow));
  EXPECT_TRUE(json.starts_with("{\n  \"name\": ")) << json;
  EXPECT_FALSE(json.ends_with("\n"));
  EXPECT_EQ(read_text(data / "recording-draft-id"), kDraftId);
  for (const char* file : {"steps.txt", "workflow.json", "recording-draft-id"}) {
    EXPECT_EQ(mode_of(data / file), 0600u) << file;
  }
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(skills / name), 0700u);
  EXPECT_TRUE(names_beginning(skills, ".recording-").empty());
  EXPECT_EQ(*publish_check(kDraftId, name), true);

  // Saving again under the same name writes nothing: the folder already is this draft's.
  struct stat before {};
  ::stat((data / "workflow.json").c_str(), &before);
  ASSERT_TRUE(publish_recording_draft(kDraftId, name, "other body", sample_workflow("other")));
  struct stat after {};
  ::stat((data / "workflow.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_text(data / "steps.txt").find("other body"), std::string::npos);
}

TEST(PublishRecordingDraft, RefusesWhatIsNotThisDraftsFolder) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // the destination folder's path
  };
  const Case cases[] = {
      {"other-draft", [](const fs::path& dir) {
         write_plain(dir / ".tavrin" / "steps.txt", "s");
         write_plain(dir / ".tavrin" / "workflow.json", "{}");
         write_plain(dir / ".tavrin" / "recording-draft-id", "another-id");
       }},
      {"id-with-line-break", [](const fs::path& dir) {
         write_plain(dir / ".tavrin" / "steps.txt", "s");
         write_plain(dir / ".tavrin" / "workflow.json", "{}");
         write_plain(dir / ".tavrin" / "recording-draft-id", std::string(kDraftId) + "\n");
       }},
      {"no-steps", [](const fs::path& dir) {
         write_plain(dir / ".tavrin" / "workflow.json", "{}");
         write_plain(dir / ".tavrin" / "recording-draft-id", kDraftId);
       }},
      {"plain-file", [](const fs::path& dir) { write_plain(dir, "not a folder"); }},
  };
  for (const Case& c : cases) {
    c.prepare(skills / c.name);
    EXPECT_EQ(*publish_check(kDraftId, c.name), false) << c.name;
    auto published = publish_recording_draft(kDraftId, c.name, "body", sample_workflow(c.name));
    ASSERT_FALSE(published) << c.name;
    EXPECT_EQ(published.error().what(), "agent error: The workflow destination already exists") << c.name;
  }
  EXPECT_TRUE(names_beginning(skills, ".recording-").empty());

  auto invalid = publish_recording_draft(kDraftId, ".hidden", "body", sample_workflow(".hidden"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().what().starts_with("agent error: invalid workflow name \".hidden\""))
      << invalid.error().what();
  EXPECT_FALSE(fs::exists(skills / ".hidden"));
}

TEST(StoreWorkflowFiles, TheRecordSessionsWorkflowIsOwnerOnlyToo) {
  testing::SignedInProfile profile;
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(store_workflow_files("Solo", nlohmann::ordered_json{{"name", "Solo"}}, "1. Open"));
  ::umask(old_mask);
  const fs::path data = profile.profile() / "skills" / "Solo" / ".tavrin";
  EXPECT_EQ(mode_of(data.parent_path()), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "workflow.json"), 0600u);
  EXPECT_EQ(mode_of(data / "steps.txt"), 0600u);
  EXPECT_EQ(read_text(data / "workflow.json"), "{\n  \"name\": \"Solo\"\n}");
  EXPECT_TRUE(read_text(data / "steps.txt").starts_with("Workflow: Solo\nRecorded at "));
}

TEST(StoreWorkflowFiles, NothingIsWrittenThroughALinkedFolder) {
  testing::SignedInProfile profile;
  const fs::path skills = profile.profile() / "skills";
  const fs::path elsewhere = profile.temp() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(skills.parent_path());
  // The library folder a link, then the workflow's own folder.
  for (const fs::path& link : {skills, skills / "Solo"}) {
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(elsewhere, link);
    auto stored = store_workflow_files("Solo", nlohmann::ordered_json{{"name", "Solo"}}, "1. Open");
    ASSERT_FALSE(stored) << link;
    EXPECT_EQ(stored.error().what(), link.string() + " is a symbolic link, not a private folder");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << link;
    fs::remove(link);
  }
}

TEST(WorkflowSlug, KeepsAsciiWordsJoinedByOneHyphen) {
  struct Case {
    std::string title;
    std::string fallback;
    std::string slug;
  };
  const Case cases[] = {
      {"  Note, the  SUM!  ", "", "note-the-sum"},
      {"", "", "workflow"},
      {"¿¡!", "Fallback 2", "fallback-2"},
      {"caf\xC3\xA9" "bar", "", "caf-bar"},
      {std::string(100, 'a'), "", std::string(64, 'a')},
      {std::string(63, 'a') + " b", "", std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(workflow_slug(c.title, c.fallback), c.slug) << c.title;
  EXPECT_EQ(recording_publish_name("!!!", kDraftId), std::string("workflow-") + kDraftId);
  EXPECT_EQ(recording_publish_name("abcdefghij klmnopqrst uvwxyz0123", kDraftId),
            std::string("abcdefghij-klmnopqrst-uvwxy-") + kDraftId);
  EXPECT_EQ(recording_publish_name("abcdefghij klmnopqrst uvwx yz", kDraftId),
            std::string("abcdefghij-klmnopqrst-uvwx--") + kDraftId);
}

}  // namespace
}  // namespace tavrin::cua
