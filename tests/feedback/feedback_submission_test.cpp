// Feedback reports: the request body with the chat error it is about, and the submission over the
// signed transport with every answer turned into the receipt or one outcome code.
#include "feedback/submission.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "auth/personal/renewal.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "status/support_errors.hpp"
#include "support/eventually.hpp"

namespace tavrin::feedback {
namespace {

using auth::personal::Uuid;
using nlohmann::json;
using nlohmann::ordered_json;
using test::FakeMakerApi;
using test::FakeReply;

const Uuid kErrorId = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

json report_json(const std::string& source, std::string description = "It broke") {
  json errors = json::array();
  errors.push_back({{"source", "chat/original-error"}, {"message", "stale"}});
  errors.push_back({{"source", "chat/failure"}, {"message", "{}"}});
  return {{"schema_version", 1},
          {"submission_id", "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
          {"source", source},
          {"description", std::move(description)},
          {"captured_at", "2026-03-04T05:06:07.089Z"},
          {"diagnostics",
           {{"app_version", "1.0.0"},
            {"os", "linux"},
            {"os_version", "12"},
            {"architecture", "x86_64"},
            {"components", json::array()},
            {"recent_errors", errors},
            {"collection_errors", json::array()},
            {"truncated", false}}}};
}

FeedbackReport report(const std::string& source, std::string description = "It broke") {
  json value = report_json(source, std::move(description));
  if (source == "chat") value["conversation"] = {{"messages", json::array()}, {"omitted_messages", 0}};
  return read_feedback_report(value).value();
}

// The report made about `bytes` larger by one long collection error, which no list limit drops.
FeedbackReport padded(FeedbackReport report, std::size_t bytes) {
  report.diagnostics.collection_errors.push_back(std::string(bytes, 'p'));
  return report;
}

json recent_errors(const std::string& body) { return json::parse(body)["diagnostics"]["recent_errors"]; }

TEST(FeedbackBody, TheOriginalErrorEntry) {
  const std::string unavailable =
      R"({"error_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","status":"diagnostic_details_unavailable"})";
  struct Case {
    const char* name;
    std::string source;
    std::optional<Uuid> error_id;
    std::optional<std::string> record;
    std::vector<std::string> sources;
    std::string first_message;
  };
  const std::vector<Case> cases = {
      {"chat with a record", "chat", kErrorId, "{\"r\":1}", {"chat/original-error", "chat/failure"}, "{\"r\":1}"},
      {"chat without a record", "chat", kErrorId, std::nullopt, {"chat/original-error", "chat/failure"}, unavailable},
      {"chat without an error id", "chat", std::nullopt, std::nullopt, {"chat/failure"}, "{}"},
      {"settings", "settings", kErrorId, std::nullopt, {"chat/failure"}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = prepare_feedback_body(report(c.source), c.error_id, c.record);
    ASSERT_TRUE(body);
    const json errors = recent_errors(*body);
    std::vector<std::string> sources;
    for (const auto& entry : errors) sources.push_back(entry["source"]);
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(errors[0]["message"], c.first_message);
    EXPECT_EQ(body->find('\n'), std::string::npos);
  }
}

TEST(FeedbackBody, SizeCapAndRefusedReports) {
  // Fits only without the original-error entry: that entry goes and the diagnostics say so.
  const std::string record(100'000, 'r');
  auto near_cap = padded(report("chat"), kMaxFeedbackBodyBytes - 50'000);
  auto trimmed = prepare_feedback_body(near_cap, kErrorId, record);
  ASSERT_TRUE(trimmed);
  EXPECT_LE(trimmed->size(), kMaxFeedbackBodyBytes);
  EXPECT_EQ(recent_errors(*trimmed).size(), 1u);
  EXPECT_EQ(json::parse(*trimmed)["diagnostics"]["truncated"], true);

  auto huge = padded(report("settings"), kMaxFeedbackBodyBytes);
  EXPECT_EQ(prepare_feedback_body(huge, std::nullopt, std::nullopt).error().what(), kFeedbackTooLarge);
}

TEST(FeedbackBody, RecordAndReceiptTexts) {
  const status::SupportDiagnostic record{.thread_id = "t-1", .occurred_at = "2026-01-01T00:00:00Z",
                                          .message = "quote \" and\nline", .code = "", .error_id = kErrorId,
                                          .truncated = true};
  EXPECT_EQ(support_error_json(record).value(),
            R"({"error_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","code":"","thread_id":"t-1",)"
            R"("occurred_at":"2026-01-01T00:00:00Z","message":"quote \" and\nline","truncated":true})");
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  for (const std::string& good : {std::string(R"({"x":[1],"status":"received","report_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})"),
                                  R"( [")" + id + R"(","received"] )", R"({"report_id":")" + id + R"(","status":{"received":null}})",
                                  // Members the reader skips may repeat keys, inside or among themselves.
                                  R"({"meta":{"a":1,"a":2},"report_id":")" + id + R"(","status":"received"})",
                                  R"({"x":1,"x":[{"b":0,"b":1}],"report_id":")" + id + R"(","status":"received"})"}) {
    SCOPED_TRACE(good);
    auto receipt = parse_feedback_receipt(good);
    ASSERT_TRUE(receipt) << receipt.error().what();
    EXPECT_EQ(write_feedback_receipt(*receipt).dump(), R"({"report_id":")" + id + R"(","status":"received"})");
  }
  for (const std::string& bad : {R"({"status":"pending","report_id":")" + id + R"("})",
                                 std::string(R"({"status":"received","report_id":"nope"})"),
                                 std::string(R"({"status":"received"})"),
                                 R"({"status":"received","status":"received","report_id":")" + id + R"("})",
                                 R"({"report_id":")" + id + R"(","report_id":")" + id + R"(","status":"received"})",
                                 R"({"report_id":")" + id + R"(","status":{"received":null,"received":null}})",
                                 R"([")" + id + R"(",{"received":null,"received":null}])",
                                 R"({"status":"received","report_id":")" + id + R"("} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_feedback_receipt(bad));
  }
}

// The submission's limit, passed when the test says so: whether its wait began, and the signal that ends it.
struct Limit {
  std::atomic<bool> started{false};
  AsyncEvent passes;
};

Task<void> wait_for_limit(std::shared_ptr<Limit> limit) {
  limit->started.store(true);
  (void)co_await limit->passes.wait();
}

FeedbackTimings held_limit(std::shared_ptr<Limit> limit) {
  FeedbackTimings timings;
  timings.submission_wait = [limit](std::chrono::milliseconds) { return wait_for_limit(limit); };
  return timings;
}

class FeedbackSubmission : public auth::personal::testing::MakerApiFixture {
 protected:
  FeedbackSubmission() { put_credential(record(key_json(key_))); }

  std::string submit(FeedbackReport report, std::optional<std::string> thread = std::nullopt,
                     std::optional<Uuid> error_id = std::nullopt,
                     FeedbackTimings timings = {}) {
    auto result =
        run_current_thread(submit_feedback_report(std::move(report), std::move(thread), error_id, support_errors_,
                                                  services_, std::move(timings)));
    return result ? write_feedback_receipt(*result).dump() : result.error().what();
  }
  std::vector<test::RecordedRequest> sent() const { return api_.requests_to("/v1/feedback"); }

  std::shared_ptr<status::SupportDiagnosticStore> support_errors_ = std::make_shared<status::SupportDiagnosticStore>();
};

TEST_F(FeedbackSubmission, AReceiptForASignedReportWithItsChatError) {
  support_errors_->record({.thread_id = "t-1", .occurred_at = "now", .message = "redacted", .code = "cloud_error_500",
                                .error_id = kErrorId, .truncated = false});
  api_.serve_feedback(FakeMakerApi::receipt_reply(202));
  EXPECT_EQ(submit(report("chat"), "t-1", kErrorId),
            R"({"report_id":"9b2f6c1e-4d3a-4f5b-8c7d-1e2f3a4b5c6d","status":"received"})");
  ASSERT_EQ(sent().size(), 1u);
  const auto request = sent()[0];
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_TRUE(test::check_dpop_proof(request.header("DPoP").value_or("")).signature_valid);
  const json errors = recent_errors(request.body);
  EXPECT_EQ(errors[0]["message"], support_error_json(*support_errors_->find("t-1", kErrorId)).value());

  // Another thread has no record of that error: the entry says its details are gone.
  EXPECT_EQ(submit(report("chat"), "t-2", kErrorId),
            R"({"report_id":"9b2f6c1e-4d3a-4f5b-8c7d-1e2f3a4b5c6d","status":"received"})");
  EXPECT_NE(recent_errors(sent().back().body)[0]["message"].get<std::string>().find("diagnostic_details_unavailable"),
            std::string::npos);
}

TEST_F(FeedbackSubmission, EveryOtherAnswerIsOneOutcomeCode) {
  FakeReply long_receipt = FakeMakerApi::receipt_reply(200);
  long_receipt.body.resize(8'193, ' ');
  FakeReply full_receipt = FakeMakerApi::receipt_reply(200);
  full_receipt.body.resize(8'192, ' ');
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"receipt of 8192 bytes", full_receipt, R"({"report_id":"9b2f6c1e-4d3a-4f5b-8c7d-1e2f3a4b5c6d","status":"received"})"},
      {"receipt of 8193 bytes", long_receipt, "feedback_unconfirmed"},
      {"201", FakeMakerApi::receipt_reply(201), "feedback_unavailable"},
      {"400", {.status = 400}, "feedback_invalid"},
      {"401", {.status = 401}, "feedback_auth_required"},
      {"403", {.status = 403}, "feedback_account_ineligible"},
      {"409", {.status = 409}, "feedback_conflict"},
      {"413", {.status = 413}, "feedback_too_large"},
      {"429", {.status = 429}, "feedback_rate_limited"},
      {"503", {.status = 503}, "feedback_unavailable"},
      {"not received", {.status = 200, .body = R"({"report_id":"9b2f6c1e-4d3a-4f5b-8c7d-1e2f3a4b5c6d","status":"queued"})"},
       "feedback_unconfirmed"},
      {"proof rejected", FakeMakerApi::challenge("invalid_dpop_proof"), "feedback_unconfirmed"},
      // Last: a revoked session ends the enrolment.
      {"session revoked", FakeMakerApi::challenge("session_revoked"), "feedback_auth_required"},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    api_.serve_feedback(reply);
    const std::size_t before = sent().size();
    EXPECT_EQ(submit(report("settings")), expected);
    EXPECT_EQ(sent().size(), before + 1);  // never sent twice
  }
  // Signed out now; a refused report sends nothing either.
  EXPECT_EQ(submit(report("settings")), "feedback_auth_required");
  FeedbackReport huge = padded(report("settings"), kMaxFeedbackBodyBytes);
  EXPECT_EQ(submit(std::move(huge)), "feedback_too_large");
}

TEST_F(FeedbackSubmission, TheLimitBoundsTheReportNotTheSessionRenewalBeforeIt) {
  // A renewal cut short could spend the refresh token without keeping the one that replaces it.
  auto renewal = std::make_shared<test::FakeGate>();
  FakeReply held = FakeMakerApi::tokens_reply({.refresh_token = "r2"});
  held.chunks = {held.body.substr(0, 1), held.body.substr(1)};
  held.hold_after_first_chunk = renewal;
  api_.script_refresh({held});
  api_.serve_feedback(FakeMakerApi::receipt_reply(200));
  auto limit = std::make_shared<Limit>();
  auto submitting = std::async(std::launch::async, [&] { return submit(report("settings"), std::nullopt, std::nullopt, held_limit(limit)); });
  ASSERT_TRUE(test::eventually([&] { return api_.refresh_calls().size() == 1; }));
  // The renewal is under way and held: a limit already counting would pass now and cut it.
  EXPECT_FALSE(limit->started.load());
  if (limit->started.load()) limit->passes.set();
  renewal->open();
  EXPECT_EQ(submitting.get(), R"({"report_id":"9b2f6c1e-4d3a-4f5b-8c7d-1e2f3a4b5c6d","status":"received"})");
  EXPECT_EQ(stored_credential(), record(key_json(key_), "r2"));
}

TEST_F(FeedbackSubmission, NoAnswerLeavesTheOutcomeUnknown) {
  ASSERT_TRUE(run_current_thread(auth::personal::cached_personal_session(true, std::nullopt, services_)));
  services_.maker_api_base = "https://127.0.0.1:9";
  EXPECT_EQ(submit(report("settings")), "feedback_unconfirmed");
  services_.maker_api_base = api_.base_url();
  // A receipt that stops halfway is given up at the exchange's limit; the cloud may hold the report.
  auto gate = std::make_shared<test::FakeGate>();
  FakeReply stalled{.status = 200};
  const std::string receipt = FakeMakerApi::receipt_reply(200).body;
  stalled.chunks = {receipt.substr(0, 5), receipt.substr(5)};
  stalled.hold_after_first_chunk = gate;
  api_.serve_feedback(stalled);
  const std::size_t before = sent().size();
  auto limit = std::make_shared<Limit>();
  auto submitting = std::async(std::launch::async, [&] { return submit(report("settings"), std::nullopt, std::nullopt, held_limit(limit)); });
  ASSERT_TRUE(test::eventually([&] { return limit->started.load() && sent().size() == before + 1; }));
  limit->passes.set();
  EXPECT_EQ(submitting.get(), "feedback_unconfirmed");
  gate->open();
}

}  // namespace
}  // namespace tavrin::feedback
