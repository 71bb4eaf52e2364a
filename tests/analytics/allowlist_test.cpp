// The built-in allowlist: which events and properties pass, which value rules hold, and which text a
// refusal gives, including the Radar events' own tables.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/allowlist.hpp"
#include "analytics/radar_properties.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;

constexpr const char* kUuid = "7d0c1c7e-4a8e-4f5b-9a55-2b1d0e6f3c21";
const std::string kHex64(64, 'a');

struct Case {
  std::string event;
  json properties;
  std::string error;  // empty: accepted
  std::optional<std::uint64_t> occurred_at_ms{};
  std::optional<std::string> run_id{};
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    CaptureRequest request{.event = c.event, .occurred_at_ms = c.occurred_at_ms, .onboarding_run_id = c.run_id,
                           .properties = c.properties};
    Status checked = validate_analytics_event(request);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.event << " " << c.properties.dump() << ": " << checked.error().what();
    } else {
      ASSERT_FALSE(checked) << c.event << " " << c.properties.dump();
      EXPECT_EQ(checked.error().what(), c.error) << c.event << " " << c.properties.dump();
    }
  }
}

TEST(AnalyticsAllowlist, NamesAndKeysAreAClosedListCheckedEventRulesFirst) {
  const json session{{"ui_session_id", kUuid}, {"effective_locale", "en"}};
  expect_cases({
      {"first_open", session, ""},
      {"labs_viewed", session, ""},
      {"first_open", {{"x", 1}}, "analytics property is not allowlisted: x"},
      // With two unknown keys the one first in byte order is named.
      {"labs_viewed", {{"b", 1}, {"B", 1}}, "analytics property is not allowlisted: B"},
      {"App_session_started", json::object(), "analytics event is not allowlisted: App_session_started"},
      {"tool_called", json::object(), "analytics event is not allowlisted: tool_called"},
      {"personal_v2_", json::object(), "analytics event is not allowlisted: personal_v2_"},
      {"radar_unknown", json::object(), "analytics event is not allowlisted: radar_unknown"},
      // An event rule is reported before an unknown key.
      {"app_session_started", {{"a", 1}, {"update_launch", 3}}, "invalid update launch category"},
      {"app_session_started", {{"update_launch", "upgraded"}}, ""},
      {"app_update_checked", {{"recovery_surface", "settings"}}, "invalid update recovery surface"},
      {"account_verification_required", json::object(), "invalid account verification reason"},
      {"account_verification_required", {{"reason", "unverified_record"}}, ""},
      {"app_update_recovery", {{"path", "in_app"}, {"result", "ready"}, {"surface", "sign_in"}}, ""},
      {"app_update_recovery", {{"path", "in_app"}, {"result", "opened"}, {"surface", "sign_in"}},
       "invalid update recovery category"},
      {"app_update_recovery", {{"path", "manual_installer"}, {"result", "opened"}}, "invalid update recovery category"},
      {"first_open", {{"ui_session_id", "{7D0C1C7E-4A8E-4F5B-9A55-2B1D0E6F3C21}"}}, ""},
      {"first_open", {{"ui_session_id", "urn:uuid:7d0c1c7e-4a8e-4f5b-9a55-2b1d0e6f3c21"}}, ""},
      {"first_open", {{"ui_session_id", "7d0c1c7e4a8e4f5b9a552b1d0e6f3c21"}}, ""},
      {"first_open", {{"ui_session_id", "7d0c1c7e-4a8e"}}, "invalid UI session id"},
      {"first_open", {{"effective_locale", "unknown"}}, ""},
      {"first_open", {{"effective_locale", "ja"}}, ""},
      {"first_open", {{"effective_locale", "xx"}}, "invalid UI locale"},
      {"chat_message_submitted", {{"model", "model:local"}}, ""},
      {"chat_message_submitted", {{"model", "gpt-5"}}, "analytics model must be an allowlisted routing category"},
  });
}

TEST(AnalyticsAllowlist, SetupContextBelongsToSetupAttemptsOnly) {
  expect_cases({
      {"onboarding_setup_step_completed", json::object(), "", 5, std::string(128, 'r')},
      {"onboarding_setup_step_completed", json::object(), "invalid onboarding run id", 5, std::string(129, 'r')},
      {"onboarding_setup_started", json::object(), "invalid onboarding run id", std::nullopt, ""},
      {"onboarding_screen_viewed", json::object(), "setup context is only allowed for setup attempt events",
       std::nullopt, "run"},
      {"first_open", json::object(), "setup context is only allowed for setup attempt events", 1},
  });
}

TEST(AnalyticsAllowlist, ValuesAreScalarsShortTextsOrShortArrays) {
  json array20 = json::array();
  json array21 = json::array();
  for (int n = 0; n < 20; ++n) array20.push_back(n);
  array21 = array20;
  array21.push_back(20);
  expect_cases({
      {"workflow_deleted", {{"workflow_kind", std::string(160, 'k')}}, ""},
      {"workflow_deleted", {{"workflow_kind", std::string(161, 'k')}},
       "analytics values must be scalar, short strings, or short arrays"},
      {"workflow_deleted", {{"workflow_kind", array20}}, ""},
      {"workflow_deleted", {{"workflow_kind", array21}}, "analytics values must be scalar, short strings, or short arrays"},
      {"workflow_deleted", {{"workflow_kind", json::array({json::array({1, 2}), nullptr, true})}}, ""},
      {"workflow_deleted", {{"workflow_kind", {{"a", 1}}}}, "analytics values must be scalar, short strings, or short arrays"},
  });
}

TEST(AnalyticsAllowlist, EventRulesOfStorageIntegrationChatTitleAndPersonalMetrics) {
  const json storage{{"store", "vault"}, {"action", "opened"}, {"outcome", "success"}, {"duration_ms", 4}};
  const json action{{"integration_type", "rerod"}, {"decision", "approved"}, {"outcome", "succeeded"}, {"duration_ms", 1}};
  const json title{{"outcome", "applied"}, {"deferred", false}, {"duration_ms", 9}};
  json storage_io = storage;
  storage_io["failure_type"] = "io";
  json storage_failed = storage;
  storage_failed["outcome"] = "failure";
  json storage_negative = storage;
  storage_negative["duration_ms"] = -1;
  json action_failure = action;
  action_failure["failure_type"] = "expired";
  json action_other = action;
  action_other["integration_type"] = "mail";
  json action_denied = action;
  action_denied["decision"] = "denied";
  action_denied["outcome"] = "denied";
  action_denied["failure_type"] = "declined";
  json title_numbered = title;
  title_numbered["failure_type"] = 3;
  expect_cases({
      {"storage_encryption_result", storage_io, ""},
      {"storage_encryption_result", storage_failed, "invalid storage failure category"},
      {"storage_encryption_result", storage_negative, "invalid storage duration"},
      {"storage_encryption_result", {{"store", "cache"}}, "invalid storage analytics category"},
      {"integration_action_result", action, ""},
      {"integration_action_result", action_failure, "invalid integration action failure category"},
      {"integration_action_result", action_other, "invalid integration action outcome metrics"},
      {"integration_action_result", action_denied, ""},
      {"chat_title_generated", title, ""},
      {"chat_title_generated", title_numbered, "invalid chat title failure category"},
      {"chat_title_generated", {{"outcome", "applied"}, {"duration_ms", 9}}, "invalid chat title outcome metrics"},
      {"personal_v2_key_store_failure", {{"operation", "sign"}, {"failure_type", "locked"}}, ""},
      {"personal_v2_key_store_failure", {{"operation", "sign"}}, "Invalid personal cloud metric"},
      {"personal_v2_sign_in",
       {{"sign_in_id", kUuid}, {"provider", "google"}, {"cohort", "returning"}, {"outcome", "succeeded"}}, ""},
      {"personal_v2_sign_in",
       {{"sign_in_id", "not-a-uuid"}, {"provider", "google"}, {"cohort", "returning"}, {"outcome", "succeeded"}},
       "Invalid personal cloud metric"},
  });
}

TEST(AnalyticsAllowlist, SignInIdIsAnyTextFormOfAVersionFourUuid) {
  const auto sign_in = [](const char* id) {
    return json{{"sign_in_id", id}, {"provider", "microsoft"}, {"cohort", "onboarding"}, {"operation", "chat"}};
  };
  expect_cases({
      // Only the version nibble decides; the variant bits are not the version.
      {"personal_v2_first_cloud_success", sign_in("7d0c1c7e-4a8e-4f5b-1a55-2b1d0e6f3c21"), ""},
      {"personal_v2_first_cloud_success", sign_in("{7D0C1C7E-4A8E-4F5B-9A55-2B1D0E6F3C21}"), ""},
      {"personal_v2_first_cloud_success", sign_in("7d0c1c7e4a8e4f5b9a552b1d0e6f3c21"), ""},
      {"personal_v2_first_cloud_success", sign_in("urn:uuid:7d0c1c7e-4a8e-4f5b-9a55-2b1d0e6f3c21"), ""},
      {"personal_v2_first_cloud_success", sign_in("7d0c1c7e-4a8e-1f5b-9a55-2b1d0e6f3c21"),
       "Invalid personal cloud metric"},
      {"personal_v2_first_cloud_success", sign_in("7d0c1c7e4a8e1f5b4a552b1d0e6f3c21"), "Invalid personal cloud metric"},
  });
}

TEST(AnalyticsAllowlist, LocalisationEventsRequireTheirKeysFromTheirVocabularies) {
  const json fallback{{"effective_locale", "fr"}, {"namespace", "chat"}, {"reason", "missing_key"}};
  const json migration{{"effective_locale", "en"},
                       {"previous_category", "zh"},
                       {"outcome", "failure"},
                       {"locale_schema_version", 23},
                       {"failure_type", "catalog"}};
  json migration_22 = migration;
  migration_22["failure_type"] = "native";
  migration_22["locale_schema_version"] = 22;
  json migration_text = migration_22;
  migration_text["locale_schema_version"] = "23";
  json migration_unfailed = migration;
  migration_unfailed.erase("failure_type");
  const json changed{{"effective_locale", "en"},   {"previous_locale", "system"}, {"requested_locale", "ja"},
                     {"previous_mode", "system"},  {"preference_mode", "explicit"}, {"source", "settings"},
                     {"outcome", "failure"},       {"failure_type", "catalog"}};
  expect_cases({
      {"ui_translation_fallback", fallback, ""},
      {"ui_translation_fallback", {{"namespace", "chat"}, {"reason", "missing_key"}}, "missing effective UI locale"},
      {"ui_translation_fallback", {{"effective_locale", "fr"}, {"namespace", "chat"}},
       "missing localization analytics property"},
      {"ui_language_changed", changed, ""},
      {"ui_language_migration", migration, "invalid localization analytics property"},
      {"ui_language_migration", migration_22, "invalid localization analytics property"},
      {"ui_language_migration", migration_text, "invalid localization analytics property"},
      {"ui_language_migration", migration_unfailed, "missing failure category"},
      {"ui_language_notice", {{"effective_locale", "en"}, {"action", "shown"}}, "missing notice version"},
      {"ui_language_notice", {{"effective_locale", "en"}, {"action", "shown"}, {"notice_version", 2}}, ""},
  });
}

TEST(AnalyticsRadarProperties, EveryKeyHasARuleAndEachEventItsRequiredTexts) {
  const json viewed{{"operation_id", kUuid}, {"surface", "todos"}};
  json capital = viewed;
  capital["surface"] = "Todos";
  const json check{{"operation_id", kUuid}, {"actor", "system"}, {"stage", "sync"}, {"trigger", "timer"},
                   {"outcome", "success"}};
  json negative = check;
  negative["added"] = -1;
  json fraction = check;
  fraction["added"] = 2.5;
  json counted = check;
  counted["added"] = 3;
  const json item{{"operation_id", kUuid}, {"item_id", std::string(64, 'A')}, {"actor", "user"},
                  {"origin", "manual"}, {"action", "move"}};
  json short_id = item;
  short_id["item_id"] = std::string(63, 'a');
  short_id.erase("action");
  const json organization{{"operation_id", kUuid}, {"actor", "user"},        {"surface", "area"},
                          {"entity", "list"},      {"entity_id", kUuid},     {"action", "move"}};
  const json shown{{"operation_id", kUuid}, {"item_id", kUuid}, {"surface", "todos"}, {"origin", "manual"}};
  expect_cases({
      {"radar_viewed", viewed, ""},
      {"radar_viewed", capital, "invalid Radar analytics property: surface"},
      {"radar_viewed", {{"operation_id", kUuid}, {"surface", "todos"}, {"scope", kHex64}}, ""},
      {"radar_viewed", {{"operation_id", kUuid}, {"surface", "todos"}, {"scope", "abc"}},
       "invalid Radar analytics property: scope"},
      {"radar_check_completed", negative, "invalid Radar analytics property: added"},
      {"radar_check_completed", fraction, "invalid Radar analytics property: added"},
      {"radar_check_completed", counted, ""},
      {"radar_item_action", item, "invalid Radar analytics property: action"},
      {"radar_item_action", short_id, "invalid Radar analytics property: item_id"},
      {"radar_organization_changed", organization, ""},
      {"radar_items_expired", {{"operation_id", kUuid}, {"actor", "system"}, {"count", 4}},
       "missing Radar analytics property: reason"},
      {"radar_items_expired", {{"operation_id", kUuid}, {"actor", "system"}, {"count", 4}, {"reason", nullptr}},
       "missing Radar analytics property: reason"},
      {"radar_suggestion_shown", shown, "only detected suggestions have exposures"},
      // A key with a Radar rule that the event does not list is still refused by the allowlist.
      {"radar_viewed", {{"operation_id", kUuid}, {"surface", "todos"}, {"stage", "sync"}},
       "analytics property is not allowlisted: stage"},
  });
  EXPECT_EQ(check_radar_properties("radar_nothing", json::object()).error().what(), "unknown Radar analytics event");
  EXPECT_FALSE(radar_event_properties("radar_nothing"));
  EXPECT_EQ(radar_event_properties("radar_viewed")->size(), 4u);
}

}  // namespace
}  // namespace tavrin::analytics
