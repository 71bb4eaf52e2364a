#include "app/setup.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window_zoom.hpp"
#include "app_test_support.hpp"
#include "core/files.hpp"
#include "cua/bundle/bundle_export.hpp"
#include "cua/bundle/pending_imports.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using shell_testing::Folders;
using Kind = TimelineDeletionOutcome::Kind;

std::vector<std::string> entry_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct DeletionCase {
  std::string name;
  bool marker;
  bool live_data;
  std::vector<std::string> leftovers;  // detached folders from an earlier attempt
  Kind expected;
};

class PendingTimelineDeletion : public ::testing::TestWithParam<DeletionCase> {};

TEST_P(PendingTimelineDeletion, RemovesWhatTheRequestDetached) {
  const DeletionCase& c = GetParam();
  shell_testing::sign_in_test_account();
  Folders folders;
  const fs::path timeline = folders.profile() / "timeline";
  fs::create_directories(timeline);
  // Links to a folder outside the timeline: removed as links wherever they lie, never followed.
  const fs::path elsewhere = folders.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "not the timeline's";
  if (c.marker) std::ofstream(timeline / ".timeline-delete-pending") << "pending";
  if (c.live_data) {
    fs::create_directories(timeline / "data" / ".db");
    std::ofstream(timeline / "data" / ".db" / "timeline.sqlite") << "frames";
    fs::create_directory_symlink(elsewhere, timeline / "data" / "linked");
  }
  for (const auto& leftover : c.leftovers) {
    fs::create_directories(timeline / leftover / "frames");
    std::ofstream(timeline / leftover / "frames" / "frame.jpg") << "x";
    fs::create_directory_symlink(elsewhere, timeline / leftover / "frames" / "linked");
  }
  std::ofstream(timeline / "data.deleting-not-a-folder") << "a file with the prefix stays";
  // A link with the prefix is not detached data: neither it nor what it points at is removed.
  fs::create_directory_symlink(elsewhere, timeline / "data.deleting-link");

  auto outcome = complete_pending_timeline_deletion();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->kind, c.expected);
  std::vector<std::string> expected_left{"data.deleting-link", "data.deleting-not-a-folder"};
  // Without a request the live data stays; beside an earlier pass's detached folder it is not detached
  // again either.
  if (c.live_data && (!c.marker || !c.leftovers.empty())) expected_left.insert(expected_left.begin(), "data");
  EXPECT_EQ(entry_names_in(timeline), expected_left);
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_EQ(timeline_deletion_log_line(outcome),
            c.expected == Kind::completed ? "[recall] completed pending Timeline data deletion" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingTimelineDeletion,
    ::testing::Values(DeletionCase{"marker_and_data", true, true, {}, Kind::completed},
                      DeletionCase{"marker_data_and_leftover", true, true, {"data.deleting-1-2"}, Kind::completed},
                      DeletionCase{"marker_only", true, false, {}, Kind::completed},
                      DeletionCase{"leftover_without_marker", false, true, {"data.deleting-7-8"}, Kind::completed},
                      DeletionCase{"bare_prefix_is_a_leftover", false, false, {"data.deleting-"}, Kind::completed},
                      DeletionCase{"nothing_requested", false, true, {}, Kind::nothing_pending}),
    [](const auto& info) { return info.param.name; });

// Recordings moved to a larger disk behind a `data` link: what the link leads to is deleted (links inside
// removed as links, never followed), the link stays for new recordings, and the request goes only then. A
// link that leads nowhere, to a folder holding the profile, or to a folder without the recordings' database
// keeps the request and what is there, and says why.
TEST(PendingTimelineDeletion, ALinkedDataFolderLosesItsRecordingsOrKeepsTheRequest) {
  shell_testing::sign_in_test_account();
  Folders folders;
  const fs::path timeline = folders.profile() / "timeline";
  const fs::path marker = timeline / ".timeline-delete-pending";
  const fs::path larger_disk = folders.root() / "larger-disk" / "recordings";
  const fs::path elsewhere = folders.root() / "elsewhere";
  fs::create_directories(timeline);
  fs::create_directories(larger_disk / ".db");
  fs::create_directories(elsewhere);
  std::ofstream(larger_disk / ".db" / "timeline.sqlite") << "frames";
  std::ofstream(larger_disk / "frame.jpg") << "x";
  std::ofstream(elsewhere / "keep.txt") << "not the timeline's";
  fs::create_directory_symlink(elsewhere, larger_disk / "linked");
  fs::create_directory_symlink(larger_disk, timeline / "data");
  std::ofstream(marker) << "pending";

  auto outcome = complete_pending_timeline_deletion();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(timeline_deletion_log_line(outcome), "[recall] completed pending Timeline data deletion");
  EXPECT_TRUE(fs::is_empty(larger_disk));
  EXPECT_TRUE(fs::is_symlink(timeline / "data"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_FALSE(fs::exists(marker));

  struct Case {
    std::string name;
    fs::path leads_to;
    std::string error;
  };
  const Case cases[] = {
      {"unmounted", folders.root() / "unmounted",
       "reach the Time machine data " + (timeline / "data").string() +
           " leads to; it was not removed and is kept for the next launch: No such file or directory"},
      {"profile", folders.profile(),
       "the Time machine data " + (timeline / "data").string() + " leads to " +
           fs::canonical(folders.profile()).string() +
           ", which holds more than the recordings; it was not removed and is kept for the next launch"},
      {"not recordings", elsewhere,
       "the Time machine data " + (timeline / "data").string() + " leads to " + fs::canonical(elsewhere).string() +
           ", which holds no Time machine database; it was not removed and is kept for the next launch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(timeline / "data");
    fs::create_directory_symlink(c.leads_to, timeline / "data");
    std::ofstream(marker) << "pending";
    auto kept = complete_pending_timeline_deletion();
    ASSERT_FALSE(kept);
    EXPECT_EQ(timeline_deletion_log_line(kept),
              "[recall] failed to complete pending Timeline data deletion: " + c.error);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(fs::is_symlink(timeline / "data"));
  }
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_TRUE(fs::exists(timeline / ".timeline-delete-pending"));
}

TEST(PendingTimelineDeletion, OnlyAReadableMarkerIsARequest) {
  shell_testing::sign_in_test_account();
  Folders folders;
  const fs::path timeline = folders.profile() / "timeline";
  fs::create_directories(timeline / "data");
  fs::create_symlink(folders.root() / "nowhere", timeline / ".timeline-delete-pending");

  auto outcome = complete_pending_timeline_deletion();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->kind, Kind::nothing_pending);
  EXPECT_TRUE(fs::is_directory(timeline / "data"));
}

TEST(PendingTimelineDeletion, AFolderThatCannotBeListedFailsWithTheListingsText) {
  shell_testing::sign_in_test_account();
  Folders folders;
  fs::create_directories(folders.profile());
  std::ofstream(folders.profile() / "timeline") << "not a folder";

  auto outcome = complete_pending_timeline_deletion();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_EQ(timeline_deletion_log_line(outcome),
            "[recall] failed to complete pending Timeline data deletion: " + outcome.error().what());
}

TEST(PendingTimelineDeletionOutcome, NamesWhatIsLeftAndWhy) {
  // The count is of the folders left, not of every folder tried.
  TimelineDeletionOutcome partly{
      Kind::partly_completed, {"/t/data.deleting-1-2", "/t/data.deleting-3-4"}, {"/t/data.deleting-1-2: Busy"}};
  EXPECT_EQ(timeline_deletion_log_line(partly),
            "[recall] Timeline data was detached, but cleanup of 1 path(s) will retry next launch: "
            "/t/data.deleting-1-2: Busy");
  Result<TimelineDeletionOutcome> failed = fail(Error("Permission denied").add_context("detach /t/data"));
  EXPECT_EQ(timeline_deletion_log_line(failed),
            "[recall] failed to complete pending Timeline data deletion: detach /t/data: Permission denied");
}

TEST(LaunchArguments, BundlesAreNamedByTheirExtensionInAnyCase) {
  auto bundles = workflow_bundle_args({"/opt/Tavrin", "a.tavrinworkflow", "ai.tavrin://oauth/callback",
                                       "B.TAVRINWORKFLOW", "c.tavrinworkflow.zip", "tavrinworkflow", "d.TavrinWorkflow"});
  EXPECT_EQ(bundles, (std::vector<fs::path>{"a.tavrinworkflow", "B.TAVRINWORKFLOW", "d.TavrinWorkflow"}));
}

// Bundles opened from the file manager: each is imported in turn, a damaged one costs one line and not the
// others, the interface hears once that something waits, and a take empties the list.
TEST(LaunchArguments, OpenedBundlesAreImportedInTurnAndAnnouncedOnce) {
  shell_testing::sign_in_test_account();
  Folders folders;
  const fs::path skills = folders.profile() / "skills";
  fs::create_directories(skills / "w" / ".tavrin");
  ASSERT_TRUE(atomic_write_file(skills / "w" / ".tavrin" / "workflow.json",
                                std::string_view(R"({"name": "w", "steps": [{"hint": "Open", "kind": "deterministic", "app": "x"}]})")));
  const fs::path good = folders.root() / "good.tavrinworkflow";
  ASSERT_TRUE(cua::export_skill_bundle("w", good, {}));
  const fs::path damaged = folders.root() / "damaged.TAVRINWORKFLOW";
  ASSERT_TRUE(atomic_write_file(damaged, std::string_view("not an archive")));

  platform::framework::AppBuilder builder{platform::framework::AppConfig{}};
  builder.manage(std::make_shared<WindowZoom>()).manage(std::make_shared<cua::PendingWorkflowImports>());
  const platform::framework::AppHandle app = builder.handle();
  int announced = 0;
  app.listen("workflow:imported", [&announced](const nlohmann::json& payload) {
    announced += payload.is_null() ? 1 : 100;
  });

  ::testing::internal::CaptureStderr();
  act_on_launch_args(app, {"Tavrin", damaged.string(), "notes.txt", good.string()});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(announced, 1);
  const std::string line = "cua: could not import " + damaged.string() + ": agent error: read bundle: ";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find("cua: could not import", said.find(line) + 1), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("\n")) << said;
  const std::vector<nlohmann::ordered_json> taken = take_pending_workflow_imports(app);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].dump(), R"({"stem":"w-2","deterministic":true})");
  EXPECT_TRUE(take_pending_workflow_imports(app).empty());

  // Nothing that names a bundle: no window, no import, no event; a damaged bundle alone: no event either.
  ::testing::internal::CaptureStderr();
  act_on_launch_args(app, {"Tavrin", "notes.txt"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  act_on_launch_args(app, {"Tavrin", damaged.string()});
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(announced, 1);
  EXPECT_TRUE(take_pending_workflow_imports(app).empty());
}

}  // namespace
}  // namespace tavrin::app
