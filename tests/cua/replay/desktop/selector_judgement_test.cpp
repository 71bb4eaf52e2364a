#include <gtest/gtest.h>

#include "cua/replay/desktop/selector_judgement.hpp"

namespace tavrin::cua::replay {
namespace {

ElementSelector page_selector(std::string css, std::optional<std::string> nearby = std::nullopt) {
  return {.dom = DomSelector{.css = std::move(css), .nearby_text = std::move(nearby)}};
}

TEST(SelectorJudgement, StrengthOfWebAndDesktopSelectors) {
  struct Case {
    const char* name;
    ElementSelector selector;
    bool weak;
  };
  const Case cases[] = {
      {"css with a name attribute", page_selector("form > input[name=q]"), false},
      {"css with an id", page_selector("#save"), false},
      {"positions and a two-letter nearby text", page_selector("div > span:nth-child(2)", " ab "), true},
      {"positions and a five-letter nearby text", page_selector("div > span:nth-child(2)", "Total"), false},
      {"positions without nearby text", page_selector("div > span"), true},
      {"role and a two-letter label", {.role = "Button", .label = "OK"}, true},
      {"the same with an identifier", {.role = "Button", .label = "OK", .identifier = "okButton"}, false},
      {"a generated identifier alone", {.role = "Button", .identifier = "view_12"}, true},
      {"a placeholder", {.role = "TextField", .placeholder = "Search"}, false},
      {"a role alone", {.role = "Button"}, true},
      {"a three-letter label", {.role = "Button", .label = " Add "}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(selector_is_weak(c.selector), c.weak) << c.name;
}

TEST(SelectorJudgement, GeneratedIdentifiers) {
  const std::pair<const char*, bool> cases[] = {
      {"123456", true},       {"ab12345", false},  {"react-select", false}, {"react-select-3", true},
      {":r1:", true},         {"view_1", true},    {"view1", false},        {"ember12", true},
      {"saveButton", false},  {"x-999999", true},
  };
  for (const auto& [id, generated] : cases) EXPECT_EQ(looks_generated_identifier(id), generated) << id;
}

TEST(SelectorJudgement, LowConfidenceSteps) {
  const ElementSelector strong{.role = "Button", .label = "Save all"};
  struct Case {
    const char* name;
    ReplayStep step;
    bool low;
  };
  const Case cases[] = {
      {"click without selector", {.action_type = "click"}, true},
      {"type without selector", {.action_type = "type"}, false},
      {"click with a role alone", {.action_type = "click", .selector = ElementSelector{.role = "Button"}}, true},
      {"type with an empty label", {.action_type = "type", .selector = ElementSelector{.label = ""}}, false},
      {"type with a role alone", {.action_type = "type", .selector = ElementSelector{.role = "TextField"}}, true},
      {"strong click", {.action_type = "click", .selector = strong}, false},
      {"fragile guard", {.action_type = "click", .selector = strong, .guard = StepGuard{.fragile = true}}, true},
      {"edited hint beats a fragile guard",
       {.action_type = "click", .guard = StepGuard{.fragile = true}, .hint_edited = true}, false},
      {"key press", {.action_type = "key_press"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(step_is_low_confidence(c.step), c.low) << c.name;
}

TEST(SelectorJudgement, DescriptionsOfSelectors) {
  const std::pair<ElementSelector, const char*> cases[] = {
      {{.role = "ListItem", .column_header = "Total", .row = 0}, "ListItem in \"Total\" column, row 1"},
      {{.role = "ListItem", .column_header = "Total"}, "ListItem in \"Total\" column"},
      {{.role = "Button", .label = "Save"}, "Button \"Save\""},
      {{.label = "Save"}, "element \"Save\""},
      {{.role = "TextField", .labeled_by = "Name"}, "TextField labelled \"Name\""},
      {{.role = "Button", .identifier = "ok"}, "Button #ok"},
      {{.role = "TextField", .placeholder = "Search"}, "TextField (placeholder \"Search\")"},
      {{.role = "Button"}, "Button"},
      {{.dom = DomSelector{.css = "a.more", .nearby_text = "More", .role = "link"}}, "link \"More\" (a.more)"},
      {{.role = "Link", .dom = DomSelector{.css = "a.more", .role = "link"}}, "Link (a.more)"},
  };
  for (const auto& [selector, text] : cases) EXPECT_EQ(describe_selector(selector), text);
}

TEST(SelectorJudgement, ListOptions) {
  const std::pair<DomSelector, bool> cases[] = {
      {{.css = "li", .ancestors = {"div role=\"grid\""}, .role = "option"}, false},
      {{.css = "li", .role = "Option"}, true},
      {{.css = "div.PickItem"}, true},
      {{.css = "td", .role = "gridcell"}, false},
      {{.css = "span", .ancestors = {"ul ROLE='LISTBOX'"}}, true},
      {{.css = "span", .ancestors = {"div.panel"}}, false},
  };
  for (const auto& [dom, option] : cases) EXPECT_EQ(is_list_option_element(dom), option) << dom.css;
}

TEST(SelectorJudgement, DigestFollowsEveryWrittenField) {
  ReplayWorkflow workflow{.name = "w", .steps = {ReplayStep{.action_type = "click", .app = "editor"}}};
  const Result<std::string> before = workflow_content_digest(workflow);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 64u);
  workflow.steps[0].low_confidence = true;
  const Result<std::string> after = workflow_content_digest(workflow);
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);
}

}  // namespace
}  // namespace tavrin::cua::replay
