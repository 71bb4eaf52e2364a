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
    ordered_json out;
    out["content"] = ordered_json::array();
    out["called"] = connection_id + "/" + tool + " " + arguments.dump();
    co_return out;
  }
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
       R"({"scope":"Tavrin owner connections shared across harnesses","connections":[]})"},
      {"integrations.list", R"({"connection_id":"c1"})",
       R"([{"name":"create_item","description":"Make one","annotations":{"readOnlyHint":false}},{"name":"list_items"}])"},
      {"integrations.list", R"({"connection_id":"c1","include_schemas":true})",
       R"([{"name":"create_item","description":"Make one","annotations":{"readOnlyHint":false},"inputSchema":{"type":"object"}},{"name":"list_items","inputSchema":{"type":"object","properties":{}}}])"},
      {"integrations.list", R"({"connection_id":"c9"})", "error: Unknown integration connection"},
      {"integrations.schema", R"({"connection_id":"c1","tool":"list_items"})",
       R"({"content":[{"type":"text","text":"Input schema for list_items: {\"type\":\"object\",\"properties\":{}}"}]})"},
      {"integrations.schema", R"({"connection_id":"c1","tool":"gone"})", "error: Unknown tool on this connection"},
      {"integrations.schema", R"({"tool":"gone"})", "error: connection_id is required"},
      {"integrations.call", R"({"connection_id":"c1"})", "error: tool is required"},
      {"integrations.call", R"({"connection_id":"c1","tool":"create_item","arguments":[1]})",
       "error: arguments must be an object"},
      {"integrations.call", R"({"connection_id":"c1","tool":"create_item","arguments":{"a":1}})",
       R"({"content":[],"called":"c1/create_item {\"a\":1}"})"},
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
            R"([{"name":"a"},{"name":"b"}])");
}

}  // namespace
}  // namespace tavrin::integrations
