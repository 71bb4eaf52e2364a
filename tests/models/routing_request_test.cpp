#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/routing/server.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::ordered_json;

TEST(RequestedRoutingTarget, TakesTheHeaderThenTheModelThenAuto) {
  struct Case {
    std::optional<std::string> header;
    const char* body;
    std::string expected;  // the target, or the refusal text
  };
  const std::string none =
      "The Responses request has no valid Tavrin routing target. Restart the app to refresh its provider configuration.";
  const std::vector<Case> cases = {
      {"acme:m1", R"({"model":"auto-eco"})", "acme:m1"},
      {std::nullopt, R"({"model":5})", "auto"},
      {std::nullopt, R"({})", "auto"},
      {std::nullopt, R"({"model":"auto-perf"})", "auto-perf"},
      {"strategy:economy", "{}", "strategy:economy"},
      {"a\tb:c", "{}", "a\tb:c"},
      {":model", "{}", none},
      {"model:", "{}", none},
      {"word", "{}", none},
      {"", "{}", none},
      {"a:\x7f", "{}", "Invalid Tavrin routing context"},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    if (c.header) headers.add("x-tavrin-routing-target", *c.header);
    auto target = requested_routing_target(headers, ordered_json::parse(c.body));
    EXPECT_EQ(target ? *target : target.error().what(), c.expected) << c.header.value_or("(none)") << " " << c.body;
  }
}

TEST(ResponsesInputToMessages, KeepsRoleMessagesWithText) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"("  ")", R"([{"content":"  ","role":"user"}])"},
      {R"([{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_image"},{"text":"b"}]},
           {"role":"assistant","content":"   "},
           {"type":"function_call_output","output":"x"},
           {"role":"system","content":7}])",
       R"([{"content":"ab","role":"user"}])"},
      {"null", "[]"},
      {R"({"role":"user"})", "[]"},
  };
  for (const auto& c : cases) {
    const ordered_json input = ordered_json::parse(c.input);
    EXPECT_EQ(responses_input_to_messages(&input), nlohmann::json::parse(c.expected)) << c.input;
  }
  EXPECT_EQ(responses_input_to_messages(nullptr), nlohmann::json::array());
}

TEST(BearerKeyMatches, WantsTheExactSchemeAndKey) {
  auto matches = [](std::string value) {
    HttpHeaders headers;
    headers.add("Authorization", std::move(value));
    return bearer_key_matches(headers, "k3y");
  };
  EXPECT_TRUE(matches("Bearer k3y"));
  EXPECT_FALSE(matches("bearer k3y"));
  EXPECT_FALSE(matches("Bearer  k3y"));
  EXPECT_FALSE(matches("Bearer k3yy"));
  EXPECT_FALSE(matches("Bearer k3\x01"));
  EXPECT_FALSE(bearer_key_matches(HttpHeaders(), "k3y"));
}

TEST(FindModelById, SkipsEntriesWithoutAStringId) {
  const std::vector<ordered_json> models = {ordered_json::parse(R"({"id":41100})"), ordered_json::parse(R"("x")"),
                                            ordered_json::parse(R"({"id":"41100","n":2})")};
  EXPECT_EQ(find_model_by_id(models, "41100"), models[2]);
  EXPECT_EQ(find_model_by_id(models, "other"), std::nullopt);
}

TEST(RouterBindFailureText, GivesTheAdviceForAHeldPortAndTheSystemsTextOtherwise) {
  struct Case {
    std::string name;
    Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"held", errno_error("bind", EADDRINUSE).set_code("address_in_use"),
       "local_router_unavailable: Tavrin could not start its chat connection because local port 41100 is already in "
       "use. Quit other Tavrin instances, then reopen Tavrin and retry."},
      {"refused by the system", errno_error("bind", EACCES),
       "local_router_unavailable: Tavrin could not bind local port 41100: Permission denied"},
      {"no system error", Error("no socket"), "local_router_unavailable: Tavrin could not bind local port 41100: no socket"},
  };
  for (const auto& c : cases) EXPECT_EQ(router_bind_failure_text(41100, c.error), c.text) << c.name;
}

}  // namespace
}  // namespace tavrin::models::routing
