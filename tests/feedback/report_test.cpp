// The report's wire form: closed records read by name or position, the checks before sending, the
// exact written form and its size cap.
#include "feedback/report.hpp"

#include <gtest/gtest.h>

namespace tavrin::feedback {
namespace {

using nlohmann::json;

json base_report(const std::string& source) {
  json value = {{"schema_version", 1},
                {"submission_id", "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                {"source", source},
                {"description", "It broke"},
                {"captured_at", "2026-03-04T05:06:07.089Z"},
                {"diagnostics",
                 {{"app_version", "1.0.0"},
                  {"os", "linux"},
                  {"os_version", "6.1.0"},
                  {"architecture", "x86_64"},
                  {"components", json::array({{{"id", "app-db"}, {"status", "ok"}, {"version", nullptr}}})},
                  {"recent_errors", json::array()},
                  {"collection_errors", json::array()},
                  {"truncated", false}}}};
  if (source == "chat") value["conversation"] = {{"messages", json::array()}, {"omitted_messages", 0}};
  return value;
}

TEST(FeedbackReportFormat, ReadingRefusesWhatIsNoReport) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown key", [](json& r) { r["extra"] = 1; }, "unknown field `extra`, expected one of `schema_version`"},
      {"missing member", [](json& r) { r.erase("captured_at"); }, "missing field `captured_at`"},
      {"source outside its values", [](json& r) { r["source"] = "email"; }, "unknown variant `email`"},
      {"negative number", [](json& r) { r["schema_version"] = -1; }, "invalid type for `schema_version`"},
      {"beyond 32 bits", [](json& r) { r["schema_version"] = 4294967296ull; }, "invalid type for `schema_version`"},
      {"fractional", [](json& r) { r["schema_version"] = 1.5; }, "invalid type for `schema_version`"},
      {"uuid", [](json& r) { r["submission_id"] = "nope"; }, "invalid UUID for `submission_id`"},
      {"role", [](json& r) { r["conversation"]["messages"] = json::array({{{"role", "system"}, {"text", ""}}}); },
       "unknown variant `system`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json value = base_report("chat");
    c.change(value);
    auto read = read_feedback_report(value);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().what().starts_with(c.error)) << read.error().what();
  }
  // A record may list its members by position; a null optional member reads as absent.
  json positional = base_report("settings");
  positional["diagnostics"]["components"] = json::array({json::array({"tray", "warning", nullptr, "busy"})});
  auto read = read_feedback_report(positional);
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->diagnostics.components[0].detail_code, "busy");
  EXPECT_FALSE(read->diagnostics.components[0].version);
}

TEST(FeedbackReportFormat, ChecksBeforeSending) {
  struct Case {
    const char* name;
    std::function<void(FeedbackReport&)> change;
    std::optional<std::string> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"as given", [](FeedbackReport&) {}, std::nullopt},
      {"10000 characters", [](FeedbackReport& r) { r.description = std::string(9999, 'a') + "\xF0\x9F\x98\x80"; }, std::nullopt},
      {"10001 characters", [](FeedbackReport& r) { r.description = std::string(10001, 'a'); }, "feedback_invalid"},
      {"blank", [](FeedbackReport& r) { r.description = " \t\xE3\x80\x80 "; }, "feedback_invalid"},
      {"schema 2", [](FeedbackReport& r) { r.schema_version = 2; }, "feedback_invalid"},
      {"not version 4", [](FeedbackReport& r) { r.submission_id = *Uuid::parse("3f1c2d4e-5a6b-1c7d-8e9f-0a1b2c3d4e5f"); },
       "feedback_invalid"},
      {"date only", [](FeedbackReport& r) { r.captured_at = "2026-03-04"; }, "feedback_invalid"},
      {"signed fields", [](FeedbackReport& r) { r.captured_at = "-026-03-04T-1:06:07+-1:00"; }, "feedback_invalid"},
      {"negative hour", [](FeedbackReport& r) { r.captured_at = "2026-03-04T-1:06:07Z"; }, "feedback_invalid"},
      {"offset and lower-case t", [](FeedbackReport& r) { r.captured_at = "2026-03-04t05:06:07+02:00"; }, std::nullopt},
      {"settings with a conversation", [](FeedbackReport& r) { r.conversation = FeedbackConversation{}; },
       "feedback_invalid"},
      {"chat without one",
       [](FeedbackReport& r) { r.source = FeedbackSource::chat; }, "feedback_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackReport report = read_feedback_report(base_report("settings")).value();
    c.change(report);
    auto body = serialize_feedback_report(report);
    if (c.error) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().what(), *c.error);
    } else {
      EXPECT_TRUE(body) << body.error().what();
    }
  }
}

TEST(FeedbackReportFormat, TheWrittenFormAndItsCap) {
  FeedbackReport report = read_feedback_report(base_report("chat")).value();
  report.conversation->messages.push_back(
      {.role = FeedbackRole::assistant, .text = "é", .tools = std::vector<FeedbackTool>{}, .attachments = std::nullopt});
  EXPECT_EQ(serialize_feedback_report(report).value(),
            R"({"schema_version":1,"submission_id":"3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f","source":"chat",)"
            R"("description":"It broke","captured_at":"2026-03-04T05:06:07.089Z","diagnostics":{"app_version":"1.0.0",)"
            R"("os":"linux","os_version":"6.1.0","architecture":"x86_64","components":[{"id":"app-db","status":"ok"}],)"
            R"("recent_errors":[],"collection_errors":[],"truncated":false},"conversation":{"messages":[{"role":)"
            R"("assistant","text":"é","tools":[]}],"omitted_messages":0}})");

  const std::size_t base = serialize_feedback_report(report).value().size();
  // One collection error of n bytes adds n plus its quotes.
  report.diagnostics.collection_errors.push_back(std::string(kMaxFeedbackBodyBytes - base - 2, 'p'));
  EXPECT_EQ(serialize_feedback_report(report).value().size(), kMaxFeedbackBodyBytes);
  report.diagnostics.collection_errors.back() += "p";
  EXPECT_EQ(serialize_feedback_report(report).error().what(), kFeedbackTooLarge);
}

}  // namespace
}  // namespace tavrin::feedback
