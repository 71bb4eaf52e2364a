// The llama.cpp compatibility adapter: its switch and rule lists, every request rule with its body before
// and after and its log entry, the rewriting of streamed answers event by event, and the context-overflow
// reply.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/routing/llama_compat/mod.hpp"
#include "models/routing/llama_compat/request.hpp"
#include "models/routing/llama_compat/response.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"

namespace tavrin::models::routing::llama_compat {
namespace {

using nlohmann::json;

CompatRules rules_with(std::vector<unsigned> on, std::vector<unsigned> off, bool only = false) {
  CompatRules rules;
  if (only) rules.switches.fill(false);
  for (unsigned rule : on) rules.set(rule, true);
  for (unsigned rule : off) rules.set(rule, false);
  return rules;
}

TEST(LlamaCompatSwitch, ReadsTheThreeVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> master, enable, disable;
    std::optional<std::vector<unsigned>> on;  // none: off
    std::string log_line;
  };
  const std::string on_line = "[routing] llama.cpp Responses adapter on";
  const std::string left_off = "[routing] llama.cpp Responses adapter left off: ";
  const std::vector<unsigned> defaults = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 18};
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {}, defaults, on_line},
      {"OFF with blanks", " OFF ", {}, {}, {}, "[routing] llama.cpp Responses adapter off (TAVRIN_LLAMA_COMPAT)"},
      {"False", "False", {}, {}, {}, "[routing] llama.cpp Responses adapter off (TAVRIN_LLAMA_COMPAT)"},
      {"zero", "0", {}, {}, {}, "[routing] llama.cpp Responses adapter off (TAVRIN_LLAMA_COMPAT)"},
      {"no means on", "no", {}, {}, defaults, on_line},
      {"true", "true", {}, {}, defaults, on_line},
      {"off wins over a bad list", "off", "10", {}, {}, "[routing] llama.cpp Responses adapter off (TAVRIN_LLAMA_COMPAT)"},
      {"enable 14", {}, "14", " ", std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18},
       on_line + " (rules on 14)"},
      {"blanks and empty pieces", {}, " 1 , ,14 ", {}, std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18},
       on_line + " (rules on  1 , ,14 )"},
      {"both lists, disable wins", {}, "5", "5,2", std::vector<unsigned>{1, 3, 4, 6, 7, 8, 9, 11, 18},
       on_line + " (rules on 5; rules off 5,2)"},
      {"1 and 7 together", {}, {}, "1,7", std::vector<unsigned>{2, 3, 4, 5, 6, 8, 9, 11, 18}, on_line + " (rules off 1,7)"},
      {"unknown 10", {}, "10", {}, {}, left_off + "TAVRIN_LLAMA_COMPAT_ENABLE: unknown rule '10' (known: 1-9, 11, 14, 18)"},
      {"leading zero", {}, "01", {}, {}, left_off + "TAVRIN_LLAMA_COMPAT_ENABLE: unknown rule '01' (known: 1-9, 11, 14, 18)"},
      {"range", {}, {}, "1-3", {}, left_off + "TAVRIN_LLAMA_COMPAT_DISABLE: unknown rule '1-3' (known: 1-9, 11, 14, 18)"},
      {"semicolon", {}, "1;2", {}, {}, left_off + "TAVRIN_LLAMA_COMPAT_ENABLE: unknown rule '1;2' (known: 1-9, 11, 14, 18)"},
      {"7 alone", {}, {}, "7", {},
       left_off + "TAVRIN_LLAMA_COMPAT_DISABLE: rule 7 restores the names rule 1 flattens; turn off 1 and 7 together"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::optional<std::string>> env = {
        {"TAVRIN_LLAMA_COMPAT", c.master}, {"TAVRIN_LLAMA_COMPAT_ENABLE", c.enable}, {"TAVRIN_LLAMA_COMPAT_DISABLE", c.disable}};
    LlamaCompatSwitch loaded = load_llama_compat_rules([&](const char* name) { return env.at(name); });
    EXPECT_EQ(loaded.log_line, c.log_line) << c.name;
    ASSERT_EQ(loaded.rules.has_value(), c.on.has_value()) << c.name;
    if (!c.on) continue;
    for (unsigned rule : CompatRules::kRuleNumbers) {
      const bool expected = std::find(c.on->begin(), c.on->end(), rule) != c.on->end();
      EXPECT_EQ(loaded.rules->is_on(rule), expected) << c.name << " rule " << rule;
    }
  }
}

TEST(LlamaCompatSwitch, ReadsRuleLists) {
  CompatRules rules = rules_with({}, {}, true);
  EXPECT_FALSE(parse_compat_rule_list("1, 2,3", rules, true));
  EXPECT_FALSE(parse_compat_rule_list(" 18 ", rules, true));
  EXPECT_FALSE(parse_compat_rule_list(",,9,,", rules, true));
  EXPECT_EQ(rules, rules_with({1, 2, 3, 9, 18}, {}, true));
  EXPECT_EQ(parse_compat_rule_list("2,1 4", rules, false), "unknown rule '1 4' (known: 1-9, 11, 14, 18)");
  EXPECT_FALSE(rules.is_on(2)) << "items before the bad one stay set";
}

json freeform_function(const std::string& name, const std::string& description) {
  return {{"type", "function"},
          {"name", name},
          {"description", description},
          {"strict", false},
          {"parameters",
           {{"type", "object"},
            {"properties", {{"input", {{"type", "string"}, {"description", "The complete freeform input for this tool."}}}}},
            {"required", {"input"}},
            {"additionalProperties", false}}}};
}

json user_text(const std::string& text) {
  return {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}};
}

struct RequestCase {
  const char* name;
  CompatRules rules;
  json before;
  json after;
  std::optional<std::string> summary;
};

TEST(LlamaCompatRequest, RewritesEachRule) {
  const std::string grammar_note = "\n\nPass the complete input as the `input` string argument. It must match this ";
  const std::vector<RequestCase> cases = {
      {"rule 1: namespaces flattened, reserved and taken names, history calls",
       CompatRules{},
       json::parse(R"({"tools":[
          {"type":"function","name":"files__read"},
          {"type":"namespace","name":"files","description":"File tools","tools":[
            {"type":"function","name":"read","description":"Read one"},
            {"type":"function","name":"list"},
            {"type":"custom","name":"patch","description":"Patch","format":{"syntax":"lark","definition":"start: x"}},
            {"type":"web_search"},
            "junk"]},
          {"type":"namespace","name":"functions","tools":[{"type":"function","name":"shell"}]},
          {"type":"namespace","tools":[{"type":"function","name":"shell"}]}],
        "input":[
          {"type":"function_call","namespace":"files","name":"read","call_id":"c1","arguments":"{}"},
          {"type":"function_call","namespace":"functions","name":"shell","call_id":"c2","arguments":"{}"}]})"),
       json{{"tools",
             {{{"type", "function"}, {"name", "files__read"}},
              {{"type", "function"}, {"name", "files__read_2"}, {"description", "Read one\n\n(File tools)"}},
              {{"type", "function"}, {"name", "files__list"}, {"description", "File tools"}},
              freeform_function("files__patch", "Patch" + grammar_note + "lark grammar:\nstart: x\n\n(File tools)"),
              {{"type", "function"}, {"name", "shell"}},
              {{"type", "function"}, {"name", "shell_2"}}}},
            {"input",
             {{{"type", "function_call"}, {"name", "files__read_2"}, {"call_id", "c1"}, {"arguments", "{}"}},
              {{"type", "function_call"}, {"name", "shell"}, {"call_id", "c2"}, {"arguments", "{}"}}}}},
       "r1 3 namespaces flattened, r1 4 tools flattened, r1 1 history calls renamed, r2 1 freeform tools, "
       "unsupported tools: web_search:files/? (inside namespace)"},
      {"rule 1: a separator-ended namespace, a namespace without tools",
       CompatRules{},
       json::parse(R"({"tools":[{"type":"namespace","name":"mcp__","tools":[{"type":"function","name":"x"}]},
                                {"type":"namespace","name":"empty"}]})"),
       json::parse(R"({"tools":[{"type":"function","name":"mcp__x"}]})"),
       "r1 2 namespaces flattened, r1 1 tools flattened"},
      {"rule 2: freeform tools and their history",
       CompatRules{},
       json::parse(R"({"tools":[{"type":"custom","name":"apply_patch","description":"Apply","extra":1,
                                 "format":{"type":"grammar","definition":"g"}},
                                {"type":"custom","name":"plain","format":{"type":"text"}}],
        "input":[{"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"*** Begin"},
                 {"type":"custom_tool_call_output","call_id":"c1","name":"apply_patch","output":"ok"},
                 {"type":"custom_tool_call","call_id":"c2","name":"plain","input":{"a":1}},
                 {"type":"custom_tool_call","call_id":"c3","name":"plain"}]})"),
       json{{"tools", {freeform_function("apply_patch", "Apply" + grammar_note + "grammar grammar:\ng"),
                       freeform_function("plain", "")}},
            {"input",
             {{{"type", "function_call"}, {"call_id", "c1"}, {"name", "apply_patch"}, {"arguments", R"({"input":"*** Begin"})"}},
              {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "ok"}},
              {{"type", "function_call"}, {"call_id", "c2"}, {"name", "plain"}, {"arguments", R"({"input":"{\"a\":1}"})"}},
              {{"type", "function_call"}, {"call_id", "c3"}, {"name", "plain"}, {"arguments", R"({"input":""})"}}}}},
       "r2 2 freeform tools, r2 4 freeform history items"},
      {"rule 3: unknown items dropped, agent messages converted, unsupported tools removed",
       CompatRules{},
       json::parse(R"({"tools":[{"type":"web_search"},{"type":"image_generation","name":"img"},{"name":"untyped"}],
        "input":[{"type":"compaction"},{"type":"web_search_call"},{"type":"image_generation_call"},
          {"type":"agent_message","author":"a","recipient":"b",
           "content":[{"type":"input_text","text":"hi"},{"type":"input_text","text":"there"}]},
          {"type":"agent_message","content":[{"type":"output_text","text":"x"}]},
          {"type":"agent_message","content":[{"type":"input_text","text":"  "}]},
          {"type":"message","role":"user","content":"q"}]})"),
       json{{"tools", {{{"name", "untyped"}}}},
            {"input", {user_text("<agent_message from=\"a\" to=\"b\">\nhi\nthere\n</agent_message>"),
                       {{"type", "message"}, {"role", "user"}, {"content", "q"}}}}},
       "r3 5 history items dropped, r3 1 agent messages converted, unsupported tools: web_search, image_generation:img"},
      {"every request rule off: unsupported tools listed and kept",
       rules_with({7, 8, 9, 18}, {}, true),
       json::parse(R"({"tools":[{"type":"web_search"},{"type":"namespace","name":"n","tools":[]},{"type":"custom","name":"c"}],
                      "input":[{"type":"compaction"},{"type":"function_call","name":"f"}]})"),
       json::parse(R"({"tools":[{"type":"web_search"},{"type":"namespace","name":"n","tools":[]},{"type":"custom","name":"c"}],
                      "input":[{"type":"compaction"},{"type":"function_call","name":"f"}]})"),
       "unsupported tools: web_search, namespace:n, custom:c"},
      {"rule 4: call ids given, outputs paired with the oldest open call",
       rules_with({4}, {}, true),
       json::parse(R"({"input":[{"type":"function_call","name":"a"},{"type":"function_call","name":"b","call_id":""},
          {"type":"function_call_output","output":"1"},{"type":"function_call_output","output":"2"},
          {"type":"function_call_output","output":"3"},
          {"type":"function_call","name":"c","call_id":"k"},{"type":"function_call_output","call_id":"k","output":"4"},
          {"type":"function_call_output","output":"5"}]})"),
       json::parse(R"({"input":[{"type":"function_call","name":"a","call_id":"call_tavrin_1"},
          {"type":"function_call","name":"b","call_id":"call_tavrin_2"},
          {"type":"function_call_output","output":"1","call_id":"call_tavrin_1"},
          {"type":"function_call_output","output":"2","call_id":"call_tavrin_2"},
          {"type":"function_call_output","output":"3","call_id":"call_tavrin_3"},
          {"type":"function_call","name":"c","call_id":"k"},{"type":"function_call_output","call_id":"k","output":"4"},
          {"type":"function_call_output","output":"5","call_id":"call_tavrin_4"}]})"),
       "r4 6 call ids synthesized"},
      {"rule 5: images follow the run of tool outputs",
       rules_with({5}, {}, true),
       json::parse(R"({"input":[
          {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"shot"},
                                                                  {"type":"input_image","image_url":"data:1"}]},
          {"type":"custom_tool_call_output","output":[{"type":"input_image","image_url":"data:2"},
                                                     {"type":"input_image","image_url":"data:3"}]},
          {"type":"function_call_output","call_id":"c3","output":"plain"},
          {"type":"message","role":"assistant","content":"next"}]})"),
       json::parse(R"({"input":[
          {"type":"function_call_output","call_id":"c1","output":"shot\n[1 image(s) returned; they follow after the tool results]"},
          {"type":"custom_tool_call_output","output":"[2 image(s) returned; they follow after the tool results]"},
          {"type":"function_call_output","call_id":"c3","output":"plain"},
          {"type":"message","role":"user","content":[{"type":"input_text","text":"Image(s) returned by tool call c1:"},
                                                    {"type":"input_image","image_url":"data:1"}]},
          {"type":"message","role":"user","content":[{"type":"input_text","text":"Image(s) returned by the tool call above:"},
                                                    {"type":"input_image","image_url":"data:2"},
                                                    {"type":"input_image","image_url":"data:3"}]},
          {"type":"message","role":"assistant","content":"next"}]})"),
       "r5 2 tool outputs with images"},
      {"rule 6: reasoning repaired from its summary or dropped",
       rules_with({6}, {}, true),
       json::parse(R"({"input":[
          {"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"x"},{"text":"b"}]},
          {"type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":"kept"}]},
          {"type":"reasoning","content":[]},
          {"type":"reasoning","summary":"x"}]})"),
       json::parse(R"({"input":[
          {"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"x"},{"text":"b"}],
           "content":[{"type":"reasoning_text","text":"a\n\nb"}]},
          {"type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":"kept"}]}]})"),
       "r6 1 reasoning repaired, r6 2 reasoning dropped"},
      {"rule 11: non-ASCII parameter names aliased, history arguments too",
       CompatRules{},
       json::parse(R"({"tools":[{"type":"function","name":"search","parameters":{"type":"object",
            "properties":{"größe":{"type":"number"},"日本":{"type":"string"},"p2":{}},"required":["größe","日本","p2"]}}],
          "input":[{"type":"function_call","name":"search","call_id":"c","arguments":"{\"größe\":3,\"日本\":\"x\"}"},
                   {"type":"function_call","name":"search","call_id":"d","arguments":"not json"}]})"),
       json::parse(R"({"tools":[{"type":"function","name":"search","parameters":{"type":"object",
            "properties":{"p1_gre":{"type":"number"},"p3":{"type":"string"},"p2":{}},"required":["p1_gre","p3","p2"]}}],
          "input":[{"type":"function_call","name":"search","call_id":"c","arguments":"{\"p1_gre\":3,\"p3\":\"x\"}"},
                   {"type":"function_call","name":"search","call_id":"d","arguments":"not json"}]})"),
       "r11 2 params aliased"},
      {"rule 14: leading developer messages folded, later ones demoted",
       rules_with({14}, {}),
       json::parse(R"({"instructions":"base","input":[
          {"type":"message","role":"system","content":"sys"},
          {"role":"developer","content":[{"type":"input_text","text":"d1"},{"type":"input_text","text":"d2"}]},
          {"type":"message","role":"system","content":""},
          {"type":null,"role":"system","content":"untyped"},
          {"type":"message","role":"user","content":"hi"},
          {"type":"message","role":"developer","content":"late"}]})"),
       json{{"instructions", "base\n\nsys\n\nd1\n\nd2\n\nuntyped"},
            {"input", {{{"type", "message"}, {"role", "user"}, {"content", "hi"}},
                       user_text("<developer_note>\nlate\n</developer_note>")}}},
       "r14 4 developer folded, r14 1 developer demoted"},
      {"nothing to do", CompatRules{}, json::parse(R"({"input":"hi","tools":"x"})"),
       json::parse(R"({"input":"hi","tools":"x"})"), std::nullopt},
  };
  for (const RequestCase& c : cases) {
    json body = c.before;
    auto [state, stats] = adapt_llama_request(body, c.rules);
    EXPECT_EQ(body, c.after) << c.name << "\n" << body.dump(1);
    EXPECT_EQ(compat_request_summary(stats), c.summary) << c.name;
  }
}

TEST(LlamaCompatRequest, RecordsWhatTheAnswerNeeds) {
  json body = json::parse(R"({"tools":[
      {"type":"namespace","name":"files","tools":[{"type":"function","name":"read"},{"type":"custom","name":"patch"}]},
      {"type":"custom","name":"apply_patch"},
      {"type":"function","name":"search","parameters":{"properties":{"größe":{}}}}]})");
  auto [state, stats] = adapt_llama_request(body, CompatRules{});
  EXPECT_EQ(state.maps.flattened, (std::map<std::string, FlattenedTool>{{"files__read", {"files", "read"}},
                                                                        {"files__patch", {"files", "patch"}}}));
  EXPECT_EQ(state.maps.freeform, (std::set<std::string>{"files__patch", "apply_patch"}));
  EXPECT_EQ(state.maps.param_aliases.at("search"), (std::vector<ParamAlias>{{"p1_gre", "größe"}}));
  EXPECT_EQ(flat_tool_name(state, "files", "read"), "files__read") << "one pair keeps its name";

  LlamaRequestStats counted;
  counted.namespaces_flattened = 3;
  counted.call_ids_synthesized = 2;
  counted.unsupported_tools = {"web_search", "image_generation"};
  EXPECT_EQ(compat_request_summary(counted),
            "r1 3 namespaces flattened, r4 2 call ids synthesized, unsupported tools: web_search, image_generation");
}

TEST(LlamaCompatRequest, PreparationReadsTheStreamFlagBeforeTheRewrite) {
  for (const auto& [stream, expected] : std::vector<std::pair<json, bool>>{
           {true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}}) {
    json body = {{"stream", stream}, {"tools", {{{"type", "custom"}, {"name", "c"}}}}};
    CompatPreparation prepared = prepare_compat_request(body, CompatRules{});
    EXPECT_EQ(prepared.stream, expected) << stream;
    EXPECT_TRUE(prepared.tool_maps.freeform.contains("c"));
  }
}

std::string feed(LlamaStreamRewriter& rewriter, const std::string& text, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += piece) out += rewriter.split_sse_events(text.substr(at, piece));
  return out + rewriter.finish();
}

TEST(LlamaCompatReply, ClosesReasoningLeftOpenAndDropsItsLateEvents) {
  const std::string upstream =
      "event: response.output_item.added\n"
      "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"reasoning\",\"id\":\"r1\",\"status\":\"in_progress\"}}\n\n"
      "data: {\"type\":\"response.reasoning_text.delta\",\"item_id\":\"r1\",\"content_index\":0,\"delta\":\"think\"}\n\n"
      "data: {\"type\":\"response.reasoning_text.delta\",\"item_id\":\"r1\",\"delta\":\"ing\"}\n\n"
      ": keep-alive\n"
      "event: response.output_item.added\n"
      "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"message\",\"id\":\"m1\"}}\r\n\r\n"
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"reasoning\",\"id\":\"r1\"}}\n\n"
      "data: {\"type\":\"response.reasoning_text.delta\",\"item_id\":\"r1\",\"content_index\":0,\"delta\":\"late\"}\n\n"
      "data: [DONE]\n\n";
  const std::string expected =
      "event: response.output_item.added\n"
      "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"reasoning\",\"id\":\"r1\",\"status\":\"in_progress\"}}\n\n"
      "data: {\"type\":\"response.reasoning_text.delta\",\"item_id\":\"r1\",\"content_index\":0,\"delta\":\"think\"}\n\n"
      "data: {\"content_index\":0,\"delta\":\"ing\",\"item_id\":\"r1\",\"type\":\"response.reasoning_text.delta\"}\n\n"
      ": keep-alive\n"
      "event: response.output_item.done\n"
      "data: {\"item\":{\"content\":[{\"text\":\"thinking\",\"type\":\"reasoning_text\"}],\"id\":\"r1\",\"type\":\"reasoning\"},"
      "\"type\":\"response.output_item.done\"}\n\n"
      "event: response.output_item.added\n"
      "data: {\"item\":{\"id\":\"m1\",\"type\":\"message\"},\"type\":\"response.output_item.added\"}\n\n"
      "data: [DONE]\n\n";
  for (std::size_t piece : {upstream.size(), std::size_t{1}, std::size_t{7}}) {
    LlamaStreamRewriter rewriter(CompatToolMaps{}, CompatRules{});
    EXPECT_EQ(feed(rewriter, upstream, piece), expected) << piece;
    EXPECT_EQ(reply_summary(rewriter.stats()),
              "r8 1 reasoning deltas indexed, r9 1 reasoning closed early, r9 1 late reasoning deltas dropped");
  }
  // With rules 8 and 9 off every event passes as it came.
  LlamaStreamRewriter off(CompatToolMaps{}, rules_with({}, {8, 9}));
  EXPECT_EQ(feed(off, upstream, 5), std::string(upstream).replace(upstream.find("\r\n\r\n"), 4, "\n\n"));
  EXPECT_FALSE(reply_summary(off.stats()));
}

TEST(LlamaCompatReply, GivesCallsBackTheirCallersNames) {
  CompatToolMaps maps;
  maps.flattened["files__read"] = {"files", "read"};
  maps.flattened["shell"] = {"functions", "shell"};
  maps.freeform = {"apply_patch"};
  maps.param_aliases["search"] = {{"p1_gre", "größe"}};
  const std::string untouched =
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"name\":\"shell\"}}\n\n";
  const std::string upstream =
      "event: response.output_item.done\n"
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"name\":\"files__read\","
      "\"arguments\":\"{}\"}}\n\n" +
      untouched +
      "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"{\\\"p1_gre\\\":\"}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"function_call\",\"name\":\"apply_patch\","
      "\"arguments\":\"{\\\"input\\\":\\\"P\\\"}\"},{\"type\":\"function_call\",\"name\":\"search\","
      "\"arguments\":\"{\\\"p1_gre\\\":1}\"}]}}";
  const std::string expected =
      "event: response.output_item.done\n"
      "data: {\"item\":{\"arguments\":\"{}\",\"name\":\"read\",\"namespace\":\"files\",\"type\":\"function_call\"},"
      "\"type\":\"response.output_item.done\"}\n\n" +
      untouched +
      "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"{\\\"p1_gre\\\":\"}\n\n"
      "data: {\"response\":{\"output\":[{\"input\":\"P\",\"name\":\"apply_patch\",\"type\":\"custom_tool_call\"},"
      "{\"arguments\":\"{\\\"größe\\\":1}\",\"name\":\"search\",\"type\":\"function_call\"}]},\"type\":\"response.completed\"}\n\n";
  LlamaStreamRewriter rewriter(maps, CompatRules{});
  EXPECT_EQ(feed(rewriter, upstream + "\n\n \n", upstream.size()), expected);
  EXPECT_EQ(reply_summary(rewriter.stats()), "r7 1 calls restored, r2 1 freeform calls, r11 1 params restored");
}

TEST(LlamaCompatReply, TheReplySummaryGoesToTheLogAlone) {
  auto chunks = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
      "data: {\"type\":\"response.reasoning_text.delta\"}\n\n"});
  UpstreamReader upstream = [chunks]() -> Task<UpstreamReader::Piece> {
    if (chunks->empty()) co_return std::optional<std::string>();
    std::string next = std::move(chunks->front());
    chunks->erase(chunks->begin());
    co_return std::optional<std::string>(std::move(next));
  };
  auto file = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = true, .file = std::nullopt, .level = LogLevel::info, .writers = {file}}));
  testing::internal::CaptureStderr();
  UpstreamReader relayed = wrap_llama_stream(std::move(upstream), CompatToolMaps{}, CompatRules{});
  std::string body;
  for (;;) {
    UpstreamReader::Piece piece = run_current_thread(relayed());
    ASSERT_TRUE(piece);
    if (!*piece) break;
    body += **piece;
  }
  const std::string terminal = testing::internal::GetCapturedStderr();
  shutdown_logging();
  EXPECT_EQ(body, "data: {\"content_index\":0,\"type\":\"response.reasoning_text.delta\"}\n\n");
  EXPECT_EQ(terminal.find("llama compat reply"), std::string::npos) << terminal;
  EXPECT_EQ(file->lines(), std::vector<std::string>{"[routing] llama compat reply: r8 1 reasoning deltas indexed"});
}

TEST(LlamaCompatReply, PassesWhatItCannotReadAndCutsEventsAtTheirSeparator) {
  LlamaStreamRewriter rewriter(CompatToolMaps{}, CompatRules{});
  EXPECT_EQ(rewriter.split_sse_events("data: {\"type\":\"response.reasoning_text.delta\""), "");
  EXPECT_EQ(rewriter.split_sse_events("}\n"), "");
  EXPECT_EQ(rewriter.split_sse_events("\nid: 1\n\n"),
            "data: {\"content_index\":0,\"type\":\"response.reasoning_text.delta\"}\n\nid: 1\n\n");
  for (const std::string& event : {std::string("data: not json"), std::string("data: [DONE]"), std::string("event: x"),
                                  std::string("data: \xff\xfe")}) {
    EXPECT_EQ(rewriter.rewrite_sse_event(event), event + "\n\n");
  }
  // Leading white space of any kind before a payload is not part of it; trailing white space is.
  EXPECT_EQ(rewriter.rewrite_sse_event("data:\u00a0\u3000{\"type\":\"response.reasoning_text.delta\"}"),
            "data: {\"content_index\":0,\"type\":\"response.reasoning_text.delta\"}\n\n");
  const std::string trailing = "data: {\"type\":\"response.reasoning_text.delta\"}\u00a0";
  EXPECT_EQ(rewriter.rewrite_sse_event(trailing), trailing + "\n\n");
  // Without a closing separator the last event is still rewritten; blank space alone is not sent.
  EXPECT_EQ(rewriter.split_sse_events("data: {\"type\":\"response.reasoning_text.delta\"}"), "");
  EXPECT_EQ(rewriter.finish(), "data: {\"content_index\":0,\"type\":\"response.reasoning_text.delta\"}\n\n");
  EXPECT_EQ(rewriter.split_sse_events("\n \r\n"), "");
  EXPECT_EQ(rewriter.finish(), "");
}

TEST(LlamaCompatOverflow, TurnsAContextOverflowIntoAFailedResponse) {
  struct Case {
    const char* body;
    std::optional<std::string> message;
  };
  const std::string fixed = "The conversation no longer fits in the model's context.";
  const Case cases[] = {
      {R"({"error":{"code":400,"message":"ctx full","type":"exceed_context_size_error"}})", "ctx full"},
      {R"({"error":{"code":"context_length_exceeded","type":"other"}})", fixed},
      {R"({"error":{"type":"exceed_context_size_error","message":5}})", fixed},
      {R"({"error":"context_length_exceeded"})", std::nullopt},
      {R"({"error":{"type":"Exceed_context_size_error"}})", std::nullopt},
      {R"({"error":{"code":413}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto events = context_overflow_events(c.body);
    ASSERT_EQ(events.has_value(), c.message.has_value()) << c.body;
    if (!events) continue;
    const std::string id = (*events)[0]["response"]["id"];
    EXPECT_EQ(id.size(), 14u + 32u);
    EXPECT_TRUE(id.starts_with("resp_overflow_"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 14), std::string::npos) << id;
    json message = *c.message;
    EXPECT_EQ(sse_event_text(*events),
              "event: response.created\ndata: {\"response\":{\"id\":\"" + id +
                  "\",\"object\":\"response\",\"status\":\"in_progress\"},\"type\":\"response.created\"}\n\n"
                  "event: response.failed\ndata: {\"response\":{\"error\":{\"code\":\"context_length_exceeded\","
                  "\"message\":" + message.dump() + "},\"id\":\"" + id +
                  "\",\"object\":\"response\",\"status\":\"failed\"},\"type\":\"response.failed\"}\n\n");
  }
  EXPECT_NE((*context_overflow_events(cases[0].body))[0]["response"]["id"],
            (*context_overflow_events(cases[0].body))[0]["response"]["id"]);
  EXPECT_EQ(sse_event_text({json{{"a", 1}}}), "event: \ndata: {\"a\":1}\n\n");
  EXPECT_EQ(sse_event_text({}), "");
}

}  // namespace
}  // namespace tavrin::models::routing::llama_compat
