#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/computer_tools.hpp"
#include "mcp/cua_tools.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

struct DefinitionShape {
  const char* name;
  std::size_t description_bytes;
  std::vector<std::string> properties;  // sorted, as the schema serialises them
  std::vector<std::string> required;    // empty: no "required" key at all
};

void expect_shape(const ToolDefinition& tool, const DefinitionShape& shape) {
  SCOPED_TRACE(shape.name);
  EXPECT_EQ(tool.name, shape.name);
  EXPECT_EQ(tool.description.size(), shape.description_bytes);
  const json& schema = tool.input_schema;
  ASSERT_TRUE(schema.is_object());
  EXPECT_EQ(schema.at("type"), "object");
  std::vector<std::string> properties;
  for (const auto& [key, value] : schema.at("properties").items()) properties.push_back(key);
  EXPECT_EQ(properties, shape.properties);
  if (shape.required.empty()) {
    EXPECT_FALSE(schema.contains("required"));
    EXPECT_EQ(schema.size(), 2u);
  } else {
    EXPECT_EQ(schema.at("required"), json(shape.required));
    EXPECT_EQ(schema.size(), 3u);
  }
}

TEST(ComputerToolDefinitions, NamesLengthsPropertiesAndRequiredInCatalogueOrder) {
  const std::vector<DefinitionShape> shapes = {
      {"computer.list_windows", 339, {}, {}},
      {"computer.launch", 494, {"app"}, {"app"}},
      {"computer.activate", 201, {"window_id"}, {"window_id"}},
      {"computer.observe", 368, {"app", "include_accessibility", "include_screenshot", "window_id"}, {}},
      {"computer.read_text", 314, {"screenshot_id", "window_id"}, {"window_id", "screenshot_id"}},
      {"computer.clipboard", 293, {"action", "text"}, {"action"}},
      {"computer.click",
       472,
       {"button", "click_count", "element_index", "screenshot_id", "window_id", "x", "y"},
       {"window_id"}},
      {"computer.type", 676, {"element_index", "replace", "submit", "text", "window_id"}, {"window_id", "text"}},
      {"computer.key", 563, {"element_index", "key", "window_id"}, {"window_id", "key"}},
      {"computer.move", 167, {"screenshot_id", "window_id", "x", "y"}, {"window_id", "screenshot_id", "x", "y"}},
      {"computer.scroll",
       268,
       {"delta_x", "delta_y", "screenshot_id", "window_id", "x", "y"},
       {"window_id", "screenshot_id", "x", "y", "delta_y"}},
      {"computer.drag",
       96,
       {"end_x", "end_y", "screenshot_id", "start_x", "start_y", "window_id"},
       {"window_id", "screenshot_id", "start_x", "start_y", "end_x", "end_y"}},
  };
  const std::vector<ToolDefinition> tools = computer_tool_definitions();
  ASSERT_EQ(tools.size(), shapes.size());
  for (std::size_t i = 0; i < tools.size(); ++i) expect_shape(tools[i], shapes[i]);
  // The agent is told of this desktop, not of another platform's.
  for (const ToolDefinition& tool : tools) {
    for (const char* other : {"macOS", "Windows", "menu-bar"}) {
      EXPECT_EQ(tool.description.find(other), std::string::npos) << tool.name;
    }
  }

  // The names the agent home switches off are the very names listed.
  const std::vector<std::string> names = computer_tool_names();
  ASSERT_EQ(names.size(), tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(names[i], tools[i].name);
}

TEST(ComputerToolDefinitions, PropertySchemasCarryTheirTypesBoundsAndEnums) {
  const std::vector<ToolDefinition> tools = computer_tool_definitions();
  auto property = [&](std::size_t tool, const char* name) { return tools.at(tool).input_schema["properties"][name]; };

  EXPECT_EQ(property(6, "element_index"),
            json::parse(R"({"type":"integer","minimum":0,"description":"Accessibility index from the latest )"
                        R"(observation. When present, screenshot_id, x, and y are ignored."})"));
  EXPECT_EQ(property(7, "element_index"), json::parse(R"({"type":"integer","minimum":0})"));
  EXPECT_EQ(property(8, "element_index"), json::parse(R"({"type":"integer","minimum":0})"));
  EXPECT_EQ(property(6, "click_count").dump(), R"({"maximum":3,"minimum":1,"type":"integer"})");
  EXPECT_EQ(property(6, "button").dump(), R"({"enum":["left","right","middle"],"type":"string"})");
  EXPECT_EQ(property(5, "action")["enum"], json::parse(R"(["read","write"])"));
  EXPECT_EQ(property(1, "app").dump(),
            R"({"description":"Application name, process name, or executable identifier.","type":"string"})");
  EXPECT_EQ(property(7, "replace")["description"],
            "Replace the whole field value instead of inserting at the caret (default false).");

  for (const char* name : {"x", "y"}) EXPECT_EQ(property(9, name)["type"], "number");
  for (const char* name : {"start_x", "start_y", "end_x", "end_y"}) EXPECT_EQ(property(11, name)["type"], "number");
  for (const char* name : {"delta_x", "delta_y"}) EXPECT_EQ(property(10, name)["type"], "integer");

  // Only the keys the agent's schema reader knows; no other keywords anywhere.
  const std::set<std::string> allowed = {"type", "description", "enum", "minimum", "maximum"};
  for (const ToolDefinition& tool : tools) {
    for (const auto& [name, schema] : tool.input_schema["properties"].items()) {
      for (const auto& [key, value] : schema.items()) EXPECT_TRUE(allowed.contains(key)) << tool.name << " " << key;
    }
  }

  EXPECT_EQ(tools[5].input_schema.dump(),
            R"({"properties":{"action":{"enum":["read","write"],"type":"string"},)"
            R"("text":{"description":"Required when action is write.","type":"string"}},)"
            R"("required":["action"],"type":"object"})");
  EXPECT_EQ(tools[0].input_schema.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(tools[11].description, "Drag between two screenshot-relative points in a live window. Requires the latest "
                                   "screenshot_id.");
}

TEST(ComputerToolDefinitions, EachCallBuildsAnIndependentList) {
  std::vector<ToolDefinition> first = computer_tool_definitions();
  const std::vector<ToolDefinition> second = computer_tool_definitions();
  first[0].description = "changed";
  first[1].input_schema["properties"]["app"]["type"] = "integer";
  const std::vector<ToolDefinition> third = computer_tool_definitions();
  for (const auto* list : {&second, &third}) {
    EXPECT_EQ((*list)[0].description.size(), 339u);
    EXPECT_EQ((*list)[1].input_schema["properties"]["app"]["type"], "string");
  }
}

TEST(CuaToolDefinitions, NamesSchemasAndDescriptions) {
  const std::vector<DefinitionShape> shapes = {
      {"cua.list_workflows", 156, {}, {}},
      {"cua.replay", 444, {"context", "name"}, {"name"}},
      {"cua.delete_workflow", 24, {"name"}, {"name"}},
      {"cua.permissions", 171, {}, {}},
      {"cua.request_permissions", 111, {}, {}},
      {"cua.record", 449, {"context", "name"}, {}},
  };
  const std::vector<ToolDefinition> tools = cua_tool_definitions();
  ASSERT_EQ(tools.size(), shapes.size());
  for (std::size_t i = 0; i < tools.size(); ++i) expect_shape(tools[i], shapes[i]);

  EXPECT_EQ(tools[2].input_schema.dump(), R"({"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})");
  EXPECT_EQ(tools[1].input_schema["properties"]["name"]["description"],
            "Exact saved workflow stem or display title from cua.list_workflows.");
  EXPECT_EQ(tools[5].input_schema["properties"].dump(),
            R"({"context":{"description":"Optional task description for synthesis.","type":"string"},)"
            R"("name":{"description":"Optional workflow name.","type":"string"}})");
  EXPECT_NE(tools[5].description.find("stop hotkey \xe2\x80\x94 do not"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::mcp
