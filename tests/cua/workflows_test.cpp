// The saved-workflow folders of a private profile: the name rule, titles, listing, removal and summaries.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/tool_error.hpp"
#include "cua/workflows.hpp"
#include "cua_fixture.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

std::string name_error(std::string_view name) {
  Status checked = validate_workflow_name(name);
  return checked ? "ok" : checked.error().what();
}

TEST(WorkflowName, OneRuleForFolderNames) {
  for (std::string valid : {std::string("a"), std::string(64, 'x'), std::string("Mix_of-1.2")}) {
    EXPECT_EQ(name_error(valid), "ok") << valid;
  }
  const std::string rule = " (allowed: A-Z a-z 0-9 _ - . , 1..=64 chars, no leading dot)";
  for (std::string invalid : {std::string(), std::string(65, 'x'), std::string(".hidden"), std::string("a b"),
                              std::string("a/b"), std::string("caf\xc3\xa9"), std::string("..")}) {
    EXPECT_EQ(name_error(invalid), "invalid workflow name \"" + invalid + "\"" + rule) << invalid;
  }
  EXPECT_EQ(name_error("say \"hi\"\n"), "invalid workflow name \"say \\\"hi\\\"\\n\"" + rule);
  EXPECT_EQ(require_recorded_workflow(std::nullopt).error().what(), "recording produced no workflow");
  EXPECT_EQ(*require_recorded_workflow("Saved"), "Saved");
  EXPECT_EQ(recording_in_progress_error().what(), "recording already in progress");
}

class SavedWorkflows : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::set_account_context(testing::kCuaTestAccount);
    auto profile = platform::profile_dir_for_user(testing::kCuaTestAccount);
    ASSERT_TRUE(profile);
    skills_ = *profile / "skills";
  }
  void save(const std::string& name, const char* file, const std::string& text) {
    fs::create_directories(skills_ / name / ".tavrin");
    std::ofstream(skills_ / name / ".tavrin" / file) << text;
  }

  test::TempDir temp_{"tavrin-cua-workflows"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  fs::path skills_;
};

TEST_F(SavedWorkflows, ListingKeepsRealFoldersWithAMarkInByteOrder) {
  auto none = list_workflow_folders();
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_TRUE(none->empty()) << "no skills folder yet";
  save("beta", "steps.txt", "1. Click");
  save("Alpha", "workflow.json", "{}");
  save("alpha", "steps.txt", "");
  fs::create_directories(skills_ / "no-marks" / "other");
  fs::create_directories(skills_ / ".hidden" / ".tavrin");
  std::ofstream(skills_ / ".hidden" / ".tavrin" / "steps.txt") << "";
  fs::create_directory_symlink(skills_ / "beta", skills_ / "linked");
  std::ofstream(skills_ / "loose-file") << "";
  auto listed = list_workflow_folders();
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(*listed, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

  // Links are removed, never followed: neither the folder a workflow links to nor the one it is linked as.
  fs::create_directories(temp_.path() / "outside");
  std::ofstream(temp_.path() / "outside" / "keep") << "x";
  fs::create_directory_symlink(temp_.path() / "outside", skills_ / "beta" / ".tavrin" / "notes");
  ASSERT_TRUE(remove_workflow_folder("linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills_ / "linked")));
  EXPECT_TRUE(fs::exists(skills_ / "beta" / ".tavrin" / "steps.txt"));
  ASSERT_TRUE(remove_workflow_folder("beta"));
  EXPECT_FALSE(fs::exists(skills_ / "beta"));
  EXPECT_TRUE(fs::exists(temp_.path() / "outside" / "keep"));
  EXPECT_TRUE(remove_workflow_folder("never-saved")) << "a missing workflow is no error";
  // A plain file under a workflow's name is no saved workflow: it is kept, as a missing one is no error.
  std::ofstream(skills_ / "notes.txt") << "mine";
  EXPECT_TRUE(remove_workflow_folder("notes.txt"));
  std::ifstream kept(skills_ / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  {
    // A skills folder that cannot be walked says so instead of reporting the removal done.
    fs::rename(skills_, skills_.string() + "-aside");
    fs::create_directory_symlink(skills_, skills_);
    Status unreachable = remove_workflow_folder("Alpha");
    ASSERT_FALSE(unreachable);
    const std::string shown = computer_use_error_text(unreachable.error());
    EXPECT_TRUE(shown.starts_with("io error: remove " + (skills_ / "Alpha").string() + ": ")) << shown;
    fs::remove(skills_);
    fs::rename(skills_.string() + "-aside", skills_);
  }
  EXPECT_FALSE(remove_workflow_folder("../Alpha"));
  EXPECT_TRUE(fs::exists(skills_ / "Alpha")) << "an invalid name touches nothing";
}

TEST_F(SavedWorkflows, ASkillsFolderThatIsALinkIsNotFollowedByTheRemoval) {
  // The folder the link leads to is not the program's: its "Alpha" stays, and the failure says why.
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere / "Alpha" / ".tavrin");
  std::ofstream(elsewhere / "Alpha" / ".tavrin" / "steps.txt") << "1. Click";
  fs::create_directories(skills_.parent_path());
  fs::create_directory_symlink(elsewhere, skills_);
  Status refused = remove_workflow_folder("Alpha");
  ASSERT_FALSE(refused);
  EXPECT_EQ(computer_use_error_text(refused.error()),
            "io error: remove " + (skills_ / "Alpha").string() + ": " + skills_.string() +
                " is a symbolic link, which is not followed; nothing was removed");
  EXPECT_TRUE(fs::exists(elsewhere / "Alpha" / ".tavrin" / "steps.txt"));
}

TEST_F(SavedWorkflows, RecentWorkflowsComeNewestFirstByTheirStepsElseTheirSidecar) {
  save("nine", "steps.txt", "1. a");
  save("eleven", "workflow.json", "{}");
  save("ten", "steps.txt", "1. b");
  save("ten", "workflow.json", "{}");
  const auto at = [](int hour) {
    return fs::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::hours(hour);
  };
  fs::last_write_time(skills_ / "nine" / ".tavrin" / "steps.txt", at(9));
  fs::last_write_time(skills_ / "eleven" / ".tavrin" / "workflow.json", at(11));
  fs::last_write_time(skills_ / "ten" / ".tavrin" / "steps.txt", at(10));
  fs::last_write_time(skills_ / "ten" / ".tavrin" / "workflow.json", at(12));
  auto recent = recent_workflow_names(2);
  ASSERT_TRUE(recent) << recent.error().what();
  EXPECT_EQ(*recent, (std::vector<std::string>{"eleven", "ten"}));

  // Saved within one millisecond, the later one still comes first.
  save("same-ms-a", "steps.txt", "1. c");
  save("same-ms-b", "steps.txt", "1. d");
  const std::time_t future = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600;
  for (const auto& [name, nanoseconds] : {std::pair{"same-ms-a", 100L}, std::pair{"same-ms-b", 200L}}) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {future, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (skills_ / name / ".tavrin" / "steps.txt").c_str(), times, 0), 0);
  }
  recent = recent_workflow_names(2);
  ASSERT_TRUE(recent) << recent.error().what();
  EXPECT_EQ(*recent, (std::vector<std::string>{"same-ms-b", "same-ms-a"}));
}

TEST_F(SavedWorkflows, TitlesAndSummariesFallBackToTheName) {
  save("spaced", "workflow.json",
       R"({"name": "spaced", "displayTitle": "  Morning run  ", "recordedAt": "2026-01-02 03:04:05", "steps": []})");
  // An object that is no whole workflow keeps its title but has no recording to show.
  save("partial", "workflow.json", R"({"displayTitle": "Partial", "recordedAt": "2026-01-02 03:04:05"})");
  save("blank", "workflow.json", R"({"displayTitle": "   ", "recordedAt": ""})");
  // A member of a kind no workflow has, or a step that is no step, leaves no track the replay could load.
  save("wrong", "workflow.json", R"({"name": "wrong", "recordedAt": "2026-01-02 03:04:05", "steps": {}})");
  save("stepless", "workflow.json", R"({"name": "stepless", "recordedAt": "2026-01-02 03:04:05", "steps": [42]})");
  std::string wide = R"({"name": "wide", "recordedAt": "2026-01-02 03:04:05", "steps": [], "extra": [)";
  for (int i = 0; i < 100000; ++i) wide += i == 0 ? "{}" : ",{}";
  save("wide", "workflow.json", wide + "]}");
  save("broken", "workflow.json", "{not json");
  save("numeric", "workflow.json", R"({"displayTitle": 5})");
  save("spaced", "steps.txt", "1. Open");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (skills_ / "spaced" / ".tavrin" / "steps.txt").c_str(), times, 0), 0);

  EXPECT_EQ(*workflow_display_title("spaced"), "  Morning run  ") << "a title is shown as stored";
  for (const char* name : {"blank", "broken", "numeric", "missing"}) EXPECT_EQ(*workflow_display_title(name), name);
  EXPECT_FALSE(workflow_display_title("bad name"));

  WorkflowSummaryCache listing;
  nlohmann::ordered_json summaries =
      listing.summary({"spaced", "partial", "wrong", "stepless", "wide", "blank", "broken", "bad name"});
  EXPECT_EQ(summaries.dump(),
            R"([{"stem":"spaced","title":"  Morning run  ","modifiedMs":1700000000987,"origin":"shown_once"},)"
            R"({"stem":"partial","title":"Partial","modifiedMs":null,"origin":null},)"
            R"({"stem":"wrong","title":"wrong","modifiedMs":null,"origin":null},)"
            R"({"stem":"stepless","title":"stepless","modifiedMs":null,"origin":null},)"
            R"({"stem":"wide","title":"wide","modifiedMs":null,"origin":"shown_once"},)"
            R"({"stem":"blank","title":"blank","modifiedMs":null,"origin":null},)"
            R"({"stem":"broken","title":"broken","modifiedMs":null,"origin":null},)"
            R"({"stem":"bad name","title":"bad name","modifiedMs":null,"origin":null}])");
  EXPECT_EQ(listing.summary({}).dump(), "[]");
}

TEST_F(SavedWorkflows, TheTitleCacheReadsEachVersionOnceWhateverItsSize) {
  WorkflowTitleCache titles;
  save("w", "workflow.json", R"({"displayTitle": "First"})");
  // The menu's lookup never reads: nothing is kept until title() has read the file.
  EXPECT_EQ(titles.kept("w"), std::nullopt);
  EXPECT_EQ(titles.title("w"), "First");
  EXPECT_EQ(titles.kept("w"), "First");
  // Same size and time: the kept title, without reading the file again.
  const fs::path file = skills_ / "w" / ".tavrin" / "workflow.json";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  save("w", "workflow.json", R"({"displayTitle": "Other"})");
  const struct timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
  EXPECT_EQ(titles.title("w"), "First");
  // A new version is read again.
  save("w", "workflow.json", R"({"displayTitle": "Second one"})");
  EXPECT_EQ(titles.kept("w"), std::nullopt);
  EXPECT_EQ(titles.title("w"), "Second one");
  // A workflow of many megabytes is still named by its title, as the library names it.
  save("w", "workflow.json", R"({"displayTitle": "Huge", "pad": ")" + std::string(std::size_t{5} << 20, 'x') + "\"}");
  EXPECT_EQ(titles.title("w"), "Huge");
  EXPECT_EQ(WorkflowSummaryCache().summary({"w"})[0]["title"], "Huge");
  EXPECT_EQ(titles.title("missing"), "missing");
  EXPECT_EQ(titles.title("bad name"), "bad name");
  EXPECT_EQ(titles.kept("bad name"), "bad name");
  // One reader at a time.
  EXPECT_TRUE(titles.begin_reading());
  EXPECT_FALSE(titles.begin_reading());
  titles.end_reading();
  EXPECT_TRUE(titles.begin_reading());
}

TEST_F(SavedWorkflows, ARepeatListingReadsOnlyTheWorkflowsThatChanged) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("w" + std::to_string(i));
    save(names.back(), "workflow.json", R"({"displayTitle": "Title )" + std::to_string(i) + R"(", "steps": []})");
  }
  names.push_back("plain");
  save("plain", "steps.txt", "1. Open");
  WorkflowSummaryCache listing;
  const nlohmann::ordered_json first = listing.summary(names);
  EXPECT_EQ(listing.files_read(), 10u) << "a workflow without workflow.json has nothing to read";
  EXPECT_EQ(first[3]["title"], "Title 3");
  EXPECT_EQ(listing.summary(names), first);
  EXPECT_EQ(listing.files_read(), 10u) << "nothing changed, nothing read";

  // A new title (a new size) and a file put in place by a rename with the old size and time: each is
  // read again, and only it.
  save("w3", "workflow.json", R"({"name": "w3", "displayTitle": "Renamed", "recordedAt": "2026-01-01 00:00:00", "steps": []})");
  const fs::path file = skills_ / "w5" / ".tavrin" / "workflow.json";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::ofstream(file.string() + ".tmp") << R"({"displayTitle": "Title X", "steps": []})";
  const struct timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (file.string() + ".tmp").c_str(), same, 0), 0);
  fs::rename(file.string() + ".tmp", file);
  const nlohmann::ordered_json second = listing.summary(names);
  EXPECT_EQ(listing.files_read(), 12u);
  EXPECT_EQ(second[3]["title"], "Renamed");
  EXPECT_EQ(second[3]["origin"], "shown_once");
  EXPECT_EQ(second[5]["title"], "Title X");
  EXPECT_EQ(second[4], first[4]);

  // A removed workflow.json gives the fallbacks without a read; a deleted workflow keeps nothing.
  fs::remove(skills_ / "w7" / ".tavrin" / "workflow.json");
  names.erase(names.begin());
  const nlohmann::ordered_json third = listing.summary(names);
  EXPECT_EQ(third[6]["title"], "w7");
  EXPECT_EQ(listing.files_read(), 12u);
  EXPECT_EQ(listing.summary(names), third);
  EXPECT_EQ(listing.files_read(), 12u);
}

}  // namespace
}  // namespace tavrin::cua
