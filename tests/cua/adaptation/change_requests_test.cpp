// A change request's reclassify_steps answer applied to a workflow, and the edited-step guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/adaptation/change_requests.hpp"
#include "cua/adaptation/adaptation_fixture.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::make_step;

ReplayWorkflow five_steps() {
  ReplayWorkflow w;
  w.name = "w";
  for (int i = 1; i <= 5; ++i) {
    ReplayStep s = make_step("type", i <= 3 ? "mousepad" : "calc");
    s.hint = "step " + std::to_string(i);
    s.typed_text = "v" + std::to_string(i);
    s.template_text = "{{t}}";
    w.steps.push_back(s);
  }
  return w;
}

std::vector<std::string> hints(const ReplayWorkflow& w) {
  std::vector<std::string> out;
  for (const ReplayStep& s : w.steps) out.push_back(s.hint);
  return out;
}

TEST(ChangeRequests, ParseStepKindIsLenient) {
  const std::vector<std::pair<std::optional<std::string>, StepKind>> cases{
      {std::nullopt, StepKind::deterministic}, {"AGENT", StepKind::agent},      {"agent ", StepKind::deterministic},
      {"FLEXIBLE", StepKind::parametric},      {"Dynamic", StepKind::dynamic}, {"source", StepKind::deterministic}};
  for (const auto& [text, kind] : cases) EXPECT_EQ(parse_step_kind(text), kind) << text.value_or("(none)");
}

TEST(ChangeRequests, AdjustmentsSetKindValueAndHint) {
  ReplayWorkflow w = five_steps();
  w.steps[3].slot = SlotMeta{.kind = "source", .source = "receipt1.pdf"};
  const json arguments = {{"adjustments", json::array({{{"index", 3}, {"kind", "deterministic"}, {"value", "30"}},
                                                       {{"index", 2}, {"kind", "agent"}},
                                                       {{"index", 4}, {"kind", "agent"}, {"hint", "  read it again "}},
                                                       {{"index", 0}, {"kind", "agent"}},
                                                       {{"index", 1.0}, {"kind", "agent"}},
                                                       {{"index", 9}, {"kind", "agent"}},
                                                       {{"index", 1}, {"kind", 7}, {"hint", "first"}},
                                                       {{"index", 1}, {"kind", "flexible"}}})}};
  Result<StepChangeOutcome> changed = apply_step_changes(w, arguments, "type 42 instead", {});
  ASSERT_TRUE(changed) << changed.error().what();
  EXPECT_EQ(w.steps[2].typed_text, "30");
  EXPECT_FALSE(w.steps[2].template_text);
  EXPECT_EQ(w.steps[2].hint, "Type \"30\"");
  EXPECT_EQ(w.steps[1].kind, StepKind::agent);
  EXPECT_EQ(w.steps[1].hint, "Apply this change to the recorded step: type 42 instead");
  // A step whose value came from a source document keeps its kind; the hint still changes.
  EXPECT_EQ(w.steps[3].kind, StepKind::deterministic);
  EXPECT_EQ(w.steps[3].hint, "read it again");
  EXPECT_EQ(w.steps[0].kind, StepKind::parametric);
  EXPECT_EQ(changed->notes, (std::vector<std::string>{"adjust step 3 \u2192 deterministic value=\"30\"",
                                                      "adjust step 2 \u2192 agent hint=\"Apply this change to the recorded "
                                                      "step: type 42 instead\"",
                                                      "adjust step 4 \u2192 agent hint=\"read it again\"",
                                                      "adjust step 1 \u2192 ? hint=\"first\"",
                                                      "adjust step 1 \u2192 flexible hint=\"first\""}));
  EXPECT_EQ(changed->adjusted_count, 5u);  // step 1 adjusted twice counts twice
  EXPECT_EQ(changed->removed_count, 0u);
  EXPECT_EQ(changed->step_statuses[4].status, StepChangeStatus::kept);
  EXPECT_EQ(changed->step_statuses[0].status, StepChangeStatus::adjusted);
}

TEST(ChangeRequests, RefilledStepsCountOnceAndUploadStepsStayThemselves) {
  ReplayWorkflow w = five_steps();
  w.steps[0] = test::on_page(w.steps[0], "input[type='file']");
  const json arguments = {{"adjustments", json::array({{{"index", 1}, {"kind", "agent"}}, {{"index", 2}, {"kind", "dynamic"}}})}};
  Result<StepChangeOutcome> changed = apply_step_changes(w, arguments, "r", {1, 4});
  ASSERT_TRUE(changed);
  EXPECT_EQ(w.steps[0].kind, StepKind::deterministic);
  EXPECT_EQ(changed->adjusted_count, 3u);
  EXPECT_EQ(changed->step_statuses[4].status, StepChangeStatus::adjusted);
}

TEST(ChangeRequests, RemovalsAndInsertionsRebuildTheList) {
  ReplayWorkflow w = five_steps();
  w.steps[3].action_type = "app_switch";
  const json arguments = {{"removals", json::array({2, 4, 0, -1, "3", 9})},
                          {"insertions", json::array({{{"after_index", 2}, {"hint", "first after 2"}},
                                                      {{"after_index", 2}, {"app", "calc"}, {"hint", "second after 2"}},
                                                      {{"after_index", 0}, {"hint", " at the start"}},
                                                      {{"after_index", 99}, {"hint", "at the end"}},
                                                      "add a step", 3, json::array({2})})}};
  Result<StepChangeOutcome> changed = apply_step_changes(w, arguments, "r", {});
  ASSERT_TRUE(changed);
  EXPECT_EQ(hints(w), (std::vector<std::string>{" at the start", "step 1", "first after 2", "second after 2", "step 3",
                                                "step 4", "step 5", "at the end"}));
  EXPECT_EQ(w.steps[0].app, "mousepad");
  EXPECT_EQ(w.steps[0].action_type, "agent");
  EXPECT_EQ(w.steps[0].kind, StepKind::agent);
  EXPECT_EQ(w.steps[3].app, "calc");
  EXPECT_EQ(changed->removed_count, 1u);
  EXPECT_EQ(changed->inserted_count, 4u);
  EXPECT_EQ(changed->inserted_steps[2].after_position, -1);
  EXPECT_EQ(changed->step_statuses[1].status, StepChangeStatus::removed);
  EXPECT_EQ(changed->notes, (std::vector<std::string>{
                                "(refused to remove step 4: app switch / out of range)",
                                "(refused to remove step 9: app switch / out of range)",
                                "insert after step 2 \u2192 agent (in mousepad) hint=\"first after 2\"",
                                "insert after step 2 \u2192 agent (in calc) hint=\"second after 2\"",
                                "insert after step 0 \u2192 agent (in mousepad) hint=\" at the start\"",
                                "insert after step 5 \u2192 agent (in calc) hint=\"at the end\""}));
  EXPECT_EQ(step_change_summary(*changed),
            "Re-classified for the change: 0 adjusted, 1 removed, 4 added; the rest replay as recorded.");
}

TEST(ChangeRequests, DocumentUpdatesGoWholeOrKeepTheirClearingStep) {
  ReplayWorkflow w = five_steps();
  w.steps[0].action_type = "clear_document";  // steps 1-3 are one update in mousepad, no selectors
  ReplayWorkflow both = w;
  ASSERT_TRUE(apply_step_changes(both, {{"removals", {2, 3}}}, "r", {}));
  EXPECT_EQ(hints(both), (std::vector<std::string>{"step 4", "step 5"}));

  Result<StepChangeOutcome> kept = apply_step_changes(w, {{"removals", {1}}}, "r", {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(w.steps.size(), 5u);
  EXPECT_EQ(kept->notes, (std::vector<std::string>{"(kept step 1: required by the remaining document text)"}));
}

TEST(ChangeRequests, EditedStepsAreRefusedAndLeftAsTheyAre) {
  ReplayWorkflow w = five_steps();
  w.steps[1].instruction_edited = true;
  w.steps[1].hint = "type the total";
  const std::string refusal_text =
      "This adjustment would change the edited step \"type the total\". Edited steps run exactly as written: edit that "
      "step and save a new workflow, or replay without this adjustment.";
  struct Case {
    json arguments;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {{{"adjustments", {{{"index", 2}, {"kind", "deterministic"}}}}}, refusal_text},
      {{{"adjustments", {{{"index", 2}, {"kind", "agent"}, {"value", "1"}}}}}, refusal_text},
      {{{"adjustments", {{{"index", 2}, {"kind", "agent"}, {"hint", "other"}}}}}, refusal_text},
      {{{"removals", {2}}},
       "Cannot remove an edited step: \"type the total\" has an edited instruction, and edited steps run exactly as "
       "written. Replay without this adjustment, or use the original workflow."},
  };
  const ReplayWorkflow before = w;
  for (const Case& c : cases) {
    Result<StepChangeOutcome> changed = apply_step_changes(w, c.arguments, "r", {});
    ASSERT_FALSE(changed) << c.arguments.dump();
    EXPECT_EQ(changed.error().what(), c.refusal);
    EXPECT_EQ(w, before);
  }
  // Repeating the current hint as agent changes nothing and is not refused.
  Result<StepChangeOutcome> same =
      apply_step_changes(w, {{"adjustments", {{{"index", 2}, {"kind", "agent"}, {"hint", " type the total "}}}}}, "r", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(w, before);
  EXPECT_TRUE(same->notes.empty());

  // A removal inside a document update that holds an edited step.
  ReplayWorkflow document = five_steps();
  document.steps[0].action_type = "clear_document";
  document.steps[2].instruction_edited = true;
  Result<StepChangeOutcome> part = apply_step_changes(document, {{"removals", {2}}}, "r", {});
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().what().starts_with("Cannot remove part of a document update: \"step 3\""));
}

TEST(ChangeRequests, TheToolOffersFourOptionalLists) {
  const json tool = reclassify_steps_tool_definition();
  EXPECT_EQ(tool["function"]["name"], "reclassify_steps");
  const json& parameters = tool["function"]["parameters"];
  EXPECT_EQ(parameters["required"], json::array());
  EXPECT_EQ(parameters["properties"]["adjustments"]["items"]["properties"]["kind"]["enum"],
            json::array({"deterministic", "parametric", "dynamic", "agent"}));
  EXPECT_EQ(parameters["properties"]["insertions"]["items"]["required"], json::array({"after_index", "app", "hint"}));
  EXPECT_EQ(parameters["properties"]["source_swaps"]["items"]["required"], json::array({"from", "to"}));
}

}  // namespace
}  // namespace tavrin::cua
