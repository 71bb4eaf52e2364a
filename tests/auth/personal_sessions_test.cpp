// The personal cloud transport's entry points and the session commands against a loopback maker API:
// signed calls with the session's token, the service's authentication answers, the session list and
// the revocation that ends this device's own enrolment.
#include "auth/personal/sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/personal/cloud.hpp"
#include "auth/personal/renewal.hpp"
#include "auth/personal/transport.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "fakes/fake_maker_api.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::auth::personal {
namespace {

using namespace std::chrono_literals;
using test::FakeMakerApi;
using test::FakeReply;

TEST(DeviceList, ReadsTheSessionsAndWritesThemForTheInterface) {
  const std::string entry = R"({"session_id":"6F9619FF8B864D01B42D00CF4FC964FF","device_label":"Laptop",)"
                            R"("platform":"windows","last_active_at":"2026-01-01T00:00:00Z","current":true,"x":[1]})";
  auto devices = read_devices_json(R"({"sessions":[)" + entry + R"(],"next":null})");
  ASSERT_TRUE(devices);
  EXPECT_EQ(write_devices_json(*devices),
            R"([{"session_id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","device_label":"Laptop","platform":"windows",)"
            R"("last_active_at":"2026-01-01T00:00:00Z","current":true}])");
  EXPECT_EQ(write_devices_json(read_devices_json(R"({"sessions":[]})").value()), "[]");
  // Members the list does not read are skipped however they are written, repeats included.
  const std::string extra = R"("future":{"a":1,"a":2},"future":null,)";
  auto with_extras = read_devices_json(R"({"meta":1,"meta":2,"sessions":[{)" + extra + entry.substr(1) + "]}");
  ASSERT_TRUE(with_extras) << with_extras.error().what();
  EXPECT_EQ(write_devices_json(*with_extras), write_devices_json(*devices));
  for (const std::string& bad :
       {std::string(R"({})"), std::string(R"({"sessions":{}})"), std::string(""),
        R"({"sessions":[)" + entry + R"(,{"session_id":"x","device_label":"a","platform":"p","last_active_at":"t","current":false}]})",
        std::string(R"({"sessions":[{"session_id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","device_label":null,"platform":"p","last_active_at":"t","current":false}]})"),
        std::string(R"({"sessions":[{"session_id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","device_label":"a","platform":"p","last_active_at":"t","current":"true"}]})"),
        R"({"sessions":[{"platform":"linux",)" + entry.substr(1) + "]}",
        R"({"sessions":[],"sessions":[)" + entry + "]}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_devices_json(bad));
  }
}

class PersonalCloudCalls : public testing::MakerApiFixture {
 protected:
  PersonalCloudCalls() {
    enrolled_ = record(key_json(key_));
    put_credential(enrolled_);
  }

  std::string signed_out() const {
    return R"({"user":{"id":")" + std::string(testing::kAccount) + R"(","email":"","name":""},"verified_at":100})";
  }
  std::vector<test::RecordedRequest> requests_to(std::string_view path) {
    std::vector<test::RecordedRequest> out;
    for (auto& request : api_.server().requests()) {
      if (request.path.starts_with(path)) out.push_back(request);
    }
    return out;
  }

  std::string enrolled_;
};

TEST_F(PersonalCloudCalls, ListsTheSessionsWithASignedCall) {
  const std::string body = R"({"sessions":[{"session_id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","device_label":"L",)"
                           R"("platform":"linux","last_active_at":"now","current":true}]})";
  api_.server().on("GET", "/auth/v2/sessions", FakeReply{.status = 200, .body = body});
  auto listed = run_current_thread(list_personal_sessions(services_));
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(*listed, write_devices_json(read_devices_json(body).value()));
  const auto calls = requests_to("/auth/v2/sessions");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "DPoP access-1");
  auto proof = test::check_dpop_proof(calls[0].header("DPoP").value_or(""));
  EXPECT_TRUE(proof.signature_valid);
  EXPECT_EQ(proof.claims.at("htm"), "GET");
  EXPECT_EQ(proof.claims.at("ath"), dpop::access_token_hash("access-1"));
}

TEST_F(PersonalCloudCalls, ListFailuresHaveTheirTexts) {
  const std::vector<std::pair<FakeReply, std::string>> cases = {
      {{.status = 404}, "Cannot list signed-in devices"},
      {{.status = 503}, std::string(kServiceUnavailableText)},
      {{.status = 403}, std::string(kAccessDeniedText)},
      {{.status = 204}, "Invalid signed-in device list"},
      {FakeMakerApi::challenge("session_invalid"), "Cannot list signed-in devices"},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    api_.server().on("GET", "/auth/v2/sessions", reply);
    auto listed = run_current_thread(list_personal_sessions(services_));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().what(), text);
  }
}

TEST_F(PersonalCloudCalls, RevokingTheOwnSessionEndsTheEnrolmentHere) {
  api_.server().on("DELETE", "/auth/v2/sessions/*", FakeReply{.status = 204});
  api_.server().on("DELETE", "/auth/v2/sessions", FakeReply{.status = 204});
  // Another device's session: nothing changes here.
  ASSERT_TRUE(
      run_current_thread(revoke_personal_session(Uuid::parse("11111111-2222-4333-8444-555555555555"), services_)));
  EXPECT_NE(stored_credential().find(R"("cloud")"), std::string::npos);
  // The own one, written in upper case by the caller.
  ASSERT_TRUE(
      run_current_thread(revoke_personal_session(Uuid::parse("6F9619FF-8B86-4D01-B42D-00CF4FC964FF"), services_)));
  EXPECT_EQ(requests_to("/auth/v2/sessions/").back().path, "/auth/v2/sessions/6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
  EXPECT_EQ(stored_credential(), signed_out());
}

TEST_F(PersonalCloudCalls, RevokingAllEndsTheEnrolmentOnlyAfterA204) {
  api_.server().on("DELETE", "/auth/v2/sessions", FakeReply{.status = 200});
  auto refused = run_current_thread(revoke_personal_session(std::nullopt, services_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Cannot revoke the selected session");
  EXPECT_NE(stored_credential().find(R"("cloud")"), std::string::npos);
  api_.server().on("DELETE", "/auth/v2/sessions", FakeReply{.status = 204});
  ASSERT_TRUE(run_current_thread(revoke_personal_session(std::nullopt, services_)));
  EXPECT_EQ(stored_credential(), signed_out());
}

TEST_F(PersonalCloudCalls, AuthenticationAnswersOfTheService) {
  // A session declared invalid: the response comes back marked; loading a new one renewed it.
  api_.server().on("POST", "/v1/openrouter/chat/completions", FakeMakerApi::challenge("session_invalid"));
  auto marked = run_current_thread(send_with_personal_session(
      {.kind = PersonalCloudOperationKind::ChatCompletions},
      run_current_thread(cached_personal_session(true, std::nullopt, services_)).value(), {}, services_));
  ASSERT_TRUE(marked) << marked.error().what();
  ASSERT_TRUE(marked->final_admission_rejection);
  EXPECT_FALSE(*marked->final_admission_rejection);
  EXPECT_EQ(api_.refresh_calls().size(), 2u);
  auto plain =
      run_current_thread(send_personal_request({.kind = PersonalCloudOperationKind::ChatCompletions}, {}, services_));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->final_admission_rejection);
  auto confirmed =
      run_current_thread(send_confirmed_personal_request({.kind = PersonalCloudOperationKind::ChatCompletions}, {},
                                                         services_));
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().what(), kCloudUnconfirmedText);

  // A success carries the cloud operation; feedback's does not.
  api_.server().on("POST", "/v1/openrouter/chat/completions", FakeReply{.status = 200, .body = "{}"});
  auto chat =
      run_current_thread(send_personal_request({.kind = PersonalCloudOperationKind::ChatCompletions}, {}, services_));
  ASSERT_TRUE(chat && chat->cloud_operation);
  EXPECT_EQ(chat->cloud_operation->operation, "chat");
  api_.server().on("POST", "/v1/feedback", FakeReply{.status = 200, .body = "{}"});
  auto feedback =
      run_current_thread(send_personal_request({.kind = PersonalCloudOperationKind::Feedback}, {}, services_));
  ASSERT_TRUE(feedback);
  EXPECT_FALSE(feedback->cloud_operation);

  // A customisation may not set the proof headers.
  auto refused = run_current_thread(send_personal_request(
      {.kind = PersonalCloudOperationKind::Feedback},
      [](HttpClientRequest r) { return std::move(r.set_header("authorization", "x")); }, services_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Invalid managed operation");
  // A header the request cannot carry fails before any proof is made or anything sent.
  const std::size_t sent = api_.server().requests().size();
  for (const char* name : {"Bad Name", "X:Y", "X\r\nInjected", ""}) {
    SCOPED_TRACE(name);
    auto malformed = run_current_thread(send_personal_request(
        {.kind = PersonalCloudOperationKind::Feedback},
        [name](HttpClientRequest r) { return std::move(r.set_header(name, "v")); }, services_));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().what(), "Invalid managed request");
  }
  EXPECT_EQ(api_.server().requests().size(), sent);
  // Each attempt sends a copy, so the body must be bytes.
  auto from_file = run_current_thread(send_personal_request(
      {.kind = PersonalCloudOperationKind::Feedback},
      [](HttpClientRequest r) {
        r.body_file = "/dev/null";
        return r;
      },
      services_));
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().what(), "Cloud operation requires a replayable body");
  EXPECT_EQ(api_.server().requests().size(), sent);

  // A revoked session ends the enrolment.
  api_.server().on("POST", "/v1/feedback", FakeMakerApi::challenge("session_revoked"));
  auto revoked =
      run_current_thread(send_personal_request({.kind = PersonalCloudOperationKind::Feedback}, {}, services_));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().what(), kSignInRequiredText);
  EXPECT_EQ(stored_credential(), signed_out());
}

TEST(CloudOperationChunks, OnlyCleanFinishesCountAsSuccess) {
  CloudOperation clean{.session_id = {}, .operation = "chat"};
  clean.observe_cloud_chunk(nlohmann::json::parse(R"({"error":null,"choices":[{"finish_reason":"stop"}]})"));
  EXPECT_TRUE(clean.succeeded);
  EXPECT_FALSE(clean.failed);
  CloudOperation odd{.session_id = {}, .operation = "chat"};
  odd.observe_cloud_chunk(nlohmann::json::parse(R"({"choices":[{"finish_reason":"stop"}]})"));
  odd.observe_cloud_chunk(nlohmann::json::parse(R"({"choices":[{"finish_reason":""}]})"));
  EXPECT_TRUE(odd.failed);
  CloudOperation errored{.session_id = {}, .operation = "chat"};
  errored.observe_cloud_chunk(nlohmann::json::parse(R"({"error":{"message":"x"}})"));
  EXPECT_TRUE(errored.failed);
}

// A Responses answer reports its success at its completed event, unless an event before it failed.
TEST(CloudOperationChunks, ACompletedResponseIsASuccessUnlessAnEventFailed) {
  std::vector<std::string> recorded;
  auto analytics = std::make_shared<AuthAnalytics>();
  analytics->set_first_cloud_success(
      [&recorded](const CloudOperation& operation) { recorded.push_back(operation.operation); });
  struct Case {
    std::vector<const char*> events;
    bool success;
  };
  const Case cases[] = {
      {{R"({"type":"response.created"})", R"({"type":"response.completed","response":{"status":"completed"}})"}, true},
      {{R"({"object":"response","status":"completed"})"}, true},
      {{R"({"type":"response.failed"})", R"({"type":"response.completed"})"}, false},
      {{R"({"type":"response.output_item.done","error":{"message":"x"}})", R"({"type":"response.completed"})"}, false},
      {{R"({"type":"response.completed","response":{"status":"cancelled"}})"}, false},
      {{R"({"type":"response.completed","response":{"error":{"code":"x"}}})"}, false},
      {{R"({"type":"response.in_progress"})"}, false},
  };
  for (const Case& c : cases) {
    recorded.clear();
    CloudOperation operation{.session_id = {}, .operation = "responses", .reports_to = analytics};
    for (const char* event : c.events) operation.observe_cloud_responses_event(nlohmann::json::parse(event));
    EXPECT_EQ(recorded, c.success ? std::vector<std::string>{"responses"} : std::vector<std::string>{}) << c.events.back();
  }
}

}  // namespace
}  // namespace tavrin::auth::personal
