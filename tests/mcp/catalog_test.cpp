#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/managed_providers.hpp"
#include "mcp/catalog.hpp"
#include "mcp/computer_tools.hpp"
#include "mcp/cua_tools.hpp"
#include "mcp_memory/memory_tools.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

const ToolDefinition& find_tool(const std::vector<ToolDefinition>& tools, std::string_view name) {
  for (const ToolDefinition& tool : tools) {
    if (tool.name == name) return tool;
  }
  ADD_FAILURE() << "no tool " << name;
  static const ToolDefinition none;
  return none;
}

TEST(ToolCatalog, GeneralAndIntegrationToolsComeFirstWithTheirExactTexts) {
  test::ScopedEnv port("TAVRIN_BRIDGE_PORT", std::nullopt);
  std::vector<ToolDefinition> tools = build_tool_catalog();
  struct Expected {
    const char* name;
    std::size_t description_bytes;
  };
  const std::vector<Expected> general = {
      {"tavrin.list_tools", 352}, {"tavrin.schema", 119},     {"tavrin.execute", 336},      {"web_search", 133},
      {"web_extract", 324},       {"scheduled.list", 320},    {"scheduled.create", 235},    {"scheduled.set_enabled", 177},
      {"scheduled.delete", 142},  {"integrations.list", 0},   {"integrations.schema", 191}, {"integrations.call", 236}};
  ASSERT_GE(tools.size(), general.size());
  for (std::size_t i = 0; i < general.size(); ++i) {
    EXPECT_EQ(tools[i].name, general[i].name) << i;
    if (general[i].description_bytes != 0) {
      EXPECT_EQ(tools[i].description.size(), general[i].description_bytes) << general[i].name;
    }
    EXPECT_TRUE(tools[i].input_schema.is_object()) << general[i].name;
    EXPECT_EQ(tools[i].input_schema.contains("additionalProperties"), tools[i].name.starts_with("integrations."))
        << general[i].name;
  }

  EXPECT_EQ(find_tool(tools, "web_search").input_schema.dump(),
            R"({"properties":{"count":{"description":"Number of results to return (1-10, default 5).","type":"integer"},)"
            R"("query":{"description":"The search query.","type":"string"}},"required":["query"],"type":"object"})");
  EXPECT_EQ(find_tool(tools, "scheduled.list").input_schema.dump(), R"({"properties":{},"type":"object"})");
  const json& enabled = find_tool(tools, "scheduled.set_enabled").input_schema;
  EXPECT_EQ(enabled["required"], json::array({"id", "enabled"}));
  EXPECT_EQ(enabled["properties"]["enabled"], json({{"type", "boolean"}}));
  EXPECT_EQ(find_tool(tools, "integrations.call").input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"arguments":{"type":"object"},"connection_id":{"type":"string"},)"
            R"("tool":{"type":"string"}},"required":["connection_id","tool"],"type":"object"})");
  const json& create = find_tool(tools, "scheduled.create").input_schema["properties"];
  EXPECT_EQ(create["days_of_week"].dump(),
            R"({"description":"For weekly: days 0-6, Sunday=0.","items":{"type":"integer"},"type":"array"})");
  EXPECT_EQ(create["repeat"]["enum"], json::array({"hourly", "daily", "weekdays", "weekly", "custom"}));
  EXPECT_FALSE(find_tool(tools, "tavrin.list_tools").input_schema.contains("required"));

  std::vector<std::string> execute_keys;
  for (const auto& [key, value] : find_tool(tools, "tavrin.execute").input_schema["properties"].items()) {
    execute_keys.push_back(key);
  }
  EXPECT_EQ(execute_keys, (std::vector<std::string>{"args", "json", "max_pages", "method", "paginate", "params"}));
}

TEST(ToolCatalog, OtherFamiliesFollowInTheirBlocksAndMemoryToolsOnlyWithAUsablePort) {
  const std::size_t own = 12 + computer_tool_definitions().size() + cua_tool_definitions().size();
  struct Case {
    std::optional<std::string> port;
    bool memory;
  };
  const std::vector<Case> cases = {{std::nullopt, false}, {"", false},     {"0", false},      {"65536", false},
                                   {"-1", false},         {"abc", false},  {" 41234", false}, {"41234", true},
                                   {"+41234", true},      {"65535", true}, {"1", true}};
  for (const Case& c : cases) {
    test::ScopedEnv port("TAVRIN_BRIDGE_PORT", c.port);
    std::vector<ToolDefinition> tools = build_tool_catalog();
    ASSERT_EQ(tools.size(), own + (c.memory ? 17 : 0)) << c.port.value_or("<unset>");
    EXPECT_EQ(is_listed_tool("tavrin_recall"), c.memory) << c.port.value_or("<unset>");
    if (c.memory) {
      EXPECT_EQ(tools[own].name, "tavrin_recall");
      EXPECT_EQ(tools.back().name, "tavrin_radar_todo");
    }
    std::size_t i = 12;
    for (const ToolDefinition& tool : computer_tool_definitions()) EXPECT_EQ(tools[i++].name, tool.name);
    for (const ToolDefinition& tool : cua_tool_definitions()) EXPECT_EQ(tools[i++].name, tool.name);
  }
}

TEST(ToolCatalog, ListedNamesMatchExactly) {
  test::ScopedEnv port("TAVRIN_BRIDGE_PORT", std::nullopt);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"scheduled.list", true}, {"integrations.call", true}, {"web_search", true}, {"Web_search", false},
      {"web_search ", false},   {"scheduled", false},        {"computer.", false}, {"http.get", false},
      {"", false},              {"tavrin.execut", false}};
  for (const auto& [name, listed] : cases) EXPECT_EQ(is_listed_tool(name), listed) << "'" << name << "'";
  EXPECT_EQ(build_tool_catalog().size(), build_tool_catalog().size());
  std::vector<ToolDefinition> first = build_tool_catalog();
  std::vector<ToolDefinition> second = build_tool_catalog();
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].name, second[i].name);
    EXPECT_EQ(first[i].description, second[i].description);
    EXPECT_EQ(first[i].input_schema, second[i].input_schema);
  }
}

TEST(ToolCatalog, IntegrationsListNamesOnlyTheOfferedProviders) {
  using integrations::ProviderListing;
  const std::vector<std::pair<ProviderListing, bool>> cases = {
      {{"a", "A", {"oauth"}, {}, {}}, true},
      {{"a", "A", {"oauth"}, {{"oauth", "not here"}}, {}}, false},
      {{"a", "A", {"oauth", "api_key"}, {{"api_key", "not here"}}, {}}, true},
      {{"a", "A", {"oauth"}, {}, std::string("whole provider off")}, false},
      {{"a", "A", {}, {}, {}}, false}};
  for (const auto& [listing, offered] : cases) EXPECT_EQ(integrations::is_provider_offered(listing), offered);

  // This build has no Slack client and knows no MCP host of Rerod or Mailchimp Transactional, so those are
  // left out; monday.com keeps its OAuth method.
  const std::string names =
      "Linear, PostHog, Notion, Stripe, Jira & Confluence, Calendly, GitHub, Granola, Attio, ClickUp, Close, "
      "Mixpanel, Amplitude, Apollo.io, Hunter, GitLab, monday.com";
  const std::string description = integrations_list_description();
  EXPECT_EQ(description.size(), 57 + names.size() + 377);
  EXPECT_EQ(description.substr(57, names.size() + 2), names + "),");

  const std::vector<std::pair<std::string, std::optional<std::string>>> slack_ids = {
      {"", std::nullopt},        {"abc.123", std::nullopt}, {"123", std::nullopt},
      {"1.2.3", std::nullopt},   {"123.", std::nullopt},    {" 123.456 ", "123.456"}};
  for (const auto& [raw, usable] : slack_ids) EXPECT_EQ(integrations::usable_slack_client_id(raw), usable) << raw;
}

TEST(ToolCatalog, DefinitionsFromJsonKeepEveryEntry) {
  std::vector<ToolDefinition> tools = catalog_entries_from_json(
      json::array({json{{"name", "x"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}},
                   json{{"name", 5}, {"description", nullptr}}, json("not an object")}));
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "x");
  EXPECT_EQ(tools[0].input_schema, json({{"type", "object"}}));
  EXPECT_EQ(tools[1].name, "");
  EXPECT_EQ(tools[1].description, "");
  EXPECT_TRUE(tools[1].input_schema.is_null());
  EXPECT_TRUE(tools[2].input_schema.is_null());
}

TEST(MemoryToolCatalog, SeventeenToolsWithTheirSchemas) {
  json tools = mcp_memory::memory_tool_catalog();
  ASSERT_EQ(tools.size(), 17u);
  EXPECT_EQ(tools, mcp_memory::memory_tool_catalog());
  auto tool = [&](std::string_view name) -> const json& {
    for (const json& t : tools) {
      if (t["name"] == name) return t;
    }
    static const json none;
    ADD_FAILURE() << name;
    return none;
  };
  EXPECT_EQ(tool("tavrin_page_get")["description"].get<std::string>().size(), 205u);
  EXPECT_EQ(tool("tavrin_sync")["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(tool("tavrin_log_get")["inputSchema"]["properties"]["limit"].dump(),
            R"({"default":500,"maximum":500,"minimum":1,"type":"integer"})");
  EXPECT_EQ(tool("tavrin_page_put")["inputSchema"]["required"], json::array({"slug", "compiled"}));
  EXPECT_FALSE(tool("tavrin_radar_todos")["inputSchema"].contains("required"));
  EXPECT_EQ(tool("tavrin_meetings")["inputSchema"]["properties"]["range"]["enum"],
            json::array({"today", "yesterday", "last_24h", "last_7d", "this_week"}));
}

}  // namespace
}  // namespace tavrin::mcp
