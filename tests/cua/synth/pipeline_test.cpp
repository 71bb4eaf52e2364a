// The synthesis pipeline against a scripted model: the empty recording, opened files taken in, a segment
// committed by the agentic loop, the one-shot summary with a rejection fed back, the raw-steps fallback
// when the model is unreachable, the intent's unresolved requirements, and the save-time audit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/encoding.hpp"
#include "cua/agent/pipeline.hpp"
#include "cua/harness/debug_log.hpp"
#include "cua/recorded_action_json.hpp"
#include "scripted_model.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::clicked;
using test::tool_call;
using test::typed;
namespace fs = std::filesystem;

struct Synthesis {
  test::ScriptedModel model;
  WorkflowAgentState context;
  std::vector<std::string> lines;
  Synthesis() {
    context.observer = [this](const std::string& line) { lines.push_back(line); };
  }
  std::shared_ptr<DebugLogWriter> debug_log;
  SynthesisOutcome run(const std::vector<RecordedAction>& actions, std::string details = "") {
    SynthesisServices services = model.services();
    services.debug_log = debug_log;
    return run_current_thread(synthesize_workflow(actions, std::move(details), context, services));
  }
  bool said(std::string_view prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

const json kIntent{{"goal", "Types a note."}, {"unresolved", json::array()}};

TEST(SynthesisPipeline, AnEmptyRecordingAsksNoModel) {
  Synthesis s;
  s.context.push_warning(IntentUnverified{});
  SynthesisOutcome made = s.run({test::action("mousepad", "app_switch")});
  EXPECT_TRUE(s.model.sent.empty());
  EXPECT_EQ(made.name, "workflow");
  EXPECT_EQ(made.steps_text, "");
  EXPECT_EQ(made.workflow.name, "workflow");
  EXPECT_FALSE(made.workflow.recorded_at.empty());
  EXPECT_FALSE(made.workflow.display_title);
  EXPECT_TRUE(made.workflow.steps.empty());
  EXPECT_TRUE(s.context.warnings().empty()) << "a run starts with an empty warning list";
}

TEST(SynthesisPipeline, AnAcceptedProposalBecomesTheSegmentsSteps) {
  Synthesis s;
  const json proposed{{"name", "note-hello"},
                      {"steps", json::array({json{{"instruction", "Type the greeting"}, {"actions", json::array({1})}, {"kind", "parametric"},
                                                  {"text", "héllo wörld"}, {"rationale", " the user's greeting "}}})}};
  s.model.script = {tool_call("inspect", json{{"actions", json::array({1, 1})}}, "c1"), tool_call("propose_workflow", json{{"name", "x"}}, "c2"),
                    tool_call("propose_workflow", proposed, "c3"), tool_call("workflow_intent", kIntent)};
  SynthesisOutcome made = s.run({typed("mousepad", "héllo wörld", "Document")});
  EXPECT_EQ(made.name, "note-hello");
  EXPECT_EQ(made.workflow.display_title, "note-hello");
  EXPECT_EQ(made.steps_text, "1. Switch to mousepad.\n2. Type the greeting");
  ASSERT_EQ(made.workflow.steps.size(), 2u);
  EXPECT_EQ(made.workflow.steps[0].action_type, "app_switch");
  EXPECT_EQ(made.workflow.steps[0].hint, "Switch to mousepad");
  EXPECT_EQ(made.workflow.steps[1].hint, "Type the greeting");
  EXPECT_EQ(made.workflow.steps[1].kind, StepKind::parametric);
  EXPECT_EQ(made.workflow.steps[1].typed_text, "héllo wörld");
  EXPECT_EQ(made.workflow.steps[1].rationale, "the user's greeting");
  ASSERT_TRUE(made.workflow.intent);
  EXPECT_EQ(made.workflow.intent->goal, "Types a note.");
  EXPECT_TRUE(s.context.warnings().empty());

  ASSERT_EQ(s.model.sent.size(), 4u);
  EXPECT_EQ(s.model.labels(), (std::vector<std::string>{"synthesize_segment_agentic", "synthesize_segment_agentic",
                                                          "synthesize_segment_agentic", "workflow_intent"}));
  EXPECT_EQ(s.model.sent[0].forced(), "required");
  EXPECT_EQ(s.model.sent[0].body["reasoning"], (json{{"effort", "medium"}}));
  EXPECT_EQ(s.model.sent[2].last_message()["content"],
            "Rejected: returned no steps — cover the recorded actions with at least one step. Fix it and call "
            "propose_workflow again.");
  EXPECT_EQ(s.model.sent[2].last_message()["tool_call_id"], "c2");
  // The intent continues the agentic conversation, so it sees the accepted proposal.
  EXPECT_EQ(s.model.sent[3].forced(), "workflow_intent");
  const auto& messages = s.model.sent[3].body["messages"];
  EXPECT_EQ(messages[messages.size() - 2]["content"], "Accepted.");
  EXPECT_TRUE(s.said("Synthesizing… (turn 1/16) · inspecting actions 1, 1"));
  EXPECT_TRUE(s.said("Workflow intent: Types a note."));
}

// The records of the computer-use debug log, unsealed: one line each.
std::vector<json> debug_records(std::FILE* file) {
  std::fflush(file);
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  const ssize_t n = ::pread(::fileno(file), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::vector<json> records;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto value = base64_decode(json::parse(text.substr(start, end - start)).at("value").get<std::string>());
    if (value) records.push_back(json::parse(std::string(value->begin(), value->end())));
  }
  return records;
}

TEST(SynthesisPipeline, TheDebugLogGetsTheSegmentsEvidenceAndEveryAgenticTurnWithItsRejection) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Synthesis s;
  s.debug_log = std::make_shared<DebugLogWriter>(
      "k", [](std::string_view text) -> Result<std::string> { return std::string(text); }, file);
  const json proposed{{"name", "note"},
                      {"steps", json::array({json{{"instruction", "Type the note"}, {"actions", json::array({1})}, {"kind", "parametric"}}})}};
  s.model.script = {tool_call("inspect", json{{"actions", json::array({1})}}, "c1"), tool_call("propose_workflow", json{{"name", "x"}}, "c2"),
                    tool_call("propose_workflow", proposed, "c3"), tool_call("workflow_intent", kIntent)};
  RecordedAction typing = typed("mousepad", "hello");
  typing.ax_tree = "[1] TextField \"Text\"";
  s.run({typing});
  std::vector<json> records;
  for (json& record : debug_records(file)) {
    if (record.value("kind", "").starts_with("synth_")) {
      EXPECT_TRUE(record.at("ts").is_number_integer());
      record.erase("ts");
      records.push_back(std::move(record));
    }
  }
  s.debug_log.reset();  // the writer closes the file
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].at("kind"), "synth_segment");
  EXPECT_EQ(records[0].at("actions"), 1);
  EXPECT_EQ(records[0].at("evidencePath"), "inline") << "one action's evidence is well within the budget";
  EXPECT_GT(records[0].at("evidenceChars").get<int>(), 0);
  EXPECT_EQ(records[0].at("budget"), 24000);
  const json turns[] = {
      {{"kind", "synth_turn"}, {"turn", 1}, {"budget", 16}, {"tool", "inspect"}, {"detail", "inspecting action 1"}, {"rejected", nullptr}},
      {{"kind", "synth_turn"}, {"turn", 2}, {"budget", 16}, {"tool", "propose_workflow"}, {"detail", "proposing 0 step(s)"},
       {"rejected", "returned no steps — cover the recorded actions with at least one step"}},
      {{"kind", "synth_turn"}, {"turn", 3}, {"budget", 16}, {"tool", "propose_workflow"}, {"detail", "proposing 1 step(s)"}, {"rejected", nullptr}},
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(records[i + 1], turns[i]) << i;
}

TEST(SynthesisPipeline, TheOneShotSummaryGetsTheRejectionOfAnUnknownAction) {
  Synthesis s;
  const json bad{{"name", "note"}, {"steps", json::array({json{{"instruction", "Type"}, {"actions", json::array({5})}, {"kind", "parametric"}}})}};
  const json good{{"name", "note"}, {"steps", json::array({json{{"instruction", "Type the note"}, {"actions", json::array({1})}, {"kind", "parametric"}}})}};
  s.model.script = {test::unreachable(), tool_call("workflow_output", bad, "w1"), tool_call("workflow_output", good, "w2"),
                    tool_call("workflow_intent", kIntent)};
  SynthesisOutcome made = s.run({typed("mousepad", "hello")});
  EXPECT_TRUE(s.said("⚠ Agentic synthesis of mousepad did not converge (cloud transport: connection refused); using the one-shot summarizer."));
  ASSERT_EQ(s.model.sent.size(), 4u);
  EXPECT_EQ(s.model.sent[1].label, "synthesize_segment");
  EXPECT_EQ(s.model.sent[1].forced(), "workflow_output");
  EXPECT_EQ(s.model.sent[1].body["messages"][0]["content"], "You convert raw action logs into clean workflow instructions.");
  EXPECT_EQ(s.model.sent[2].last_message(),
            (json{{"role", "tool"},
                  {"tool_call_id", "w1"},
                  {"content",
                   "Your `workflow_output` arguments were rejected: a step references action 5, but the log numbers "
                   "actions 1..=1. Call `workflow_output` again with corrected arguments."}}));
  EXPECT_EQ(made.name, "note");
  EXPECT_EQ(made.workflow.steps.back().hint, "Type the note");
  // With no agentic success the intent asks in a fresh conversation.
  EXPECT_EQ(s.model.sent[3].body["messages"].size(), 2u);
  EXPECT_FALSE(s.model.sent[3].body.contains("reasoning"));
}

TEST(SynthesisPipeline, AnUnreachableModelKeepsTheRawSteps) {
  Synthesis s;
  SynthesisOutcome made = s.run({typed("mousepad", "héllo wörld", "Document"), clicked("gnome-calculator", "7"),
                                 clicked("gnome-calculator", "+")},
                                R"({"details":"","goal":"Note the sum"})");
  EXPECT_TRUE(s.said("⚠ Could not summarize mousepad actions (cloud transport: connection refused); kept as a raw "
                     "step-by-step fallback — replayable, though not consolidated. Re-record to get a cleaned-up version."));
  EXPECT_TRUE(s.said("⚠ Could not summarize gnome-calculator actions ("));
  EXPECT_TRUE(s.said("⚠ Could not synthesize the workflow intent (cloud transport: connection refused); saved without one."));
  EXPECT_TRUE(s.said("⚠ Could not verify how the goal and details fit the recording."));
  const auto warnings = s.context.warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(to_json(warnings[0]).dump(), R"({"kind":"stepsKeptAsRecorded","app":"mousepad"})");
  EXPECT_EQ(warnings[1], ReviewWarning(StepsKeptAsRecorded{"gnome-calculator"}));
  EXPECT_EQ(warnings[2], ReviewWarning(IntentUnverified{}));
  EXPECT_EQ(made.name, "mousepad-workflow");
  ASSERT_EQ(made.workflow.steps.size(), 5u);
  EXPECT_EQ(made.workflow.steps[1].action_type, "type");
  EXPECT_EQ(made.workflow.steps[1].typed_text, "héllo wörld");
  EXPECT_EQ(made.workflow.steps[1].hint, "Type \"héllo wörld\" into Document");
  EXPECT_EQ(made.workflow.steps[3].hint, "Click 7");
  EXPECT_FALSE(made.workflow.intent);
  // The readable list shows the steps kept as recorded.
  EXPECT_EQ(made.steps_text,
            "1. Switch to mousepad.\n2. Type \"héllo wörld\" into Document\n3. Switch to gnome-calculator.\n4. Click 7\n"
            "5. Click +");
}

// The name of a segment kept as recorded lowers the whole application name, letters beyond ASCII too.
TEST(SynthesisPipeline, TheFallbackNameLowersTheApplicationNameInEveryScript) {
  Synthesis s;
  SynthesisOutcome made = s.run({typed("ÉDITEUR Ωmega", "x")});
  EXPECT_EQ(made.name, "éditeur ωmega-workflow");
}

// Only a web click that repeats the one before it, later than a double click and with no response on the
// page, is left out before synthesis: two presses of one calculator key are two digits.
TEST(SynthesisPipeline, ARepeatedClickIsKeptUnlessItIsASilentWebRepeat) {
  auto key = [](std::string label, int ms) {
    RecordedAction a = clicked("gnome-calculator", label);
    a.selector = ElementSelector{};
    a.selector->label = label;
    a.timestamp = ActionTime(std::chrono::milliseconds(ms));
    return a;
  };
  auto web = [](int ms, std::optional<std::string> response) {
    RecordedAction a = clicked("firefox", "Add row");
    a.selector = ElementSelector{};
    a.selector->dom = DomSelector{.css = "button.add"};
    a.timestamp = ActionTime(std::chrono::milliseconds(ms));
    a.dom_after = std::move(response);
    return a;
  };
  Synthesis s;
  SynthesisOutcome made = s.run({key("1", 0), key("1", 2000), key("+", 3000), web(4000, "a row appeared"),
                                 web(6000, "NO observable response"), web(6200, "a row appeared")});
  std::vector<std::string> hints;
  for (const ReplayStep& step : made.workflow.steps) hints.push_back(step.hint);
  EXPECT_EQ(hints, (std::vector<std::string>{"Switch to gnome-calculator", "Click element \"1\"", "Click element \"1\"",
                                             "Click element \"+\"", "Switch to firefox", "Click element (button.add)",
                                             "Click element (button.add)"}));
  ASSERT_EQ(made.workflow.steps.size(), 7u);
  EXPECT_EQ(made.workflow.steps[6].guard->expected_effect_diff, "a row appeared") << "the kept third click, not the silent one";
}

// The typing of an address a navigate step opens goes in the navigation pass, after the intent and the
// repetition judging: the intent is stated over the steps as recorded, the saved workflow keeps only the
// navigate step.
TEST(SynthesisPipeline, AddressBarTypingIsDroppedAfterTheIntentIsStated) {
  Synthesis s;
  RecordedAction go = test::action("firefox", "navigate");
  go.typed_text = "https://www.example.com/orders";
  SynthesisOutcome made = s.run({typed("firefox", "example.com", "Address"), test::pressed("firefox", "Return"), go});
  ASSERT_FALSE(s.model.sent.empty());
  ASSERT_EQ(s.model.sent.back().label, "workflow_intent");
  const std::string intent_asked = s.model.sent.back().last_message()["content"].get<std::string>();
  EXPECT_NE(intent_asked.find("example.com\" into Address"), std::string::npos) << intent_asked;
  std::vector<std::string> kept;
  for (const ReplayStep& step : made.workflow.steps) kept.push_back(step.action_type);
  EXPECT_EQ(kept, (std::vector<std::string>{"app_switch", "navigate"}));
}

TEST(SynthesisPipeline, TheDraftsPreviewCarriesTheRawStepsAndTheirWarning) {
  test::ScriptedModel model;
  std::vector<std::string> lines;
  const RecordingPreview preview = run_current_thread(
      synthesize_preview({typed("mousepad", "héllo wörld", "Document")}, "", [&](std::string line) { lines.push_back(line); },
                         model.services()));
  EXPECT_EQ(preview.name, "mousepad-workflow");
  EXPECT_EQ(preview.body, "1. Switch to mousepad.\n2. Type \"héllo wörld\" into Document");
  EXPECT_EQ(preview.sidecar.steps.size(), 2u);
  ASSERT_EQ(preview.warnings.size(), 1u);
  EXPECT_EQ(to_json(preview.warnings[0]).dump(), R"({"kind":"stepsKeptAsRecorded","app":"mousepad"})");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("⚠ Could not summarize mousepad actions ("); }));
}

TEST(SynthesisPipeline, OpenedFilesBecomeSourcesAndLeadingSteps) {
  const fs::path root = fs::temp_directory_path() / ("synth-intake-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path invoice = root / "invoice.txt";
  std::ofstream(invoice) << "Invoice 4711\nTotal 57.94";
  Synthesis s;
  RecordedAction open = test::action("mousepad", "file_open");
  open.typed_text = invoice.string();
  open.element_label = "invoice.txt";
  open.source = SourceCapture{"  Invoice 4711\nTotal 57.94\n", std::nullopt};
  RecordedAction launch = test::action("xterm", "file_open");
  launch.typed_text = (root / "RUN.SH").string();
  SynthesisOutcome made = s.run({open, open, launch});
  EXPECT_EQ(made.name, "open-file");
  EXPECT_EQ(made.steps_text, "1. Read the data from invoice.txt.\n2. Launch " + (root / "RUN.SH").string() + ".");
  ASSERT_EQ(made.workflow.steps.size(), 2u);
  EXPECT_EQ(made.workflow.steps[0].action_type, "read_file");
  EXPECT_EQ(made.workflow.steps[0].hint, "read the data from invoice.txt");
  EXPECT_EQ(made.workflow.steps[1].action_type, "launch");
  EXPECT_EQ(made.workflow.source_hashes.size(), 1u);
  EXPECT_EQ(made.workflow.source_hashes.at(invoice.string()).size(), 64u);
  EXPECT_EQ(made.workflow.source_stats.at(invoice.string()).size, 24u);
  // Only the intent was asked, and it names the opened document.
  ASSERT_EQ(s.model.sent.size(), 1u);
  const std::string asked = s.model.sent[0].last_message()["content"];
  EXPECT_NE(asked.find("Source documents the user read from or attached: invoice.txt"), std::string::npos) << asked;
  fs::remove_all(root);
}

TEST(SynthesisPipeline, TheProgramReadsAnOpenedFileOnlyFromTheFoldersTheAssistantMayRead) {
  tavrin::test::TempDir home("synth-opened");
  tavrin::test::ScopedEnv home_env("HOME", home.path().string());
  tavrin::test::ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "config").string());
  for (const char* folder : {"Documents", "Elsewhere", "Documents/.ssh"}) fs::create_directories(home.path() / folder);
  for (const char* file : {"Documents/plan.txt", "Elsewhere/plan.txt", "Documents/.ssh/id_ed25519"}) {
    std::ofstream(home.path() / file) << "plan";
  }
  const SynthesisServices services = default_synthesis_services();
  EXPECT_EQ(run_current_thread(services.read_opened_file((home.path() / "Documents/plan.txt").string())), "plan");
  const auto outside = run_current_thread(services.read_opened_file((home.path() / "Elsewhere/plan.txt").string()));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().what().find("is outside the folders the assistant may read"), std::string::npos);
  const auto key = run_current_thread(services.read_opened_file((home.path() / "Documents/.ssh/id_ed25519").string()));
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().what().find("looks like a credential or secret file"), std::string::npos);
}

TEST(SynthesisPipeline, UnresolvedRequirementsAndARefutedStepAreReported) {
  Synthesis s;
  const json proposed{{"name", "pick-account"},
                      {"steps", json::array({json{{"instruction", "Pick the account"}, {"actions", json::array({1})}, {"kind", "parametric"},
                                                  {"judgment", true}, {"source", "receipt"}, {"role", "expense account"}}})}};
  RecordedAction pick = typed("xero", "Meals");
  RecordedAction sw = test::action("evince", "app_switch");
  sw.source = SourceCapture{"Receipt: lunch 12.50", "receipt"};
  s.model.script = {tool_call("propose_workflow", proposed),
                    tool_call("workflow_intent", json{{"goal", "Files a receipt."},
                                                      {"notes", json::array({"account by judgment"})},
                                                      {"unresolved", json::array({" use last month ", "skip taxis"})}}),
                    tool_call("verify_step", json{{"upheld", "false"}}), tool_call("verify_step", json{{"upheld", false}, {"reason", "depends on the receipt"}})};
  SynthesisOutcome made = s.run({sw, test::action("xero", "app_switch"), pick}, "file my receipts");
  const auto warnings = s.context.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], ReviewWarning(Unresolved{"use last month"}));
  EXPECT_EQ(warnings[1], ReviewWarning(Unresolved{"skip taxis"}));
  EXPECT_TRUE(s.said("⚠ Not implemented by the recorded steps: use last month"));
  EXPECT_TRUE(s.said("Auditing 1 risky step(s) before saving…"));
  EXPECT_TRUE(s.said("Step 2 demoted to the agent — audit: depends on the receipt"));
  const ReplayStep& judged = made.workflow.steps[1];
  EXPECT_EQ(judged.slot, (SlotMeta{"judgment", "expense account", "receipt"}));
  EXPECT_EQ(judged.hint, "Pick the account (judged from receipt)");
  EXPECT_EQ(judged.kind, StepKind::agent);
  EXPECT_EQ(judged.promoted_from, StepKind::parametric);
  EXPECT_EQ(judged.rationale, "save-time audit: depends on the receipt");
  // The audit quotes the goal with its confirmed constraints and the teaching evidence.
  const std::string audit = s.model.sent[2].last_message()["content"];
  EXPECT_TRUE(audit.starts_with("Workflow goal: Files a receipt.\n\nConfirmed workflow constraints (JSON): [\"account by judgment\"]"
                                "\n\nTEACHING EVIDENCE (JSON data):\n{\"additionalDetails\":\"file my receipts\"}"))
      << audit;
  EXPECT_NE(audit.find("Step 2 of 2 (flagged risky at synthesis):\n- action: type\n- instruction: Pick the account (judged "
                       "from receipt)\n- kind: Parametric\n- value: Meals\n- value provenance: judgment (expense account)"),
            std::string::npos)
      << audit;
  EXPECT_EQ(s.model.sent[3].last_message()["content"],
            "Your `verify_step` arguments were rejected: call verify_step with a boolean `upheld`. Call `verify_step` again "
            "with corrected arguments.");
}

}  // namespace
}  // namespace tavrin::cua

namespace tavrin::cua {
namespace {

TEST(SynthesisAnswers, ReadersFallBackToDefaultsAndNameWhatIsMissing) {
  using nlohmann::json;
  auto reply = [](std::string arguments) {
    return json{{"tool_calls", json::array({json{{"id", "1"}, {"function", {{"name", "t"}, {"arguments", std::move(arguments)}}}}})}};
  };
  EXPECT_EQ(parse_workflow_answer(json{{"tool_calls", json::object()}}).error().what(), "workflow: no tool_calls");
  EXPECT_EQ(parse_workflow_answer(json{{"tool_calls", json::array()}}).error().what(), "workflow: empty tool_calls");
  auto broken = parse_workflow_answer(reply("{not json"));
  EXPECT_EQ(broken->name, "workflow");
  EXPECT_TRUE(broken->steps.empty());
  EXPECT_EQ(parse_workflow_answer(reply(R"({"name":"","steps":{"a":1}})"))->name, "");
  EXPECT_EQ(parse_workflow_answer(reply(R"({"name":7,"steps":[{"row_group":"x"}]})"))->steps,
            (std::vector<json>{json{{"row_group", "x"}}}));

  EXPECT_EQ(parse_intent_answer(reply(R"({"goal":"  ","unresolved":[]})"), false).error().what(),
            "no goal returned — call workflow_intent with a non-empty `goal`");
  EXPECT_EQ(parse_intent_answer(reply(R"({"goal":"g"})"), true).error().what(),
            "Review every teaching requirement and return `unresolved` (an empty array only if the executable steps "
            "implement them all).");
  auto read = parse_intent_answer(reply(R"({"goal":" g ","notes":[" a ","",3,"b"]})"), false);
  EXPECT_EQ(read->goal, "g");
  EXPECT_EQ(read->notes, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read->unresolved.empty());

  EXPECT_EQ(read_judge_answer(reply(R"({"is_table":"true"})")).error().what(),
            "call judge_table with a boolean `is_table`");
  auto verdict = read_judge_answer(reply(R"({"is_table":false})"));
  EXPECT_FALSE(verdict->verdict);
  EXPECT_EQ(verdict->reason, "");
}

TEST(SynthesisAnswers, AStoredIntentReadsOnlyAsAnObject) {
  struct Case {
    const char* text;
    std::optional<WorkflowIntent> intent;
    const char* error = "";
  };
  const Case cases[] = {
      {R"({})", WorkflowIntent{}},
      {R"({"notes":["n"],"other":1,"goal":"g"})", WorkflowIntent{"g", {"n"}}},
      {R"({"goal":"a","goal":"b"})", std::nullopt, "duplicate field `goal`"},
      {R"(["Add two numbers"])", std::nullopt, "invalid type: sequence, expected struct WorkflowIntent"},
      {R"([])", std::nullopt, "invalid type: sequence, expected struct WorkflowIntent"},
      {R"({"goal":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = workflow_intent_from_json(*parse_record_json(c.text));
    if (c.intent) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().what();
      EXPECT_EQ(*read, *c.intent) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().what(), c.error) << c.text;
    }
  }
}

TEST(SynthesisAnswers, TheAuditorSeesTheStepAndUpToTwoNeighboursEachSide) {
  std::vector<ReplayStep> steps(4);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].action_type = "click";
    steps[i].hint = "step " + std::to_string(i + 1);
  }
  steps[0].action_type = "type";
  steps[0].typed_text = "";
  steps[0].kind = StepKind::dynamic;
  steps[0].slot = SlotMeta{"source", std::nullopt, "receipt"};
  steps[0].rationale = "the date";
  EXPECT_EQ(audit_message("G", steps, 0),
            "Workflow goal: G\n\nStep 1 of 4 (flagged risky at synthesis):\n- action: type\n- instruction: step 1\n- kind: "
            "Dynamic\n- value: \n- value provenance: source (unlabeled)\n- synthesis rationale: the date\n\nNeighboring "
            "steps for context:\n1. step 1\n2. step 2\n3. step 3\n\nAudit this step now.");
  EXPECT_TRUE(audit_message("G", steps, 3).ends_with("context:\n2. step 2\n3. step 3\n4. step 4\n\nAudit this step now."));
  steps.resize(1);
  EXPECT_NE(audit_message("G", steps, 0).find("Step 1 of 1 (flagged"), std::string::npos);
  EXPECT_TRUE(audit_message("G", steps, 0).ends_with("context:\n1. step 1\n\nAudit this step now."));
  EXPECT_EQ(read_verify_answer(test::tool_call("verify_step", json{{"upheld", "false"}})).error().what(),
            "call verify_step with a boolean `upheld`");
  auto upheld = read_verify_answer(test::tool_call("verify_step", json{{"upheld", true}, {"reason", "  fine "}}));
  ASSERT_TRUE(upheld);
  EXPECT_TRUE(upheld->verdict);
  EXPECT_EQ(upheld->reason, "fine");
}

TEST(SynthesisAnswers, TheJudgeSeesTheFlaggedSpanWithOneMarkerPerStep) {
  std::vector<ReplayStep> steps(4);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].action_type = i == 1 ? "type" : "click";
    steps[i].hint = "step " + std::to_string(i + 1);
    steps[i].selector = ElementSelector{};
    steps[i].selector->dom = DomSelector{.css = "input.cell"};
  }
  steps[1].typed_text = "say \"hi\"";
  RepeatedFieldRows rows;
  rows.row_of_step = {0, 0, std::nullopt, 1};
  rows.row_starts = {false, false, false, true};
  rows.container_steps = {false, false, true, false};
  EXPECT_EQ(judge_table_message("Fill the table", steps, rows),
            "Workflow goal: Fill the table\n\nThe flagged span (markers show what the selector walk saw; unmarked steps are "
            "what the user did BETWEEN the repetitions):\n"
            "1. [click] step 1 (recurring field, repetition 1)\n"
            "2. [type] step 2 (typed: \"say \\\"hi\\\"\") (recurring field, repetition 1)\n"
            "3. [click] step 3 (repeated wrapper click between repetitions)\n"
            "4. [click] step 4 ← the repetition RESTARTS here (a new 'row' would begin)\n\n"
            "Selectors anchoring the candidate rows:\n- input.cell\n\nJudge the span now.");
}

}  // namespace
}  // namespace tavrin::cua

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::tool_call;
namespace fs = std::filesystem;

// Attachments are taken in after every opened file, once per path, and only with a captured text.
TEST(SynthesisPipeline, AttachedFilesAddSourcesButNoSteps) {
  tavrin::test::TempDir root("synth-attach");
  const fs::path form = root.path() / "form.pdf";
  std::ofstream(form) << "form";
  auto attach = [](std::string path, std::optional<SourceCapture> source) {
    RecordedAction a = test::action("firefox", "attach");
    a.typed_text = std::move(path);
    a.source = std::move(source);
    return a;
  };
  RecordedAction open = test::action("evince", "file_open");
  open.typed_text = form.string();
  open.element_label = "Form";
  open.source = SourceCapture{"opened text", std::nullopt};
  RecordedAction unreadable = test::action("evince", "file_open");
  unreadable.typed_text = (root.path() / "gone.pdf").string();
  unreadable.element_label = "Gone";
  Synthesis s;
  SynthesisOutcome made =
      s.run({attach(form.string(), SourceCapture{"attached text", "first"}), open, unreadable,
             attach((root.path() / "a.txt").string(), std::nullopt),
             attach((root.path() / "a.txt").string(), SourceCapture{"never", "a"}),
             attach((root.path() / "b.txt").string(), SourceCapture{" b text ", std::nullopt}),
             attach((root.path() / "c.txt").string(), SourceCapture{"c text", "Scan"})});
  ASSERT_EQ(s.model.sent.back().label, "workflow_intent");
  const std::string asked = s.model.sent.back().last_message()["content"];
  EXPECT_NE(asked.find("Source documents the user read from or attached: Form, b.txt, Scan\n"), std::string::npos) << asked;
  // An opened file that cannot be read still gets its step, without a source.
  EXPECT_EQ(made.workflow.steps[0].hint, "read the data from Form");
  EXPECT_EQ(made.workflow.steps[1].hint, "read the data from Gone");
  EXPECT_EQ(made.workflow.source_hashes.size(), 1u) << "only the opened file is on disk";
  EXPECT_EQ(made.workflow.source_stats.size(), 1u);
}

// Three fields filled twice: a candidate table for the judge unless the synthesizer declared it.
struct Repetition {
  static RecordedAction field(const std::string& css, std::string text) {
    RecordedAction a = test::typed("firefox", std::move(text), css);
    a.selector = ElementSelector{};
    a.selector->dom = DomSelector{.css = css, .tag = "input"};
    return a;
  }
  std::vector<RecordedAction> actions{field("input.desc", "Taxi"), field("input.amount", "12"), field("input.desc", "Lunch"),
                                      field("input.amount", "30")};
  json proposal(json row_group) const {
    json steps = json::array();
    for (int k = 1; k <= 4; ++k) {
      json step{{"instruction", "Fill field " + std::to_string(k)}, {"actions", json::array({k})}, {"kind", "parametric"}};
      if (!row_group.is_null()) step["row_group"] = row_group;
      if (k == 3) step["rationale"] = "next expense";
      steps.push_back(std::move(step));
    }
    return json{{"name", "expenses"}, {"steps", std::move(steps)}};
  }
};

TEST(SynthesisPipeline, RepeatedFieldsBecomeRowsUnlessJudgedNotATable) {
  struct Case {
    json row_group;
    std::vector<test::ScriptedAnswer> judge;  // empty: the judge must not be asked
    std::string line;
    bool rows;
  };
  const Case cases[] = {
      {"expense items", {}, "Repetition declared an itemized table by the synthesizer — applying rows", true},
      {" ", {tool_call("judge_table", json{{"is_table", true}, {"reason", "line items"}})}, "", true},
      {nullptr, {test::unreachable()},
       "table judgment unavailable (cloud transport: connection refused) — applying row grouping", true},
      {false, {tool_call("judge_table", json{{"is_table", false}, {"reason", " one search box "}})},
       "Repetition judged NOT an itemized table — keeping plain steps (one search box)", false},
  };
  for (const Case& c : cases) {
    Repetition r;
    Synthesis s;
    s.model.script = {tool_call("propose_workflow", r.proposal(c.row_group)), tool_call("workflow_intent", kIntent)};
    for (const test::ScriptedAnswer& answer : c.judge) s.model.script.push_back(answer);
    SynthesisOutcome made = s.run(r.actions);
    const std::vector<std::string> labels = s.model.labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "judge_table"), static_cast<long>(c.judge.size())) << c.row_group;
    if (!c.line.empty()) {
      EXPECT_TRUE(s.said(c.line)) << c.line;
    }
    std::vector<std::string> kinds;
    for (const ReplayStep& step : made.workflow.steps) kinds.push_back(step.action_type);
    if (c.rows) {
      EXPECT_EQ(kinds, (std::vector<std::string>{"app_switch", "type", "type", "add_row", "type", "type"})) << c.row_group;
      EXPECT_EQ(made.workflow.steps[3].hint, "add another line item");
    } else {
      EXPECT_EQ(kinds, (std::vector<std::string>{"app_switch", "type", "type", "type", "type"}));
      EXPECT_EQ(made.workflow.steps[3].rationale, "next expense; not a table row: one search box");
      EXPECT_FALSE(made.workflow.steps[1].rationale);
    }
  }
}

}  // namespace
}  // namespace tavrin::cua

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::tool_call;

// Applied rows are normalised like any line-item table: a field filled from the source once per row
// gets a numbered value role per row.
TEST(SynthesisPipeline, AppliedRowsNumberTheRepeatedSourceFields) {
  Repetition r;
  json proposed = r.proposal("items");
  for (int k : {0, 2}) {
    proposed["steps"][k]["kind"] = "source";
    proposed["steps"][k]["source"] = "receipt";
    proposed["steps"][k]["role"] = "line item description";
    proposed["steps"][k]["text"] = k == 0 ? "Taxi" : "Lunch";
  }
  RecordedAction sw = test::action("evince", "app_switch");
  sw.source = SourceCapture{"Taxi 12\nLunch 30", "receipt"};
  std::vector<RecordedAction> actions{sw, test::action("firefox", "app_switch")};
  actions.insert(actions.end(), r.actions.begin(), r.actions.end());
  Synthesis s;
  s.model.script = {tool_call("propose_workflow", proposed), tool_call("workflow_intent", kIntent)};
  SynthesisOutcome made = s.run(actions);
  std::vector<std::optional<std::string>> roles;
  for (const ReplayStep& step : made.workflow.steps) {
    if (step.slot) roles.push_back(step.slot->role);
  }
  EXPECT_EQ(roles, (std::vector<std::optional<std::string>>{"line item 1 description", "line item 2 description"}));
}

}  // namespace
}  // namespace tavrin::cua

namespace tavrin::cua {
namespace {

// A typing the agent computes into a fragile target and five clicks on keys found by nothing but their
// labels are six risky steps: the first five are audited, one at a time; a refuted step goes to the
// agent, an audit that cannot finish leaves its step alone.
TEST(SynthesisPipeline, TheAuditTakesTheFirstFiveRiskyStepsAndHandsARefutedOneToTheAgent) {
  Synthesis s;
  std::vector<RecordedAction> keys{typed("gnome-calculator", "12", "Display")};
  json steps = json::array({json{{"instruction", "Enter the sum of the items"}, {"actions", json::array({1})}, {"kind", "agent"},
                                 {"text", "12"}, {"fragile", true}}});
  for (int k = 2; k <= 6; ++k) {
    keys.push_back(clicked("gnome-calculator", std::to_string(k)));
    json step{{"instruction", "Press " + std::to_string(k)}, {"actions", json::array({k})}, {"kind", "deterministic"}};
    if (k == 2) step["rationale"] = "the first digit";
    steps.push_back(std::move(step));
  }
  const json refuted{{"upheld", false}, {"reason", "the key differs per run"}};
  s.model.script = {tool_call("propose_workflow", json{{"name", "digits"}, {"steps", steps}}), tool_call("workflow_intent", kIntent),
                    tool_call("verify_step", refuted), tool_call("verify_step", refuted),
                    tool_call("verify_step", json{{"upheld", true}, {"reason", "fixed key"}}), tool_call("verify_step", json::object()),
                    tool_call("verify_step", json::object()), tool_call("verify_step", refuted)};
  SynthesisOutcome made = s.run(keys);
  EXPECT_TRUE(s.said("Auditing 5 risky step(s) before saving…"));
  const std::vector<std::string> labels = s.model.labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "verify_step"), 6) << "five audits, one of them asked twice";
  ASSERT_EQ(made.workflow.steps.size(), 7u);
  const std::vector<ReplayStep>& built = made.workflow.steps;
  // An agent step keeps its kind and gains no earlier kind; the note is added all the same.
  EXPECT_EQ(built[1].kind, StepKind::agent);
  EXPECT_FALSE(built[1].promoted_from);
  EXPECT_EQ(built[1].rationale, "save-time audit: the key differs per run");
  EXPECT_EQ(built[2].kind, StepKind::agent);
  EXPECT_EQ(built[2].promoted_from, StepKind::deterministic);
  EXPECT_EQ(built[2].rationale, "the first digit; save-time audit: the key differs per run");
  EXPECT_EQ(built[3].kind, StepKind::deterministic) << "upheld";
  EXPECT_EQ(built[4].kind, StepKind::deterministic) << "the audit could not finish";
  EXPECT_FALSE(built[4].rationale);
  EXPECT_EQ(built[5].kind, StepKind::agent);
  EXPECT_EQ(built[6].kind, StepKind::deterministic) << "the sixth risky step is not audited";
  EXPECT_TRUE(s.said("Step 2 demoted to the agent — audit: the key differs per run"));
  EXPECT_TRUE(s.said("Step 6 demoted to the agent — audit: the key differs per run"));
  EXPECT_FALSE(s.said("Step 5 demoted"));
}

TEST(SynthesisPipeline, WithoutARiskyStepNothingIsAudited) {
  Synthesis s;
  s.model.script = {tool_call("propose_workflow", json{{"name", "note"},
                                                       {"steps", json::array({json{{"instruction", "Type the note"},
                                                                                   {"actions", json::array({1})},
                                                                                   {"kind", "parametric"}}})}}),
                    tool_call("workflow_intent", kIntent)};
  s.run({typed("mousepad", "hello")});
  EXPECT_EQ(s.model.labels().back(), "workflow_intent");
  EXPECT_FALSE(s.said("Auditing"));
}

}  // namespace
}  // namespace tavrin::cua

namespace tavrin::cua {
namespace {

// A segment that only shows an opened file is skipped; a segment the model cannot summarize keeps its
// raw steps and names the workflow; the next segment still tries the agentic loop first, in a
// conversation that has not gone on yet, and its name does not rename the workflow.
TEST(SynthesisPipeline, EachSegmentTriesTheAgenticLoopFirstAndTheFirstNamedSegmentNamesTheWorkflow) {
  Synthesis s;
  RecordedAction open = test::action("gedit", "file_open");
  open.typed_text = "/nonexistent/notes.txt";
  open.element_label = "notes.txt";
  s.model.script = {test::unreachable(), test::unreachable(),
                    tool_call("propose_workflow", json{{"name", "later"},
                                                       {"steps", json::array({json{{"instruction", "Type the note"},
                                                                                   {"actions", json::array({1})},
                                                                                   {"kind", "parametric"}}})}}),
                    tool_call("workflow_intent", kIntent)};
  SynthesisOutcome made = s.run({open, clicked("gedit", "notes.txt", "Label"), typed("Microsoft Excel", "42", "Amount"),
                                 typed("mousepad", "hello")},
                                "note the total");
  EXPECT_FALSE(s.said("Summarizing gedit actions…"));
  EXPECT_TRUE(s.said("Summarizing Microsoft Excel actions…"));
  EXPECT_TRUE(s.said("Summarizing mousepad actions…"));
  EXPECT_EQ(made.name, "microsoft excel-workflow");
  EXPECT_EQ(made.steps_text,
            "1. Read the data from notes.txt.\n2. Switch to Microsoft Excel.\n3. Type \"42\" into Amount\n4. Switch to "
            "mousepad.\n5. Type the note");
  EXPECT_EQ(s.model.labels(), (std::vector<std::string>{"synthesize_segment_agentic", "synthesize_segment",
                                                          "synthesize_segment_agentic", "workflow_intent"}));
  const std::string second = s.model.sent[2].last_message()["content"];
  EXPECT_TRUE(second.starts_with("These are raw actions recorded within a single application on")) << second;
  EXPECT_NE(second.find("TEACHING EVIDENCE (JSON data):\n{\"additionalDetails\":\"note the total\"}"), std::string::npos);
  EXPECT_NE(second.find("\n\nRaw actions:\n1. type \"hello\" into \"Text\""), std::string::npos) << second;
}

}  // namespace
}  // namespace tavrin::cua

namespace tavrin::cua {
namespace {

// After one agentic success the next segment goes on in the same conversation: its message says that a
// new application begins, numbered from 1 again, and leaves the details out, which the conversation has
// seen; the intent is asked inside that conversation too, without the details.
TEST(SynthesisPipeline, ALaterSegmentAndTheIntentContinueTheAgenticConversation) {
  Synthesis s;
  auto commit = [](std::string name) {
    return tool_call("propose_workflow",
                     json{{"name", std::move(name)},
                          {"steps", json::array({json{{"instruction", "Type"}, {"actions", json::array({1})}, {"kind", "parametric"}}})}});
  };
  s.model.script = {commit("first"), commit("second"), tool_call("workflow_intent", kIntent)};
  SynthesisOutcome made = s.run({typed("mousepad", "one"), typed("gedit", "two")}, "keep both notes");
  EXPECT_EQ(made.name, "first");
  ASSERT_EQ(s.model.sent.size(), 3u);
  EXPECT_EQ(s.model.labels(), (std::vector<std::string>{"synthesize_segment_agentic", "synthesize_segment_agentic",
                                                          "workflow_intent"}));
  const std::string first = s.model.sent[0].last_message()["content"];
  EXPECT_NE(first.find("keep both notes"), std::string::npos) << first;
  const std::string second = s.model.sent[1].last_message()["content"];
  EXPECT_TRUE(second.starts_with(
      "Now the NEXT application in the same workflow — a DIFFERENT app. Its actions are numbered from 1 AGAIN, "
      "independently of the segments above: `inspect` and the action numbers you commit refer to THIS segment's "
      "actions only. You may still use what you learned from the earlier segments (e.g. a value already entered).\n\n"
      "These are raw actions recorded within a single application on"))
      << second;
  EXPECT_EQ(second.find("keep both notes"), std::string::npos) << second;
  const test::SentRequest& intent = s.model.sent[2];
  EXPECT_EQ(intent.forced(), "workflow_intent");
  EXPECT_EQ(intent.body["reasoning"], (json{{"effort", "medium"}}));
  EXPECT_GT(intent.body["messages"].size(), 5u) << "the whole conversation goes along";
  const std::string asked = intent.last_message()["content"];
  EXPECT_EQ(asked.find("keep both notes"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Workflow steps:\n1. [mousepad; Deterministic] Switch to mousepad"), std::string::npos) << asked;
}

}  // namespace
}  // namespace tavrin::cua
