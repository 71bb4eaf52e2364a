// The agent's integrations tools over a stand-in for the managed service: argument checks, the listing's
// shapes, the inline schema budget and the schema text.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "integrations/bridge_tools.hpp"

namespace tavrin::integrations {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class StandInBackend final : public IntegrationToolBackend {
 public:
  Task<Result<ordered_json>> connection_summaries() override { co_return ordered_json::array(); }
  Task<Result<ordered_json>> connection_tools(std::string connection_id) override {
    if (connection_id != "c1") co_return fail("Unknown integration connection");
    co_return tools;
  }
  Task<Result<ordered_json>> call_connection_tool(std::string connection_id, std::string tool,
                                                  json arguments) override {
    if (!result.is_null()) co_return result;
    ordered_json out;
    out["content"] = ordered_json::array();
    out["called"] = connection_id + "/" + tool + " " + arguments.dump();
    co_return out;
  }
  ordered_json result;  // when set, the answer of every call
  ordered_json tools = ordered_json::parse(R"([
    {"name":"create_item","description":"Make one","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":false},"extra":1},
    {"name":"list_items","inputSchema":{"type":"object","properties":{}}}])");
};

std::string run(StandInBackend& backend, std::string name, json arguments) {
  auto outcome = run_current_thread(run_integrations_tool(backend, std::move(name), std::move(arguments)));
  return outcome ? outcome->dump() : "error: " + outcome.error().what();
}

TEST(IntegrationsTools, AnswerEachToolWithItsShapeOrTheArgumentsText) {
  StandInBackend backend;
  struct Case {
    const char* name;
    const char* arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"integrations.list", "{}",
       R"({"connections":[],"scope":"Tavrin owner connections shared across harnesses"})"},
      {"integrations.list", R"({"connection_id":7})",
       R"({"connections":[],"scope":"Tavrin owner connections shared across harnesses"})"},
      {"integrations.list", R"({"connection_id":"c1"})",
       R"([{"annotations":{"readOnlyHint":false},"description":"Make one","name":"create_item"},{"annotations":null,"description":null,"name":"list_items"}])"},
      {"integrations.list", R"({"connection_id":"c1","include_schemas":true})",
       R"([{"annotations":{"readOnlyHint":false},"description":"Make one","inputSchema":{"type":"object"},"name":"create_item"},{"annotations":null,"description":null,"inputSchema":{"properties":{},"type":"object"},"name":"list_items"}])"},
      {"integrations.list", R"({"connection_id":"c1","include_schemas":"true"})",
       R"([{"annotations":{"readOnlyHint":false},"description":"Make one","name":"create_item"},{"annotations":null,"description":null,"name":"list_items"}])"},
      {"integrations.list", R"({"connection_id":"c9"})", "error: Unknown integration connection"},
      // The provider's own description, unchanged but for the order of its keys.
      {"integrations.schema", R"({"connection_id":"c1","tool":"list_items"})",
       R"({"inputSchema":{"properties":{},"type":"object"},"name":"list_items"})"},
      {"integrations.schema", R"({"connection_id":"c1","tool":"gone"})", "error: Unknown tool on this connection"},
      {"integrations.schema", R"({"tool":"gone"})", "error: connection_id is required"},
      {"integrations.schema", "{}", "error: tool is required"},
      {"integrations.call", R"({"connection_id":"c1"})", "error: tool is required"},
      {"integrations.call", "{}", "error: tool is required"},
      {"integrations.call", R"({"tool":"create_item","arguments":null})", "error: arguments must be an object"},
      {"integrations.call", R"({"connection_id":"c1","tool":"create_item","arguments":[1]})",
       "error: arguments must be an object"},
      {"integrations.call", R"({"tool":"create_item"})", "error: connection_id is required"},
      {"integrations.call", R"({"connection_id":"c1","tool":"create_item"})",
       R"({"called":"c1/create_item {}","content":[]})"},
      {"integrations.call", R"({"connection_id":"c1","tool":"create_item","arguments":{"a":1}})",
       R"({"called":"c1/create_item {\"a\":1}","content":[]})"},
      {"integrations.delete", "{}", "error: Unknown integration operation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(backend, c.name, json::parse(c.arguments)), c.expected) << c.name << " " << c.arguments;
  }
}

TEST(IntegrationsTools, SchemasStayOutOfTheListingWhenTogetherTheyPassTheBudget) {
  StandInBackend backend;
  const std::string filler = std::string(kInlineSchemaBudget - 20, 'x');
  backend.tools = ordered_json::array();
  backend.tools.push_back({{"name", "a"}, {"inputSchema", {{"d", filler}}}});
  const std::string fits = run(backend, "integrations.list", {{"connection_id", "c1"}, {"include_schemas", true}});
  EXPECT_NE(fits.find("inputSchema"), std::string::npos);
  backend.tools.push_back({{"name", "b"}, {"inputSchema", {{"d", "0123456789012345678901234567890"}}}});
  EXPECT_EQ(run(backend, "integrations.list", {{"connection_id", "c1"}, {"include_schemas", true}}),
            R"([{"annotations":null,"description":null,"name":"a"},{"annotations":null,"description":null,"name":"b"}])");
  // A tool without a schema counts as the four bytes of null.
  backend.tools = ordered_json::array();
  backend.tools.push_back({{"name", "a"}, {"inputSchema", std::string(kInlineSchemaBudget - 2, 'x')}});
  EXPECT_TRUE(schemas_fit_budget(backend.tools));  // the quoted text is exactly the budget
  backend.tools.push_back({{"name", "b"}});
  EXPECT_FALSE(schemas_fit_budget(backend.tools));
}

TEST(IntegrationsTools, InputValidationFailuresAreToldByTheirText) {
  const struct {
    const char* texts;  // the result's text items, as a JSON array
    bool is_error;
    bool expected;
  } cases[] = {
      {R"(["Field 'title' is required"])", true, true},
      {R"(["Invalid input:", "expected string"])", true, true},
      {R"(["Unrecognized key: colour"])", true, true},
      {R"(["Field 'title' is required"])", false, false},
      {R"(["Invalid token; the field is required"])", true, false},        // a token problem comes first
      {R"(["Rate limit reached; the field must be set"])", true, false},   // as does a limit
      {R"(["Permission denied for this field"])", true, false},
      {R"(["«token» must be a string"])", true, false},                    // a boundary beyond ASCII
      {R"(["mytoken must be a string"])", true, true},                     // inside a word: not a token
      {R"(["Something went wrong"])", true, false},
      {R"([])", true, false},
  };
  for (const auto& c : cases) {
    ordered_json result = ordered_json::object();
    result["isError"] = c.is_error;
    result["content"] = ordered_json::array();
    for (const auto& text : json::parse(c.texts)) result["content"].push_back({{"type", "text"}, {"text", text}});
    EXPECT_EQ(is_input_validation_failure(result), c.expected) << c.texts;
  }
}

TEST(IntegrationsTools, ACallWhoseInputWasRefusedGetsTheToolsSchema) {
  StandInBackend backend;
  backend.result = ordered_json::parse(R"({"isError":true,"content":[{"type":"text","text":"Missing required field title"}]})");
  EXPECT_EQ(run(backend, "integrations.call", {{"connection_id", "c1"}, {"tool", "create_item"}}),
            R"({"content":[{"text":"Missing required field title","type":"text"},)"
            R"({"text":"Input schema for create_item: {\"type\":\"object\"}","type":"text"}],"isError":true})");
  // No content list to add to, or a tool the connection does not list: the result as it came.
  backend.result = ordered_json::parse(R"({"isError":true,"content":"Missing required field title"})");
  EXPECT_EQ(run(backend, "integrations.call", {{"connection_id", "c1"}, {"tool", "create_item"}}),
            R"({"content":"Missing required field title","isError":true})");
  backend.result = ordered_json::parse(R"({"isError":true,"content":[{"type":"text","text":"Missing required field title"}]})");
  EXPECT_EQ(run(backend, "integrations.call", {{"connection_id", "c1"}, {"tool", "gone"}}),
            R"({"content":[{"text":"Missing required field title","type":"text"}],"isError":true})");
}

}  // namespace
}  // namespace tavrin::integrations
