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
      {R"({"steps":[]})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `steps`"},
      {R"({"name":"a","name":"b","steps":[]})", "duplicate field `name`"},
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","kind":"Agent"}]})",
       "unknown variant `Agent`, expected one of `deterministic`, `flexible`, `parametric`, `dynamic`, `agent`"},
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","selector":{"dom":{"tag":"a"}}}]})",
       "missing field `css`"},
      {R"({"name":"a","steps":[],"groups":[{"id":"g","role":"r","separator":"","fieldRoles":[],"rows":[]}]})",
       "missing field `rowLiterals`"},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f","iterable":"folder"}]})", ""},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f","iterable":{"folder":"/x"}}]})",
       ""},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f",)"
       R"("iterable":{"items":[],"folder":{"path":"/"}}}]})",
       ""},
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","hint":null}]})", "invalid type: null, expected a string"},
      // A kind and a loop's "single" are strings only, never an object naming them.
      {R"({"name":"a","steps":[{"actionType":"c","app":"x","kind":{"agent":null}}]})",
       "invalid type: map, expected enum StepKind"},
      {R"({"name":"a","steps":[],"rerod":[{"id":"l","start":0,"end":1,"itemVar":"f","iterable":{"single":null}}]})",
       ""},
      {R"({"name":"a","steps":[],"requiredVariables":[{"key":"k","label":"l","stepIndex":-1}]})", ""},
      {R"({"name":"a","steps":[]} {})", ""},
      {R"([])", "invalid type: sequence, expected struct ReplayWorkflow"},
      {R"({"name":"a","steps":[],"intent":["g"]})", "invalid type: sequence, expected struct WorkflowIntent"},
  };
  for (const Case& c : cases) {
    auto workflow = parse_replay_workflow(c.text);
    ASSERT_FALSE(workflow) << c.text;
    if (*c.error) {
      EXPECT_EQ(workflow.error().what(), c.error) << c.text;
    }
  }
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
