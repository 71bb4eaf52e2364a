#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/backends/local_backend.hpp"

namespace tavrin::models::routing::backends {
namespace {

using nlohmann::json;
using tavrin::test::FakeGate;
using tavrin::test::FakeHttpServer;
using tavrin::test::FakeReply;

const json kMessages = json::array({json{{"role", "user"}, {"content", "hi"}}});

class LocalBackend : public ::testing::Test {
 protected:
  LocalChatEndpoint endpoint() const {
    return LocalChatEndpoint{server_.url(""), "gemma", *HttpClient::create(HttpClientConfig{})};
  }
  BackendResult<ChatCompletionResult> complete() const {
    return run_current_thread(backends::local_complete(endpoint(), kMessages, std::nullopt, json{{"temperature", 0}}));
  }
  FakeHttpServer server_;
};

TEST_F(LocalBackend, AnswersAndClassifiesFailures) {
  server_.on("POST", "/v1/chat/completions", FakeReply{.body = R"({"choices":[{"message":{"content":"4"}}]})"});
  auto answered = complete();
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->content, "4");
  EXPECT_EQ(answered->model, "gemma");
  const json sent = json::parse(server_.requests().at(0).body);
  EXPECT_EQ(sent["stream"], false);
  EXPECT_FALSE(sent.contains("stream_options"));
  EXPECT_EQ(sent["temperature"], 0);

  struct Case {
    int status;
    const char* body;
    BackendError::Kind kind;
    std::string message;
  } cases[] = {
      {400, R"({"error":{"message":"the prompt exceeds the context size"}})", BackendError::Kind::http_status,
       "context_length_exceeded: the prompt exceeds the context size"},
      {500, "", BackendError::Kind::http_status, "local_error_500: "},
      {200, "not json", BackendError::Kind::undecodable, "local complete parse: "},
  };
  for (const Case& c : cases) {
    server_.on("POST", "/v1/chat/completions", FakeReply{.status = c.status, .body = c.body});
    auto failed = complete();
    ASSERT_FALSE(failed) << c.body;
    EXPECT_EQ(failed.error().kind, c.kind) << c.body;
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
    EXPECT_EQ(failed.error().status.has_value(), c.kind == BackendError::Kind::http_status);
  }

  // A body cut off mid-way counts as none: its part need not hold the message.
  server_.on("POST", "/v1/chat/completions",
             FakeReply{.status = 500, .chunks = {R"({"error":{"message":"par)"}, .cut_after_chunks = true});
  auto cut = complete();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "local_error_500: ");

  LocalChatEndpoint gone = endpoint();
  gone.base_url = "http://127.0.0.1:1";
  auto unreachable = run_current_thread(backends::local_complete(gone, kMessages, std::nullopt, json::object()));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("local complete request: "));
  EXPECT_FALSE(unreachable.error().status);
  EXPECT_TRUE(unreachable.error().text().ends_with("s)")) << unreachable.error().text();
}

class CloudBackend : public ::testing::Test {
 protected:
  BackendResult<ChatCompletionResult> complete(std::string base, std::optional<std::string> key = "sk") const {
    CloudChatEndpoint endpoint{.base_url = std::move(base), .model = "asked", .api_key = std::move(key), .maker_cloud = false};
    return run_current_thread(cloud_complete(endpoint, kMessages, std::nullopt, json::object(), timings_));
  }
  void stream(std::vector<std::string> chunks, std::shared_ptr<FakeGate> gate = nullptr) {
    server_.on("POST", "/v1/chat/completions",
               FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                         .chunks = std::move(chunks),
                         .hold_after_first_chunk = std::move(gate)});
  }
  FakeHttpServer server_;
  CloudStreamTimings timings_{};
};

TEST_F(CloudBackend, AssemblesTheStream) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> content;  // nullopt: fails closed before completion
    std::string finish_reason;
  } cases[] = {
      {"finish without done", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n"}, "a", "stop"},
      {"done without finish", {"data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n", "data: [DONE]\n\n"}, "b", "stop"},
      {"neither", {"data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\n"}, std::nullopt, ""},
      {"lines after done in the same chunk",
       {"data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"d\"},\"finish_reason\":\"length\"}]}\n"}, "d", "length"},
      {"last line without line end", {"data: {\"choices\":[{\"delta\":{\"content\":\"e\"},\"finish_reason\":\"stop\"}]}"}, "e", "stop"},
      {"plain document", {"{\"choices\":[{\"message\":{\"content\":\"f\"}}]}"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    stream(c.chunks);
    auto result = complete(server_.url("/v1/"));
    if (!c.content) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, BackendError::Kind::undecodable) << c.name;
      EXPECT_EQ(result.error().message, "cloud complete stream: closed before completion") << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(result->content, c.content) << c.name;
    EXPECT_EQ(result->finish_reason, c.finish_reason) << c.name;
    EXPECT_EQ(result->model, "asked") << c.name;
  }
  const auto sent = server_.requests().front();
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk");
  // A stream is asked for, with its usage, though the caller wants one result.
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body.value("stream_options", json()), (json{{"include_usage", true}}));
}

TEST_F(CloudBackend, AWholeDocumentIsNoStream) {
  // A provider that answers one document, however complete, sent no data line.
  server_.on("POST", "/v1/chat/completions",
             FakeReply{.headers = {{"Content-Type", "application/json"}},
                       .chunks = {R"({"model":"served","choices":[{"message":{"content":"whole"},"finish_reason":"stop"}]})"}});
  auto result = complete(server_.url("/v1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BackendError::Kind::undecodable);
  EXPECT_EQ(result.error().message, "cloud complete stream: closed before completion");
}

TEST_F(CloudBackend, Failures) {
  server_.on("POST", "/v1/chat/completions", FakeReply{.status = 503, .body = std::string(600, 'x')});
  auto busy = complete(server_.url("/v1"), "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, BackendError::Kind::http_status);
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_EQ(busy.error().message, "cloud_error_503: " + std::string(500, 'x'));
  EXPECT_FALSE(server_.requests().back().header("authorization")) << "an empty key sends no credential";

  // A provider that quotes the key it refused does not pass the key on.
  server_.on("POST", "/v1/chat/completions",
             FakeReply{.status = 401, .body = R"({"error":{"message":"Incorrect API key provided: key-7f3a9"}})"});
  EXPECT_EQ(complete(server_.url("/v1"), "key-7f3a9").error().message,
            "cloud_error_401: Incorrect API key provided: [redacted]");
  // Only where the key stands whole: a short stand-in key leaves the words and codes around it alone.
  const struct {
    const char* key;
    const char* said;
    const char* kept;
  } quoted[] = {
      {"x", "key x: context exceeded (context_length_exceeded)", "key [redacted]: context exceeded (context_length_exceeded)"},
      {"none", "nonexistent model; key none refused", "nonexistent model; key [redacted] refused"},
      {"key-7f3a9", "key-7f3a9x and akey-7f3a9 are other keys", "key-7f3a9x and akey-7f3a9 are other keys"},
  };
  for (const auto& c : quoted) {
    server_.on("POST", "/v1/chat/completions",
               FakeReply{.status = 400, .body = std::string(R"({"error":{"message":")") + c.said + R"("}})"});
    EXPECT_EQ(complete(server_.url("/v1"), c.key).error().message, std::string("cloud_error_400: ") + c.kept) << c.key;
  }

  server_.on("POST", "/v1/chat/completions", FakeReply{.status = 500});
  EXPECT_EQ(complete(server_.url("/v1")).error().message, "cloud_error_500: ");
  server_.on("POST", "/v1/chat/completions", FakeReply{.status = 500, .chunks = {"busy, tr"}, .cut_after_chunks = true});
  EXPECT_EQ(complete(server_.url("/v1")).error().message, "cloud_error_500: ") << "a body cut off counts as none";

  const std::size_t sent = server_.requests().size();
  auto refused = complete(server_.url("/v1?x=1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BackendError::Kind::text_only);
  EXPECT_EQ(refused.error().text(), "Provider URLs cannot contain a query or fragment");
  EXPECT_EQ(server_.requests().size(), sent);

  auto unreachable = complete("http://127.0.0.1:1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("cloud complete request: ")) << unreachable.error().message;

  // A reply that never ends its line is cut at the cap instead of being held whole.
  const std::string half(providers::kMaxUpstreamLine / 2 + 1, 'y');
  stream({"data: " + half, half, "\n\ndata: [DONE]\n\n"});
  auto endless = complete(server_.url("/v1"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, BackendError::Kind::undecodable);
  EXPECT_TRUE(endless.error().message.starts_with("cloud complete stream: line longer than ")) << endless.error().message;

  CloudChatEndpoint maker{.base_url = "", .model = "auto", .api_key = std::nullopt, .maker_cloud = true};
  auto cloud = run_current_thread(cloud_complete(maker, kMessages, std::nullopt, json::object()));
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().kind, BackendError::Kind::text_only);
  EXPECT_TRUE(cloud.error().message.starts_with("personal_sign_in_required"));
}

TEST_F(CloudBackend, ASilentUpstreamIsCutByTheIdleLimits) {
  // The held gate stands for the silence, and the failure names the nominal wait: 300 s for the head and the
  // first piece of a body, 120 s after it. The limit a case is about is shortened; the other stays an hour, so
  // a first piece that a loaded machine delivers late is still waited for.
  const CloudStreamTimings first_cut{std::chrono::milliseconds(50), std::chrono::hours(1)};
  const CloudStreamTimings later_cut{std::chrono::hours(1), std::chrono::milliseconds(50)};
  auto never = std::make_shared<FakeGate>();
  const std::pair<std::string, std::string> json_type{"Content-Type", "application/json"};
  const std::pair<std::string, std::string> event_type{"Content-Type", "text/event-stream"};
  struct Case {
    const char* name;
    FakeReply reply;
    const char* seconds;
  } cases[] = {
      {"no head", FakeReply{.delay = std::chrono::hours(1)}, "300"},
      {"503 head without body", FakeReply{.status = 503, .headers = {json_type}, .chunks = {"", "{}"}, .hold_after_first_chunk = never}, "300"},
      {"503 head, body falls silent",
       FakeReply{.status = 503, .headers = {json_type}, .chunks = {"{\"error\":", "{}}"}, .hold_after_first_chunk = never}, "120"},
      {"stream before its first piece", FakeReply{.headers = {event_type}, .chunks = {"", "data: [DONE]\n\n"}, .hold_after_first_chunk = never}, "300"},
      {"stream after its first piece",
       FakeReply{.headers = {event_type},
                 .chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", "\n\ndata: [DONE]\n\n"},
                 .hold_after_first_chunk = never},
       "120"},
  };
  for (const Case& c : cases) {
    timings_ = std::string_view(c.seconds) == "300" ? first_cut : later_cut;
    server_.on("POST", "/v1/chat/completions", c.reply);
    auto silent = complete(server_.url("/v1"));
    ASSERT_FALSE(silent) << c.name;
    EXPECT_EQ(silent.error().kind, BackendError::Kind::transport) << c.name;
    EXPECT_FALSE(silent.error().status) << c.name;
    EXPECT_EQ(silent.error().message, std::string("cloud complete stream: no data for ") + c.seconds + "s") << c.name;
  }
  never->open();
}

}  // namespace
}  // namespace tavrin::models::routing::backends
