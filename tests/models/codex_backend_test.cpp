// The ChatGPT account backend: the chat-to-Responses body conversion, the request's address and headers,
// the translation of its events into chat-completions chunks and one collected completion, read from a
// loopback fake of the backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_codex_backend.hpp"
#include "models/routing/codex/agent_messages.hpp"
#include "models/routing/codex/complete.hpp"
#include "models/routing/codex/events.hpp"
#include "models/routing/codex/request.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/decision.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models::routing::codex {
namespace {

using nlohmann::json;
using providers::BackendError;
using tavrin::test::FakeCodexBackend;
using tavrin::test::FakeGate;

TEST(CodexRequestBody, ConvertsChatBodies) {
  struct Case {
    const char* name;
    json chat;
    json expected;
  };
  const json tool = {{"type", "function"}, {"name", "f"}};
  const std::vector<Case> cases = {
      {"no messages", json::object(), {{"input", json::array()}, {"store", false}, {"stream", false}}},
      {"messages not a list", {{"messages", "x"}, {"stream", true}, {"model", "m"}},
       {{"input", json::array()}, {"model", "m"}, {"store", false}, {"stream", true}}},
      {"instructions in order, empty skipped",
       {{"messages",
         {{{"role", "system"}, {"content", "a"}},
          {{"role", "system"}, {"content", ""}},
          {{"role", "system"}, {"content", "b"}},
          {{"role", "developer"}, {"content", json::array({{{"type", "text"}, {"text", "c"}}})}}}}},
       {{"input", json::array()}, {"instructions", "a\n\nb\n\nc"}, {"store", false}, {"stream", false}}},
      {"user parts joined, images skipped",
       {{"messages",
         {{{"role", "user"},
           {"content", {{{"type", "text"}, {"text", "x"}}, {{"type", "image_url"}}, {{"type", "text"}, {"text", "y"}}}}}}}},
       {{"input", {responses_message_item("user", "input_text", "xy")}}, {"store", false}, {"stream", false}}},
      {"assistant with calls, no text",
       {{"messages",
         {{{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            {{{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}},
             {{"id", "c2"}, {"function", {{"name", "g"}, {"arguments", json::object()}}}}}}}}}},
       {{"input",
         {{{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}, {"arguments", "{}"}},
          {{"type", "function_call"}, {"call_id", "c2"}, {"name", "g"}, {"arguments", ""}}}},
        {"store", false},
        {"stream", false}}},
      {"assistant text before its calls",
       {{"messages", {{{"role", "assistant"}, {"content", "t"}, {"tool_calls", {{{"id", "c1"}}}}}}}},
       {{"input",
         {responses_message_item("assistant", "output_text", "t"),
          {{"type", "function_call"}, {"call_id", "c1"}, {"name", ""}, {"arguments", ""}}}},
        {"store", false},
        {"stream", false}}},
      {"other roles become user, tool output without id",
       {{"messages",
         {{{"role", "function"}, {"content", "f"}}, {{"content", "n"}}, {{"role", "user"}, {"content", ""}},
          {{"role", "tool"}, {"content", "out"}}}}},
       {{"input",
         {responses_message_item("user", "input_text", "f"), responses_message_item("user", "input_text", "n"),
          responses_message_item("user", "input_text", ""),
          {{"type", "function_call_output"}, {"call_id", ""}, {"output", "out"}}}},
        {"store", false},
        {"stream", false}}},
      {"effort alone, max_tokens alone, tools kept",
       {{"reasoning_effort", "high"}, {"max_tokens", 5}, {"tools", {tool}}, {"tool_choice", "auto"}},
       {{"input", json::array()},
        {"max_output_tokens", 5},
        {"reasoning", {{"effort", "high"}}},
        {"store", false},
        {"stream", false},
        {"tools", {tool}}}},
      {"explicit members win, null reasoning copied, empty tools dropped",
       {{"reasoning_effort", "high"}, {"reasoning", nullptr}, {"max_tokens", 5}, {"max_output_tokens", 7},
        {"tools", json::array()}, {"temperature", 0.5}, {"top_p", 1}},
       {{"input", json::array()},
        {"max_output_tokens", 7},
        {"reasoning", nullptr},
        {"store", false},
        {"stream", false},
        {"temperature", 0.5},
        {"top_p", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(responses_body_from_chat(c.chat), c.expected) << c.name;
}

TEST(CodexEvents, TranslatesEachEventKind) {
  auto content = [](const std::string& text) { return chat_content_chunk(text); };
  auto args = [](std::uint64_t index, const std::string& text) {
    return json{{"object", "chat.completion.chunk"},
                {"choices",
                 {{{"index", 0},
                   {"finish_reason", nullptr},
                   {"delta", {{"tool_calls", {{{"index", index}, {"function", {{"arguments", text}}}}}}}}}}}};
  };
  auto finish = [](const char* reason) {
    return json{{"object", "chat.completion.chunk"},
                {"choices", {{{"index", 0}, {"finish_reason", reason}, {"delta", json::object()}}}}};
  };
  struct Case {
    const char* name;
    json event;
    std::optional<json> chunk;
    bool final;
    std::optional<UsagePair> usage;
  };
  const std::vector<Case> cases = {
      {"text delta", {{"type", "response.output_text.delta"}, {"delta", "Hi"}}, content("Hi"), false, {}},
      {"text delta without delta", {{"type", "response.output_text.delta"}}, content(""), false, {}},
      {"call start",
       {{"type", "response.output_item.added"}, {"output_index", 2},
        {"item", {{"type", "function_call"}, {"call_id", "c"}, {"id", "fc"}, {"name", "f"}}}},
       chat_tool_call_start_chunk(2, "c", "f"), false, {}},
      {"call start falls back to the item id",
       {{"type", "response.output_item.added"}, {"item", {{"type", "function_call"}, {"id", "fc"}, {"name", "f"}}}},
       chat_tool_call_start_chunk(0, "fc", "f"), false, {}},
      {"message item added", {{"type", "response.output_item.added"}, {"item", {{"type", "message"}}}}, {}, false, {}},
      {"arguments", {{"type", "response.function_call_arguments.delta"}, {"output_index", 2}, {"delta", "{"}},
       args(2, "{"), false, {}},
      {"negative index", {{"type", "response.function_call_arguments.delta"}, {"output_index", -1}, {"delta", "x"}},
       args(0, "x"), false, {}},
      {"fractional index", {{"type", "response.function_call_arguments.delta"}, {"output_index", 1.5}}, args(0, ""),
       false, {}},
      {"completed with a call and input usage",
       {{"type", "response.completed"},
        {"response", {{"usage", {{"input_tokens", 10}}}, {"output", {{{"type", "function_call"}}}}}}},
       finish("tool_calls"), true, UsagePair{10, 0}},
      {"completed with only output usage", {{"type", "response.completed"}, {"response", {{"usage", {{"output_tokens", 3}}}}}},
       finish("stop"), true, {}},
      {"completed without response", {{"type", "response.completed"}}, finish("stop"), true, {}},
      {"error event", {{"type", "error"}, {"error", {{"message", "quota"}}}}, content("\n\n[error] quota"), true, {}},
      {"failed without message", {{"type", "response.failed"}},
       content("\n\n[error] the model provider reported a failure"), true, {}},
      {"no type", {{"delta", "x"}}, {}, false, {}},
      {"numeric type", {{"type", 5}}, {}, false, {}},
      {"reasoning", {{"type", "response.reasoning_text.delta"}, {"delta", "x"}}, {}, false, {}},
  };
  for (const Case& c : cases) {
    CodexEventOutcome outcome = parse_codex_events(c.event);
    EXPECT_EQ(outcome.chunk, c.chunk) << c.name;
    EXPECT_EQ(outcome.final, c.final) << c.name;
    EXPECT_EQ(outcome.usage, c.usage) << c.name;
  }
  // Keys come out in ascending order, as callers compare the text.
  EXPECT_EQ(chat_tool_call_start_chunk(2, "c", "f").dump(),
            R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"","name":"f"},"id":"c","index":2,)"
            R"("type":"function"}]},"finish_reason":null,"index":0}],"object":"chat.completion.chunk"})");
}

TEST(CodexEvents, FailureMessageAndCollectedResponse) {
  EXPECT_EQ(provider_failure_message(json{{"response", {{"error", {{"message", "quota"}}}}}}), "quota");
  EXPECT_EQ(provider_failure_message(json{{"response", {{"error", {{"message", 5}}}}}, {"error", {{"message", "x"}}}}), "x");
  EXPECT_EQ(provider_failure_message(json{{"message", "m"}}), "m");
  EXPECT_EQ(provider_failure_message(json::object()), "the model provider reported a failure");

  const json parts = {{"output",
                       {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "a"}}, {{"text", "b"}}}}},
                        {{"type", "function_call"}, {"name", "f"}, {"arguments", "{}"}, {"id", "fc"}}}}};
  BackendCompletion collected = codex_completion_from_response(parts, "gpt-5");
  EXPECT_EQ(collected.content, "ab");
  EXPECT_EQ(collected.model, "gpt-5");
  EXPECT_EQ(collected.finish_reason, "tool_calls");
  EXPECT_EQ(collected.tool_calls,
            json::parse(R"([{"function":{"arguments":"{}","name":"f"},"id":"","type":"function"}])"));
  EXPECT_EQ(collected.input_tokens + collected.output_tokens + collected.reasoning_output_tokens, 0u);

  BackendCompletion empty = codex_completion_from_response(
      json{{"output_text", ""}, {"model", "served"},
           {"usage", {{"input_tokens", 4}, {"output_tokens", 2}, {"output_tokens_details", {{"reasoning_tokens", 1}}}}}},
      "gpt-5");
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(empty.model, "served");
  EXPECT_EQ(empty.finish_reason, "stop");
  EXPECT_EQ(std::make_tuple(empty.input_tokens, empty.cached_input_tokens, empty.output_tokens,
                            empty.reasoning_output_tokens),
            std::make_tuple(4u, 0u, 2u, 1u));
  EXPECT_FALSE(codex_completion_from_response(json{{"output", {{{"type", "message"}}}}}, "m").content);
}

class CodexBackendCalls : public ::testing::Test {
 protected:
  CodexEndpoint endpoint() const { return CodexEndpoint{codex_.base_url(), "tok", "acct", "gpt-5"}; }
  providers::BackendResult<BackendCompletion> complete() {
    return run_current_thread(codex_complete(endpoint(), json::array({{{"role", "user"}, {"content", "hi"}}}),
                                             std::nullopt, json{{"temperature", 0}}, timings_));
  }
  FakeCodexBackend codex_{"tok", "acct"};
  CodexStreamTimings timings_{};
};

TEST_F(CodexBackendCalls, SendsTheAccountHeadersAndTheTurnState) {
  codex_.answer({FakeCodexBackend::completed(json::object())});
  auto streamed = run_current_thread(send_codex_request(endpoint(), json{{"stream", true}}, std::string("ts-1")));
  ASSERT_TRUE(streamed) << streamed.error().what();
  auto plain = run_current_thread(send_codex_chat(endpoint(), json::array(), std::nullopt, false, json::object()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status(), 200);

  const auto requests = codex_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.path, "/backend-api/codex/responses");
  EXPECT_EQ(first.header("authorization"), "Bearer tok");
  EXPECT_EQ(first.header("chatgpt-account-id"), "acct");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("openai-beta"), "responses=experimental");
  EXPECT_EQ(first.header("originator"), "codex_cli_rs");
  EXPECT_EQ(first.header("user-agent"), "codex_cli_rs");
  EXPECT_EQ(first.header("accept"), "text/event-stream");
  EXPECT_EQ(first.header("x-codex-turn-state"), "ts-1");
  const auto& second = requests[1];
  EXPECT_NE(second.header("accept"), "text/event-stream");
  EXPECT_FALSE(second.header("x-codex-turn-state"));
  EXPECT_EQ(json::parse(second.body),
            json::parse(R"({"input":[],"model":"gpt-5","store":false,"stream":false})"));
}

TEST_F(CodexBackendCalls, CollectsOneCompletion) {
  const std::string item_done = FakeCodexBackend::event(
      {{"type", "response.output_item.done"},
       {"item", {{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "Hello"}}}}}}});
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> content;
  };
  const std::vector<Case> cases = {
      {"collected items fill an empty output",
       {"event: response.created\n: comment\n\n", item_done.substr(0, 20), item_done.substr(20),
        "data: [DONE]\n" + FakeCodexBackend::completed({{"output", json::array()}})},
       "Hello"},
      {"the response's own output wins",
       {item_done + FakeCodexBackend::completed({{"output_text", "own"}, {"output", {{{"type", "message"}}}}})},
       "own"},
      {"no response and nothing collected", {"data: {\"type\":\"response.completed\"}\r\n"}, std::nullopt},
      {"later events are not looked at",
       {FakeCodexBackend::completed(json::object()) + "data: {\"type\":\"error\"}\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    codex_.answer(c.chunks);
    auto done = complete();
    ASSERT_TRUE(done) << c.name << ": " << done.error().text();
    EXPECT_EQ(done->content, c.content) << c.name;
    EXPECT_EQ(done->model, "gpt-5") << c.name;
    EXPECT_EQ(done->finish_reason, "stop") << c.name;
  }
  const json sent = json::parse(codex_.requests().back().body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["temperature"], 0);
  EXPECT_EQ(codex_.requests().back().header("accept"), "text/event-stream");
}

TEST_F(CodexBackendCalls, ReportsEachFailureKind) {
  struct Case {
    const char* name;
    std::function<void()> script;
    BackendError::Kind kind;
    std::string message;
    std::optional<std::uint16_t> status;
  };
  const std::vector<Case> cases = {
      {"401 with a message", [&] { codex_.refuse(401, R"({"error":{"message":"expired"}})"); },
       BackendError::Kind::http_status, "codex_error_401: expired", 401},
      {"500 with nothing", [&] { codex_.refuse(500, ""); }, BackendError::Kind::http_status, "codex_error_500: ", 500},
      {"error body cut short", [&] { codex_.refuse_cut_short(502, R"({"error":{"message":"half)"); },
       BackendError::Kind::http_status, "codex_error_502: ", 502},
      {"error event", [&] { codex_.answer({"data: {\"type\":\"error\",\"error\":{\"message\":\"quota\"}}\n\n"}); },
       BackendError::Kind::undecodable, "codex complete stream: quota", std::nullopt},
      {"closed early", [&] { codex_.answer({}); }, BackendError::Kind::undecodable,
       "codex complete stream: closed before completion", std::nullopt},
      {"unfinished last line is not read",
       [&] { codex_.answer({"data: {\"type\":\"response.completed\"}"}); }, BackendError::Kind::undecodable,
       "codex complete stream: closed before completion", std::nullopt},
      {"a line that never ends is cut at the cap",
       [&] {
         const std::string half(providers::kMaxUpstreamLine / 2 + 1, 'z');
         codex_.answer({"data: " + half, half, "\n\n"});
       },
       BackendError::Kind::undecodable,
       "codex complete stream: line longer than " + std::to_string(providers::kMaxUpstreamLine) + " bytes",
       std::nullopt},
  };
  for (const Case& c : cases) {
    c.script();
    auto failed = complete();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind, c.kind) << c.name;
    EXPECT_EQ(failed.error().message, c.message) << c.name;
    EXPECT_EQ(failed.error().status, c.status) << c.name;
  }
  // The status kind shows its message alone; the others say how long the call took.
  codex_.refuse(429, R"({"error":{"message":"slow down"}})");
  EXPECT_EQ(complete().error().text(), "codex_error_429: slow down");
  codex_.answer({});
  // The elapsed seconds depend on the machine's load, so only the wording before them is fixed.
  EXPECT_THAT(complete().error().text(), testing::StartsWith("codex complete stream: closed before completion (after "));
}

TEST_F(CodexBackendCalls, NamesTheIdleLimitThatRanOut) {
  // Only the limit under test is short: on a loaded machine the first chunk may take longer than 30 ms.
  timings_ = CodexStreamTimings{std::chrono::seconds(120), std::chrono::milliseconds(30)};
  auto gate = std::make_shared<FakeGate>();
  codex_.answer({"data: {\"type\":\"response.created\"}\n\n", FakeCodexBackend::completed(json::object())}, gate);
  auto stalled_later = complete();
  gate->open();
  ASSERT_FALSE(stalled_later);
  EXPECT_EQ(stalled_later.error().message, "codex complete stream: upstream stream: no data for 120s");
  EXPECT_EQ(stalled_later.error().kind, BackendError::Kind::transport);

  timings_ = CodexStreamTimings{std::chrono::milliseconds(30), std::chrono::seconds(120)};
  auto first_gate = std::make_shared<FakeGate>();
  codex_.answer({"", FakeCodexBackend::completed(json::object())}, first_gate);
  auto stalled_first = complete();
  first_gate->open();
  ASSERT_FALSE(stalled_first);
  EXPECT_EQ(stalled_first.error().message, "codex complete stream: upstream stream: no data for 300s");
}

TEST_F(CodexBackendCalls, InProcessCompletionsPassTheAccountsFailuresOn) {
  RoutedRequest decision;
  decision.backend = endpoint();
  decision.provider_id = "gpt";
  decision.model = "gpt-5";
  decision.requested_model = "gpt:gpt-5";
  decision.messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  auto run = [&] { return run_current_thread(run_main_app_completion(decision, std::nullopt)); };

  codex_.answer({FakeCodexBackend::completed({{"output_text", "fine"}, {"model", " "}})});
  auto answered = run();
  ASSERT_TRUE(answered) << cloud_error_text(answered.error());
  EXPECT_EQ(answered->first, (json{{"role", "assistant"}, {"content", "fine"}}));
  EXPECT_EQ(answered->second.model, "gpt-5") << "a blank reported model gives the routed one";

  codex_.refuse(429, R"({"error":{"message":"slow down"}})");
  auto limited = run();
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, RoutedCompletionError::Kind::backend);
  EXPECT_EQ(limited.error().backend.status, 429);
  EXPECT_EQ(cloud_error_text(limited.error()), "codex_error_429: slow down");

  codex_.answer({"data: {\"type\":\"response.created\"}\n\n"});
  auto cut = run();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().backend.kind, BackendError::Kind::undecodable);
  EXPECT_THAT(cloud_error_text(cut.error()), testing::StartsWith("codex complete stream: closed before completion (after "));
}

TEST(CodexBaseUrl, TheOriginSettingMayOnlyNameThisMachine) {
  struct Case {
    const char* origin;
    const char* base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/backend-api/codex"},
      {"https://localhost", "https://localhost/backend-api/codex"},
      {"http://[::1]:80", "http://[::1]:80/backend-api/codex"},
      {"https://chatgpt.example", "https://chatgpt.com/backend-api/codex"},
      {"http://127.0.0.1.example:9", "https://chatgpt.com/backend-api/codex"},
      {"http://user@127.0.0.1:9", "https://chatgpt.com/backend-api/codex"},
      {"http://127.0.0.1:9/path", "https://chatgpt.com/backend-api/codex"},
  };
  for (const Case& c : cases) {
    tavrin::test::ScopedEnv env("TAVRIN_CHATGPT_ORIGIN", std::string(c.origin));
    EXPECT_EQ(codex_base_url(), c.base) << c.origin;
  }
}

}  // namespace
}  // namespace tavrin::models::routing::codex

namespace tavrin::models::routing::codex {
namespace {

TEST(AgentMessageTexts, KeepsTheNonBlankRepliesInOrder) {
  const nlohmann::json items = nlohmann::json::parse(R"([
      {"type":"userMessage","text":"question"},
      {"type":"agentMessage","text":" first \n"},
      {"type":"agentMessage","text":" \n\u00a0\u3000\u2028"},
      {"type":"AgentMessage","text":"case differs"},
      {"type":"agentMessage","text":null},
      {"type":"agentMessage","text":5},
      {"type":"agentMessage"},
      "not an object",
      {"type":"agentMessage","text":"again"},
      {"type":"agentMessage","text":"again"}])");
  EXPECT_EQ(agent_message_texts(items), (std::vector<std::string_view>{" first \n", "again", "again"}));
  EXPECT_TRUE(agent_message_texts(nlohmann::json::array()).empty());
  EXPECT_TRUE(agent_message_texts(nlohmann::json()).empty());
}

}  // namespace
}  // namespace tavrin::models::routing::codex
