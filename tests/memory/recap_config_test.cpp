#include "memory/vault/jobs/recap.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs first in this program: the account context is set once per process.
TEST(TimelineRecapConfig, SaveWithoutAnAccountSaysWhy) {
  if (platform::current_account_id()) GTEST_SKIP() << "an account is already set in this process";
  auto saved = save_timeline_recap_config({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().what(), "Tavrin data directory unavailable; can't persist Time machine recap mode");
}

class SavedRecapConfig : public ::testing::Test {
 protected:
  test::TempDir temp;
  test::ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path file;

  // The account is set once per process: another suite of this program may have signed in first.
  void SetUp() override {
    (void)platform::set_account_context("recap-tester");
    file = temp / "Tavrin/profiles" / platform::current_account_id().value() / "data/timeline-recap.json";
  }
};

TEST_F(SavedRecapConfig, WritesTheFileInItsFixedForm) {
  ASSERT_EQ(timeline_recap_config_path(), file);
  struct Case {
    TimelineRecapConfig config;
    const char* text;
  } cases[] = {
      {{}, "{\n  \"mode\": \"local\",\n  \"cloud_target\": null,\n  \"last_recap_date\": null\n}"},
      {{TimelineRecapMode::cloud, false, "tavrin:auto", year_month_day{2026y, March, 7d}},
       "{\n  \"mode\": \"cloud\",\n  \"activity_summaries_enabled\": false,\n  \"cloud_target\": \"tavrin:auto\",\n"
       "  \"last_recap_date\": \"2026-03-07\"\n}"},
      {{TimelineRecapMode::off, true, std::nullopt, std::nullopt},
       "{\n  \"mode\": \"off\",\n  \"activity_summaries_enabled\": true,\n  \"cloud_target\": null,\n"
       "  \"last_recap_date\": null\n}"},
  };
  for (const auto& c : cases) {
    auto saved = save_timeline_recap_config(c.config);
    ASSERT_TRUE(saved) << saved.error().what();
    EXPECT_EQ(read_text(file), c.text);
  }
  EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("json.tmp")));
}

TEST_F(SavedRecapConfig, FailuresNameTheStepAndKeepTheOldFile) {
  const TimelineRecapConfig kOff{.mode = TimelineRecapMode::off,
                                 .activity_summaries_enabled = std::nullopt,
                                 .cloud_target = std::nullopt,
                                 .last_recap_date = std::nullopt};
  ASSERT_TRUE(save_timeline_recap_config({}));
  const std::string old_text = read_text(file);
  const fs::path temporary = fs::path(file).replace_extension("json.tmp");

  fs::create_directory(temporary);  // the temporary file cannot be created
  auto created = save_timeline_recap_config(kOff);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().what().starts_with("create " + temporary.string() + ": ")) << created.error().what();
  EXPECT_EQ(read_text(file), old_text);
  fs::remove(temporary);

  fs::remove(file);
  fs::create_directories(file / "occupied");  // nothing can be renamed over a folder with contents
  auto renamed = save_timeline_recap_config(kOff);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().what().starts_with("rename " + file.string() + ": ")) << renamed.error().what();
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace tavrin::memory::vault::jobs
