// Step instruction edits: which steps may be edited and why not, what an edit does to a step, and the
// fork that saves the edited copy beside the original.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/editing.hpp"
#include "cua/recording_draft/storage.hpp"

namespace tavrin::cua {
namespace {

ReplayStep step(std::string action, std::string hint, std::string app = "mousepad") {
  return ReplayStep{.action_type = std::move(action), .app = std::move(app), .hint = std::move(hint)};
}

ReplayWorkflow workflow_of(std::vector<ReplayStep> steps) {
  return ReplayWorkflow{.name = "w", .steps = std::move(steps)};
}

constexpr const char* kComposed = "Composed document steps cannot be edited individually yet.";
constexpr const char* kKinds = "Instruction editing currently supports clicks, typing, and key presses.";

TEST(StepEditability, FollowsTheRulesInOrder) {
  const ElementSelector body{.role = "TextArea", .label = "Body"};
  ReplayStep clear = step("clear_document", "Clear the note");
  clear.selector = body;
  ReplayStep typed = step("type", "Type the note");
  typed.selector = body;
  ReplayStep tab = step("key_press", "Next field");
  tab.key_name = "Tab";
  ReplayStep sourced = step("click", "Pick the customer");
  sourced.slot = SlotMeta{.kind = "source"};
  ReplayStep dated = step("type", "Type today's date");
  dated.kind = StepKind::dynamic;
  ReplayStep flexible = step("type", "Type a greeting");
  flexible.kind = StepKind::parametric;
  ReplayStep edited = step("click", "Press OK");
  edited.instruction_edited = true;
  ReplayStep document = step("type", "Write", "gedit");
  document.selector = ElementSelector{.role = " Document "};

  ReplayWorkflow workflow = workflow_of({
      step("attach", "Attach the file"),            // 0
      clear,                                        // 1 clear_document: not a kind that edits
      typed,                                        // 2 into the cleared document
      tab,                                          // 3 continues the document
      step("click", "Press Save"),                  // 4 a click ends it
      sourced,                                      // 5
      dated,                                        // 6
      flexible,                                     // 7
      step("click", "Open the menu"),               // 8 inside the loop
      edited,                                       // 9 edited: editable even next to its twin
      step("click", "Press OK"),                    // 10 its twin was edited; 11 repeats it
      step("type", "Press OK"),                     // 11
      document,                                     // 12
      step("click", "In a span"),                   // 13
  });
  workflow.rerod.push_back(WorkflowLoop{.id = "l", .start = 8, .end = 9, .item_var = "f"});
  const std::vector<StepSpan> spans = {{13, 14, "adapt line-item rows"}};
  const std::vector<std::optional<std::string>> expected = {
      kKinds,
      kKinds,
      kComposed,
      kComposed,
      std::nullopt,
      "Source-derived and computed steps cannot be edited yet.",
      "Dynamic values and templates cannot be edited yet.",
      std::nullopt,
      "Steps inside a repeating group cannot be edited yet.",
      std::nullopt,
      "This instruction contains several recorded actions and cannot be edited yet.",
      "This instruction contains several recorded actions and cannot be edited yet.",
      kComposed,
      "Line-item rows and date pickers are rebuilt from each new source document, so their steps cannot be "
      "edited yet.",
  };
  EXPECT_EQ(step_editability(workflow, spans), expected);

  workflow.required_variables.push_back(RequiredVariable{.key = "k", .label = "K"});
  for (const auto& reason : step_editability(workflow, spans)) {
    EXPECT_EQ(reason, "Fill in this workflow's required inputs before editing instructions.");
  }
}

TEST(InstructionEdits, ApplyToTheStepOrRefuseAll) {
  ReplayStep typed = step("type", "Type  the\n sum");
  typed.typed_text = "10";
  typed.submit = false;
  typed.kind = StepKind::parametric;
  typed.low_confidence = true;
  typed.rationale = "r";
  typed.selector = ElementSelector{.role = "TextField"};
  typed.guard = StepGuard{.expected_effect = "e", .expected_effect_diff = "d", .precondition = "p", .locator = "l",
                          .fragile = true};
  ReplayStep agent = step("click", "Decide");
  agent.kind = StepKind::agent;
  agent.promoted_from = StepKind::dynamic;
  const ReplayWorkflow workflow = workflow_of({typed, agent, step("attach", "Attach")});

  auto changed = apply_instruction_edits(workflow, {{0, "  Type the total\tof both  "}, {1, "Decide again"}}, {});
  ASSERT_TRUE(changed) << changed.error().what();
  const ReplayStep& first = changed->steps[0];
  EXPECT_EQ(first.hint, "Type the total of both");
  EXPECT_EQ(first.kind, StepKind::agent);
  EXPECT_EQ(first.promoted_from, StepKind::parametric);
  EXPECT_TRUE(first.hint_edited && first.instruction_edited && !first.low_confidence);
  EXPECT_FALSE(first.typed_text || first.submit || first.rationale || first.slot || first.template_text);
  EXPECT_EQ(first.guard, (StepGuard{.precondition = "p"}));
  EXPECT_EQ(first.selector, typed.selector);
  EXPECT_EQ(changed->steps[1].promoted_from, StepKind::dynamic);

  struct Case {
    std::vector<StepInstructionEdit> edits;
    std::string error;
  };
  const Case cases[] = {
      {{}, "Add at least one instruction edit before saving."},
      {{{3, "x"}}, "A step in this draft no longer exists. Reload the workflow and edit it again."},
      {{{0, "a"}, {0, "b"}}, "The draft contains duplicate step edits."},
      {{{1, "  "}, {0, "x"}}, "Enter a changed, nonempty instruction for \"Decide\"."},
      {{{0, "Type the sum"}}, "Enter a changed, nonempty instruction for \"Type the sum\"."},
      {{{0, "ok"}, {2, "x"}},
       "\"Attach\": Instruction editing currently supports clicks, typing, and key presses."},
  };
  for (const Case& c : cases) {
    auto refused = apply_instruction_edits(workflow, c.edits, {});
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().what(), c.error);
  }
  EXPECT_EQ(quote_step_instruction(step("click", std::string(85, 'a'))), "\"" + std::string(80, 'a') + "…\"");
}

TEST(ForkWithEdits, SavesACopyAndLeavesTheOriginal) {
  testing::SignedInProfile profile;
  ReplayWorkflow original = workflow_of({step("click", "Press 7", "gnome-calculator")});
  original.name = "note-sum";
  original.recorded_at = "2026-12-28 07:30:00";
  const std::string text = workflow_json_text(original);
  const std::filesystem::path file = profile.profile() / "skills" / "note-sum" / ".tavrin" / "workflow.json";
  ASSERT_TRUE(write_file_atomically(file, text));
  const std::string revision = sha256_hex(byte_view(text));
  const StepEditServices services = default_step_edit_services();

  auto stale = fork_with_instruction_edits(services, "note-sum", "00", "T", {{0, "Press 8"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().what(),
            "This workflow changed while you were editing. Reload it and review your changes before saving.");
  auto missing = fork_with_instruction_edits(services, "nothing-here", revision, "T", {{0, "Press 8"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "This workflow has no editable replay track.");

  auto forked = fork_with_instruction_edits(services, "note-sum", revision, "  Sum, corrected ", {{0, "Press 8"}});
  ASSERT_TRUE(forked) << forked.error().what();
  EXPECT_EQ(*forked, "Sum--corrected");
  EXPECT_EQ(*read_file(file), text);
  auto copy = load_revised_workflow(*forked);
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->workflow.name, "Sum--corrected");
  EXPECT_EQ((*copy)->workflow.display_title, "Sum, corrected");
  EXPECT_EQ((*copy)->workflow.forked_from, "note-sum");
  EXPECT_EQ((*copy)->workflow.steps[0].hint, "Press 8");
  // A second fork under the same title takes the next free name.
  EXPECT_EQ(*fork_with_instruction_edits(services, "note-sum", revision, "Sum, corrected", {{0, "Press 9"}}),
            "Sum--corrected-2");

  const auto view = editable_workflow_view(original, revision, step_editability(original, {}));
  EXPECT_EQ(view.dump(), R"({"name":"note-sum","recordedAt":"2026-12-28 07:30:00","steps":[{"actionType":"click",)"
                         R"("app":"gnome-calculator","hint":"Press 7","kind":"deterministic"}],"revision":")" +
                             revision + R"(","stepEditability":[null]})");
}

}  // namespace
}  // namespace tavrin::cua
