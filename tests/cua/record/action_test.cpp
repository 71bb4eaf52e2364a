// The recorded action's JSON form: what is required, how absent members are written and read back,
// the array form and the timestamp's text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/recording_draft/recorded_action.hpp"
#include "cua/recorded_action_json.hpp"

namespace tavrin::cua {
namespace {

std::string round_trip(std::string_view text) {
  auto action = parse_recorded_action(text);
  if (!action) return "error: " + action.error().what();
  return compact_json_text(to_json(*action));
}

TEST(RecordedAction, WritesAbsentMembersAsTheRecordSays) {
  struct Case {
    const char* read;
    const char* written;
  };
  const Case cases[] = {
      // The five always-written members become null; the last five are left out; unknown ones are lost.
      {R"({"timestamp":"2024-05-01T12:34:56Z","app":"a","action_type":"click","future":[1]})",
       R"({"timestamp":"2024-05-01T12:34:56Z","app":"a","action_type":"click","element_role":null,)"
       R"("element_label":null,"typed_text":null,"key_name":null,"ax_tree":null})"},
      {R"({"app":"a","action_type":"x","timestamp":"2024-05-01T12:34:56Z","element_role":null,"selector":null,)"
       R"("source":{"text":"t"},"dom_after":null})",
       R"({"timestamp":"2024-05-01T12:34:56Z","app":"a","action_type":"x","element_role":null,)"
       R"("element_label":null,"typed_text":null,"key_name":null,"ax_tree":null,"source":{"text":"t"}})"},
      // An offset is converted to UTC; the fraction takes as many digits as it needs.
      {R"({"timestamp":"2024-05-01T14:34:56.25+02:00","app":"a","action_type":"type","selector":{}})",
       R"({"timestamp":"2024-05-01T12:34:56.250Z","app":"a","action_type":"type","element_role":null,)"
       R"("element_label":null,"typed_text":null,"key_name":null,"ax_tree":null,"selector":{"ordinal":0}})"},
      {R"(["2024-05-01T12:34:56.0015Z","a","k","Button","",null,"ctrl+s",null])",
       R"({"timestamp":"2024-05-01T12:34:56.001500Z","app":"a","action_type":"k","element_role":"Button",)"
       R"("element_label":"","typed_text":null,"key_name":"ctrl+s","ax_tree":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.read), c.written) << c.read;
}

TEST(RecordedAction, RefusesWhatIsNotAnAction) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"timestamp":"2024-05-01T12:34:56Z","action_type":"click"})", "missing field `app`"},
      {R"({"timestamp":"2024-05-01T12:34:56Z","app":"a","action_type":"k","key_name":"a","key_name":"b"})",
       "duplicate field `key_name`"},
      {R"({"timestamp":"2024-05-01T12:34:56Z","app":"a","action_type":"k","source":{"label":"f"}})",
       "missing field `text`"},
      {R"(["2024-05-01T12:34:56Z","a","k",null,null,null,null])",
       "invalid length 7, expected struct RecordedAction with 13 elements"},
      {R"({"timestamp":"2024-05-01T12:34:56Z","app":5,"action_type":"k"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"timestamp":"2024-05-01T12:34:56Z","app":"a","action_type":"k","selector":{"ordinal":null}})",
       "invalid type: null, expected u64"},
  };
  for (const Case& c : cases) {
    auto action = parse_recorded_action(c.text);
    ASSERT_FALSE(action) << c.text;
    EXPECT_EQ(action.error().what(), c.error) << c.text;
  }
  // A day's offset and a date that does not exist are refused by the date reader.
  EXPECT_FALSE(parse_recorded_action(R"({"timestamp":"2024-05-01T12:34:56+24:00","app":"a","action_type":"k"})"));
  EXPECT_FALSE(parse_recorded_action(R"({"timestamp":"2024-02-30T12:34:56Z","app":"a","action_type":"k"})"));
  // Fourteen values are more than the record has.
  EXPECT_FALSE(parse_recorded_action(
      R"(["2024-05-01T12:34:56Z","a","k",null,null,null,null,null,null,null,null,null,null,null])"));
}

TEST(RecordedAction, FullRecordSurvivesTheFile) {
  RecordedAction action{
      .timestamp = ActionTime(std::chrono::nanoseconds(1'714'566'896'123'456'789)),
      .app = "gnome-calculator",
      .action_type = "click",
      .element_role = "Button",
      .element_label = "7",
      .ax_tree = "Window \"Calculator\"\n  Button \"7\"",
      .selector = ElementSelector{.role = "Button", .label = "7", .row = 2, .ordinal = 1,
                                  .dom = DomSelector{.css = "#b7", .option_set = std::vector<std::string>{}}},
      .source = SourceCapture{.text = "héllo wörld", .label = "invoice.txt"},
      .value_before = "",
      .ax_tree_after = "after",
  };
  const std::string text = compact_json_text(to_json(action));
  EXPECT_NE(text.find(R"("timestamp":"2024-05-01T12:34:56.123456789Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("dom":{"css":"#b7","optionSet":[]})"), std::string::npos) << text;
  auto again = parse_recorded_action(text);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*again, action);
}

TEST(RecordedAction, APasswordFieldsValueIsNeverWritten) {
  const RecordedAction by_role{.app = "zenity", .action_type = "type", .element_role = "SecureTextField",
                               .typed_text = "hunter2", .value_before = "hunter"};
  RecordedAction by_selector{.app = "zenity", .action_type = "type", .typed_text = "hunter2"};
  by_selector.selector = ElementSelector{.role = "SecureTextField"};
  for (const RecordedAction& action : {by_role, by_selector}) {
    const std::string text = compact_json_text(to_json(action));
    EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("typed_text":null)"), std::string::npos) << text;
  }
  RecordedAction plain = by_role;
  plain.element_role = "TextField";
  EXPECT_NE(compact_json_text(to_json(plain)).find("hunter2"), std::string::npos);
}

TEST(SourceCapture, ReadsObjectsAndPairs) {
  EXPECT_EQ(*parse_source_capture(R"({"label":null,"text":"t","other":1})"), (SourceCapture{"t", std::nullopt}));
  EXPECT_EQ(*parse_source_capture(R"(["t","Inbox"])"), (SourceCapture{"t", "Inbox"}));
  EXPECT_EQ(compact_json_text(to_json(SourceCapture{"t", std::nullopt})), R"({"text":"t"})");
  EXPECT_EQ(*parse_source_capture(R"(["t",null])"), (SourceCapture{"t", std::nullopt}));
  for (const char* text : {R"(["t","l","x"])", R"(["t"])"}) {
    auto wrong = parse_source_capture(text);
    ASSERT_FALSE(wrong) << text;
    EXPECT_EQ(wrong.error().what(), "invalid length " + std::to_string(nlohmann::json::parse(text).size()) +
                                        ", expected struct SourceCapture with 2 elements");
  }
  EXPECT_EQ(parse_source_capture(R"({"label":"l"})").error().what(), "missing field `text`");
}

TEST(ElementSelector, EqualityIsExact) {
  ElementSelector a{.role = "Button", .label = "OK"};
  ElementSelector b = a;
  EXPECT_EQ(a, b);
  b.label = "ok";
  EXPECT_NE(a, b);
  b = a;
  b.dom = DomSelector{.css = "x"};
  EXPECT_NE(a, b);
  auto read = parse_element_selector(R"({"row":null,"label":"OK","role":"Button"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, a);
}

TEST(RecordJson, KeepsRepeatedMembersForTheReaderAndLimitsNesting) {
  auto value = parse_record_json(R"( {"a":1,"a":2} )");
  ASSERT_TRUE(value) << value.error().what();
  EXPECT_EQ(value->size(), 2u);
  EXPECT_FALSE(parse_record_json(R"({"a":1} x)"));
  EXPECT_FALSE(parse_record_json(std::string(300, '[') + std::string(300, ']')));
}

}  // namespace
}  // namespace tavrin::cua
