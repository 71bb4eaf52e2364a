// Analytics consent and the onboarding experiment of the running program, signed in, over tavrin-bridge
// against the loopback ingestion fake: the onboarding flag is asked once per run and its exposure
// reported, and the run resumed after a restart; a switch-off opens a new consent period, empties the outbox and is not announced; a switch-on
// keeps the period and is announced once, and what was queued in the earlier period never arrives.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "database/app/analytics_outbox.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/program_database.hpp"
#include "fakes/fake_posthog.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Constructed before the signed-in program starts, so that its environment can name the fake.
struct ConsentPosthogPeer {
  test::FakePosthog posthog;
  std::map<std::string, std::string> environment() const {
    auto env = posthog.environment();
    env["TAVRIN_TIMINGS"] =
        json{{"analytics_flush_interval_ms", 20}, {"scheduler_first_pass_ms", 100}, {"scheduler_pass_interval_ms", 100}}
            .dump();
    return env;
  }
};

class AnalyticsConsentDrive : private ConsentPosthogPeer, public SignedInDesktopTest {
 protected:
  AnalyticsConsentDrive() : SignedInDesktopTest("analytics-consent-e2e", ConsentPosthogPeer::environment()) {}

  test::FakePosthog& fake() { return posthog; }
  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }
  json result(const std::string& command, const json& args = json::object()) {
    const json answer = call(command, args);
    EXPECT_EQ(answer.value("ok", false), true) << command << ": " << answer.dump();
    return answer.value("result", json());
  }
  json state_file() {
    return json::parse(read_file(root_ / "data" / "com.tavrin.desktop" / "analytics.json").value_or("null"), nullptr,
                       false);
  }
  std::size_t count_named(const std::string& name) {
    const auto names = fake().event_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // Straight into the program's outbox under a context of consent period `epoch`, created at `created_ms`.
  void queue_in_outbox(std::uint64_t epoch, std::int64_t created_ms) {
    const database::app::CaptureContext context{"helper-device", std::nullopt, false, true, epoch, std::nullopt};
    auto written = in_program_database(root_, profile(), [&](database::Connection& conn) {
      return conn.exec("INSERT INTO analytics_outbox (event, properties, created_at, context) VALUES "
                       "('scheduled_task_saved', '{\"source\":\"agent\"}', " + std::to_string(created_ms) + ", '" +
                       database::app::capture_context_json(context) + "')");
    });
    ASSERT_TRUE(written) << written.error().what();
  }
  std::int64_t outbox_rows() {
    auto count = in_program_database(root_, profile(), [](database::Connection& conn) {
      return conn.query_int64("SELECT count(*) FROM analytics_outbox");
    });
    return count.value_or(-1);
  }
};

TEST_F(AnalyticsConsentDrive, TheOnboardingFlagIsAskedOncePerRunAndItsExposureReported) {
  fake().set_flags({{"flags", {{"onboarding-flow", {{"key", "onboarding-flow"}, {"enabled", true}, {"variant", "guided"}}}}},
                    {"errorsWhileComputingFlags", false}});
  ASSERT_TRUE(fake().wait_for([](const std::vector<json>& events) {
    return std::any_of(events.begin(), events.end(), [](const json& e) { return e["event"] == "app_session_started"; });
  }));
  EXPECT_TRUE(result("analytics_get_onboarding_context").is_null());

  const json context = result("analytics_begin_onboarding");
  ASSERT_TRUE(context.is_object()) << context.dump();
  EXPECT_EQ(context.size(), 4u) << context.dump();
  EXPECT_TRUE(context["runId"].is_string());
  EXPECT_TRUE(context["startedAtMs"].is_number_unsigned());
  EXPECT_EQ(context["isResumedRun"], false);
  EXPECT_EQ(context["variants"], (json{{"onboarding-flow", "guided"}}));
  ASSERT_EQ(fake().flag_requests().size(), 1u);
  const json query = json::parse(fake().flag_requests()[0].body, nullptr, false);
  EXPECT_EQ(fake().flag_requests()[0].target, "/flags/?v=2");
  EXPECT_EQ(query["flag_keys_to_evaluate"], json::array({"onboarding-flow"}));

  ASSERT_TRUE(fake().wait_for([](const std::vector<json>& events) {
    return std::any_of(events.begin(), events.end(), [](const json& e) { return e["event"] == "onboarding_experiment_exposed"; });
  })) << "the exposure did not arrive";
  const std::vector<std::string> names = fake().event_names();
  const auto called = std::find(names.begin(), names.end(), "$feature_flag_called");
  const auto exposed = std::find(names.begin(), names.end(), "onboarding_experiment_exposed");
  ASSERT_NE(called, names.end()) << "the flag call was dropped on its way out";
  EXPECT_LT(called, exposed);
  for (const json& event : fake().events()) {
    if (event["event"] == "$feature_flag_called") {
      EXPECT_EQ(event["properties"]["$feature_flag"], "onboarding-flow");
      EXPECT_EQ(event["properties"]["$feature_flag_response"], "guided");
    } else if (event["event"] == "onboarding_experiment_exposed") {
      EXPECT_EQ(event["properties"]["variant"], "guided");
    }
  }
  EXPECT_EQ(state_file()["onboarding"]["variants"]["onboarding-flow"], "guided");

  // The same run again, asked nothing; after a restart it is the resumed run, its variant kept; read
  // back, then completed.
  EXPECT_EQ(result("analytics_begin_onboarding"), context);
  EXPECT_EQ(fake().flag_requests().size(), 1u) << "a second call asks nothing";
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  auto restarted = start_desktop_program(root_, env_, err_);
  ASSERT_TRUE(restarted) << restarted.error().what();
  desktop_.emplace(std::move(*restarted));
  json resumed = context;
  resumed["isResumedRun"] = true;
  EXPECT_EQ(result("analytics_begin_onboarding"), resumed);
  EXPECT_EQ(fake().flag_requests().size(), 1u) << "the resumed run keeps the variant it was shown";
  EXPECT_EQ(result("analytics_get_onboarding_context"), resumed);
  EXPECT_TRUE(result("analytics_complete_onboarding").is_null());
  EXPECT_TRUE(result("analytics_get_onboarding_context").is_null());
  EXPECT_TRUE(state_file()["onboarding"].is_null());
}

TEST_F(AnalyticsConsentDrive, AConsentPeriodEndsWithTheSwitchOffAndWhatItQueuedNeverArrives) {
  auto listener = listen_to_program_events(root_);
  ASSERT_TRUE(listener) << listener.error().what();
  ASSERT_TRUE(fake().wait_for([](const std::vector<json>& events) {
    return std::any_of(events.begin(), events.end(), [](const json& e) { return e["event"] == "app_session_started"; });
  }));
  EXPECT_EQ(result("analytics_get_enabled"), true);
  EXPECT_TRUE(result("radar_analytics_scope").is_string());
  queue_in_outbox(0, 500);

  EXPECT_TRUE(result("analytics_set_enabled", {{"enabled", false}}).is_null());
  json file = state_file();
  EXPECT_EQ(file["analytics_enabled"], false) << file.dump();
  EXPECT_EQ(file["consent_epoch"], 1) << file.dump();
  EXPECT_EQ(outbox_rows(), 0);
  // The switch-off's flush is over: nothing more leaves while analytics is off.
  const std::size_t delivered_when_off = fake().events().size();
  EXPECT_EQ(result("analytics_get_enabled"), false);
  EXPECT_TRUE(result("analytics_opt_in_epoch").is_null());
  EXPECT_TRUE(result("radar_analytics_scope").is_null());
  EXPECT_EQ(fake().events().size(), delivered_when_off) << "an event left while analytics was off";
  EXPECT_TRUE(program_events_named(root_, "analytics:context-changed").empty()) << "a switch-off is not announced";

  EXPECT_TRUE(result("analytics_set_enabled", {{"enabled", true}}).is_null());
  file = state_file();
  EXPECT_EQ(file["analytics_enabled"], true) << file.dump();
  EXPECT_EQ(file["consent_epoch"], 1) << "switching on keeps the period";
  EXPECT_EQ(result("analytics_opt_in_epoch"), 1);
  EXPECT_TRUE(test::eventually([&] { return !program_events_named(root_, "analytics:context-changed").empty(); }));

  // One row of the period the switch-off ended, one of the current period: only the second arrives.
  queue_in_outbox(0, 1000);
  queue_in_outbox(1, 2000);
  ASSERT_TRUE(fake().wait_for([](const std::vector<json>& events) {
    return std::any_of(events.begin(), events.end(), [](const json& e) {
      return e["event"] == "scheduled_task_saved" && e.value("timestamp", "").starts_with("1970-01-01T00:00:02");
    });
  })) << "the current period's row was not delivered";
  EXPECT_TRUE(test::eventually([&] { return outbox_rows() == 0; }));
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  for (const json& event : fake().events()) {
    EXPECT_FALSE(event["event"] == "scheduled_task_saved" && event.value("timestamp", "").starts_with("1970-01-01T00:00:01"))
        << "a row of the ended period arrived: " << event.dump();
  }
  EXPECT_EQ(program_events_named(root_, "analytics:context-changed").size(), 1u) << "announced once, on the switch-on";
}

}  // namespace
}  // namespace tavrin::e2e
