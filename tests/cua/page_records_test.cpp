#include <gtest/gtest.h>

#include "cua/recording_draft/recorded_action.hpp"
#include "cua/recorded_action_json.hpp"
#include "cua/selector_strength.hpp"
#include "cua/web/dom_consequence.hpp"

namespace tavrin::cua {
namespace {

Result<DomSelector> read_dom(std::string_view text) {
  Result<RecordJson> json = parse_record_json(text);
  if (!json) return std::unexpected(json.error());
  return dom_selector_from_json(*json);
}

TEST(DomSelectorJson, ReadsObjectsAndArraysAndRefusesWhatIsNotASelector) {
  struct Case {
    const char* text;
    const char* written;  // compact JSON written back; null: the read fails
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"css":"#a"})", R"({"css":"#a"})"},
      {R"({"nth":null,"css":"#a","ancestors":[],"extra":5})", R"({"css":"#a"})"},
      {R"({"css":"#a","optionSet":[]})", R"({"css":"#a","optionSet":[]})"},
      {R"(["#a",["<ul>"],"near","input",null,null,3])",
       R"({"css":"#a","ancestors":["<ul>"],"nearbyText":"near","tag":"input","nth":3})"},
      {R"(["#a"])", R"({"css":"#a"})"},
      {R"({"css":"#a","ancestors":null})", nullptr},
      {R"({"css":"#a","nth":-1})", nullptr},
      {R"({"css":"#a","nth":1.5})", nullptr},
      {R"({"tag":"a"})", nullptr, "missing field `css`"},
      {R"({"css":"#a","css":"#b"})", nullptr, "duplicate field `css`"},
      {R"([])", nullptr},
  };
  for (const Case& c : cases) {
    Result<DomSelector> dom = read_dom(c.text);
    if (c.written == nullptr) {
      ASSERT_FALSE(dom) << c.text;
      if (*c.error != '\0') {
        EXPECT_EQ(dom.error().what(), c.error) << c.text;
      }
      continue;
    }
    ASSERT_TRUE(dom) << c.text << ": " << dom.error().what();
    EXPECT_EQ(compact_json_text(to_json(*dom)), c.written) << c.text;
  }
}

TEST(DomSelectorJson, ComboboxFields) {
  struct Case {
    const char* name;
    DomSelector dom;
    bool combobox;
  };
  const Case cases[] = {
      {"input inside a combobox", {.css = "i", .ancestors = {"<div>", R"(<div ROLE="COMBOBOX">)"}, .tag = "input"}, true},
      {"single quotes", {.css = "i", .ancestors = {"<div role='combobox'>"}, .tag = "textarea"}, true},
      {"autocompleter class", {.css = "i", .ancestors = {R"(<div class="Autocompleter">)"}, .tag = "input"}, true},
      {"upper-case tag, no role", {.css = "i", .ancestors = {"<div role='combobox'>"}, .tag = "INPUT"}, false},
      {"mixed-case combobox role", {.css = "i", .ancestors = {"<div role='combobox'>"}, .role = "ComboBox"}, true},
      {"div with the role but no ancestor", {.css = "i", .tag = "div", .role = "combobox"}, false},
      {"button inside a combobox", {.css = "i", .ancestors = {"<div role='combobox'>"}, .tag = "button"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_combobox_like(c.dom), c.combobox) << c.name;
}

std::optional<std::string> describe(std::string_view json) {
  Result<RecordJson> value = parse_record_json(json);
  EXPECT_TRUE(value) << json;
  Result<web::DomConsequence> report = web::dom_consequence_from_json(*value);
  EXPECT_TRUE(report) << json << ": " << (report ? "" : report.error().what());
  return report ? web::describe_consequence(*report) : std::nullopt;
}

TEST(DomConsequence, FixedTexts) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"settleMs":120,"added":2,"removed":1})",
       "After the action the page settled in 120ms (2 element(s) added, 1 removed) - nothing notable became visible."},
      {R"({"changed":3,"changedDetail":[{"selector":"#t","what":"text","from":"a","to":"b"}]})",
       "After the action the page settled in 0ms (3 updated in place)\nNotable in-place changes:\n  - #t text: \"a\" → \"b\""},
      {R"({"added":1,"appeared":[["#d","Saved \"ok\"","dialog"],{"selector":"#e"}],"removedDetail":[{"selector":"#x","role":"row"}]})",
       "After the action the page settled in 0ms (1 element(s) added). Notable elements that appeared:\n"
       "  - dialog #d \"Saved \"ok\"\"\n  -  #e \"\"\nNotable elements that disappeared:\n  - row #x \"\""},
      {R"({"settleMs":50,"removedDetail":[{"selector":"#x"}]})",
       "Within 50ms of the action the page showed NO observable response — nothing appeared, disappeared, or "
       "changed. The action may have had no effect (or its effect isn't visible in the DOM)."},
      {R"({"changedDetail":[{"selector":"#x"}]})", std::nullopt},
      {R"([0,0,0,0,[]])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.json), c.text) << c.json;
}

}  // namespace
}  // namespace tavrin::cua
