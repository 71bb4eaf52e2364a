// The onboarding run's bookkeeping as recorded events drive it: setup attempts and their numbers, the
// run's totals, screens, persona, permissions and extension; the abandonment report at quit, once per
// stretch; the run and a usable device id as analytics.json gives them back.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/onboarding.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::analytics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Step {
  std::string event;
  json properties = json::object();
  std::optional<std::uint64_t> at{};
};

// Each step through the bookkeeping at the time 10000, as record_analytics_event applies it: the
// properties a step would send, or null for a dropped step.
std::vector<json> drive(PersistedAnalytics& record, const std::vector<Step>& steps) {
  std::vector<json> sent;
  for (const Step& step : steps) {
    json properties = step.properties;
    const OnboardingUpdate update = update_onboarding_run(record, step.event, properties, step.at, 10000);
    sent.push_back(update.drop ? json() : properties);
  }
  return sent;
}

PersistedAnalytics with_run(bool resumed = false) {
  PersistedAnalytics record = new_persisted_analytics();
  record.onboarding = OnboardingRun{.run_id = "run", .started_at_ms = 4000, .is_resumed_run = resumed};
  return record;
}

TEST(OnboardingRunBookkeeping, SetupAttemptsAreNumberedTimedAndKeptInOrder) {
  PersistedAnalytics record = with_run();
  const auto sent = drive(record, {{"onboarding_setup_step_completed"},
                                   {"onboarding_setup_started", {{"attempt_number", 9}}, 5000},
                                   {"onboarding_setup_started"},
                                   {"onboarding_setup_step_completed"},
                                   {"onboarding_setup_completed", json::object(), 6000},
                                   {"onboarding_setup_completed"},
                                   {"onboarding_setup_started", json::object(), 7000},
                                   {"onboarding_setup_completed", json::object(), 6500}});
  EXPECT_TRUE(sent[0].is_null()) << "a step outside an attempt is dropped";
  EXPECT_EQ(sent[1], (json{{"attempt_number", 1}, {"trigger", "initial"}})) << "the caller's number is replaced";
  EXPECT_TRUE(sent[2].is_null()) << "a second start of a running attempt is dropped";
  EXPECT_EQ(sent[3], (json{{"attempt_number", 1}}));
  EXPECT_EQ(sent[4], (json{{"attempt_number", 1}, {"total_duration_ms", 1000}}));
  EXPECT_TRUE(sent[5].is_null()) << "a completion without a running attempt is dropped";
  EXPECT_EQ(sent[6], (json{{"attempt_number", 2}, {"trigger", "retry"}}));
  EXPECT_EQ(sent[7], (json{{"attempt_number", 2}, {"total_duration_ms", 0}})) << "a time before the start gives 0";

  // Without a run the setup events are dropped, the others pass unchanged.
  PersistedAnalytics none = new_persisted_analytics();
  EXPECT_EQ(drive(none, {{"onboarding_setup_started"}, {"onboarding_screen_viewed", {{"screen_id", "a"}}}}),
            (std::vector<json>{json(), json{{"screen_id", "a"}}}));

  // A resumed run's first attempt is a resume, its later ones retries; the highest number stays.
  PersistedAnalytics resumed = with_run(true);
  EXPECT_EQ(drive(resumed, {{"onboarding_setup_started"}})[0]["trigger"], "resume");
  resumed.onboarding->setup_attempt = SetupAttempt{.attempt_number = UINT32_MAX, .started_at_ms = 1, .finished = true};
  EXPECT_EQ(drive(resumed, {{"onboarding_setup_started"}})[0],
            (json{{"attempt_number", UINT32_MAX}, {"trigger", "retry"}}));
}

TEST(OnboardingRunBookkeeping, StepsFillTheRunAndTheCompletionReportsItsTotals) {
  PersistedAnalytics record = with_run();
  const auto sent = drive(record, {{"onboarding_screen_viewed", {{"screen_id", "A"}}},
                                   {"onboarding_screen_viewed", {{"screen_id", "B"}}},
                                   {"onboarding_screen_viewed", {{"screen_id", "A"}}},
                                   {"onboarding_persona_selected", {{"persona", "builder"}}},
                                   {"onboarding_permissions_continued", {{"grants_count", 5}}},
                                   {"onboarding_permissions_continued", {{"grants_count", "1"}}},
                                   {"onboarding_extension_result", {{"outcome", "added"}}},
                                   {"onboarding_complete", json::object(), 1}});
  const OnboardingRun& run = *record.onboarding;
  EXPECT_EQ(run.screens_seen, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(run.last_screen_id, "A");
  EXPECT_EQ(run.persona, "builder");
  EXPECT_EQ(run.permissions_granted_count, 2) << "capped at 2; a count given as text changes nothing";
  EXPECT_TRUE(run.extension_added);
  EXPECT_EQ(sent.back(), (json{{"total_duration_ms", 6000},
                               {"screens_seen_count", 2},
                               {"permissions_granted_count", 2},
                               {"extension_added", true},
                               {"persona", "builder"}}))
      << "the completion is timed by the clock, not by its own time";
  ASSERT_TRUE(record.onboarding) << "the completion does not end the run";

  json properties = json::object();
  EXPECT_TRUE(update_onboarding_run(record, "onboarding_extension_result", properties, std::nullopt, 1).changed);
  EXPECT_FALSE(record.onboarding->extension_added) << "a result without an outcome is not an added extension";
  EXPECT_FALSE(update_onboarding_run(record, "onboarding_screen_viewed", properties, std::nullopt, 1).changed);
}

class OnboardingAbandonTest : public ::testing::Test {
 protected:
  OnboardingAbandonTest() {
    state_.client = *AnalyticsClient::create({});
    state_.path = temp_.path() / "analytics.json";
    state_.persisted.onboarding = OnboardingRun{.run_id = "run", .started_at_ms = 0};
  }
  std::vector<ClientEvent> abandoned() {
    std::vector<ClientEvent> found;
    for (auto& event : state_.client->queued()) {
      if (event.name == "onboarding_abandoned") found.push_back(std::move(event));
    }
    return found;
  }

  test::TempDir temp_{"tavrin-onboarding"};
  AnalyticsState state_;
};

TEST_F(OnboardingAbandonTest, AQuitReportsTheRunOncePerStretchAndTheFileKeepsTheMark) {
  capture_onboarding_abandoned(state_);
  capture_onboarding_abandoned(state_);
  ASSERT_EQ(abandoned().size(), 1u) << "two quits without an onboarding step between report once";
  const json first = abandoned()[0].properties;
  EXPECT_EQ(first["last_screen_id"], "unknown");
  EXPECT_EQ(first["reason"], "app_quit");
  EXPECT_EQ(first["screens_seen_count"], 0);
  EXPECT_EQ(json::parse(read_file(state_.path).value_or("{}"))["onboarding"]["abandoned_sent"], true);

  for (const char* screen : {"A", "B", "A"}) {
    json properties{{"screen_id", screen}};
    std::lock_guard lock(state_.mutex);
    (void)update_onboarding_run(state_.persisted, "onboarding_screen_viewed", properties, std::nullopt, 1);
  }
  capture_onboarding_abandoned(state_);
  ASSERT_EQ(abandoned().size(), 2u) << "an onboarding step reopens the stretch";
  EXPECT_EQ(abandoned()[1].properties["last_screen_id"], "A");
  EXPECT_EQ(abandoned()[1].properties["screens_seen_count"], 2);

  state_.persisted.onboarding.reset();
  capture_onboarding_abandoned(state_);
  EXPECT_EQ(abandoned().size(), 2u) << "without a run nothing is reported";
}

TEST(OnboardingRunFile, ARunRoundTripsAndAnUnusableDeviceIdIsReplacedOnLoad) {
  test::TempDir temp{"tavrin-onboarding-file"};
  const fs::path path = temp.path() / "analytics.json";
  PersistedAnalytics record = new_persisted_analytics();
  record.onboarding = OnboardingRun{.run_id = "run",
                                    .started_at_ms = 7,
                                    .is_resumed_run = true,
                                    .variants = {{"onboarding-flow", "b"}},
                                    .screens_seen = {"A", "B"},
                                    .last_screen_id = "B",
                                    .persona = "builder",
                                    .permissions_granted_count = 2,
                                    .extension_added = true,
                                    .abandoned_sent = true,
                                    .flags_evaluated = true,
                                    .setup_attempt = SetupAttempt{3, 9, true}};
  ASSERT_TRUE(save_analytics_state(path, record));
  EXPECT_EQ(load_analytics_state(path).onboarding, record.onboarding);
  const nlohmann::ordered_json written = nlohmann::ordered_json::parse(read_file(path).value_or("{}"))["onboarding"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "started_at_ms", "is_resumed_run", "variants", "screens_seen",
                                            "last_screen_id", "persona", "permissions_granted_count",
                                            "extension_added", "abandoned_sent", "flags_evaluated", "setup_attempt"}))
      << "every member is written, in the record's order";

  // Blank or longer than 128 bytes, read strictly or salvaged from a damaged file: a new v4 id. The
  // rest of the record stays.
  const std::string long_id(129, 'd');
  const std::string longest(128, 'd');
  struct Case {
    std::string text;
    bool replaced;
  };
  const Case cases[] = {
      {json{{"device_id", ""}, {"consent_epoch", 5}}.dump(), true},
      {json{{"device_id", " \t "}, {"consent_epoch", 5}}.dump(), true},
      {json{{"device_id", long_id}, {"consent_epoch", 5}}.dump(), true},
      {R"({"device_id":"","consent_epoch":5,"session":"damaged"})", true},
      {json{{"device_id", longest}, {"consent_epoch", 5}}.dump(), false},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    const PersistedAnalytics loaded = load_analytics_state(path);
    EXPECT_EQ(is_uuid_v4(loaded.device_id), c.replaced) << c.text;
    EXPECT_EQ(loaded.consent_epoch, 5u) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::analytics
