#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/routing/llama_compat/tool_calls.hpp"

namespace tavrin::models::routing::llama_compat {
namespace {

using nlohmann::json;

CompatToolMaps sample_maps() {
  CompatToolMaps maps;
  maps.flattened["mcp__files__read"] = {"mcp__files", "read"};
  maps.flattened["functions__shell"] = {"functions", "shell"};
  maps.flattened["tools__patch"] = {"tools", "apply_patch"};
  maps.freeform = {"apply_patch", "tools__patch"};
  maps.param_aliases["search"] = {{"p0", "größe"}, {"p1", "name"}};
  return maps;
}

json call(const std::string& name, json arguments) {
  return {{"type", "function_call"}, {"call_id", "c1"}, {"name", name}, {"arguments", std::move(arguments)}};
}

struct Restored {
  json value;
  ResponseFixCounters counters;
};

Restored restore(json value, const CompatRules& rules = {}) {
  Restored out{std::move(value), {}};
  restore_tool_calls(out.value, sample_maps(), rules, out.counters);
  return out;
}

TEST(RestoreToolCalls, FreeformCallsBecomeCustomToolCalls) {
  const std::string patch = "*** Begin Patch\n*** End Patch\n";
  auto out = restore(call("apply_patch", json{{"input", patch}}.dump()));
  EXPECT_EQ(out.value, (json{{"type", "custom_tool_call"}, {"call_id", "c1"}, {"name", "apply_patch"}, {"input", patch}}));
  EXPECT_EQ(out.counters.freeform_calls, 1u);
  EXPECT_EQ(out.counters.calls_restored, 0u);

  // Arguments that are not an object with a text "input" travel as the input unchanged; non-text as empty.
  for (const char* arguments : {"not json", "{\"input\":3}", "[1]", "{}"}) {
    EXPECT_EQ(restore(call("apply_patch", arguments)).value["input"], arguments) << arguments;
  }
  EXPECT_EQ(restore(call("apply_patch", json{{"input", "x"}})).value["input"], "");

  // A namespaced freeform tool gets its namespace and counts once for each rule; rule 7 is not applied again.
  out = restore(call("tools__patch", "{\"input\":\"p\"}"));
  EXPECT_EQ(out.value["name"], "apply_patch");
  EXPECT_EQ(out.value["namespace"], "tools");
  EXPECT_EQ(out.value["type"], "custom_tool_call");
  EXPECT_EQ(out.counters.calls_restored, 1u);
  EXPECT_EQ(out.counters.freeform_calls, 1u);
}

TEST(RestoreToolCalls, FlatNamesRegainTheirNamespace) {
  auto out = restore(call("mcp__files__read", "{\"path\":\"a\"}"));
  EXPECT_EQ(out.value["name"], "read");
  EXPECT_EQ(out.value["namespace"], "mcp__files");
  EXPECT_EQ(out.value["type"], "function_call");
  EXPECT_EQ(out.value["arguments"], "{\"path\":\"a\"}");
  EXPECT_EQ(out.counters.calls_restored, 1u);

  // "functions" is no namespace of the caller's, and unknown names stay as they are.
  for (const char* name : {"functions__shell", "unknown"}) {
    const json original = call(name, "{}");
    out = restore(original);
    EXPECT_EQ(out.value, original) << name;
    EXPECT_FALSE(out.counters.any()) << name;
  }
}

TEST(RestoreToolCalls, AliasedParametersRegainTheirNames) {
  auto out = restore(call("search", "{\"z\":1,\"p1\":\"n\",\"p0\":2}"));
  EXPECT_EQ(out.value["arguments"], "{\"größe\":2,\"name\":\"n\",\"z\":1}");
  EXPECT_EQ(out.counters.params_restored, 1u);

  // Rewritten compact and in name order even when nothing moved; counted all the same.
  out = restore(call("search", "{ \"b\": 1, \"a\": 2 }"));
  EXPECT_EQ(out.value["arguments"], "{\"a\":2,\"b\":1}");
  EXPECT_EQ(out.counters.params_restored, 1u);

  // Arguments that are not a JSON object's text are left alone.
  out = restore(call("search", "[1, 2]"));
  EXPECT_EQ(out.value["arguments"], "[1, 2]");
}

TEST(RestoreToolCalls, RulesSwitchedOffLeaveTheirPartAlone) {
  CompatRules rules;
  rules.set(2, false);
  rules.set(7, false);
  rules.set(11, false);
  for (const char* name : {"apply_patch", "mcp__files__read", "search", "tools__patch"}) {
    const json original = call(name, "{\"p0\":1}");
    auto out = restore(original, rules);
    EXPECT_EQ(out.value, original) << name;
    EXPECT_FALSE(out.counters.any()) << name;
  }
  // With only rule 2 off, a namespaced freeform tool is still renamed by rule 7.
  rules = {};
  rules.set(2, false);
  auto out = restore(call("tools__patch", "{}"), rules);
  EXPECT_EQ(out.value["type"], "function_call");
  EXPECT_EQ(out.value["name"], "apply_patch");
  EXPECT_EQ(out.value["namespace"], "tools");
}

TEST(RestoreToolCalls, FindsCallsNestedAnywhereAndOnlyCalls) {
  json completed = {{"type", "response.completed"},
                    {"response",
                     {{"output",
                       {{{"type", "message"}, {"name", "apply_patch"}},
                        call("mcp__files__read", "{}"),
                        call("apply_patch", "{\"input\":\"p\"}")}}}}};
  auto out = restore(completed);
  const json& output = out.value["response"]["output"];
  EXPECT_EQ(output[0], (json{{"type", "message"}, {"name", "apply_patch"}}));
  EXPECT_EQ(output[1]["namespace"], "mcp__files");
  EXPECT_EQ(output[2]["type"], "custom_tool_call");
  EXPECT_EQ(out.counters.calls_restored, 1u);
  EXPECT_EQ(out.counters.freeform_calls, 1u);

  json added = {{"type", "response.output_item.added"}, {"item", call("mcp__files__read", "{}")}};
  EXPECT_EQ(restore(added).value["item"]["name"], "read");

  // A call whose name is not text is no call to restore.
  json nameless = {{"type", "function_call"}, {"name", 7}, {"arguments", "{\"input\":\"p\"}"}};
  EXPECT_EQ(restore(nameless).value, nameless);
}

TEST(RestoreLocalReply, AnswersRewrittenJsonOnlyWhenSomethingChanged) {
  const json reply = {{"object", "response"}, {"output", {call("mcp__files__read", "{}")}}};
  auto rewritten = restore_local_reply(reply.dump(), sample_maps(), {});
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(json::parse(*rewritten)["output"][0]["namespace"], "mcp__files");
  EXPECT_EQ(rewritten->find(' '), std::string::npos);

  EXPECT_FALSE(restore_local_reply(R"({"output":[{"type":"message"}]})", sample_maps(), {}));
  EXPECT_FALSE(restore_local_reply("upstream said no", sample_maps(), {}));
}

TEST(RestoreToolCalls, DeepNestingDoesNotExhaustTheStack) {
  std::string body(200'000, '[');
  body += std::string(200'000, ']');
  json deep = json::parse(body, nullptr, false);
  if (deep.is_discarded()) GTEST_SKIP() << "parser refused the depth";
  ResponseFixCounters counters;
  restore_tool_calls(deep, sample_maps(), {}, counters);
  EXPECT_FALSE(counters.any());
}

}  // namespace
}  // namespace tavrin::models::routing::llama_compat
