#include "memory/vault/jobs/recap.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "memory_test_support.hpp"
#include "models/providers/registry.hpp"
#include "platform/account_context.hpp"
#include "support/run_program.hpp"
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
  // Another test of the batch set this process's account: the test runs again in a process without one.
  if (platform::current_account_id()) return test::run_this_test_alone();
  auto saved = save_timeline_recap_config({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().what(), "Tavrin data directory unavailable; can't persist Time machine recap mode");
}

class SavedRecapConfig : public ::testing::Test {
 protected:
  test::TempDir temp;
  test::ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path file;

  // The account is set once per process: another suite of this program may have signed in first, with
  // the account the program's suites share.
  void SetUp() override {
    (void)platform::set_account_context(memory::testing::kMemoryTestAccount);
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

  // Nothing can be renamed over a folder with contents; the folder and the old settings stay.
  fs::remove(file);
  fs::create_directories(file / "occupied");
  auto renamed = save_timeline_recap_config(kOff);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().what().starts_with("rename " + file.string() + ": ")) << renamed.error().what();
  // The temporary stays, holding the settings that could not be moved into place.
  const fs::path temporary = fs::path(file).replace_extension("json.tmp");
  EXPECT_EQ(read_text(temporary), timeline_recap_config_json(kOff));
  fs::remove_all(file);

  // The temporary cannot be written where a folder is in the way.
  fs::remove(temporary);
  fs::create_directories(temporary / "occupied");
  auto written = save_timeline_recap_config(kOff);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().what().starts_with("write " + temporary.string() + ": ")) << written.error().what();
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(temporary);

  // The data folder cannot be made where a file is in the way.
  const fs::path data = file.parent_path();
  fs::remove_all(data);
  std::ofstream(data) << "in the way";
  auto created = save_timeline_recap_config(kOff);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().what().starts_with("create " + data.string() + ": ")) << created.error().what();
  fs::remove(data);
  EXPECT_EQ(old_text.substr(0, 1), "{");

  // A target that is no UTF-8 cannot be written as JSON.
  auto serialized = save_timeline_recap_config({TimelineRecapMode::cloud, std::nullopt, "acme:\xff", std::nullopt});
  ASSERT_FALSE(serialized);
  EXPECT_TRUE(serialized.error().what().starts_with("serialize Time machine recap config: ")) << serialized.error().what();
}

TEST_F(SavedRecapConfig, ReadsWhatItSavedAndTheDefaultForAnythingElse) {
  fs::remove(file);
  const TimelineRecapConfig kDefault = default_timeline_recap_config();
  EXPECT_EQ(kDefault, (TimelineRecapConfig{TimelineRecapMode::local, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(load_timeline_recap_config(), kDefault);
  ASSERT_TRUE(set_last_recap_date(year_month_day{2026y, March, 7d}));
  EXPECT_EQ(read_text(file),
            "{\n  \"mode\": \"local\",\n  \"activity_summaries_enabled\": true,\n  \"cloud_target\": null,\n"
            "  \"last_recap_date\": \"2026-03-07\"\n}");

  struct Case {
    const char* text;
    std::optional<TimelineRecapConfig> read;  // none: the default record
  } cases[] = {
      {R"({"mode": "Local"})", std::nullopt},
      {R"({"cloud_target": "tavrin:auto"})", std::nullopt},
      {R"({"mode": "cloud", "mode": "off"})", std::nullopt},
      {R"({"mode": "off", "last_recap_date": "2026-02-30"})", std::nullopt},
      {R"({"mode": "off", "last_recap_date": "+026-03-07"})", std::nullopt},
      {R"({"mode": "off", "last_recap_date": "2026-+3-07"})", std::nullopt},
      {R"({"mode": "off", "last_recap_date": " 026-03-07"})", std::nullopt},
      {R"({"mode": "off", "activity_summaries_enabled": "yes"})", std::nullopt},
      {R"({"mode": "off",)", std::nullopt},
      {R"({"mode": "cloud", "cloud_target": "acme:m", "extra": 1, "last_recap_date": null})",
       TimelineRecapConfig{TimelineRecapMode::cloud, std::nullopt, "acme:m", std::nullopt}},
      {R"({"mode": "off", "activity_summaries_enabled": null, "last_recap_date": "2026-12-31"})",
       TimelineRecapConfig{TimelineRecapMode::off, std::nullopt, std::nullopt, year_month_day{2026y, December, 31d}}},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(load_timeline_recap_config(), c.read.value_or(kDefault)) << c.text;
  }
  // An unknown key goes at the next save.
  std::ofstream(file, std::ios::trunc) << R"({"mode": "off", "extra": 1})";
  ASSERT_TRUE(store_activity_summaries_enabled(false));
  EXPECT_EQ(read_text(file).find("extra"), std::string::npos);
}

TEST_F(SavedRecapConfig, ModeChangesKeepTheEffectiveSummariesFlagAndTheTarget) {
  struct Case {
    TimelineRecapConfig stored;
    TimelineRecapMode mode;
    std::optional<std::string> target;
    TimelineRecapConfig after;
  } cases[] = {
      // Unset summaries under cloud were off, under off on: the change writes what they were.
      {{TimelineRecapMode::cloud, std::nullopt, "acme:m", std::nullopt}, TimelineRecapMode::off, std::nullopt,
       {TimelineRecapMode::off, false, "acme:m", std::nullopt}},
      {{TimelineRecapMode::off, std::nullopt, std::nullopt, std::nullopt}, TimelineRecapMode::cloud, "acme:n",
       {TimelineRecapMode::cloud, true, "acme:n", std::nullopt}},
      {{TimelineRecapMode::local, false, "acme:m", year_month_day{2026y, March, 1d}}, TimelineRecapMode::local,
       std::nullopt, {TimelineRecapMode::local, false, "acme:m", year_month_day{2026y, March, 1d}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_timeline_recap_config(c.stored));
    ASSERT_TRUE(update_timeline_recap_mode(c.mode, c.target));
    EXPECT_EQ(load_timeline_recap_config(), c.after);
  }
  EXPECT_FALSE(effective_activity_summaries({TimelineRecapMode::cloud, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(effective_activity_summaries({TimelineRecapMode::off, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(SavedRecapConfig, ADataFolderThatIsALinkIsChangedWhereTheLinkLeads) {
  const fs::path elsewhere = temp / "data-elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(file.parent_path().parent_path());
  fs::create_directory_symlink(elsewhere, file.parent_path());
  auto changed = update_timeline_recap_mode(TimelineRecapMode::off, std::nullopt);
  ASSERT_TRUE(changed) << changed.error().what();
  EXPECT_EQ(load_timeline_recap_config().mode, TimelineRecapMode::off);
  EXPECT_TRUE(fs::is_regular_file(elsewhere / "timeline-recap.json"));
  EXPECT_TRUE(fs::is_symlink(file.parent_path()));
}

TEST_F(SavedRecapConfig, ConcurrentChangesNeverLoseEachOthersFields) {
  ASSERT_TRUE(save_timeline_recap_config({}));
  std::thread dates([] {
    for (unsigned day = 1; day <= 28; ++day) ASSERT_TRUE(set_last_recap_date(year_month_day{2026y, March, std::chrono::day(day)}));
  });
  std::thread flags([] {
    for (int i = 0; i < 28; ++i) ASSERT_TRUE(store_activity_summaries_enabled(i % 2 == 0));
  });
  dates.join();
  flags.join();
  const TimelineRecapConfig last = load_timeline_recap_config();
  EXPECT_EQ(last.last_recap_date, (year_month_day{2026y, March, 28d}));
  EXPECT_EQ(last.activity_summaries_enabled, false);
}

TEST(CloudTarget, IsCheckedAgainstTheProviders) {
  using models::providers::Provider;
  using models::providers::ProviderKind;
  const std::vector<Provider> providers = {
      {"tavrin", ProviderKind::open_ai_compatible, "Tavrin", "https://api.example", std::nullopt, true, {}},
      {"acme", ProviderKind::open_ai_compatible, "Acme", "https://acme.example", "sk-1", false, {}},
      {"keyless", ProviderKind::open_ai_compatible, "Keyless", "https://k.example", " ", false, {}},
      {"openai-codex", ProviderKind::open_ai_codex, "ChatGPT", std::nullopt, std::nullopt, false, {}},
      {"local", ProviderKind::local, "On device", std::nullopt, std::nullopt, true, {}},
  };
  const std::string kSpecific = "Choose a specific cloud provider and model for daily recaps.";
  const std::string kUnavailable =
      "The selected cloud provider is unavailable. Connect it or choose another model in Time Machine setup.";
  struct Case {
    const char* target;
    bool signed_in;
    std::optional<std::string> refusal;
  } cases[] = {
      {"tavrin:auto", true, std::nullopt},
      {"tavrin:auto", false, kUnavailable},
      {"acme:up-model", false, std::nullopt},
      {"openai-codex:gpt-5.4", false, std::nullopt},
      {"keyless:m", true, kUnavailable},
      {"nobody:m", true, kUnavailable},
      {"local:gemma-4-e4b", true, kUnavailable},
      {"strategy:auto", true, kSpecific},
      {"acme", true, kSpecific},
      {":m", true, kSpecific},
      {"acme: ", true, kSpecific},
      {"acme: up-model", true, "The selected cloud model is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_cloud_target(c.target, providers, c.signed_in), c.refusal) << c.target;
}


TEST(RecapModeNames, ExactNamesAndTheReadersErrors) {
  EXPECT_EQ(recap_mode_from_name("local"), Result<TimelineRecapMode>(TimelineRecapMode::local));
  auto refused = recap_mode_from_name("Local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "unknown variant `Local`, expected one of `cloud`, `local`, `off`");
  EXPECT_EQ(parse_timeline_recap_config(R"({"mode":"Off"})").error().what(),
            "unknown variant `Off`, expected one of `cloud`, `local`, `off`");
  EXPECT_NE(parse_timeline_recap_config("[1]").error().what().find("expected struct TimelineRecapConfig"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::memory::vault::jobs
