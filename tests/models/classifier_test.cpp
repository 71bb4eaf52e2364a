#include "models/routing/classifier.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/policy_test_support.hpp"
#include "models/routing/decision.hpp"

namespace tavrin::models::routing::policy_test {
namespace {

using nlohmann::json;
using tavrin::test::FakeHttpServer;
using tavrin::test::FakeReply;

TEST(ComplexityScore, ParsesReplies) {
  struct Case {
    const char* reply;
    std::optional<int> score;
  };
  const Case cases[] = {
      {"4", 4},
      {"5.", 5},
      {"12", 1},
      {"4 because it needs planning", 4},
      {"Rating: 2", 2},
      {"I think SCORE:\t 3 overall 5", 3},
      {"score 9, but my answer is 2", 2},
      {"score 7", std::nullopt},
      {"It mentions 3 things and ends with 4", 4},
      {"v3 and x4y", std::nullopt},
      {"é3", std::nullopt},
      {"— 3 —", 3},
      {"no digits", std::nullopt},
      {"", std::nullopt},
      {"I'd say 7", std::nullopt},
      // Unicode letters, digits and spaces as the patterns define them.
      {"x 3\u00e9", std::nullopt},            // a letter right after the digit
      {"\u00df3 and 2\u4e00", std::nullopt},  // letters of any script before or after
      {"a_3", std::nullopt},                  // the underscore is a word character
      {"rating: \u0663", std::nullopt},       // an Arabic-Indic three is a digit but no rating
      {"rating: \u0663, so 2", 2},            // ...and the last standalone digit decides
      {"score: \uff14 or 3", 3},              // so is a full-width four
      {"Rating:\u00a0\u30004 and 1", 4},      // no-break and ideographic spaces follow the word
      {"\u017fcore 4 of 5", 4},               // long s folds to s
      {"\u00ab2\u00bb", 2},                   // quotation marks are no word characters
      {"final 2\xff", std::nullopt},          // not UTF-8: no pattern applies
  };
  for (const auto& c : cases) {
    auto got = parse_complexity_score(c.reply);
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.score) << c.reply;
  }
  EXPECT_EQ(kComplexityPrompt.size(), 337u);
}

TEST(ComplexityScore, LastUserTextReadsOnlyTheLastUserMessage) {
  EXPECT_EQ(last_user_text(json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])")), "a");
  EXPECT_FALSE(last_user_text(json::parse(R"([{"role":"user","content":"a"},{"role":"user","content":[{"type":"text"}]}])")));
  EXPECT_FALSE(last_user_text(json::parse(R"([{"role":"system","content":"a"}])")));
  EXPECT_FALSE(last_user_text(json::object()));
}

TEST(ClassifierCache, AFullCacheIsEmptiedForANewKeyOnly) {
  RoutingMemory memory;
  for (std::size_t i = 0; i < kClassifierCacheLimit; ++i) {
    memory.classifier_cache_put("k" + std::to_string(i), {true, 4});
  }
  memory.classifier_cache_put("k0", {false, 1});
  EXPECT_EQ(memory.size(), kClassifierCacheLimit);
  EXPECT_EQ(memory.classifier_cache_get("k0"), (CachedClassification{false, 1}));
  memory.classifier_cache_put("new", {true, 5});
  EXPECT_EQ(memory.size(), 1u);
}

class ClassifyRequest : public PolicyProfile {
 protected:
  void answer(std::string text) {
    server_.on("POST", "/v1/chat/completions",
               FakeReply{.body = json{{"choices", {{{"message", {{"content", text}}}}}}}.dump()});
  }
  ComplexityRating classify(const ComplexityStrategy& strategy, const json& messages, std::optional<std::string> key,
                            bool continuation) {
    json body = {{"routing_continuation", continuation}};
    if (key) body["routing_turn_key"] = *key;
    RouteContext context;
    context.chat_base_url = server_.url();
    context.memory = memory_;
    return run_current_thread(rate_complexity(strategy, body, messages, context));
  }
  FakeHttpServer server_;
  std::shared_ptr<RoutingMemory> memory_ = std::make_shared<RoutingMemory>();
  json messages_ = json::parse(R"([{"role":"user","content":"plan {user_message} a trip"}])");
};

TEST_F(ClassifyRequest, SendsThePromptOnceAndComparesWithTheThreshold) {
  answer(" 4\n");
  auto result = classify(auto_preset_strategy(), messages_, std::nullopt, false);
  EXPECT_TRUE(result.strong);
  EXPECT_EQ(result.classifier_score, 4);
  EXPECT_FALSE(result.cached);
  ASSERT_EQ(server_.requests().size(), 1u);
  auto sent = json::parse(server_.requests()[0].body);
  EXPECT_EQ(sent["model"], "gemma");
  EXPECT_EQ(sent["max_tokens"], 16);
  EXPECT_EQ(sent["temperature"], 0.0);
  EXPECT_EQ(sent["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  const std::string prompt = sent["messages"][0]["content"];
  EXPECT_TRUE(prompt.ends_with("User request: plan {user_message} a trip")) << prompt;

  EXPECT_FALSE(classify(builtin_strategies()[1], messages_, std::nullopt, false).strong);  // economy: 5
  answer("5, clearly");
  EXPECT_TRUE(classify(builtin_strategies()[1], messages_, std::nullopt, false).strong);
  // Without a turn key nothing is cached, so every request is rated.
  EXPECT_EQ(memory_->size(), 0u);
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ClassifyRequest, TurnKeyCachesOneRatingPerTurnAndStrategy) {
  answer("2");
  auto first = classify(builtin_strategies()[2], messages_, "turn", false);  // performance: 2
  EXPECT_TRUE(first.strong);
  EXPECT_EQ(memory_->classifier_cache_get("turn|performance|2"), (CachedClassification{true, 2}));

  answer("5");
  auto follow_up = classify(builtin_strategies()[2], messages_, "turn", true);
  EXPECT_TRUE(follow_up.cached);
  EXPECT_EQ(follow_up.classifier_score, 2);
  EXPECT_EQ(server_.requests().size(), 1u);

  auto other_threshold = classify(auto_preset_strategy(), messages_, "turn", true);
  EXPECT_FALSE(other_threshold.cached);
  EXPECT_EQ(other_threshold.classifier_score, 5);

  auto fresh_turn_start = classify(builtin_strategies()[2], messages_, "turn", false);
  EXPECT_FALSE(fresh_turn_start.cached);
  EXPECT_EQ(memory_->classifier_cache_get("turn|performance|2"), (CachedClassification{true, 5}));
}

TEST_F(ClassifyRequest, UnusableAnswersChooseFastAndForgetTheTurn) {
  memory_->classifier_cache_put("t|auto|3", {true, 4});
  answer("no idea");
  auto continued = classify(auto_preset_strategy(), messages_, "t", false);
  EXPECT_FALSE(continued.strong);
  EXPECT_FALSE(continued.classifier_score);
  EXPECT_FALSE(memory_->classifier_cache_get("t|auto|3"));

  memory_->classifier_cache_put("t|auto|3", {true, 4});
  server_.on("POST", "/v1/chat/completions", FakeReply{.status = 500, .body = "{}"});
  EXPECT_FALSE(classify(auto_preset_strategy(), messages_, "u", true).classifier_score);
  auto no_text = classify(auto_preset_strategy(), json::array(), "t", false);
  EXPECT_FALSE(no_text.strong);
  EXPECT_FALSE(memory_->classifier_cache_get("t|auto|3"));
}

}  // namespace
}  // namespace tavrin::models::routing::policy_test
