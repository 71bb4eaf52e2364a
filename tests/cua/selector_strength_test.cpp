// Selector strength, generated identifiers, low-confidence steps and pop-up list options.
#include <gtest/gtest.h>

#include "cua/selector_strength.hpp"

namespace tavrin::cua {
namespace {

DomSelector dom(std::string css, std::optional<std::string> nearby = std::nullopt) {
  return DomSelector{.css = std::move(css), .nearby_text = std::move(nearby)};
}

TEST(SelectorStrength, WeakUnlessSomethingTrustworthyAnchorsIt) {
  struct Case {
    const char* name;
    ElementSelector selector;
    bool weak;
  };
  const Case cases[] = {
      {"css id", {.dom = dom("form #total")}, false},
      {"css name attribute", {.dom = dom("input[name=q]")}, false},
      {"tags and positions, two-letter nearby text", {.dom = dom("div > input:nth-child(2)", " OK ")}, true},
      {"tags and positions, five letters", {.dom = dom("div > input:nth-child(2)", "Total")}, false},
      {"tags only, no nearby text", {.dom = dom("div > span")}, true},
      {"role and two-letter label", {.role = "Button", .label = "OK"}, true},
      {"with a plain identifier", {.role = "Button", .label = "OK", .identifier = "okButton"}, false},
      {"with a generated identifier", {.role = "Button", .label = "OK", .identifier = "view_12"}, true},
      {"placeholder", {.placeholder = "Search"}, false},
      {"role alone", {.role = "Button"}, true},
      {"label of three characters", {.label = " Sum "}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(selector_is_weak(c.selector), c.weak) << c.name;
}

TEST(SelectorStrength, GeneratedIdentifiers) {
  const std::pair<const char*, bool> cases[] = {
      {"123456", true},     {"btn12345", false},    {"react-select", false}, {"react-7", true},
      {":r1:", true},       {"view_12", true},      {"ember7", true},        {"emb7", false},
      {"saveButton", false}, {"row-1-col-2", false},
  };
  for (const auto& [id, generated] : cases) EXPECT_EQ(looks_generated_identifier(id), generated) << id;
}

TEST(SelectorStrength, LowConfidenceSteps) {
  ReplayStep click{.action_type = "click", .app = "a"};
  ReplayStep typing{.action_type = "type", .app = "a"};
  EXPECT_TRUE(step_is_low_confidence(click));
  EXPECT_FALSE(step_is_low_confidence(typing));
  typing.selector = ElementSelector{.role = "TextField", .label = "x"};
  EXPECT_TRUE(step_is_low_confidence(typing));
  click.selector = ElementSelector{.role = "Button", .label = "Save"};
  EXPECT_FALSE(step_is_low_confidence(click));
  click.guard = StepGuard{.fragile = true};
  EXPECT_TRUE(step_is_low_confidence(click));
  click.hint_edited = true;
  EXPECT_FALSE(step_is_low_confidence(click));
  EXPECT_FALSE(step_is_low_confidence(ReplayStep{.action_type = "key_press", .app = "a"}));
}

TEST(SelectorStrength, ListOptions) {
  struct Case {
    const char* name;
    DomSelector dom;
    bool option;
  };
  const Case cases[] = {
      {"own role option", {.css = "li", .role = "Option"}, true},
      {"option inside a grid", {.css = "li", .ancestors = {R"(<div ROLE="grid">)"}, .role = "option"}, false},
      {"grid cell", {.css = "[role='option']", .role = "gridcell"}, false},
      {"css marker", {.css = R"(ul > LI[role="option"])"}, true},
      {"ancestor listbox", {.css = "li:nth-child(3)", .ancestors = {"<ul role='listbox'>"}}, true},
      {"plain button", {.css = "button.save"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_list_option_element(c.dom), c.option) << c.name;
}

}  // namespace
}  // namespace tavrin::cua
