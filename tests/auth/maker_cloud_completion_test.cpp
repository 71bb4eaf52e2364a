// The routing server's two maker-cloud completion paths over the signed personal transport, against a
// loopback maker API: the whole answer assembled from the upstream stream, and the streamed relay.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/personal/cloud.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "core/http_server.hpp"
#include "fakes/fake_maker_api.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/responses.hpp"
#include "models/routing/stream.hpp"

namespace tavrin::auth::personal {
namespace {

using models::providers::BackendError;
using test::FakeMakerApi;
using test::FakeReply;

constexpr const char* kCompletionsPath = "/v1/openrouter/chat/completions";
const std::string kMakerStream =
    "data: {\"model\":\"hosted-1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n"
    "data: [DONE]\n\n";

// Collects a streamed answer's body.
class CollectingWriter : public HttpStreamWriter {
 public:
  boost::asio::awaitable<Status> write(std::string_view data) override {
    text += data;
    co_return Status{};
  }
  std::string text;
};

class MakerCloudCompletion : public testing::MakerApiFixture {
 protected:
  MakerCloudCompletion() {
    put_credential(record(key_json(key_)));
    services_.analytics->set_first_cloud_success(
        [this](const CloudOperation& operation) { successes_.push_back(operation.operation); });
  }

  std::vector<test::RecordedRequest> completion_requests() {
    std::vector<test::RecordedRequest> out;
    for (auto& request : api_.server().requests()) {
      if (request.path == kCompletionsPath) out.push_back(request);
    }
    return out;
  }

  // The request was signed with the session's token and carried the streamed body as JSON.
  void expect_signed_stream_request(const test::RecordedRequest& request) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "DPoP access-1");
    EXPECT_TRUE(test::check_dpop_proof(request.header("DPoP").value_or("")).signature_valid);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body.at("model"), "auto");
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("messages").at(0).at("content"), "hi");
  }

  std::vector<std::string> successes_;
};

const nlohmann::json kMessages = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");

models::providers::BackendResult<models::providers::ChatCompletionResult> complete_on_maker_cloud(
    const AuthServices& services) {
  const models::routing::backends::CloudChatEndpoint endpoint{.base_url = "",
                                                              .model = "auto",
                                                              .api_key = std::nullopt,
                                                              .maker_cloud = true,
                                                              .maker_sender = maker_cloud_sender(services)};
  return run_current_thread(
      models::routing::backends::cloud_complete(endpoint, kMessages, std::nullopt, nlohmann::json::object()));
}

TEST_F(MakerCloudCompletion, WholeAnswerIsAssembledFromTheSignedStream) {
  api_.server().on("POST", kCompletionsPath,
                   FakeReply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .body = kMakerStream});
  auto result = complete_on_maker_cloud(services_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "Hello");
  EXPECT_EQ(result->model, "hosted-1");
  EXPECT_EQ(result->finish_reason, "stop");
  EXPECT_EQ(result->prompt_tokens, 7u);
  EXPECT_EQ(result->completion_tokens, 2u);
  const auto sent = completion_requests();
  ASSERT_EQ(sent.size(), 1u);
  expect_signed_stream_request(sent[0]);
  EXPECT_EQ(successes_, std::vector<std::string>{"chat"});
}

TEST_F(MakerCloudCompletion, WholeAnswerFailuresOfTheService) {
  // A session declared invalid is not sent again, even though the transport renewed it.
  api_.server().on("POST", kCompletionsPath, FakeMakerApi::challenge("session_invalid"));
  auto unconfirmed = complete_on_maker_cloud(services_);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().kind, BackendError::Kind::text_only);
  EXPECT_EQ(unconfirmed.error().message, "Cloud request unconfirmed. Check your connection.");
  EXPECT_FALSE(unconfirmed.error().status);
  EXPECT_EQ(completion_requests().size(), 1u);

  // Any other status is the upstream's error.
  api_.server().on("POST", kCompletionsPath,
                   FakeReply{.status = 429, .body = R"({"error":{"message":"slow down"}})"});
  auto limited = complete_on_maker_cloud(services_);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, BackendError::Kind::http_status);
  EXPECT_EQ(limited.error().status, 429);
  EXPECT_TRUE(limited.error().message.starts_with("cloud_error_429: ")) << limited.error().message;

  // A revoked session ends in the sign-in text, unchanged.
  api_.server().on("POST", kCompletionsPath, FakeMakerApi::challenge("session_revoked"));
  auto revoked = complete_on_maker_cloud(services_);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, BackendError::Kind::text_only);
  EXPECT_TRUE(revoked.error().message.starts_with("personal_sign_in_required")) << revoked.error().message;
  EXPECT_TRUE(successes_.empty());
}

struct RelayOutcome {
  HttpResponse response;
  std::string body;
  std::vector<models::routing::RequestMetrics> rows;
};

RelayOutcome relay_to_maker_cloud(const AuthServices& services, bool stream = true) {
  models::routing::RoutedRequest decision;
  decision.provider_id = std::string(models::routing::kMakerCloudProviderId);
  decision.requested_model = "auto";
  decision.routing_method = "explicit";
  decision.model = "auto";
  decision.backend = models::routing::ProviderBackend{
      .base_url = "",
      .model = "auto",
      .api_key = "",
      .account_id = std::nullopt,
      .managed = true,
      .maker_sender = maker_cloud_sender(services)};
  auto body = nlohmann::ordered_json::parse(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  body["stream"] = stream;
  auto rows = std::make_shared<std::vector<models::routing::RequestMetrics>>();
  models::routing::MetricsSink sink = [rows](models::routing::RequestMetrics row) -> Task<Status> {
    rows->push_back(std::move(row));
    co_return Status{};
  };
  RelayOutcome out{.response = run_current_thread(models::routing::relay_cloud_stream(std::move(decision), std::move(body),
                                                                                      std::move(sink))),
                   .body = {},
                   .rows = {}};
  if (out.response.stream) {
    CollectingWriter writer;
    EXPECT_TRUE(run_current_thread(out.response.stream(writer)));
    // A streamed answer's own body is its first chunk.
    out.body = out.response.body + writer.text;
  } else {
    out.body = out.response.body;
  }
  out.rows = *rows;
  return out;
}

TEST_F(MakerCloudCompletion, StreamedAnswerRelaysTheSignedStream) {
  api_.server().on("POST", kCompletionsPath,
                   FakeReply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .body = kMakerStream});
  RelayOutcome relayed = relay_to_maker_cloud(services_);
  EXPECT_EQ(relayed.response.status, 200);
  EXPECT_EQ(relayed.body, kMakerStream);
  ASSERT_EQ(relayed.rows.size(), 1u);
  EXPECT_EQ(relayed.rows[0].input_tokens, 7);
  EXPECT_EQ(relayed.rows[0].output_tokens, 2);
  const auto sent = completion_requests();
  ASSERT_EQ(sent.size(), 1u);
  expect_signed_stream_request(sent[0]);
  EXPECT_EQ(successes_, std::vector<std::string>{"chat"});
}

TEST_F(MakerCloudCompletion, WholeAnswerRelayGoesThroughTheRoutesSender) {
  api_.server().on("POST", kCompletionsPath,
                   FakeReply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .body = kMakerStream});
  RelayOutcome relayed = relay_to_maker_cloud(services_, false);
  EXPECT_EQ(relayed.response.status, 200) << relayed.body;
  EXPECT_EQ(nlohmann::json::parse(relayed.body).at("choices").at(0).at("message").at("content"), "Hello");
  ASSERT_EQ(completion_requests().size(), 1u);
  expect_signed_stream_request(completion_requests()[0]);
}

TEST_F(MakerCloudCompletion, StreamedAnswerOfASignedOutSessionAsksForSignIn) {
  api_.server().on("POST", kCompletionsPath, FakeMakerApi::challenge("session_revoked"));
  RelayOutcome relayed = relay_to_maker_cloud(services_);
  EXPECT_EQ(relayed.response.status, 403);
  EXPECT_EQ(nlohmann::json::parse(relayed.body).at("error").at("code"), "personal_sign_in_required");
  EXPECT_TRUE(relayed.rows.empty());
  EXPECT_TRUE(successes_.empty());
}

TEST_F(MakerCloudCompletion, WithoutACloudAddressNothingIsSentAndTheAnswerSaysSo) {
  services_.maker_api_base = "";
  RelayOutcome relayed = relay_to_maker_cloud(services_);
  EXPECT_EQ(relayed.response.status, 502);
  EXPECT_NE(relayed.body.find("The Tavrin cloud is not configured; set TAVRIN_API_BASE_URL"), std::string::npos)
      << relayed.body;
  auto whole = complete_on_maker_cloud(services_);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().message.starts_with("The Tavrin cloud is not configured")) << whole.error().message;
  EXPECT_TRUE(api_.server().requests().empty());
}

// The agent runtime's Responses requests on the maker cloud: the proxy's Responses route, signed, with the
// stream and turn-state headers, and the answer relayed with the resolved model the service names.
TEST_F(MakerCloudCompletion, ResponsesGoSignedToTheProxysResponsesRoute) {
  constexpr const char* kResponsesPath = "/v1/openrouter/responses";
  const std::string events = "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{}}\n\n";
  api_.server().on("POST", kResponsesPath,
                   FakeReply{.status = 200,
                             .headers = {{"Content-Type", "text/event-stream"}, {"x-tavrin-resolved-model", "hosted-1"}},
                             .body = events});
  models::routing::RoutedRequest decision;
  decision.provider_id = std::string(models::routing::kMakerCloudProviderId);
  decision.requested_model = decision.model = "auto";
  decision.routing_method = "setting";
  decision.operation = "chat";
  decision.backend = models::routing::ProviderBackend{
      .base_url = "", .model = "auto", .api_key = "", .account_id = std::nullopt, .managed = true,
      .maker_sender = maker_cloud_sender(services_)};
  auto body = nlohmann::ordered_json::parse(R"({"model":"x","stream":true,"input":"hi","prompt_cache_key":"k"})");
  const std::string scope = models::routing::turn_scope_fingerprint(
      models::routing::routing_scope_key(body, models::routing::kMakerCloudProviderId),
      models::routing::backend_scope_parts(decision.backend));
  HttpHeaders headers;
  headers.set("x-codex-turn-state", models::routing::wrap_upstream_turn_state(scope, "turn-1").value());

  models::routing::MetricsSink sink = [](models::routing::RequestMetrics) -> Task<Status> { co_return Status{}; };
  HttpResponse reply =
      run_current_thread(models::routing::serve_routed_responses(decision, std::move(sink), std::move(body), headers, std::nullopt));
  // A stream whose end came with its head goes out whole, its end in the same write as its last event.
  CollectingWriter writer;
  if (reply.stream) {
    EXPECT_TRUE(run_current_thread(reply.stream(writer)));
  }
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body + writer.text, events);
  EXPECT_EQ(reply.headers.get("x-tavrin-resolved-model"), std::optional<std::string_view>("hosted-1"));

  const auto sent = api_.requests_to(kResponsesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "DPoP access-1");
  const auto proof = test::check_dpop_proof(sent[0].header("DPoP").value_or(""));
  EXPECT_TRUE(proof.signature_valid);
  EXPECT_EQ(proof.claims.value("htu", ""), api_.base_url() + kResponsesPath);
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  EXPECT_EQ(sent[0].header("x-codex-turn-state"), "turn-1");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body).at("model"), "auto");
  // The completed response is the first clean cloud success.
  EXPECT_EQ(successes_, std::vector<std::string>{"responses"});
}

}  // namespace
}  // namespace tavrin::auth::personal
