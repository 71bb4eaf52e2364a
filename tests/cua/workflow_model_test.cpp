// The workflow file's form: defaults when reading, omission rules and order when writing, the pretty
// form's exact bytes, and what makes a file unreadable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/recorded_action_json.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {
namespace {

std::string compact_round_trip(std::string_view text) {
  auto workflow = parse_replay_workflow(text);
  if (!workflow) return "error: " + workflow.error().what();
  return compact_json_text(to_json(*workflow));
}

TEST(WorkflowModel, ReadsDefaultsAndWritesBackOnlyWhatCarriesSomething) {
  struct Case {
    const char* read;
    const char* written;
  };
  const Case cases[] = {
      {R"({"name":"a","steps":[]})", R"({"name":"a","recordedAt":"","steps":[]})"},
      {R"({"steps":[{"app":"x","actionType":"click","future":{"k":[1]}}],"name":"a","sourceHashes":{},"rerod":[]})",
       R"({"name":"a","recordedAt":"","steps":[{"actionType":"click","app":"x","hint":"","kind":"deterministic"}]})"},
      // flexible reads as parametric; false flags go, a false submit stays; rationale is last.
      {R"({"name":"a","steps":[{"actionType":"type","app":"x","rationale":"r","kind":"flexible","submit":false,)"
       R"("lowConfidence":false,"hintEdited":true,"guard":{"fragile":false},"selector":{"row":null}}]})",
       R"({"name":"a","recordedAt":"","steps":[{"actionType":"type","app":"x","selector":{"ordinal":0},)"
       R"("submit":false,"hint":"","kind":"parametric","guard":{},"hintEdited":true,"rationale":"r"}]})"},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":1,"end":3,"itemVar":"f"},)"
       R"({"id":"m","start":0,"end":1,"itemVar":"g","iterable":{"folder":{"path":"/r"}}},)"
       R"({"id":"n","start":0,"end":1,"itemVar":"h","iterable":{"items":["/a"]},"hint":"each"}]})",
       R"({"name":"a","recordedAt":"","steps":[],"rerod":[{"id":"l","start":1,"end":3,"itemVar":"f","hint":"",)"
       R"("iterable":"single"},{"id":"m","start":0,"end":1,"itemVar":"g","hint":"","iterable":{"folder":)"
       R"({"path":"/r"}}},{"id":"n","start":0,"end":1,"itemVar":"h","hint":"each","iterable":{"items":["/a"]}}]})"},
      {R"({"name":"a","steps":[],"requiredVariables":[{"label":"L","key":"k"}],"intent":{"notes":[]},)"
       R"("sourceStats":{"/p":{"size":3,"mtime":-1}},"sourceHashes":{"/p":"00","/p":"ff"},)"
       R"("groups":[{"id":"g0","role":"r","separator":"\n","fieldRoles":[],"rowLiterals":[""],"rows":[["1"]]}]})",
       R"({"name":"a","recordedAt":"","steps":[],"groups":[{"id":"g0","role":"r","separator":"\n","fieldRoles":[],)"
       R"("rowLiterals":[""],"rows":[["1"]]}],"sourceHashes":{"/p":"ff"},"sourceStats":{"/p":{"size":3,"mtime":-1}},)"
       R"("intent":{"goal":""},"requiredVariables":[{"key":"k","label":"L","stepIndex":0,)"
       R"("originalKind":"deterministic"}]})"},
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","kind":"agent",)"
       R"("selector":{"dom":{"css":"#x","optionSet":[],"ancestors":[]}}}]})",
       R"({"name":"a","recordedAt":"","steps":[{"actionType":"c","app":"x","selector":{"ordinal":0,)"
       R"("dom":{"css":"#x","optionSet":[]}},"hint":"","kind":"agent"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_round_trip(c.read), c.written) << c.read;
}

TEST(WorkflowModel, LoopSourcesInTheirExternallyTaggedForm) {
  EXPECT_EQ(to_json(LoopIterable{LoopSingle{}}).dump(), R"("single")");
  EXPECT_EQ(to_json(LoopIterable{LoopItems{}}).dump(), R"({"items":[]})");
  EXPECT_EQ(to_json(LoopIterable{LoopFolder{"/in", std::nullopt}}).dump(), R"({"folder":{"path":"/in"}})");
  EXPECT_EQ(to_json(LoopIterable{LoopFolder{"/in", "*.pdf"}}).dump(), R"({"folder":{"path":"/in","glob":"*.pdf"}})");
}

TEST(WorkflowModel, RefusesAnUnreadableFileAsAWhole) {
  struct Case {
    const char* text;
    const char* error;  // empty: any error
  };
  const Case cases[] = {
      {R"({"steps":[]})", "missing field `name` at line 1 column 12"},
      {R"({"name":"a"})", "missing field `steps` at line 1 column 12"},
      {R"({"name":"a","name":"b","steps":[]})", "duplicate field `name` at line 1 column 22"},
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","kind":"Agent"}]})",
       "unknown variant `Agent`, expected one of `deterministic`, `flexible`, `parametric`, `dynamic`, `agent` at line 1 column 63"},
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","selector":{"dom":{"tag":"a"}}}]})",
       "missing field `css` at line 1 column 78"},
      {R"({"name":"a","steps":[],"groups":[{"id":"g","role":"r","separator":"","fieldRoles":[],"rows":[]}]})",
       "missing field `rowLiterals` at line 1 column 95"},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f","iterable":"folder"}]})", ""},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f","iterable":{"folder":"/x"}}]})",
       ""},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f",)"
       R"("iterable":{"items":[],"folder":{"path":"/"}}}]})",
       ""},
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","hint":null}]})", "invalid type: null, expected a string at line 1 column 60"},
      // A kind and a loop's "single" are strings only, never an object naming them.
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","kind":{"agent":null}}]})",
       "invalid type: map, expected enum StepKind at line 1 column 70"},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f","iterable":{"single":null}}]})",
       ""},
      {R"({"name":"a","steps":[],"requiredVariables":[{"key":"k","label":"l","stepIndex":-1}]})", ""},
      {R"({"name":"a","steps":[]} {})", ""},
      {R"([])", "invalid type: sequence, expected struct ReplayWorkflow at line 1 column 2"},
      {R"({"name":"a","steps":[],"intent":["g"]})", "invalid type: sequence, expected struct WorkflowIntent at line 1 column 37"},
  };
  for (const Case& c : cases) {
    auto workflow = parse_replay_workflow(c.text);
    ASSERT_FALSE(workflow) << c.text;
    if (*c.error) {
      EXPECT_EQ(workflow.error().what(), c.error) << c.text;
    }
  }
}

// A file edited by hand says where its fault is: the member of the wrong type, or the end of the object
// that lacks one.
TEST(WorkflowModel, AnUnreadableFileSaysWhereTheFaultIs) {
  const std::string step_without_app =
      "{\n"
      "  \"name\": \"w\",\n"
      "  \"steps\": [\n"
      "    {\"actionType\": \"click\", \"app\": \"mousepad\"},\n"
      "    {\n"
      "      \"actionType\": \"click\"\n"
      "    }\n"
      "  ]\n"
      "}";
  auto missing = parse_replay_workflow(step_without_app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "missing field `app` at line 7 column 5");
  EXPECT_TRUE(missing.error().code().empty());

  const std::string label_as_number =
      "{\n"
      "  \"name\": \"w\",\n"
      "  \"steps\": [{\"actionType\": \"click\", \"app\": \"mousepad\",\n"
      "             \"typedText\": 5}]\n"
      "}";
  auto wrong = parse_replay_workflow(label_as_number);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what(), "invalid type: integer `5`, expected a string at line 4 column 27");
}

TEST(WorkflowModel, PrettyFormIsTwoSpacesWithoutAFinalLineBreak) {
  ReplayWorkflow workflow{.name = "note-sum", .recorded_at = "2026-03-05 14:07:09"};
  workflow.steps.push_back(ReplayStep{.action_type = "click", .app = "gnome-calculator",
                                      .selector = ElementSelector{.role = "Button", .label = "7"},
                                      .hint = "Press 7"});
  workflow.intent = WorkflowIntent{.goal = "Add", .notes = {}};
  const std::string text = workflow_json_text(workflow);
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"note-sum\",\n"
            "  \"recordedAt\": \"2026-03-05 14:07:09\",\n"
            "  \"steps\": [\n"
            "    {\n"
            "      \"actionType\": \"click\",\n"
            "      \"app\": \"gnome-calculator\",\n"
            "      \"selector\": {\n"
            "        \"role\": \"Button\",\n"
            "        \"label\": \"7\",\n"
            "        \"ordinal\": 0\n"
            "      },\n"
            "      \"hint\": \"Press 7\",\n"
            "      \"kind\": \"deterministic\"\n"
            "    }\n"
            "  ],\n"
            "  \"intent\": {\n"
            "    \"goal\": \"Add\"\n"
            "  }\n"
            "}");
  auto again = parse_replay_workflow(text);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*again, workflow);
  EXPECT_EQ(workflow_json_text(*again), text);
  ReplayWorkflow empty{.name = "e"};
  EXPECT_EQ(workflow_json_text(empty), "{\n  \"name\": \"e\",\n  \"recordedAt\": \"\",\n  \"steps\": []\n}");
}

TEST(WorkflowModel, EmbeddedFormAddsTheMembersToAnotherObject) {
  nlohmann::ordered_json object = {{"revision", "abc"}};
  append_workflow_members(object, ReplayWorkflow{.name = "w", .display_title = "W"});
  EXPECT_EQ(object.dump(), R"({"revision":"abc","name":"w","recordedAt":"","displayTitle":"W","steps":[]})");
}

}  // namespace
}  // namespace tavrin::cua
