#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "cua/computer/fake_desktop.hpp"
#include "cua/step_agent/context_blocks.hpp"
#include "cua/step_agent/element_list.hpp"
#include "cua/step_agent/guards.hpp"
#include "cua/step_agent/tool_catalogue.hpp"

namespace tavrin::cua::step_agent {
namespace {

using nlohmann::json;

TEST(TargetMatch, Cases) {
  struct Case {
    std::string target;
    std::string line;
    bool matches;
  };
  const Case cases[] = {
      // Half of the words is enough, the role word among them: "button" is in the Cancel button's line.
      {"Save button", "[7] Button \"Cancel\"", true},
      {"Save draft button", "[7] Button \"Cancel\"", false},
      {"Save button", "[7] Button \"Save\"", true},
      {"Submit order button", "[3] Button \"Submit order\"", true},
      {"Button \"Submit\"", "[3] Button \"Submit order\"", true},
      {"Button \"Submit\"", "[3] Button \"Send\"", false},
      {"\u201cSubmit\u201d", "[3] Button \"Submit\"", true},
      {"Button \"\"", "[3] Button \"Send\"", true},  // an empty quote falls back to the words: the role alone
      {"x", "[3] Button \"Send\"", true},           // no piece of two bytes
      // Words part at every character that is no letter or digit, emoji and full-width brackets included.
      {"\U0001F512 Save button", "[7] Button \"Cancel\"", true},
      {"Save\uFF08draft\uFF09", "[3] Button \"Save draft\"", true},
      {"\u00E9t\u00E9 r\u00E9sum\u00E9", "[3] Link \"R\u00E9sum\u00E9 d'\u00E9t\u00E9\"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(target_matches_line(c.target, c.line), c.matches) << c.target << " / " << c.line;
}

TEST(ActionCheck, MismatchOnlyForIndexedActionsWithAListedLine) {
  const std::string list = "[1] Window \"w\"\n  [7] Button \"Cancel\"";
  const json mismatch = {{"index", 7}, {"target", "Button \"Save\""}};
  EXPECT_EQ(check_action_target(nullptr, {"click", mismatch}, list, {}, 0),
            "REFUSED — index/target mismatch: you said the target is Button \"Save\", but element [7] is: [7] "
            "Button \"Cancel\". Act on the index from the target's OWN line in the list; if it isn't listed, scroll or use "
            "read_screen.");
  EXPECT_EQ(check_action_target(nullptr, {"wait", mismatch}, list, {}, 0), std::nullopt);
  EXPECT_EQ(check_action_target(nullptr, {"click", json{{"index", 7}, {"target", "   "}}}, list, {}, 0), std::nullopt);
  EXPECT_EQ(check_action_target(nullptr, {"click", json{{"index", 3.0}, {"target", "Save"}}}, list, {}, 0),
            std::nullopt);
  EXPECT_EQ(check_action_target(nullptr, {"click", json{{"index", "7"}, {"target", "Save"}}}, list, {}, 0),
            std::nullopt);
}

// A window whose buttons the list showed as it was read; their live titles change after that.
TEST(ActionCheck, AStaleListIsRefusedWhenTheLiveLabelNoLongerHoldsTheListedOne) {
  auto desktop = std::make_shared<computer::testing::FakeDesktop>();
  desktop->add_process(7, "editor");
  desktop->add_window(70, 7, "editor", "editor");
  auto node = [](std::string role, std::string name) {
    platform::AccessibleInfo info;
    info.role = std::move(role);
    info.name = std::move(name);
    return info;
  };
  desktop->add_node("/root", "", node("Window", "editor"));
  desktop->window_roots[70] = "/root";
  desktop->add_node("/save", "/root", node("Button", "Save"));
  desktop->add_node("/draft", "/root", node("Button", "Save draft"));
  desktop->add_node("/gone", "/root", node("Button", "Close"));
  computer::DesktopContext context;
  context.desktop = desktop;
  const std::optional<ElementRef> root = computer::element_from_window(context, 70);
  ASSERT_TRUE(root);
  std::vector<ElementRef> table;
  computer::WalkLimits limits;
  const std::string list = computer::render_element_subtree(context, *root, table, limits, 1000000000);
  ASSERT_EQ(table.size(), 4u);
  ASSERT_EQ(find_element_line(list, 1), "[1] Button \"Save\"");
  desktop->nodes["/save"].info.name = "Save draft";
  desktop->nodes["/draft"].info.name = "Saved";
  desktop->nodes["/gone"].info.name.clear();

  const auto click = [&](std::size_t index, std::size_t base = 0) {
    return check_action_target(&context, {"click", json{{"index", index}}}, list, table, base);
  };
  EXPECT_EQ(click(1), std::nullopt) << "Save draft still holds Save";
  EXPECT_EQ(click(2), "REFUSED — the screen shifted since you read it: element [2] no longer matches [2] Button "
                      "\"Save draft\". Pick a fresh index from the re-read list.");
  EXPECT_TRUE(click(3)) << "a live element without a label fails whenever the list showed one";
  EXPECT_EQ(click(4), std::nullopt) << "beyond the live table";
  EXPECT_EQ(click(2, 5), std::nullopt) << "below the table's first index";
  EXPECT_EQ(check_action_target(&context, {"wait", json{{"index", 2}}}, list, table, 0), std::nullopt);
  EXPECT_EQ(check_action_target(&context, {"click", json{{"index", 0}}}, "[0] Group", table, 0), std::nullopt)
      << "a line without a label is never stale";
}

TEST(ActionIdentity, IndexFreeAndTyped) {
  const std::string before = "[4] TextField \"Amount\"";
  const std::string after = "[9] TextField \"Amount\"";
  const auto a = action_signature({"type", json{{"index", 4}, {"text", " 42 "}}}, before);
  EXPECT_EQ(a, "type|textfield \"amount\"|42");
  EXPECT_EQ(a, action_signature({"type", json{{"index", 9}, {"text", "42"}}}, after));
  EXPECT_EQ(action_signature({"click", json{{"index", 3}}}, before), std::nullopt);
  EXPECT_EQ(action_signature({"wait", json::object()}, before), std::nullopt);
  EXPECT_EQ(describe_tool_arguments(json{{"text", "a b"}, {"index", 3}, {"submit", true}}),
            "index=3 submit=true text=\"a b\"");
  EXPECT_EQ(quoted_label_of_line("[5] Group"), std::nullopt);
  EXPECT_EQ(quoted_label_of_line("[5] Button \"Save"), "Save");
}

TEST(ToolCatalogue, SixteenEitherWay) {
  auto names = [](const std::vector<json>& tools) {
    std::vector<std::string> out;
    for (const json& t : tools) out.push_back(t["function"]["name"]);
    return out;
  };
  const std::vector<std::string> web = names(step_agent_tool_definitions(true));
  const std::vector<std::string> native = names(step_agent_tool_definitions(false));
  ASSERT_EQ(web.size(), 16u);
  ASSERT_EQ(native.size(), 16u);
  EXPECT_EQ(web[8], "navigate");
  EXPECT_EQ(native[14], "read_subtree");
  EXPECT_EQ(std::count(web.begin(), web.end(), "read_subtree"), 0);
  EXPECT_EQ(std::count(native.begin(), native.end(), "navigate"), 0);
  EXPECT_EQ(native.front(), "click");
  EXPECT_EQ(native[7], "done");
  EXPECT_EQ(native.back(), "step_done");
  EXPECT_EQ(std::set<std::string>(native.begin(), native.end()).size(), 16u);

  const std::vector<json> tools = step_agent_tool_definitions(false);
  // Members in key order; no `required` where nothing is required; empty `properties` kept.
  EXPECT_EQ(tools[15].dump(),
            "{\"function\":{\"description\":\"Call this once the recorded step's intent has been achieved so "
            "deterministic replay can resume.\",\"name\":\"step_done\",\"parameters\":{\"properties\":{},\"type\":"
            "\"object\"}},\"type\":\"function\"}");
  EXPECT_EQ(tools[7]["function"]["parameters"]["required"], json::array({"summary", "answer"}));
  EXPECT_EQ(tools[2]["function"]["parameters"]["required"], json::array({"index", "text"}));
  EXPECT_FALSE(tools[6]["function"]["parameters"].contains("required"));
  EXPECT_EQ(tools[6]["function"]["parameters"]["properties"]["source"]["enum"], json::array({"window"}));
  EXPECT_EQ(tools[11]["function"]["parameters"]["properties"]["x"]["type"], "number");
  EXPECT_EQ(tools[13]["function"]["parameters"]["properties"]["index"]["type"], "integer");
}

TEST(ContextBlocks, NeighboursAndNotes) {
  std::vector<ReplayStep> steps(12);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].app = "calc";
    steps[i].hint = "Step " + std::to_string(i + 1);
  }
  steps[2].hint.clear();
  steps[2].action_type = "type";
  steps[3].hint = std::string(95, 'h');
  EXPECT_EQ(earlier_steps_block(steps, 0), "");
  EXPECT_EQ(upcoming_steps_block(steps, 11), "");
  EXPECT_EQ(earlier_steps_block(steps, 8),
            "Earlier steps in this workflow (already completed — do NOT redo them):\n- 3. [calc] type\n- 4. [calc] " +
                std::string(80, 'h') + "…\n- 5. [calc] Step 5\n- 6. [calc] Step 6\n- 7. [calc] Step 7\n- 8. [calc] Step 8\n\n");
  EXPECT_EQ(upcoming_steps_block(steps, 8),
            "\n\nUpcoming steps (orientation ONLY — they run after this step; do NOT perform them, stop once THIS "
            "step's goal is achieved):\n- 10. [calc] Step 10\n- 11. [calc] Step 11\n- 12. [calc] Step 12\n");
  EXPECT_EQ(noted_values_block({}), "");
  EXPECT_EQ(noted_values_block({{"total", "41.20"}}),
            "Values noted earlier in this replay (use these where a field needs them):\n- total: 41.20\n\n");
}

}  // namespace
}  // namespace tavrin::cua::step_agent
