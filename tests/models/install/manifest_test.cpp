#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "models/manifest.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models {
namespace {

namespace fs = std::filesystem;

class ManifestTest : public ::testing::Test {
 protected:
  ManifestTest() : data_home_("XDG_DATA_HOME", dir_.path().string()) {}
  fs::path path() const { return dir_.path() / "Tavrin" / "state.json"; }
  void write_raw(const std::string& text) {
    fs::create_directories(path().parent_path());
    std::ofstream(path()) << text;
  }
  std::string raw() const { return read_file(path()).value_or("<missing>"); }

  test::TempDir dir_;
  test::ScopedEnv data_home_;
};

TEST_F(ManifestTest, FirstUpdateWritesTheExactFileForm) {
  record_chat_model_in_manifest("gemma-4-e4b");
  EXPECT_EQ(raw(), "{\n  \"runtime_version\": null,\n  \"chat_model_id\": \"gemma-4-e4b\",\n  \"embed_model_id\": null\n}");
  EXPECT_FALSE(fs::exists(path().parent_path() / "state.json.tmp"));
}

TEST_F(ManifestTest, UpdatesKeepTheOtherMembers) {
  record_runtime_install_in_manifest();
  record_chat_model_in_manifest("gemma-4-26b-a4b");
  clear_embed_model_in_manifest();
  EXPECT_EQ(load_install_manifest(), (InstallManifest{"3", "gemma-4-26b-a4b", std::nullopt}));
  clear_chat_model_in_manifest();
  record_runtime_version_in_manifest();
  EXPECT_EQ(load_install_manifest(), (InstallManifest{"3", std::nullopt, std::nullopt}));
}

TEST_F(ManifestTest, ADataFolderThatIsALinkIsUpdatedWhereTheLinkLeads) {
  const fs::path elsewhere = dir_.path() / "data-elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, path().parent_path());
  record_chat_model_in_manifest("gemma-4-e4b");
  EXPECT_EQ(load_install_manifest().chat_model_id, std::optional<std::string>("gemma-4-e4b"));
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "state.json"));
  EXPECT_TRUE(fs::is_symlink(path().parent_path()));
}

TEST_F(ManifestTest, ReadsBadFilesAsEmpty) {
  const struct {
    const char* text;
    InstallManifest expected;
  } cases[] = {
      {"not json", {}},
      {R"({"chat_model_id": "a", "chat_model_id": "b"})", {}},
      {R"({"runtime_version": 3})", {}},
      {R"([1, 2])", {}},
      {R"({"runtime_version": "3", "extra": {"x": 1}})", {"3", std::nullopt, std::nullopt}},
      {R"({"embed_model_id": null, "chat_model_id": "gemma-4-e4b"})", {std::nullopt, "gemma-4-e4b", std::nullopt}},
  };
  for (const auto& c : cases) {
    write_raw(c.text);
    EXPECT_EQ(read_install_manifest(path()), c.expected) << c.text;
  }
  // The next update drops the unknown member.
  write_raw(R"({"runtime_version": "3", "extra": 1})");
  clear_embed_model_in_manifest();
  EXPECT_EQ(raw().find("extra"), std::string::npos);
}

TEST_F(ManifestTest, FailedReplacementLeavesNoTemporary) {
  // A folder where the manifest should go cannot be replaced by a file.
  const fs::path elsewhere = dir_.path() / "blocked" / "state.json";
  fs::create_directories(elsewhere / "inner");
  auto written = write_install_manifest(elsewhere, InstallManifest{"3", std::nullopt, std::nullopt});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().what().starts_with("atomic replace ")) << written.error().what();
  EXPECT_FALSE(fs::exists(elsewhere.parent_path() / "state.json.tmp"));
  EXPECT_TRUE(fs::is_directory(elsewhere / "inner"));
}

TEST_F(ManifestTest, AFailedCreateOfTheTemporaryRemovesWhatHeldItsName) {
  // A link at the temporary's name is never written through; it goes, so the next write succeeds.
  const fs::path outside = dir_.path() / "outside.txt";
  std::ofstream(outside) << "not the manifest";
  fs::create_directories(path().parent_path());
  const fs::path temporary = path().parent_path() / "state.json.tmp";
  fs::create_symlink(outside, temporary);
  auto first = write_install_manifest(path(), InstallManifest{"3", std::nullopt, std::nullopt});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().what().starts_with("create " + temporary.string() + ": ")) << first.error().what();
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(read_file(outside).value_or(""), "not the manifest");
  EXPECT_FALSE(fs::exists(path()));
  ASSERT_TRUE(write_install_manifest(path(), InstallManifest{"3", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_install_manifest(path()).runtime_version, "3");
}

TEST_F(ManifestTest, AnUpdateThatCannotMakeTheFolderSaysSoAndTouchesNothing) {
  const fs::path folder = path().parent_path();
  std::ofstream(folder) << "in the way";
  ::testing::internal::CaptureStderr();
  record_chat_model_in_manifest("gemma-4-e4b");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[models] manifest write failed: create " + folder.string() + ": "), std::string::npos) << said;
  EXPECT_EQ(read_file(folder).value_or(""), "in the way");
}

// The rename the retry test sees: the first `g_refusals` calls fail with `g_refusal_errno`.
int g_refusals = 0;
int g_refusal_errno = 0;
int g_rename_calls = 0;
int refusing_rename(const char* from, const char* to) {
  ++g_rename_calls;
  if (g_refusals > 0) {
    --g_refusals;
    errno = g_refusal_errno;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(ManifestTest, ReplacementRetriesOnlyWhileTheTargetIsBusy) {
  using namespace std::chrono_literals;
  const std::vector<std::chrono::milliseconds> delays{1ms, 1ms, 1ms};
  const struct {
    int refusals;
    int err;
    bool replaced;
    int calls;
    std::string failure_end;
  } cases[] = {
      {2, EBUSY, true, 3, ""},
      {3, ETXTBSY, true, 4, ""},
      {4, EACCES, false, 4, "failed with OS code 13 after 4 attempt(s): Permission denied"},
      {1, EXDEV, false, 1, "failed with OS code 18 after 1 attempt(s): Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const fs::path from = dir_.path() / "incoming";
    const fs::path to = dir_.path() / "target";
    std::ofstream(from) << "new";
    std::ofstream(to) << "old";
    g_refusals = c.refusals;
    g_refusal_errno = c.err;
    g_rename_calls = 0;
    Status done = run_current_thread(replace_with_retry(from, to, delays, &refusing_rename));
    EXPECT_EQ(g_rename_calls, c.calls);
    EXPECT_FALSE(fs::exists(from));  // moved into place, or removed after the failure
    if (c.replaced) {
      ASSERT_TRUE(done) << done.error().what();
      EXPECT_EQ(read_file(to).value_or(""), "new");
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().what().ends_with(c.failure_end)) << done.error().what();
      EXPECT_EQ(read_file(to).value_or(""), "old");
    }
  }
}

}  // namespace
}  // namespace tavrin::models
