// The interface's capture request as the command decodes it, and the failure categories of error texts.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/capture_request.hpp"
#include "analytics/failure_class.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;

TEST(AnalyticsCaptureRequest, DecodesByItsKeysAndRefusesWhatDoesNotFit) {
  auto bare = decode_capture_request(json{{"event", "radar_viewed"}, {"OnboardingRunId", "ignored"}, {"x", {1}}});
  ASSERT_TRUE(bare) << bare.error().what();
  EXPECT_EQ(bare->event, "radar_viewed");
  EXPECT_FALSE(bare->occurred_at_ms);
  EXPECT_FALSE(bare->onboarding_run_id);
  EXPECT_EQ(bare->properties, json::object());

  auto full = decode_capture_request(json{{"event", "onboarding_setup_started"},
                                          {"occurredAtMs", 0},
                                          {"onboardingRunId", "run-1"},
                                          {"properties", {{"trigger", "initial"}, {"nested", {{"a", {1, 2}}}}}}});
  ASSERT_TRUE(full) << full.error().what();
  EXPECT_EQ(full->occurred_at_ms, 0u);
  EXPECT_EQ(full->onboarding_run_id, "run-1");
  EXPECT_EQ(full->properties["nested"]["a"][1], 2);

  auto nulls = decode_capture_request(json{{"event", "e"}, {"occurredAtMs", nullptr}, {"onboardingRunId", nullptr}});
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->occurred_at_ms);
  EXPECT_FALSE(nulls->onboarding_run_id);

  struct Refused {
    json request;
    std::string error;
  };
  const Refused refused[] = {
      {json{{"properties", json::object()}}, "missing field `event`"},
      // A key that does not fit is reported before the missing event.
      {json{{"occurredAtMs", -1}}, "invalid value: integer `-1`, expected u64"},
      {json{{"properties", nullptr}}, "invalid type: null, expected a map"},
      {json{{"event", "e"}, {"properties", nullptr}}, "invalid type: null, expected a map"},
      {json{{"event", "e"}, {"properties", {1}}}, "invalid type: sequence, expected a map"},
      {json{{"event", "e"}, {"occurredAtMs", -1}}, "invalid value: integer `-1`, expected u64"},
      {json{{"event", "e"}, {"occurredAtMs", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {json{{"event", 3}}, "invalid type: integer `3`, expected a string"},
      {json{{"event", "e"}, {"onboardingRunId", true}}, "invalid type: boolean `true`, expected a string"},
  };
  for (const Refused& r : refused) {
    auto decoded = decode_capture_request(r.request);
    ASSERT_FALSE(decoded) << r.request.dump();
    EXPECT_EQ(decoded.error().what(), r.error) << r.request.dump();
  }
}

TEST(AnalyticsFailureClass, TheFirstRuleThatOccursAnywhereDecides) {
  struct Case {
    std::string text;
    std::string category;
  };
  const Case cases[] = {
      {"HTTP Status 429: Too Many Requests", "rate_limit"},
      {"Rate-Limit reached", "rate_limit"},
      {"SHA256 MISMATCH for model.gguf", "integrity"},
      {"runtime path must be absolute: bin/llama", "permission"},
      {"server did not become healthy within 30s", "timeout"},
      {"permission denied while the request timed out", "timeout"},
      {"download failed: 403 forbidden", "permission"},
      {"connection reset by peer", "network"},
      {"the user cancelled the download", "cancelled"},
      {"maximum context length exceeded", "context_limit"},
      {"llama-server not found on PATH", "unavailable"},
      {"Unsupported GPU", "unsupported"},
      {"", "unknown"},
      {"something odd", "unknown"},
      // A stray byte that is not UTF-8 does not hide the failure the text names.
      {"download of /tmp/\xff\xfe.gguf timed out", "timeout"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_failure_text(c.text), c.category) << c.text;
}

}  // namespace
}  // namespace tavrin::analytics
