// What leaves for the analytics client: the identity and super-properties under each consent, the
// recording of the application's events (session id, run, switch, epoch proof), the interface's
// `analytics_capture` with its refusals and its Radar events, queued events and native Radar events.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/capture.hpp"
#include "analytics/super_properties.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/time.hpp"
#include "database/app/analytics_outbox.hpp"
#include "integrations/google/service_generation.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::analytics {
namespace {

namespace db = database::app;
using nlohmann::json;

constexpr const char* kOperation = "7d0c1c7e-4a8e-4f5b-9a55-2b1d0e6f3c21";

// A state whose client has no delivery worker, so that what it is given stays queued for the test.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    state_.client = *AnalyticsClient::create({});
    state_.path = temp_.path() / "analytics.json";
    state_.persisted.device_id = "device-1";
    state_.persisted.account_id = "account-1";
    state_.persisted.consent_epoch = 3;
    state_.environment = "production";
    state_.os_version = "6.1.0";
    state_.locale = "fr-CA";
  }
  std::vector<ClientEvent> sent() const { return state_.client->queued(); }
  CaptureContext context() {
    std::lock_guard lock(state_.mutex);
    return current_capture_context(state_);
  }

  test::TempDir temp_{"tavrin-analytics-capture"};
  AnalyticsState state_;
};

TEST_F(CaptureTest, IdentityAndConsentPropertiesFollowTheContext) {
  struct Case {
    const char* name;
    bool client_full;
    std::optional<std::string> account;
    std::uint64_t epoch;
    std::string distinct_id;
    std::optional<bool> person_profile;  // none: absent
    bool geoip_disabled;
    std::string consent_state;
  };
  const Case cases[] = {
      {"full consent with an account", true, "account-1", 3, "account-1", std::nullopt, false, "full"},
      {"full consent without an account", true, std::nullopt, 3, "device-1", false, false, "full"},
      {"essential consent", false, "account-1", 3, "device-1", false, true, "essential"},
      {"full consent in epoch 0", true, "account-1", 0, "account-1", std::nullopt, false, "full"},
  };
  for (const Case& c : cases) {
    state_.client = *AnalyticsClient::create({});
    state_.full_consent = c.client_full;
    state_.persisted.account_id = c.account;
    state_.persisted.consent_epoch = c.epoch;
    ASSERT_TRUE(build_super_properties(state_, "app_update_checked", {{"recovery_surface", "sign_in"}}, context(),
                                       std::nullopt, std::nullopt));
    ASSERT_EQ(sent().size(), 1u) << c.name;
    const ClientEvent event = sent().front();
    EXPECT_EQ(event.distinct_id, c.distinct_id) << c.name;
    EXPECT_EQ(event.properties.contains("$process_person_profile"), c.person_profile.has_value()) << c.name;
    EXPECT_EQ(event.properties.contains("$geoip_disable"), c.geoip_disabled) << c.name;
    EXPECT_EQ(event.properties["consent_state"], c.consent_state) << c.name;
    // The recovery surface needs an identified event: full consent in a period other than 0.
    EXPECT_EQ(event.properties.contains("recovery_surface"), c.client_full && c.epoch != 0) << c.name;
  }
  // Without that proof the recovery event itself goes nowhere.
  state_.client = *AnalyticsClient::create({});
  state_.full_consent = false;
  ASSERT_TRUE(build_super_properties(state_, "app_update_recovery", json::object(), context(), std::nullopt, std::nullopt));
  EXPECT_TRUE(sent().empty());
}

TEST_F(CaptureTest, EveryEventCarriesTheCommonPropertiesAndItsOwnWinExceptTheEnvironment) {
  OnboardingRun run{.run_id = "run-1", .is_resumed_run = true, .variants = {{"onboarding-flow", "b"}, {"other", "x"}}};
  ASSERT_TRUE(build_super_properties(state_, "onboarding_screen_viewed", {{"screen_id", "2"}, {"locale", "own"}},
                                     context(), run, std::nullopt));
  CaptureContext unknown = context();
  unknown.environment.reset();
  ASSERT_TRUE(build_super_properties(state_, "labs_viewed", {{"environment", "own"}}, unknown, run, std::nullopt));
  const auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  const json& p = events[0].properties;
  EXPECT_EQ(p["distribution_channel"], "direct");
  EXPECT_EQ(p["platform"], "linux");
  EXPECT_EQ(p["os_version"], "6.1.0");
  EXPECT_EQ(p["locale"], "own");
  EXPECT_EQ(p["event_schema_version"], 1);
  EXPECT_EQ(p["onboarding_flow_version"], 2);
  EXPECT_EQ(p["ui_surface"], "onboarding_window");
  EXPECT_EQ(p["onboarding_run_id"], "run-1");
  EXPECT_EQ(p["is_resumed_run"], true);
  EXPECT_EQ(p["$feature/onboarding-flow"], "b");
  EXPECT_EQ(p["$feature/other"], "x");
  EXPECT_EQ(p["environment"], "production");
  const json& q = events[1].properties;
  EXPECT_FALSE(q.contains("onboarding_run_id")) << "only onboarding events carry the run";
  EXPECT_EQ(q["ui_surface"], "main_window");
  EXPECT_TRUE(q["environment"].is_null()) << "the context's environment is set last";
}

TEST_F(CaptureTest, TheSurfaceAndPersonaFollowTheEvent) {
  state_.persisted.account_id.reset();
  struct Case {
    std::string name;
    json properties;
    std::optional<std::string> surface;
  };
  const Case cases[] = {
      {"onboarding_screen_viewed", {{"screen_id", "9a"}}, "main_window"},
      {"onboarding_complete", json::object(), "main_window"},
      {"first_open", json::object(), "onboarding_window"},
      {"$feature_flag_called", json::object(), "onboarding_window"},
      {"app_session_started", json::object(), "main_window"},
      {"personal_v2_sign_in", json::object(), std::nullopt},
      {"personal_v2_unattended_result", json::object(), "background"},
  };
  for (const Case& c : cases) {
    const auto surface = ui_surface_of(c.name, c.properties);
    EXPECT_EQ(surface ? std::optional<std::string>(*surface) : std::nullopt, c.surface) << c.name;
  }
  ASSERT_TRUE(build_super_properties(state_, "onboarding_persona_selected", {{"persona", "builder"}}, context(),
                                     std::nullopt, std::nullopt));
  ASSERT_TRUE(build_super_properties(state_, "onboarding_persona_selected", {{"persona", 4}}, context(), std::nullopt,
                                     std::nullopt));
  const auto events = sent();
  EXPECT_EQ(events[0].properties["$set"], (json{{"persona", "builder"}}));
  EXPECT_FALSE(events[0].properties.contains("$process_person_profile"));
  EXPECT_FALSE(events[1].properties.contains("$set"));
  EXPECT_EQ(events[1].properties["$process_person_profile"], false);
}

TEST_F(CaptureTest, AGivenEventTimeMustLieBetweenTheEpochAndNow) {
  ASSERT_TRUE(build_super_properties(state_, "labs_viewed", json::object(), context(), std::nullopt, 1000));
  EXPECT_EQ(sent().at(0).timestamp_ms, 1000);
  const auto future = static_cast<std::uint64_t>(now_epoch_ms()) + 86'400'000;
  EXPECT_FALSE(build_super_properties(state_, "labs_viewed", json::object(), context(), std::nullopt, future));
  auto huge = build_super_properties(state_, "labs_viewed", json::object(), context(), std::nullopt,
                                     std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().what(), "invalid analytics timestamp");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CaptureTest, RecordingStampsTheSessionAndHonoursTheRunTheSwitchAndTheEpochProof) {
  record_analytics_event(state_, "labs_viewed", json::object());
  record_analytics_event(state_, "labs_viewed", {{"ui_session_id", kOperation}});
  // An event of a run that is not the stored one is dropped.
  record_analytics_event(state_, "onboarding_setup_started", json::object(), {.onboarding_run_id = "run-1"});
  state_.persisted.onboarding = OnboardingRun{.run_id = "run-1"};
  record_analytics_event(state_, "onboarding_setup_started", json::object(), {.onboarding_run_id = "run-1"});
  // The launch category is kept only with the current epoch as proof.
  record_analytics_event(state_, "app_session_started", {{"update_launch", "upgraded"}}, {.expected_epoch = 3});
  record_analytics_event(state_, "app_session_started", {{"update_launch", "upgraded"}}, {.expected_epoch = 2});
  record_analytics_event(state_, "app_update_recovery",
                         {{"path", "in_app"}, {"result", "ready"}, {"surface", "sign_in"}});
  state_.persisted.analytics_enabled = false;
  record_analytics_event(state_, "labs_viewed", json::object());

  const auto events = sent();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].properties["ui_session_id"], db::ui_session_id());
  EXPECT_EQ(events[0].properties["effective_locale"], "en") << "a state without an interface language";
  EXPECT_EQ(events[1].properties["ui_session_id"], kOperation);
  EXPECT_EQ(events[2].name, "onboarding_setup_started");
  EXPECT_EQ(events[2].properties["onboarding_run_id"], "run-1");
  EXPECT_EQ(events[3].properties["update_launch"], "upgraded");
  EXPECT_FALSE(events[4].properties.contains("update_launch"));
}

TEST_F(CaptureTest, TheInterfaceCaptureRefusesWhatOnlyTheNativeSideMaySend) {
  const json check{{"operation_id", kOperation}, {"actor", "user"}, {"stage", "sync"}, {"trigger", "manual"},
                   {"outcome", "success"}};
  struct Case {
    CaptureRequest request;
    std::string error;
  };
  const Case cases[] = {
      {{.event = "personal_v2_sign_in",
        .properties = {{"sign_in_id", kOperation}, {"provider", "google"}, {"cohort", "returning"}, {"outcome", "started"}}},
       "Personal session outcomes require the native consent snapshot"},
      {{.event = "first_open", .properties = {{"x", 1}}}, "analytics property is not allowlisted: x"},
      {{.event = "App_session_started"}, "analytics event is not allowlisted: App_session_started"},
      {{.event = "app_session_started", .properties = {{"update_launch", "upgraded"}}},
       "update launch category is native-only"},
      {{.event = "onboarding_screen_viewed", .onboarding_run_id = "run-1"},
       "setup context is only allowed for setup attempt events"},
      {{.event = "radar_check_completed", .properties = check}, "Radar mutation outcomes are native-only"},
  };
  for (const Case& c : cases) {
    Status captured = analytics_capture(state_, c.request, 3);
    ASSERT_FALSE(captured) << c.request.event;
    EXPECT_EQ(captured.error().what(), c.error) << c.request.event;
  }
  EXPECT_TRUE(sent().empty());

  // Accepted without an epoch: the recovery surface is stripped, and nothing is reported back.
  ASSERT_TRUE(analytics_capture(state_, {.event = "app_update_checked", .properties = {{"recovery_surface", "sign_in"}}},
                                std::nullopt));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_FALSE(sent()[0].properties.contains("recovery_surface"));
}

TEST_F(CaptureTest, AnInterfaceRadarEventIsSentOnlyWithTheCurrentScope) {
  std::string scope;
  {
    std::lock_guard lock(state_.mutex);
    scope = analytics_scope_id(state_);
  }
  const json viewed{{"operation_id", kOperation}, {"surface", "todos"}, {"actor", "agent"}};
  json current = viewed;
  current["scope"] = scope;
  ASSERT_TRUE(analytics_capture(state_, {.event = "radar_viewed", .properties = viewed}, std::nullopt));
  ASSERT_TRUE(analytics_capture(state_, {.event = "radar_viewed", .properties = current}, std::nullopt));
  state_.persisted.consent_epoch = 4;  // a later consent period: the scope is out of date
  ASSERT_TRUE(analytics_capture(state_, {.event = "radar_viewed", .properties = current}, std::nullopt));
  const auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties["actor"], "user");
  EXPECT_FALSE(events[0].properties.contains("scope"));
  EXPECT_EQ(events[0].properties["ui_session_id"], db::ui_session_id());
}

TEST_F(CaptureTest, TheScopeHashesItsSixInputsInOrderAndMovesWithEachOfThem) {
  auto google = std::make_shared<integrations::google::GoogleServiceGenerations>();
  state_.google_accounts = google;
  state_.persisted.device_id = "d1";
  state_.persisted.account_id.reset();
  state_.session_started_ms = 17;
  google->bump(integrations::google::GoogleService::calendar);
  google->bump(integrations::google::GoogleService::calendar);
  auto scope = [&] {
    std::lock_guard lock(state_.mutex);
    return analytics_scope_id(state_);
  };
  const std::string first = scope();
  EXPECT_EQ(first, sha256_hex(byte_view(std::string_view(R"(["d1",null,3,17,0,2])"))));
  EXPECT_EQ(scope(), first);

  std::vector<std::string> seen = {first};
  auto changed = [&](const char* what) {
    const std::string next = scope();
    for (const std::string& earlier : seen) EXPECT_NE(next, earlier) << what;
    seen.push_back(next);
  };
  google->bump(integrations::google::GoogleService::gmail);
  changed("another Gmail account");
  google->bump(integrations::google::GoogleService::calendar);
  changed("another Calendar account");
  state_.persisted.account_id = "account-2";
  changed("an account added");
  state_.persisted.account_id = "account-3";
  changed("an account replaced");
  state_.persisted.consent_epoch = 4;
  changed("a new consent period");
  state_.session_started_ms = 18;
  changed("a new session");
  state_.persisted.device_id = "d2";
  changed("another device");
  EXPECT_EQ(scope(), sha256_hex(byte_view(std::string_view(R"(["d2","account-3",4,18,1,3])"))));
}

TEST_F(CaptureTest, AQueuedEventLeavesInTheBackgroundOnlyInItsOwnConsentPeriod) {
  CaptureContext recorded = context();
  recorded.device_id = "helper-device";
  ASSERT_TRUE(capture_background_event(state_, {"labs_toggled", recorded, {{"enabled", true}}, 1234}));
  CaptureContext older = recorded;
  older.consent_epoch = 2;
  ASSERT_TRUE(capture_background_event(state_, {"labs_toggled", older, {{"enabled", true}}, 1235}));
  CaptureContext broken = recorded;
  broken.device_id = std::string(129, 'd');
  auto refused = capture_background_event(state_, {"labs_toggled", broken, {{"enabled", true}}, 1236});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "invalid analytics context");
  auto unknown = capture_background_event(state_, {"tool_called", recorded, json::object(), 1237});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "analytics event is not allowlisted: tool_called");

  const auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].distinct_id, "account-1");
  EXPECT_EQ(events[0].timestamp_ms, 1234);
  EXPECT_EQ(events[0].properties["ui_surface"], "background");
}

TEST_F(CaptureTest, ANativeRadarEventIsSentUnderItsOperationsContextWhileThatStillHolds) {
  const json expired{{"operation_id", kOperation}, {"actor", "system"}, {"reason", "age"}, {"count", 2}};
  const CaptureContext operation = context();
  std::string language = "fr";
  state_.ui_locale = [&language] { return language; };
  ASSERT_TRUE(submit_radar_event(state_, "radar_items_expired", expired, operation));
  EXPECT_EQ(submit_radar_event(state_, "radar_items_expired", json{{"operation_id", kOperation}}, operation)
                .error()
                .what(),
            "missing Radar analytics property: actor");
  state_.persisted.device_id = "device-2";  // another identity since the operation began
  ASSERT_TRUE(submit_radar_event(state_, "radar_items_expired", expired, operation));
  state_.persisted.device_id = "device-1";
  language = "ja";  // chosen since the first event: the next one says so
  ASSERT_TRUE(submit_radar_event(state_, "radar_items_expired", expired, operation));
  const auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].properties["ui_surface"], "background");
  EXPECT_EQ(events[0].properties["effective_locale"], "fr");
  EXPECT_EQ(events[1].properties["effective_locale"], "ja");
}

// The anonymous history goes into the first account only: a change of account, or a sign-out after one,
// starts a new device id, and each process links an account once under full consent.
TEST_F(CaptureTest, AnAccountChangeRenewsTheDeviceIdAndIdentificationLinksOnce) {
  PersistedAnalytics record;
  record.device_id = "device-0";
  set_analytics_account(record, "account-a");
  EXPECT_EQ(record.device_id, "device-0") << "the first account takes the device's history";
  EXPECT_EQ(record.account_id, "account-a");
  record.identified_account = "account-a";
  set_analytics_account(record, "account-a");
  EXPECT_EQ(record.device_id, "device-0");
  EXPECT_EQ(record.identified_account, "account-a");
  set_analytics_account(record, "account-b");
  const std::string after_b = record.device_id;
  EXPECT_NE(after_b, "device-0");
  EXPECT_EQ(after_b.size(), 36u);
  EXPECT_EQ(record.account_id, "account-b");
  EXPECT_FALSE(record.identified_account.has_value());
  set_analytics_account(record, std::nullopt);
  EXPECT_NE(record.device_id, after_b) << "signing out after an account starts a new identity too";
  EXPECT_FALSE(record.account_id.has_value());
  const std::string anonymous = record.device_id;
  set_analytics_account(record, std::nullopt);
  EXPECT_EQ(record.device_id, anonymous);

  // Not linked without full consent, with the switch off, or when the account is the device id.
  state_.full_consent = false;
  ASSERT_TRUE(identify_analytics_account(state_));
  state_.full_consent = true;
  state_.persisted.analytics_enabled = false;
  ASSERT_TRUE(identify_analytics_account(state_));
  state_.persisted.analytics_enabled = true;
  state_.persisted.account_id = "device-1";
  ASSERT_TRUE(identify_analytics_account(state_));
  EXPECT_TRUE(sent().empty());

  state_.persisted.account_id = "account-1";
  ASSERT_TRUE(identify_analytics_account(state_));
  ASSERT_TRUE(identify_analytics_account(state_));
  const std::vector<ClientEvent> events = sent();
  ASSERT_EQ(events.size(), 1u) << "once per process";
  EXPECT_EQ(events[0].name, "$identify");
  EXPECT_EQ(events[0].distinct_id, "account-1");
  EXPECT_EQ(events[0].properties, (json{{"$anon_distinct_id", "device-1"}})) << "no super-properties";
  EXPECT_EQ(state_.persisted.identified_account, "account-1");
  // The link is saved with the state, but never written to the file.
  const json saved = json::parse(read_file(state_.path).value_or("null"));
  EXPECT_EQ(saved["account_id"], "account-1");
  EXPECT_FALSE(saved.contains("identified_account"));
}

}  // namespace
}  // namespace tavrin::analytics
