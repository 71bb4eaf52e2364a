// The workflow editor's in-place edits on a saved workflow: a step's description, the hand-over of steps
// to the step agent and back, and filling the required variables; each answers the view of what was saved.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "cua/cua_fixture.hpp"
#include "cua/editing.hpp"
#include "cua/recorded_action_json.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/tool_error.hpp"
#include "support/eventually.hpp"
#include "support/folder_turn.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

class SavedWorkflowTest : public ::testing::Test {
 protected:
  fs::path data(std::string_view name = "w") const { return profile_.profile() / "skills" / std::string(name) / ".tavrin"; }
  void save_text(std::string_view text, std::string_view name = "w") const {
    ASSERT_TRUE(write_file_atomically(data(name) / "workflow.json", text));
  }
  void save(const ReplayWorkflow& workflow) const { save_text(workflow_json_text(workflow), workflow.name); }
  std::string file(std::string_view name = "w") const { return read_file(data(name) / "workflow.json").value_or(""); }
  ReplayWorkflow saved(std::string_view name = "w") const { return *parse_replay_workflow(file(name)); }

  testing::SignedInProfile profile_;
  const StepEditServices services_ = default_step_edit_services();
};

ReplayStep edit_step(std::string action, std::string hint, StepKind kind = StepKind::deterministic) {
  return ReplayStep{.action_type = std::move(action), .app = "mousepad", .hint = std::move(hint), .kind = kind};
}

TEST_F(SavedWorkflowTest, HintEditSavesTheTrimmedTextAndAnswersTheSavedRevision) {
  save_text(R"({"steps":[{"app":"mousepad","actionType":"click","kind":"flexible","hint":"old","x":1}],"name":"w"})");
  auto view = set_step_hint(services_, "w", 0, "  Save it  ");
  ASSERT_TRUE(view) << view.error().what();
  const std::string text = file();
  EXPECT_EQ(text,
            "{\n  \"name\": \"w\",\n  \"recordedAt\": \"\",\n  \"steps\": [\n    {\n      \"actionType\": \"click\",\n"
            "      \"app\": \"mousepad\",\n      \"hint\": \"Save it\",\n      \"kind\": \"parametric\",\n"
            "      \"hintEdited\": true\n    }\n  ]\n}");
  EXPECT_EQ((*view)["revision"], sha256_hex(byte_view(text)));
  EXPECT_EQ((*view)["stepEditability"], nlohmann::ordered_json::array({nullptr}));
  // An edited description is never low-confidence, though the click has no selector.
  EXPECT_FALSE((*view)["steps"][0].contains("lowConfidence"));
  // Two views of the unchanged file agree.
  EXPECT_EQ((*view)["revision"], (*editable_workflow_view(saved(), services_, "w"))["revision"]);
}

// The answer's revision is the digest of what this edit saved, not of whatever the file holds when the
// view is built: another process may have replaced it in between, and the editor would then take that
// writer's revision for the content it shows.
TEST_F(SavedWorkflowTest, EditAnswersTheRevisionOfWhatItSaved) {
  ReplayWorkflow workflow{.name = "w", .steps = {edit_step("click", "Press OK"), edit_step("type", "Type it")}};
  workflow.required_variables = {{.key = "k", .label = "K", .step_index = 1}};
  save(workflow);
  ReplayWorkflow theirs{.name = "w", .steps = {edit_step("click", "Someone else's step")}};
  StepEditServices services = services_;
  services.rewrite = [&](std::string_view name,
                         const std::function<std::optional<ReplayWorkflow>(ReplayWorkflow)>& change) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(bool written, services_.rewrite(name, change));
    save(theirs);
    return written;
  };
  struct Case {
    const char* name;
    std::function<Result<nlohmann::ordered_json>()> edit;
  };
  const Case cases[] = {
      {"hint", [&] { return set_step_hint(services, "w", 0, "Press Cancel"); }},
      {"agent", [&] { return set_step_agent_mode(services, "w", {0}, true); }},
      {"fill", [&]() -> Result<nlohmann::ordered_json> {
         TAVRIN_ASSIGN_OR_RETURN(ReplayWorkflow filled, apply_workflow_variable_fills(services, "w", {{"k", "v"}}));
         return saved_workflow_view(filled, services);
       }},
  };
  for (const Case& c : cases) {
    save(workflow);
    auto view = c.edit();
    ASSERT_TRUE(view) << c.name << ": " << view.error().what();
    ASSERT_EQ((*view)["steps"].size(), 2u) << c.name;
    nlohmann::ordered_json shown = *view;
    shown.erase("revision");
    shown.erase("stepEditability");
    auto ours = parse_replay_workflow(compact_json_text(shown));
    ASSERT_TRUE(ours) << c.name;
    // The view recomputes lowConfidence; the digest is of the workflow as saved, where the clicks without a
    // selector carry no such flag.
    for (ReplayStep& step : ours->steps) step.low_confidence = false;
    EXPECT_EQ((*view)["revision"], sha256_hex(byte_view(workflow_json_text(*ours)))) << c.name;
    EXPECT_NE((*view)["revision"], sha256_hex(byte_view(file()))) << c.name;
  }
}

template <class T>
Status status_of(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// Another writer is half-way through rewriting the workflow (its title changed) when an edit comes: the
// edit waits its turn and is made on what that writer saved, which stays.
TEST_F(SavedWorkflowTest, AnEditWaitsForARewriteInProgressAndKeepsIt) {
  ReplayWorkflow workflow{.name = "w", .steps = {edit_step("click", "Press OK"), edit_step("type", "Type it")}};
  workflow.required_variables = {{.key = "k", .label = "K", .step_index = 1}};
  struct Case {
    const char* name;
    std::function<Status()> edit;
    std::function<bool(const ReplayWorkflow&)> made;
  };
  const Case cases[] = {
      {"hint", [&]() -> Status { return status_of(set_step_hint(services_, "w", 0, "Press Cancel")); },
       [](const ReplayWorkflow& w) { return w.steps[0].hint == "Press Cancel"; }},
      {"agent", [&]() -> Status { return status_of(set_step_agent_mode(services_, "w", {0}, true)); },
       [](const ReplayWorkflow& w) { return w.steps[0].kind == StepKind::agent; }},
      {"fill", [&]() -> Status { return status_of(apply_workflow_variable_fills(services_, "w", {{"k", "v"}})); },
       [](const ReplayWorkflow& w) { return w.required_variables.empty() && w.steps[1].typed_text == "v"; }},
  };
  for (const Case& c : cases) {
    save(workflow);
    ::tavrin::test::HeldFolderTurn held(data());
    ASSERT_TRUE(held.held()) << c.name;
    Status edited;
    std::atomic<bool> done = false;
    std::thread editor([&] {
      edited = c.edit();
      done = true;
    });
    EXPECT_TRUE(::tavrin::test::eventually([&] { return done.load() || held.waited_for(); })) << c.name;
    ReplayWorkflow retitled = workflow;
    retitled.display_title = "Theirs";
    save(retitled);
    held.release();
    editor.join();
    ASSERT_TRUE(edited) << c.name << ": " << edited.error().what();
    const ReplayWorkflow after = saved();
    EXPECT_EQ(after.display_title, std::optional<std::string>("Theirs")) << c.name;
    EXPECT_TRUE(c.made(after)) << c.name;
  }
}

TEST_F(SavedWorkflowTest, EditsAreRefusedInOrderAndLeaveTheFileAsItWas) {
  ReplayWorkflow workflow{.name = "w", .steps = {edit_step("click", "Press OK"), edit_step("type", "Type it")}};
  workflow.steps[1].instruction_edited = true;
  workflow.steps[1].kind = StepKind::agent;
  workflow.steps[1].promoted_from = StepKind::parametric;
  save(workflow);
  const std::string before = file();
  const std::string no_sidecar = "this workflow has no editable steps (no sidecar)";
  struct Case {
    const char* name;
    std::function<Result<nlohmann::ordered_json>()> edit;
    std::string error;
  };
  const Case cases[] = {
      {"blank hint before range", [&] { return set_step_hint(services_, "w", 5, " \t "); },
       "the description can't be empty"},
      {"out of range", [&] { return set_step_hint(services_, "w", 5, "x"); }, "step 5 is out of range"},
      {"edited instruction", [&] { return set_step_hint(services_, "w", 1, "x"); },
       "Use Edit instruction to change an edited computer-use step."},
      {"no workflow.json", [&] { return set_step_hint(services_, "other", 0, "x"); }, no_sidecar},
      {"invalid name", [&] { return set_step_hint(services_, "../w", 0, "x"); },
       "agent error: invalid workflow name \"../w\" (allowed: A-Z a-z 0-9 _ - . , 1..=64 chars, no leading dot)"},
      {"give back an edited step", [&] { return set_step_agent_mode(services_, "w", {0, 1}, false); },
       "Edited instructions use computer use. Open the original workflow to restore recorded behavior."},
      {"agent mode without workflow.json", [&] { return set_step_agent_mode(services_, "other", {0}, true); },
       "this workflow has no replay track to edit"},
  };
  for (const Case& c : cases) {
    auto refused = c.edit();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(computer_use_error_text(refused.error()), c.error) << c.name;
    EXPECT_EQ(file(), before) << c.name;
  }
  save_text("{\"name\": 5}", "odd");
  EXPECT_EQ(set_step_hint(services_, "odd", 0, "x").error().what(), no_sidecar);
}

TEST_F(SavedWorkflowTest, PromotionRemembersTheKindAndGivingBackRestoresIt) {
  ReplayStep clear = edit_step("clear_document", "Clear the note");
  ReplayStep agent = edit_step("click", "Pick the total", StepKind::agent);
  agent.promoted_from = StepKind::dynamic;
  save(ReplayWorkflow{.name = "w",
                      .steps = {edit_step("type", "Type hi", StepKind::parametric), clear, agent, edit_step("click", "Press")}});

  ASSERT_TRUE(set_step_agent_mode(services_, "w", {0, 1, 2, 9}, true));
  ReplayWorkflow promoted = saved();
  EXPECT_EQ(promoted.steps[0].kind, StepKind::agent);
  EXPECT_EQ(promoted.steps[0].promoted_from, StepKind::parametric);
  EXPECT_EQ(promoted.steps[1], clear);
  EXPECT_EQ(promoted.steps[2].promoted_from, StepKind::dynamic);

  auto view = set_step_agent_mode(services_, "w", {0, 3}, false);
  ASSERT_TRUE(view);
  ReplayWorkflow back = saved();
  EXPECT_EQ(back.steps[0].kind, StepKind::parametric);
  EXPECT_FALSE(back.steps[0].promoted_from);
  EXPECT_EQ(back.steps[3].kind, StepKind::deterministic);
  // The click without a selector is low-confidence in the view only.
  EXPECT_EQ((*view)["steps"][3]["lowConfidence"], true);
  EXPECT_EQ(file().find("lowConfidence"), std::string::npos);

  const std::string before = file();
  auto unchanged = set_step_agent_mode(services_, "w", {}, true);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(file(), before);
  EXPECT_EQ((*unchanged)["revision"], sha256_hex(byte_view(before)));
}

TEST_F(SavedWorkflowTest, FillingPutsTrimmedValuesIntoStepsAndPlaceholders) {
  ReplayStep note = edit_step("type", "Type {note} into the note");
  note.kind = StepKind::agent;
  ReplayStep dated = edit_step("type", "Sign as {who}", StepKind::dynamic);
  dated.template_text = "{who} on {date}";
  ReplayWorkflow workflow{.name = "w", .steps = {edit_step("app_switch", "Switch to mousepad"), note, dated}};
  workflow.required_variables = {
      {.key = "note", .label = "Note", .step_index = 1, .original_kind = StepKind::parametric},
      {.key = "who", .label = "Name", .step_index = 7},  // past the last step: placeholders only
      {.key = "blank", .label = "Blank", .step_index = 0},
      {.key = "unasked", .label = "Unasked", .step_index = 0},
  };
  save(workflow);

  const std::map<std::string, std::string> values = {
      {"note", "  Grüße 42  "}, {"who", " Ann "}, {"blank", "   "}, {"stranger", "x"}};
  auto filled = apply_workflow_variable_fills(services_, "w", values);
  ASSERT_TRUE(filled) << filled.error().what();
  ReplayWorkflow after = saved();
  EXPECT_EQ(after, *filled);
  EXPECT_EQ(after.steps[1].typed_text, "Grüße 42");
  EXPECT_EQ(after.steps[1].kind, StepKind::parametric);
  EXPECT_EQ(after.steps[1].hint, "Type Grüße 42 into the note");
  EXPECT_EQ(after.steps[2].hint, "Sign as Ann");
  EXPECT_EQ(after.steps[2].template_text, "Ann on {date}");
  EXPECT_EQ(after.steps[2].typed_text, std::nullopt);
  ASSERT_EQ(after.required_variables.size(), 2u);
  EXPECT_EQ(after.required_variables[0].key, "blank");
  EXPECT_EQ(after.required_variables[1].key, "unasked");
  const std::string steps = read_file(data() / "steps.txt").value_or("");
  EXPECT_TRUE(steps.starts_with("Workflow: w\nRecorded at ")) << steps;
  EXPECT_TRUE(steps.ends_with("\n\n1. Switch to mousepad\n2. Type Grüße 42 into the note\n3. Sign as Ann")) << steps;

  // The filled variables are gone, so a second fill with the same values changes nothing.
  const std::string before = file();
  ASSERT_TRUE(apply_workflow_variable_fills(services_, "w", values));
  EXPECT_EQ(file(), before);

  auto missing = apply_workflow_variable_fills(services_, "other", values);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "this workflow has no replay track to fill in");
}

}  // namespace
}  // namespace tavrin::cua
