// The onboarding experiment flag against the loopback ingestion fake: asked once per run with the
// device's id, its answer kept with the run and its exposure recorded; the answer forms, a failed query
// asked again, no query while analytics is off, an answer for a run replaced meanwhile dropped.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/flags.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_posthog.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/eventually.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json flag_answer(const json& flag) {
  json flags = json::object();
  if (!flag.is_null()) flags["onboarding-flow"] = flag;
  return {{"flags", flags}, {"errorsWhileComputingFlags", false}, {"requestId", "r"}};
}

class OnboardingFlagTest : public ::testing::Test {
 protected:
  OnboardingFlagTest() {
    state_ = std::make_shared<AnalyticsState>();
    state_->path = temp_.path() / "analytics.json";
    state_->persisted.device_id = "dev";
    // No worker: what is recorded stays in the client's queue.
    AnalyticsClientOptions options =
        build_analytics_client_options(test::FakePosthog::kProjectKey, posthog_.host(), true, true, state_->enabled);
    options.timings.consent_wait = 1h;
    options.http.extra_ca_pem = posthog_.certificate_pem();
    state_->client = *AnalyticsClient::create(std::move(options));
  }
  Result<OnboardingContext> begin() { return run_current_thread(begin_onboarding_run(state_)); }
  std::vector<std::string> recorded() {
    std::vector<std::string> names;
    for (const auto& event : state_->client->queued()) names.push_back(event.name);
    return names;
  }
  json file() { return json::parse(read_file(state_->path).value_or("null"), nullptr, false); }

  test::TempDir temp_{"tavrin-analytics-flags"};
  test::FakePosthog posthog_;
  std::shared_ptr<AnalyticsState> state_;
};

TEST_F(OnboardingFlagTest, TheFirstCallAsksOnceKeepsTheVariantAndReportsItsExposure) {
  posthog_.set_flags(flag_answer({{"key", "onboarding-flow"}, {"enabled", true}, {"variant", "guided"}}));
  auto first = begin();
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_FALSE(first->is_resumed_run);
  EXPECT_EQ(first->variants, (std::map<std::string, std::string>{{"onboarding-flow", "guided"}}));
  const auto requests = posthog_.flag_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/flags/?v=2");
  const json query = json::parse(requests[0].body);
  EXPECT_EQ(query["api_key"], test::FakePosthog::kProjectKey);
  EXPECT_EQ(query["distinct_id"], "dev");
  EXPECT_EQ(query["flag_keys_to_evaluate"], json::array({"onboarding-flow"}));
  EXPECT_FALSE(query.contains("person_properties"));

  ASSERT_EQ(recorded(), (std::vector<std::string>{"$feature_flag_called", "onboarding_experiment_exposed"}));
  const auto events = state_->client->queued();
  EXPECT_EQ(events[0].properties["$feature_flag"], "onboarding-flow");
  EXPECT_EQ(events[0].properties["$feature_flag_response"], "guided");
  EXPECT_TRUE(events[0].properties.contains("consent_state")) << "else the send filter drops it";
  EXPECT_EQ(events[1].properties["experiment_key"], "onboarding-flow");
  EXPECT_EQ(events[1].properties["variant"], "guided");
  const json saved = file()["onboarding"];
  EXPECT_EQ(saved["run_id"], first->run_id);
  EXPECT_EQ(saved["flags_evaluated"], true);
  EXPECT_EQ(saved["variants"]["onboarding-flow"], "guided");

  auto second = begin();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(posthog_.flag_requests().size(), 1u) << "a second call asks nothing";
  EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(OnboardingFlagTest, AnswerFormsAndFailures) {
  struct Case {
    const char* name;
    json answer;
    int status;
    std::map<std::string, std::string> variants;
    bool evaluated;
  };
  const Case cases[] = {
      {"a flag without a variant is its boolean", flag_answer({{"enabled", true}, {"variant", nullptr}}), 200,
       {{"onboarding-flow", "true"}}, true},
      {"a disabled flag", flag_answer({{"enabled", false}}), 200, {{"onboarding-flow", "false"}}, true},
      {"an enabled member that is not a boolean", flag_answer({{"enabled", "yes"}, {"variant", "b"}}), 200,
       {{"onboarding-flow", "false"}}, true},
      {"the older answer form", {{"featureFlags", {{"onboarding-flow", "b"}}}}, 200, {{"onboarding-flow", "b"}}, true},
      {"a flag missing from the answer", flag_answer(nullptr), 200, {}, true},
      {"a server error", json::object(), 500, {}, false},
      {"an answer that does not read", json::array(), 200, {}, false},
  };
  // A failed query is written to the log, never to the terminal.
  struct Terminal : test::LogCapture {
    bool is_console() const override { return true; }
  };
  auto log = std::make_shared<test::LogCapture>();
  auto terminal = std::make_shared<Terminal>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log, terminal}}));
  struct Logging {
    ~Logging() { shutdown_logging(); }
  };
  std::optional<Logging> logging(std::in_place);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->persisted.onboarding.reset();
    state_->client->take_queued();
    posthog_.set_flags(c.answer, c.status);
    auto context = begin();
    ASSERT_TRUE(context) << context.error().what();
    EXPECT_EQ(context->variants, c.variants);
    EXPECT_EQ(state_->persisted.onboarding->flags_evaluated, c.evaluated);
    EXPECT_EQ(recorded().size(), 2 * c.variants.size());
  }
  logging.reset();
  const std::string failed = "[analytics] /flags fetch failed; returning snapshot from local results only";
  const std::vector<std::string> logged = log->lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), failed), 2);
  for (const std::string& line : terminal->lines()) EXPECT_NE(line, failed);
  // The failed query of the last case is asked again by the next call.
  const std::size_t asked = posthog_.flag_requests().size();
  posthog_.set_flags(flag_answer({{"enabled", true}, {"variant", "b"}}));
  EXPECT_EQ(begin()->variants.at("onboarding-flow"), "b");
  EXPECT_EQ(posthog_.flag_requests().size(), asked + 1);
}

TEST_F(OnboardingFlagTest, NothingIsAskedWhileAnalyticsIsOffAndAnAnswerForAReplacedRunIsDropped) {
  state_->persisted.analytics_enabled = false;
  auto off = begin();
  ASSERT_TRUE(off);
  EXPECT_TRUE(posthog_.flag_requests().empty());
  EXPECT_FALSE(state_->persisted.onboarding->flags_evaluated) << "switching on lets the next call ask";
  state_->persisted.analytics_enabled = true;

  posthog_.set_flags(flag_answer({{"enabled", true}, {"variant", "b"}}));
  posthog_.hold_flags();
  std::optional<Result<OnboardingContext>> answered;
  std::thread caller([&] { answered = begin(); });
  EXPECT_TRUE(test::eventually([&] { return !posthog_.flag_requests().empty(); })) << "no flag request came";
  {
    std::lock_guard lock(state_->mutex);
    state_->persisted.onboarding = OnboardingRun{.run_id = "replacement", .started_at_ms = 1};
  }
  posthog_.release_flags();
  caller.join();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->run_id, off->run_id) << "the earlier context comes back";
  EXPECT_TRUE((*answered)->variants.empty());
  EXPECT_TRUE(state_->persisted.onboarding->variants.empty());
  EXPECT_FALSE(state_->persisted.onboarding->flags_evaluated);
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace tavrin::analytics
