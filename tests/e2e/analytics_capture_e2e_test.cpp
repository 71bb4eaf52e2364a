// The interface's analytics capture in the running program, against the loopback ingestion fake: the
// start-up events carry the identity and the common properties, `analytics_capture` over tavrin-bridge
// refuses what the allowlist and the native side keep for themselves and delivers what passes, and an
// interface Radar event arrives only with the current Radar scope.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/posthog_drive.hpp"
#include "fakes/fake_posthog.hpp"
#include "platform/process.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

constexpr const char* kOperation = "7d0c1c7e-4a8e-4f5b-9a55-2b1d0e6f3c21";

std::optional<json> named(const std::vector<json>& events, const std::string& name) {
  for (const json& event : events) {
    if (event.value("event", "") == name) return event;
  }
  return std::nullopt;
}

class AnalyticsCaptureDrive : public PosthogDriveTest {
 protected:
  AnalyticsCaptureDrive() : PosthogDriveTest("analytics-capture-e2e") {}

  json capture(const json& request, std::optional<std::uint64_t> epoch = std::nullopt) {
    json args{{"request", request}};
    if (epoch) args["consentEpoch"] = *epoch;
    return bridge_answer(root_, {"analytics_capture", args.dump()});
  }
};

TEST_F(AnalyticsCaptureDrive, StartUpEventsCarryTheCommonPropertiesAndTheInterfacesCaptureIsChecked) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(posthog_.wait_for([](const std::vector<json>& events) {
    return named(events, "app_session_started").has_value();
  })) << "nothing reached the fake";

  const json file = state_file();
  ASSERT_TRUE(file.is_object()) << file.dump();
  const std::vector<json> events = posthog_.events();
  for (const auto& [name, surface] : {std::pair{"first_open", "onboarding_window"},
                                      std::pair{"app_session_started", "main_window"}}) {
    const auto event = named(events, name);
    ASSERT_TRUE(event) << name;
    const json& p = (*event)["properties"];
    EXPECT_EQ((*event)["distinct_id"], file["device_id"]) << name;
    EXPECT_EQ(p["consent_state"], "full") << name;
    EXPECT_EQ(p["distribution_channel"], "direct") << name;
    EXPECT_EQ(p["platform"], "linux") << name;
    EXPECT_EQ(p["event_schema_version"], 1) << name;
    EXPECT_EQ(p["onboarding_flow_version"], 2) << name;
    EXPECT_EQ(p["$process_person_profile"], false) << name;
    EXPECT_EQ(p["ui_surface"], surface) << name;
    EXPECT_TRUE(p["os_version"].is_string()) << name;
  }

  const json check{{"operation_id", kOperation}, {"actor", "user"}, {"stage", "sync"}, {"trigger", "manual"},
                   {"outcome", "success"}};
  struct Refusal {
    json request;
    std::string error;
  };
  const Refusal refusals[] = {
      {{{"event", "personal_v2_sign_in"}}, "Personal session outcomes require the native consent snapshot"},
      {{{"event", "first_open"}, {"properties", {{"x", 1}}}}, "analytics property is not allowlisted: x"},
      {{{"event", "App_session_started"}}, "analytics event is not allowlisted: App_session_started"},
      {{{"event", "app_session_started"}, {"properties", {{"update_launch", "upgraded"}}}},
       "update launch category is native-only"},
      {{{"event", "onboarding_screen_viewed"}, {"onboardingRunId", "run"}},
       "setup context is only allowed for setup attempt events"},
      {{{"event", "radar_check_completed"}, {"properties", check}}, "Radar mutation outcomes are native-only"},
  };
  for (const Refusal& r : refusals) {
    const json answer = capture(r.request);
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    EXPECT_EQ(answer["error"], r.error) << r.request.dump();
  }

  // What passes is delivered: an interface event, and a Radar event with the scope the program gave.
  const json scope = bridge_answer(root_, {"radar_analytics_scope"});
  ASSERT_TRUE(scope["result"].is_string()) << scope.dump();
  const json labs = capture({{"event", "labs_toggled"}, {"properties", {{"enabled", true}}}});
  EXPECT_EQ(labs.value("ok", false), true) << labs.dump();
  EXPECT_TRUE(labs["result"].is_null()) << labs.dump();
  const json stale = capture({{"event", "radar_viewed"},
                              {"properties", {{"operation_id", kOperation}, {"surface", "todos"}, {"scope", std::string(64, '0')}}}});
  EXPECT_EQ(stale.value("ok", false), true) << stale.dump();
  const json viewed = capture({{"event", "radar_viewed"},
                               {"properties", {{"operation_id", kOperation}, {"surface", "focus"}, {"scope", scope["result"]}}}});
  EXPECT_EQ(viewed.value("ok", false), true) << viewed.dump();
  ASSERT_TRUE(posthog_.wait_for([](const std::vector<json>& now) {
    return named(now, "labs_toggled") && named(now, "radar_viewed");
  })) << "the accepted events did not arrive";
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));

  const std::vector<json> after = posthog_.events();
  const json toggled = named(after, "labs_toggled")->at("properties");
  EXPECT_EQ(toggled["enabled"], true);
  EXPECT_EQ(toggled["ui_surface"], "main_window");
  EXPECT_TRUE(toggled["ui_session_id"].is_string());
  std::size_t radar = 0;
  for (const json& event : after) {
    if (event.value("event", "") != "radar_viewed") continue;
    ++radar;
    EXPECT_EQ(event["properties"]["surface"], "focus") << "the stale scope's event was sent";
    EXPECT_EQ(event["properties"]["actor"], "user");
    EXPECT_FALSE(event["properties"].contains("scope"));
  }
  EXPECT_EQ(radar, 1u);
  for (const json& event : after) {
    EXPECT_NE(event.value("event", ""), "App_session_started");
    EXPECT_NE(event.value("event", ""), "personal_v2_sign_in");
  }
}

}  // namespace
}  // namespace tavrin::e2e
