// Which synthesised steps are audited before saving, and which rows of a line-item answer are kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/agent_checks.hpp"

namespace tavrin::cua {
namespace {

TEST(RiskyStep, ValuedAndUncertainStepsAreAudited) {
  const ElementSelector strong{.role = "TextField", .label = "Amount"};
  const ElementSelector weak{.role = "TextField", .label = "x"};
  const SlotMeta derived{.kind = "derived"};
  struct Case {
    const char* name;
    ReplayStep step;
    bool risky;
  };
  const Case cases[] = {
      {"derived typed value", {.action_type = "type", .app = "a", .selector = strong, .slot = derived}, true},
      {"derived value on a click", {.action_type = "click", .app = "a", .selector = strong, .slot = derived}, false},
      {"plain typing", {.action_type = "type", .app = "a", .selector = strong}, false},
      {"weak typing", {.action_type = "type", .app = "a", .selector = weak}, true},
      {"click without selector", {.action_type = "click", .app = "a"}, true},
      {"click on a list option",
       {.action_type = "click", .app = "a", .selector = ElementSelector{.dom = DomSelector{.css = "li", .role = "option"}}},
       false},
      {"document clear, low confidence", {.action_type = "clear_document", .app = "a"}, false},
      {"agent with a derived slot", {.action_type = "type", .app = "a", .selector = strong, .kind = StepKind::agent, .slot = derived}, false},
      {"low-confidence agent", {.action_type = "type", .app = "a", .selector = weak, .kind = StepKind::agent, .slot = derived}, true},
      {"judgment key press", {.action_type = "key_press", .app = "a", .slot = SlotMeta{.kind = "judgment"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_risky_step(c.step), c.risky) << c.name;
}

TEST(GroupRow, KeepsOnlyFullRowsOfText) {
  using Row = std::optional<std::vector<std::string>>;
  const std::vector<std::string> abc = {"a", "b", "c"};
  EXPECT_EQ(parse_group_row(nlohmann::json::parse(R"(["a","b","c"])"), 3), Row(abc));
  EXPECT_EQ(parse_group_row(nlohmann::json::parse(R"(["a",7,"b","c"])"), 3), Row(abc));
  EXPECT_EQ(parse_group_row(nlohmann::json::parse(R"(["a","","c"])"), 3), std::nullopt);
  EXPECT_EQ(parse_group_row(nlohmann::json::parse(R"(["a","b"])"), 3), std::nullopt);
  EXPECT_EQ(parse_group_row(nlohmann::json::parse(R"({"a":"b"})"), 3), std::nullopt);
}

}  // namespace
}  // namespace tavrin::cua
