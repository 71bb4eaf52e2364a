// The texts the loops give the model: evidence of chosen actions, value lookups, source reads, progress
// descriptions, teaching evidence, and the stress-test reviewer's verdicts.
#include <gtest/gtest.h>

#include "cua/agent/digest.hpp"
#include "cua/synth/prompts.hpp"
#include "cua/synth/tools.hpp"
#include "scripted_model.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::clicked;
using test::tool_call;

TEST(SynthesisTools, InspectAnswersAtMostSixActionsAndExplainsItsUsage) {
  RecordedAction seen = clicked("app", "Save");
  seen.ax_tree = "Window \"App\"\n  Button \"Save\"";
  const std::vector<RecordedAction> actions{seen, clicked("app", "Close")};
  struct Case {
    json arguments;
    std::string answer;
  };
  const std::string evidence =
      "\nAction 1: target Button \"Save\"\nBefore (AX tree around the target):\nWindow \"App\"\n  Button \"Save\"\n"
      "After: (no after-state was captured for this action — absence of evidence, not evidence of no effect.)\n";
  const std::string none = "Action 2 (click) has no captured element or DOM evidence — decide it from the raw log.";
  const Case cases[] = {
      {json::object(), "call inspect with an integer `action`, or `actions` with up to 6 of them (1..=2)"},
      {json{{"actions", json::array({"1"})}, {"action", 2}}, "call inspect with an integer `action`, or `actions` with up to 6 of them (1..=2)"},
      {json{{"action", 2}}, none},
      {json{{"actions", json::array({0, 3})}}, "no action 0 — the log numbers actions 1..=2\n\nno action 3 — the log numbers actions 1..=2"},
      {json{{"actions", json::array({1, 2, 2, 2, 2, 2, 2, 2})}},
       evidence + "\n\n" + none + "\n\n" + none + "\n\n" + none + "\n\n" + none + "\n\n" + none +
           "\n\n(2 more not shown — inspect at most 6 actions per call.)"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_inspect(c.arguments, actions), c.answer) << c.arguments.dump();
}

TEST(SynthesisTools, FindInSourceAndReadSourceAnswerEveryRequest) {
  const std::vector<CapturedSource> sources{{"receipt1.pdf", "Vendor: ACME Corp\nTotal 1,234.50"}, {"notes", "Acme   corp"}};
  struct Case {
    json arguments;
    std::string answer;
  };
  const Case finds[] = {
      {json{{"text", "  "}}, "call find_in_source with a non-empty `text` to look for."},
      {json{{"text", "acme corp"}, {"label", "notes"}},
       "\"acme corp\" is present in source `notes` — you may classify its step \"source\" (source: notes)."},
      {json{{"text", "1234.50"}, {"label", "nope"}},
       "\"1234.50\" is present in source `receipt1.pdf` — you may classify its step \"source\" (source: receipt1.pdf)."},
      {json{{"text", "42"}},
       "\"42\" was not found in any source — do not classify it \"source\"; use \"parametric\" if it isn't copied from a "
       "document. Sources: receipt1.pdf, notes"},
      {json{{"text", std::string(60, 'z')}, {"label", "nope"}},
       "\"" + std::string(48, 'z') + "…\" was not found in `nope` — do not classify it \"source\"; use \"parametric\" if it "
       "isn't copied from a document. Sources: receipt1.pdf, notes"},
  };
  for (const Case& c : finds) EXPECT_EQ(run_find_in_source(c.arguments, sources), c.answer) << c.arguments.dump();
  EXPECT_EQ(run_find_in_source(json{{"text", "acme"}}, {}),
            "No source documents were captured — no value can be \"source\"; use \"parametric\".");
  EXPECT_EQ(run_read_source(json{{"label", ""}}, sources), "Available sources: receipt1.pdf, notes");
  EXPECT_EQ(run_read_source(json{{"label", "Notes"}}, sources), "No source named `Notes`. Available: receipt1.pdf, notes");
  EXPECT_EQ(run_read_source(json{{"label", "notes"}}, sources), "Source `notes`:\nAcme   corp");
  EXPECT_EQ(run_read_source(json::object(), {}), "No source documents were captured.");
}

TEST(SynthesisTools, DescribesCallsForProgressLines) {
  struct Case {
    std::string tool;
    json arguments;
    std::string line;
  };
  const Case cases[] = {
      {"inspect", json{{"actions", json::array({3, "x", -1, 7})}, {"action", 2}}, "inspecting actions 3, 7"},
      {"inspect", json{{"actions", json::array()}, {"action", 2}}, "inspecting action 2"},
      {"inspect", json::object(), "inspecting an action"},
      {"read_source", json{{"label", ""}}, "reading source "},
      {"read_source", json::object(), "listing sources"},
      {"propose_workflow", json{{"steps", "many"}}, "proposing 0 step(s)"},
      {"Propose_workflow", json::object(), "calling Propose_workflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_synthesis_tool_call(c.tool, c.arguments), c.line);
}

TEST(SynthesisTools, TeachingEvidenceCarriesTheDetailsAsSortedJson) {
  EXPECT_EQ(teaching_evidence_block("   "), "");
  const std::string plain = teaching_evidence_block("  file receipts ");
  EXPECT_TRUE(plain.starts_with("\n\nTEACHING EVIDENCE (JSON data):\n{\"additionalDetails\":\"file receipts\"}\n\nThis is the user's"));
  EXPECT_TRUE(teaching_evidence_block(R"({"goal":"g","details":"d"})").starts_with(
      "\n\nTEACHING EVIDENCE (JSON data):\n{\"details\":\"d\",\"goal\":\"g\"}\n\n"));
  EXPECT_EQ(goal_from_intent("plain words"), "Infer the goal from the observed actions and labeled teaching evidence.");
  EXPECT_EQ(goal_from_intent(R"({"goal":" Note the sum "})"), " Note the sum ");
  // The agentic message without evidence or sources.
  const std::string message = agentic_segment_message("1. press ctrl+s", " \n", true, "", "", "");
  EXPECT_EQ(message.substr(message.find("separately.") + 11),
            "\n\nNo source documents were captured for this segment.\n\nRaw actions:\n1. press ctrl+s");
}

TEST(SynthesisTools, TheReviewerRefutesUpholdsOrCannotRun) {
  test::ScriptedModel model;
  const SynthesisServices services = model.services();
  auto critique = [&](json arguments) { return run_current_thread(run_critique_step(services, std::move(arguments), "")); };
  EXPECT_EQ(critique(json{{"instruction", "  "}}), "call critique_step with the step's `instruction` (and its `kind`/`value` if set).");
  EXPECT_TRUE(model.sent.empty());

  model.script = {test::unreachable(true), tool_call("verify_step", json{{"upheld", false}})};
  EXPECT_EQ(critique(json{{"instruction", "Enter the total"}, {"kind", "source"}, {"value", "  "}}),
            "Refuted: a future replay would break it. Reclassify this step \"agent\" (the run-time bridge decides), or make "
            "its target/value re-derivable, before you propose.");
  ASSERT_EQ(model.waits.size(), 1u) << "one back-off after the retryable failure";
  EXPECT_GE(model.waits[0].count(), 900);
  EXPECT_LE(model.waits[0].count(), 1100);
  EXPECT_EQ(model.sent[1].label, "critique_step");
  EXPECT_EQ(model.sent[1].last_message()["content"],
            "Workflow goal: Infer the goal from the observed actions and labeled teaching evidence.\n\nStep 1 of 1 (flagged "
            "risky at synthesis):\n- instruction: Enter the total\n- kind: source\n\nNeighboring steps for context:\n(a draft "
            "step — no committed neighbors yet)\n\nAudit this step now.");

  model.script = {tool_call("verify_step", json{{"upheld", "true"}}), tool_call("verify_step", json{{"upheld", "true"}})};
  EXPECT_EQ(critique(json{{"instruction", "x"}}),
            "The critique could not run (call verify_step with a boolean `upheld`); decide the step on your own judgment.");
  model.script = {tool_call("verify_step", json{{"upheld", true}, {"reason", " fixed button "}})};
  EXPECT_EQ(critique(json{{"instruction", "x"}}), "Upheld: fixed button. You may keep this classification.");
}

TEST(SynthesisTools, TheAgenticLoopEndsAtItsTurnLimitNamingTheLastRejection) {
  EXPECT_EQ(agentic_turn_limit(2), 16u);
  EXPECT_EQ(agentic_turn_limit(20), 32u);
  EXPECT_EQ(agentic_turn_limit(100), 48u);
  test::ScriptedModel model;
  const SynthesisServices services = model.services();
  const std::vector<RecordedAction> actions{clicked("app", "OK")};
  for (int i = 0; i < 16; ++i) {
    model.script.push_back(i == 3 ? tool_call("propose_workflow", json{{"steps", json::array({json{{"instruction", "ok"}, {"actions", json::array({2})}}})}})
                                  : tool_call(i == 5 ? "INSPECT" : "read_source", json::object()));
  }
  AgenticSegmentConversation conversation = start_agentic_segment_conversation(nullptr);
  auto ended = run_current_thread(synthesize_segment_agentic(services, conversation, actions, {}, ""));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().what(),
            "agentic synthesis did not converge in 16 turns (last rejection: a step references action 2, but the log numbers "
            "actions 1..=1)");
  EXPECT_EQ(model.sent[6].last_message()["content"],
            "Unknown tool `INSPECT`. Use inspect, read_source, find_in_source, critique_step, or propose_workflow.");

  // A stress test is one turn of the loop however many reviewer requests it takes; an accepted proposal
  // ends the loop with "Accepted." answering its call.
  std::vector<std::string> lines;
  model.script = {tool_call("critique_step", json{{"instruction", "Click OK"}}, "k1"), test::unreachable(true),
                  tool_call("verify_step", json{{"upheld", true}}),
                  tool_call("propose_workflow", json{{"steps", json::array({json{{"instruction", "ok"}, {"actions", json::array({1})}}})}}, "p1")};
  AgenticSegmentConversation reviewed = start_agentic_segment_conversation([&](const std::string& line) { lines.push_back(line); });
  auto accepted = run_current_thread(synthesize_segment_agentic(services, reviewed, actions, {}, ""));
  ASSERT_TRUE(accepted) << accepted.error().what();
  EXPECT_EQ(accepted->name, "workflow");
  EXPECT_EQ(lines, (std::vector<std::string>{"Synthesizing… (turn 1/16)", "Synthesizing… (turn 1/16) · stress-testing a draft step",
                                             "Synthesizing… (turn 2/16)", "Synthesizing… (turn 2/16) · proposing 1 step(s)"}));
  const json& messages = reviewed.transcript.messages;
  EXPECT_EQ(messages[messages.size() - 3]["content"], "Upheld: the step is specific and re-derivable. You may keep this classification.");
  EXPECT_EQ(messages.back(), (json{{"content", "Accepted."}, {"role", "tool"}, {"tool_call_id", "p1"}}));

  // A failed model turn ends the loop with its own text.
  model.script = {tool_call("read_source", json::object())};
  AgenticSegmentConversation again = start_agentic_segment_conversation(nullptr);
  auto failed = run_current_thread(synthesize_segment_agentic(services, again, actions, {}, ""));
  EXPECT_EQ(failed.error().what(), "cloud transport: connection refused");
}

}  // namespace
}  // namespace tavrin::cua
