// Bundle names from workflow titles, and the share folder that forgets bundles older than a day.
#include <gtest/gtest.h>

#include <fstream>

#include "cua/cua_fixture.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/share_naming.hpp"
#include "cua/workflow_model.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

TEST(BundleFileName, PrefersTheTitleThenTheNameThenTheFolder) {
  testing::SignedInProfile profile;
  auto put = [&](const std::string& folder, const std::string& text) {
    ASSERT_TRUE(write_file_atomically(profile.profile() / "skills" / folder / ".tavrin" / "workflow.json", text));
  };
  put("titled", workflow_json_text(ReplayWorkflow{.name = "x", .display_title = "Pay the Invoice"}));
  put("spaces", workflow_json_text(ReplayWorkflow{.name = "Named One", .display_title = "   "}));
  put("broken", "{not json");
  // JSON that is no workflow (it has no name) names nothing either.
  put("nameless", R"({"displayTitle":"Shown Title","steps":[]})");
  put("_-.", workflow_json_text(ReplayWorkflow{.name = " "}));
  // A title that holds a value the user typed while recording: the value may be redacted from the
  // bundle, so it never names the file.
  ReplayWorkflow noted{.name = "noted", .display_title = "Type Grüße 42 into mousepad"};
  ReplayStep typing{.action_type = "type", .app = "mousepad", .hint = "Type the note"};
  typing.typed_text = "Grüße 42";
  noted.steps.push_back(typing);
  put("noted", workflow_json_text(noted));
  struct Case {
    const char* folder;
    const char* bundle;
  };
  for (const Case c : {Case{"titled", "pay-the-invoice.tavrinworkflow"}, Case{"spaces", "named-one.tavrinworkflow"},
                       Case{"broken", "broken.tavrinworkflow"}, Case{"nameless", "nameless.tavrinworkflow"},
                       Case{"No-File_2", "no-file-2.tavrinworkflow"},
                       Case{"_-.", "workflow.tavrinworkflow"}, Case{"noted", "type-value-1-into-mousepad.tavrinworkflow"}}) {
    auto name = bundle_file_name(c.folder);
    ASSERT_TRUE(name) << name.error().what();
    EXPECT_EQ(*name, c.bundle) << c.folder;
  }
  EXPECT_TRUE(bundle_file_name("../up").error().what().starts_with("agent error: invalid workflow name"));
}

TEST(WriteShareBundle, PrunesBundlesOlderThanADayAndWritesUnderTheTitle) {
  testing::SignedInProfile profile;
  const fs::path share = profile.profile() / "cache" / "share";
  fs::create_directories(share / "kept-folder");
  const auto now = fs::file_time_type::clock::now();
  auto old_file = [&](const char* file, std::chrono::seconds age) {
    std::ofstream(share / file) << "b";
    fs::last_write_time(share / file, now - age);
  };
  old_file("stale.tavrinworkflow", std::chrono::seconds(86401));
  old_file("day-old.tavrinworkflow", std::chrono::seconds(86400));
  old_file("future.tavrinworkflow", std::chrono::seconds(-60));
  fs::last_write_time(share / "kept-folder", now - std::chrono::hours(48));

  std::vector<fs::path> written;
  ShareBundleServices services{
      .write_bundle = [&](std::string_view name, const fs::path& destination, const nlohmann::json& options)
          -> Result<fs::path> {
        EXPECT_EQ(name, "note-sum");
        EXPECT_EQ(options, (nlohmann::json{{"redactions", nlohmann::json::array()}}));
        written.push_back(destination);
        return destination;
      },
      .clock = std::make_shared<test::ManualClock>(std::chrono::file_clock::to_sys(now)),
  };
  const nlohmann::json options = {{"redactions", nlohmann::json::array()}};
  auto first = write_share_bundle(services, "note-sum", options);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(*first, share / "note-sum.tavrinworkflow");
  EXPECT_FALSE(fs::exists(share / "stale.tavrinworkflow"));
  EXPECT_TRUE(fs::exists(share / "day-old.tavrinworkflow"));
  EXPECT_TRUE(fs::exists(share / "future.tavrinworkflow"));
  EXPECT_TRUE(fs::is_directory(share / "kept-folder"));
  // A second share of the same workflow writes to the same place.
  EXPECT_EQ(*write_share_bundle(services, "note-sum", options), *first);
  EXPECT_EQ(written.size(), 2u);
}

TEST(WriteShareBundle, ThePruneFollowsNoLinkedCacheFolder) {
  testing::SignedInProfile profile;
  const fs::path elsewhere = profile.temp() / "elsewhere";
  fs::create_directories(elsewhere / "share");
  std::ofstream(elsewhere / "share" / "notes.txt") << "the user's";
  fs::last_write_time(elsewhere / "share" / "notes.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  fs::create_directories(profile.profile());
  fs::create_directory_symlink(elsewhere, profile.profile() / "cache");
  ShareBundleServices services{
      .write_bundle = [](std::string_view, const fs::path& destination, const nlohmann::json&) -> Result<fs::path> {
        return destination;
      },
      .clock = std::make_shared<test::ManualClock>(std::chrono::system_clock::now()),
  };
  (void)write_share_bundle(services, "note-sum", nlohmann::json::object());
  EXPECT_TRUE(fs::exists(elsewhere / "share" / "notes.txt"));
}

}  // namespace
}  // namespace tavrin::cua
