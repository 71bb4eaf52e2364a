// The chat title command with the gateway, providers and preferences replaced: which model is asked,
// when the answer is deferred, what the reply becomes, and the time limit.
#include "app/chat_title.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"

namespace tavrin::app {
namespace {

using nlohmann::json;
namespace routing = models::routing;

struct FakeGateway {
  std::vector<json> bodies;
  Result<json> answer = json{{"role", "assistant"}, {"content", "Title: Trip planning"}};
  bool never_answers = false;
};

Task<Result<json>> fake_complete(std::shared_ptr<FakeGateway> gateway, json body) {
  gateway->bodies.push_back(std::move(body));
  if (gateway->never_answers) {
    // Waits until the caller's time limit cancels it.
    co_await sleep_for(std::chrono::hours(1));
  }
  co_return gateway->answer;
}

TitleEnvironment environment(std::shared_ptr<FakeGateway> gateway, bool local_chat,
                             std::optional<std::string> default_target = std::nullopt) {
  TitleEnvironment env;
  env.default_target = [default_target]() -> Task<std::optional<std::string>> { co_return default_target; };
  env.local_chat_enabled = [local_chat] { return local_chat; };
  env.strategies = [] { return routing::builtin_strategies(); };
  env.complete = [gateway](json body) { return fake_complete(gateway, std::move(body)); };
  env.limit = std::chrono::milliseconds(50);
  return env;
}

TitleRequest request(json model, std::string text = "Plan a trip to Lisbon", bool defer = true) {
  return TitleRequest{.thread_id = "t-9", .model = std::move(model), .text = std::move(text),
                      .attachment_names = {"map.png"}, .defer_local = defer};
}

std::string run(TitleRequest r, TitleEnvironment env) {
  auto answer = run_current_thread(chat_generate_title(std::move(r), std::move(env)));
  return answer ? answer->dump() : "error: " + answer.error().what();
}

TEST(ChatTitleCommand, TheTitleModelFollowsTheChatsChoice) {
  const json local = {{"kind", "model"}, {"providerId", "local"}, {"modelId", "qwen3"}};
  const json economy = {{"kind", "strategy"}, {"strategyId", "economy"}};
  const routing::ComplexityStrategy economy_strategy = routing::select_strategy(routing::builtin_strategies(), "economy");
  const std::string economy_fast = economy_strategy.fast.provider_id + ":" + economy_strategy.fast.model_id;
  struct Case {
    const char* label;
    json model;
    bool local_chat;
    std::optional<std::string> default_target;
    std::string answer;  // the command's JSON, or the asked model after "asked "
  };
  const std::vector<Case> cases = {
      {"on-device model with on-device chat on is deferred", local, true, {}, R"({"title":null,"deferred":true})"},
      {"on-device model with on-device chat off is asked", local, false, {}, "asked local:qwen3"},
      {"a strategy with on-device chat on asks its fast tier", economy, true, {}, "asked " + economy_fast},
      {"a strategy with on-device chat off is left to the gateway", economy, false, {}, "asked strategy:economy"},
      {"no choice and no default target", nullptr, false, {}, "asked tavrin:auto"},
      {"an unknown shape falls back to the default target", json{{"kind", "model"}, {"providerId", ""}}, false,
       " acme:up ", "asked acme:up"},
  };
  for (const Case& c : cases) {
    auto gateway = std::make_shared<FakeGateway>();
    const std::string answer = run(request(c.model), environment(gateway, c.local_chat, c.default_target));
    if (c.answer.starts_with("asked ")) {
      ASSERT_EQ(gateway->bodies.size(), 1u) << c.label;
      EXPECT_EQ("asked " + gateway->bodies[0]["model"].get<std::string>(), c.answer) << c.label;
      EXPECT_EQ(answer, R"({"title":"Trip planning","deferred":false})") << c.label;
    } else {
      EXPECT_TRUE(gateway->bodies.empty()) << c.label;
      EXPECT_EQ(answer, c.answer) << c.label;
    }
  }
  auto gateway = std::make_shared<FakeGateway>();
  run(request(local, "hi", /*defer=*/false), environment(gateway, true));
  ASSERT_EQ(gateway->bodies.size(), 1u);
  EXPECT_EQ(gateway->bodies[0]["user"], "t-9");
  EXPECT_EQ(gateway->bodies[0]["chat_template_kwargs"]["enable_thinking"], false);
}

TEST(ChatTitleCommand, RepliesFailuresAndTheTimeLimit) {
  auto gateway = std::make_shared<FakeGateway>();
  EXPECT_EQ(run(request(nullptr, "   "), environment(gateway, false)), R"({"title":null,"deferred":false})");
  EXPECT_TRUE(gateway->bodies.empty()) << "blank text asks no model";

  gateway->answer = json{{"role", "assistant"}, {"content", "<think>only thinking</think>"}};
  EXPECT_EQ(run(request(nullptr), environment(gateway, false)), R"({"title":null,"deferred":false})");
  gateway->answer = json{{"role", "assistant"}, {"content", nullptr}};
  EXPECT_EQ(run(request(nullptr), environment(gateway, false)), R"({"title":null,"deferred":false})");
  gateway->answer = fail(std::string("No API key for provider acme"));
  EXPECT_EQ(run(request(nullptr), environment(gateway, false)), "error: No API key for provider acme");
  // The provider's own time-out is the route's message; only the command's deadline is its own.
  gateway->answer = fail(std::string("openai request timed out after 120 seconds"), "timeout");
  EXPECT_EQ(run(request(nullptr), environment(gateway, false)), "error: openai request timed out after 120 seconds");

  gateway->never_answers = true;
  EXPECT_EQ(run(request(nullptr), environment(gateway, false)), "error: chat title: timed out after 30 seconds");
}

}  // namespace
}  // namespace tavrin::app
