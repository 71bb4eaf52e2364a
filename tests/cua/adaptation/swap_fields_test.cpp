// Judgment fields decided again for a swapped source: which steps are asked about, how a decision rewrites
// its step (ahead of time, typed or picked; or left to the run-time agent), and what survives a bad answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/adaptation/adaptation_fixture.hpp"
#include "cua/adaptation/document_rows.hpp"
#include "cua/adaptation/source_swaps.hpp"
#include "cua/adaptation/swap_fields.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::tool_call;

ReplayStep judged(ReplayStep step, std::string role, std::string source, std::string recorded, std::string why = "") {
  step = test::with_slot(std::move(step), std::move(role), "judgment", std::move(source));
  step.typed_text = std::move(recorded);
  if (!why.empty()) step.rationale = std::move(why);
  return step;
}

FieldJudging swap_to(std::string from) {
  return FieldJudging{.from = std::move(from), .document = "RECEIPT 2: taxi 12.00", .source_name = "receipt-2.pdf",
                      .intent = "file expenses", .options = {"Travel", "Meals"}, .claimed = {}};
}

TEST(FieldJudging, AsksAboutTheMatchingJudgmentStepsAndRewritesEachByItsDecision) {
  test::AdaptationRun run;
  ReplayWorkflow workflow;
  ReplayStep edited = judged(test::typing("x"), "memo", "Receipt", "x");
  edited.instruction_edited = true;
  workflow.steps = {
      judged(test::typing("300"), "account code", "Receipt", "300", "meals go to 300"),  // typed, ahead of time
      judged(test::choosing("Meals"), "account", "receipt", "Meals"),                    // picked, ahead of time
      judged(test::typing("Lunch"), "category", "RECEIPT", ""),                          // left to the agent
      judged(test::typing("Invoice A"), "client", "Invoice", "Invoice A"),               // another source
      edited,                                                                            // edited: never judged
      test::with_slot(test::typing("12.50"), "amount", "source", "Receipt"),             // copied, not judged
      judged(test::typing("kept"), "note", "Receipt", "kept"),                           // no decision
  };
  workflow.steps[2].kind = StepKind::parametric;
  run.model.script.push_back(tool_call(
      "judge_fields", {{"fills", json::array({{{"index", 1}, {"value", " Travel 400 "}},
                                              {{"index", 1}, {"value", "a400b"}},
                                              {{"index", 2}, {"value", "Travel"}},
                                              {{"index", 3}, {"value", "Transport"}, {"contingent", true}},
                                              {{"index", 0}, {"value", "zero"}},
                                              {{"index", 4}, {"value", "   "}},
                                              {{"index", 9}, {"value", "past the end"}}})}}));
  std::set<std::size_t> touched{5};
  run_current_thread(judge_swapped_fields(run.context(), workflow, swap_to("receipt-2.pdf"), touched));

  ASSERT_EQ(run.model.sent.size(), 1u);
  const test::SentRequest& sent = run.model.sent[0];
  EXPECT_EQ(sent.label, "judge_fields");
  EXPECT_EQ(sent.forced(), "judge_fields");
  EXPECT_TRUE(sent.body["messages"][0]["content"].get<std::string>().starts_with("You re-make a user's judgment calls"));
  const std::string prompt = sent.last_message()["content"];
  EXPECT_NE(prompt.find("\n\nFIELDS:\n1. account code \u2014 recorded choice \"300\"; the user's reasoning: meals go to "
                        "300\n2. account \u2014 recorded choice \"Meals\"\n3. category \u2014 recorded choice \"\"\n4. note"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("client"), std::string::npos) << "only the swapped source's fields";

  // A recorded plain number keeps only the digits and points of its new value.
  EXPECT_EQ(workflow.steps[0].typed_text, "400");
  EXPECT_EQ(workflow.steps[0].hint, "Type the account code (judged from receipt-2.pdf)");
  EXPECT_EQ(workflow.steps[0].slot->source, "receipt-2.pdf");
  EXPECT_EQ(workflow.steps[1].selector->dom->nearby_text, "Travel");
  EXPECT_EQ(workflow.steps[1].typed_text, "Travel");
  EXPECT_EQ(workflow.steps[1].kind, StepKind::parametric);
  EXPECT_EQ(workflow.steps[1].hint, "Pick the account: Travel (judged from receipt-2.pdf)");
  EXPECT_TRUE(workflow.steps[1].low_confidence);
  EXPECT_EQ(workflow.steps[2].kind, StepKind::agent);
  EXPECT_EQ(workflow.steps[2].promoted_from, StepKind::parametric);
  // No reasoning and no recorded value: the best guess follows the first sentence at once.
  EXPECT_EQ(workflow.steps[2].hint,
            "Choose the category for receipt-2.pdf the way the user would \u2014 the right choice depends on what the "
            "form currently offers, so decide from the live options. Ahead-of-time best guess: \"Transport\"; pick the "
            "matching option.");
  EXPECT_EQ(workflow.steps[3].typed_text, "Invoice A");
  EXPECT_EQ(workflow.steps[4].typed_text, "x");
  EXPECT_EQ(workflow.steps[6].typed_text, "kept");
  EXPECT_EQ(touched, (std::set<std::size_t>{0, 1, 2, 5}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"Re-judged 3 field(s) for receipt-2.pdf: 2 decided ahead of time "
                                                 "(deterministic), 1 left to the run-time agent."}));
}

TEST(FieldJudging, NoCandidateAsksNothingAndABadAnswerKeepsTheRecordedChoices) {
  struct Case {
    const char* name;
    std::vector<json> replies;
    std::vector<std::string> lines;
  };
  const json no_call = json{{"role", "assistant"}, {"content", "hmm"}};
  const Case cases[] = {
      {"never calls the tool", {no_call, no_call, no_call},
       {"Judgment call did not return usable decisions (no judge_fields call in the response \u2014 call judge_fields "
        "with one decision per field (omit a field only if you cannot decide it at all)); keeping the recorded "
        "choices."}},
      {"fills is no array", {tool_call("judge_fields", {{"fills", "Travel"}})}, {}},
  };
  for (const Case& c : cases) {
    test::AdaptationRun run;
    for (const json& reply : c.replies) run.model.script.push_back(reply);
    ReplayWorkflow workflow;
    workflow.steps = {judged(test::typing("300"), "account", "Receipt", "300")};
    std::set<std::size_t> touched;
    run_current_thread(judge_swapped_fields(run.context(), workflow, swap_to("receipt.pdf"), touched));
    EXPECT_EQ(run.model.sent.size(), c.replies.size()) << c.name;
    EXPECT_EQ(workflow.steps[0].typed_text, "300") << c.name;
    EXPECT_TRUE(touched.empty()) << c.name;
    EXPECT_EQ(run.lines, c.lines) << c.name;
  }

  test::AdaptationRun run;
  ReplayWorkflow workflow;
  workflow.steps = {judged(test::typing("300"), "account", "Invoice", "300"),
                    test::with_slot(test::typing("1"), "amount", "source", "receipt.pdf")};
  FieldJudging judging = swap_to("receipt.pdf");
  workflow.steps.push_back(judged(test::typing("9"), "memo", "receipt.pdf", "9"));
  judging.claimed = {2};  // the line-item rebuild took it over
  std::set<std::size_t> touched;
  run_current_thread(judge_swapped_fields(run.context(), workflow, judging, touched));
  EXPECT_TRUE(run.model.sent.empty());
  EXPECT_TRUE(run.lines.empty());
}

TEST(CopiedFields, RefillsFromTheNewSourceAsksAgainForTheMissedAndHandsTheRestToTheAgent) {
  test::AdaptationRun run;
  ReplayWorkflow workflow;
  ReplayStep agent_typing = test::typing("old");
  agent_typing.kind = StepKind::agent;
  agent_typing.hint = "Type the tip";
  ReplayStep conditional = agent_typing;
  conditional.hint = "Type the discount if present";
  ReplayStep month = test::on_page(agent_typing, "select[name=\"month\"]");
  ReplayStep edited = test::with_slot(test::typing("1"), "total", "source", "Receipt");
  edited.instruction_edited = true;
  workflow.steps = {
      test::with_slot(test::typing("12.50"), "amount", "source", "Receipt"),                // 1: first pass
      test::with_slot(test::typing("Lunch"), "Line item 2 description", "source", "Receipt"),  // 2: agent
      test::with_slot(test::typing("9"), "Line item 2 amount", "source", "receipt"),         // 3: line item
      test::with_slot(test::typing("Feb 2"), "date", "source", "RECEIPT"),                   // 4: kept
      test::with_slot(test::typing("A"), "client", "source", "Invoice"),                     // other source
      edited, conditional, month,
      agent_typing,                                                                            // 5: second pass
  };
  run.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 1}, {"value", "$14.00"}}})}}));
  run.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 4}, {"value", "2.00"}}})}}));
  FieldJudging pass = swap_to("receipt-2.pdf");
  std::set<std::size_t> touched;
  const std::size_t filled = run_current_thread(fill_copied_fields(run.context(), workflow, pass, touched));

  EXPECT_EQ(filled, 2u);
  ASSERT_EQ(run.model.sent.size(), 2u);
  EXPECT_EQ(run.model.sent[0].label, "fill_slots");
  EXPECT_EQ(run.model.sent[1].label, "ask_for_help");
  EXPECT_EQ(run.model.sent[1].forced(), "fill_slots");
  EXPECT_TRUE(run.model.sent[1].body["messages"][0]["content"].get<std::string>().starts_with("You are the careful second pass."));
  EXPECT_TRUE(run.model.sent[0].last_message()["content"].get<std::string>().ends_with(
      "FIELDS:\n1. amount \u2014 was \"12.50\"\n2. Line item 2 description \u2014 was \"Lunch\"\n3. Line item 2 amount "
      "\u2014 was \"9\"\n4. date \u2014 was \"Feb 2\"\n5. tip \u2014 was \"old\""));

  EXPECT_EQ(workflow.steps[0].typed_text, "14.00") << "a recorded plain number stays one";
  EXPECT_EQ(workflow.steps[0].hint, "Type the amount (from receipt-2.pdf)");
  EXPECT_EQ(workflow.steps[0].slot->source, "receipt-2.pdf");
  EXPECT_EQ(workflow.steps[1].kind, StepKind::agent);
  EXPECT_EQ(workflow.steps[1].hint, "Determine the Line item 2 description from receipt-2.pdf and enter it");
  EXPECT_EQ(workflow.steps[2].kind, StepKind::agent);
  EXPECT_EQ(workflow.steps[2].promoted_from, StepKind::deterministic);
  EXPECT_EQ(workflow.steps[2].hint, "Enter the Line item 2 amount for the \"Lunch\" line item, read from receipt-2.pdf");
  EXPECT_EQ(workflow.steps[3].hint,
            "Enter the date \u2014 kept the recorded value \"Feb 2\" (couldn't re-derive it from receipt-2.pdf); verify it fits");
  EXPECT_TRUE(workflow.steps[3].low_confidence);
  EXPECT_EQ(workflow.steps[3].typed_text, "Feb 2");
  EXPECT_EQ(workflow.steps[8].typed_text, "2.00");
  EXPECT_EQ(workflow.steps[8].kind, StepKind::parametric);
  EXPECT_EQ(touched, (std::set<std::size_t>{0, 1, 2, 3, 8}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"Ask-for-help recovered 1/4 field(s) the quick switch missed."}));

  test::AdaptationRun none;
  ReplayWorkflow other;
  other.steps = {test::with_slot(test::typing("A"), "client", "source", "Invoice")};
  EXPECT_EQ(run_current_thread(fill_copied_fields(none.context(), other, pass, touched)), 0u);
  EXPECT_TRUE(none.model.sent.empty());
  EXPECT_TRUE(none.lines.empty());
}

TEST(DocumentGroups, TheRecordedRowsAreRetypedAsTheNewSourceHasThemAndLaterStepsMoveAlong) {
  DocGroup group{.id = "g", .role = "expenses table", .source = "Receipt", .separator = "\n",
                 .field_roles = {"item", "amount"}, .row_literals = {"", "\t", ""},
                 .rows = {{"Lunch", "12.50"}, {"Taxi", "30.00"}}};
  // Typed as the recording did: cells split by Tab, rows by Return.
  std::vector<ReplayStep> typed;
  push_typed_text_steps(typed, TypedTextContext{.app = "mousepad"}, render_document_text(group.row_literals, group.separator, group.rows));
  ASSERT_EQ(render_document_text(group.row_literals, group.separator, group.rows), "Lunch\t12.50\nTaxi\t30.00");
  ReplayWorkflow workflow;
  workflow.groups = {group, DocGroup{.id = "h", .role = "other", .source = "Invoice"}};
  workflow.steps = {test::make_step("launch", "mousepad")};
  workflow.steps.insert(workflow.steps.end(), typed.begin(), typed.end());
  workflow.steps.push_back(test::make_step("key_press", "mousepad"));  // ctrl+s, behind the rows
  workflow.steps.back().key_name = "ctrl+s";
  ASSERT_EQ(find_typing_run(workflow.steps, "Lunch\t12.50\nTaxi\t30.00"), (std::pair<std::size_t, std::size_t>{1, 8}));
  EXPECT_FALSE(find_typing_run(workflow.steps, "Lunch\t99"));

  test::AdaptationRun run;
  run.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00"}),
                                                                                 json::array({"Bus", "2.50"}),
                                                                                 json::array({"Hotel", "99.00"})})}}));
  std::set<std::size_t> touched{8};
  ASSERT_TRUE(run_current_thread(rebuild_document_groups(run.context(), workflow, swap_to("receipt-2.pdf"), touched)));
  ASSERT_EQ(run.model.sent.size(), 1u) << "only the swapped source's group";
  EXPECT_EQ(run.model.sent[0].label, "fill_group_rows");
  EXPECT_FALSE(run.model.sent[0].body.contains("reasoning"));
  // Three rows of two cells, a Tab between cells and a Return between rows: 3 × 3 + 2 steps.
  ASSERT_EQ(workflow.steps.size(), 1u + 11u + 1u);
  EXPECT_EQ(workflow.steps[1].typed_text, "Coffee");
  EXPECT_EQ(workflow.steps[1].slot->source, "receipt-2.pdf");
  EXPECT_EQ(workflow.steps[11].typed_text, "99.00");
  EXPECT_EQ(workflow.steps[12].key_name, "ctrl+s");
  EXPECT_EQ(touched.size(), 12u) << "the new rows, and Save where it went";
  EXPECT_TRUE(touched.contains(12));
  EXPECT_EQ(workflow.groups[0].source, "receipt-2.pdf");
  EXPECT_EQ(workflow.groups[0].rows.size(), 3u);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"Expanded \"expenses table\" to 3 row(s) (\"receipt-2.pdf\" \u2192 "
                                                 "receipt-2.pdf)."}));

  // Rows that were never typed as recorded keep their steps; an edited step among them refuses the rebuild.
  test::AdaptationRun lost;
  ReplayWorkflow elsewhere;
  elsewhere.groups = {group};
  elsewhere.steps = {test::typing("something else", "mousepad")};
  lost.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00"})})}}));
  ASSERT_TRUE(run_current_thread(rebuild_document_groups(lost.context(), elsewhere, swap_to("receipt.pdf"), touched)));
  EXPECT_EQ(elsewhere.steps.size(), 1u);
  EXPECT_EQ(elsewhere.groups[0].rows, group.rows);
  EXPECT_EQ(lost.lines, (std::vector<std::string>{"Couldn't locate the \"expenses table\" rows in the steps to expand; "
                                                  "refilling in place."}));
  test::AdaptationRun refused;
  ReplayWorkflow edited;
  edited.groups = {group};
  edited.steps = typed;
  edited.steps[2].instruction_edited = true;
  refused.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00"})})}}));
  auto status = run_current_thread(rebuild_document_groups(refused.context(), edited, swap_to("receipt.pdf"), touched));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().what().starts_with("Cannot replace document rows: ")) << status.error().what();

  // Rows of empty cells were typed by a Tab alone: no typing step to copy, so the steps stay.
  test::AdaptationRun blank;
  ReplayWorkflow untyped;
  untyped.groups = {DocGroup{.id = "g", .role = "expenses table", .source = "Receipt", .separator = "\n",
                             .field_roles = {"item", "amount"}, .row_literals = {"", "\t", ""}, .rows = {{"", ""}}}};
  untyped.steps = {test::make_step("key_press", "mousepad"), test::make_step("key_press", "mousepad")};
  untyped.steps[0].key_name = "tab";
  untyped.steps[1].key_name = "ctrl+s";
  blank.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00"})})}}));
  ASSERT_TRUE(run_current_thread(rebuild_document_groups(blank.context(), untyped, swap_to("receipt.pdf"), touched)));
  ASSERT_EQ(untyped.steps.size(), 2u);
  EXPECT_EQ(untyped.steps[1].key_name, "ctrl+s");
  EXPECT_EQ(blank.lines, (std::vector<std::string>{"Couldn't locate the \"expenses table\" rows in the steps to expand; "
                                                   "refilling in place."}));
}

// Fewer rows than recorded: the span shrinks, and touched steps that were inside it are not left pointing
// past the rebuilt rows (or past the end).
TEST(DocumentGroups, AShorterRebuildLeavesOnlyTheNewRowsAndTheMovedStepsTouched) {
  DocGroup group{.id = "g", .role = "expenses table", .source = "Receipt", .separator = "\n",
                 .field_roles = {"item", "amount"}, .row_literals = {"", "\t", ""},
                 .rows = {{"Lunch", "12.50"}, {"Taxi", "30.00"}}};
  ReplayWorkflow workflow;
  workflow.groups = {group};
  workflow.steps = {test::make_step("launch", "mousepad")};
  push_typed_text_steps(workflow.steps, TypedTextContext{.app = "mousepad"},
                        render_document_text(group.row_literals, group.separator, group.rows));
  workflow.steps.push_back(test::make_step("key_press", "mousepad"));
  workflow.steps.back().key_name = "ctrl+s";
  ASSERT_EQ(find_typing_run(workflow.steps, "Lunch\t12.50\nTaxi\t30.00"), (std::pair<std::size_t, std::size_t>{1, 8}));

  test::AdaptationRun run;
  run.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00"})})}}));
  std::set<std::size_t> touched{0, 5, 7, 8};
  ASSERT_TRUE(run_current_thread(rebuild_document_groups(run.context(), workflow, swap_to("receipt-2.pdf"), touched)));
  ASSERT_EQ(workflow.steps.size(), 1u + 3u + 1u);
  EXPECT_EQ(workflow.steps[3].typed_text, "4.00");
  EXPECT_EQ(workflow.steps[4].key_name, "ctrl+s");
  EXPECT_EQ(touched, (std::set<std::size_t>{0, 1, 2, 3, 4}));
}

// Two recorded rows of a web expense form (description, amount, account), then the Save click.
ReplayWorkflow two_row_form() {
  auto cell = [](std::string value, std::string role) {
    return test::with_slot(test::typing(std::move(value), "firefox"), std::move(role), "source", "Receipt");
  };
  ReplayWorkflow workflow;
  workflow.steps = {cell("Lunch", "Line item 1 description"), cell("12.50", "Line item 1 amount"), test::choosing("Meals"),
                    test::make_step("add_row", "firefox"),     cell("Taxi", "Line item 2 description"),
                    cell("30.00", "Line item 2 amount"),        test::choosing("Travel"),
                    test::make_step("click", "firefox")};
  return workflow;
}

TEST(WebLineItems, RewritesTheRecordedRowsClonesExtraOnesAndHandsAbsentOnesToTheAgent) {
  {
    test::AdaptationRun run;
    ReplayWorkflow workflow = two_row_form();
    run.model.script.push_back(tool_call(
        "fill_group_rows", {{"rows", json::array({json::array({"Coffee", "$4.00", "Meals"}), json::array({"Bus", "2.50", "Travel"}),
                                                  json::array({"Hotel", "99.00", "Lodging"})})}}));
    std::set<std::size_t> touched{7};  // the Save click, behind the rows
    auto claimed = run_current_thread(rebuild_web_line_items(run.context(), workflow, swap_to("receipt-2.pdf"), touched));
    ASSERT_TRUE(claimed) << claimed.error().what();
    EXPECT_EQ(*claimed, (std::set<std::size_t>{0, 1, 2, 4, 5, 6}));
    ASSERT_EQ(run.model.sent.size(), 1u);
    EXPECT_EQ(run.model.sent[0].label, "fill_web_line_items");
    EXPECT_EQ(run.model.sent[0].body["reasoning"]["effort"], "high");
    const std::string prompt = run.model.sent[0].last_message()["content"];
    EXPECT_TRUE(prompt.starts_with("A repeating table was filled from a previous source; refill its rows from the NEW source"))
        << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\nWorkflow intent and constraints:\nfile expenses")) << prompt;

    EXPECT_EQ(workflow.steps[0].typed_text, "Coffee");
    EXPECT_EQ(workflow.steps[1].typed_text, "4.00") << "a recorded plain number stays one";
    EXPECT_EQ(workflow.steps[1].hint, "Type the line item amount (from receipt-2.pdf)");
    EXPECT_EQ(workflow.steps[2].selector->dom->nearby_text, "Meals");
    EXPECT_EQ(workflow.steps[2].hint, "Choose the value for this item (Meals)");
    EXPECT_EQ(workflow.steps[2].slot, (SlotMeta{.kind = "derived", .role = "line item selection", .source = "receipt-2.pdf"}));
    EXPECT_EQ(workflow.steps[6].selector->dom->nearby_text, "Travel");
    // One row cloned from the last recorded one, inserted before Save, which moved with it.
    ASSERT_EQ(workflow.steps.size(), 12u);
    EXPECT_EQ(workflow.steps[7].action_type, "add_row");
    EXPECT_EQ(workflow.steps[8].typed_text, "Hotel");
    EXPECT_EQ(workflow.steps[11].action_type, "click");
    EXPECT_TRUE(touched.contains(11) && !touched.contains(7));
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "Added 1 row(s) \u2014 receipt-2.pdf has more entries than the recording.",
                             "Re-derived 2 row(s) from receipt-2.pdf (copied columns copied, reasoned columns chosen)."}));
  }
  {
    test::AdaptationRun run;
    ReplayWorkflow workflow = two_row_form();
    run.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00", "Meals"})})}}));
    std::set<std::size_t> touched;
    auto claimed = run_current_thread(rebuild_web_line_items(run.context(), workflow, swap_to("r.pdf"), touched));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, (std::set<std::size_t>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(workflow.steps[4].kind, StepKind::agent);
    EXPECT_EQ(workflow.steps[4].hint, "extra recorded row \u2014 the new source has no entry here");
    EXPECT_EQ(workflow.steps[5].typed_text, "30.00");
    EXPECT_EQ(touched, *claimed);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Re-derived 1 row(s) from receipt-2.pdf (copied columns copied, reasoned "
                                                   "columns chosen)."}));
  }
  {
    test::AdaptationRun run;
    ReplayWorkflow workflow = two_row_form();
    workflow.steps[5].instruction_edited = true;
    std::set<std::size_t> touched;
    auto refused = run_current_thread(rebuild_web_line_items(run.context(), workflow, swap_to("r.pdf"), touched));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().what().starts_with("Cannot rebuild line-item rows: ")) << refused.error().what();
    EXPECT_TRUE(run.model.sent.empty());
  }
  {
    test::AdaptationRun run;
    ReplayWorkflow plain;
    plain.steps = {test::typing("x")};
    std::set<std::size_t> touched;
    EXPECT_TRUE(run_current_thread(rebuild_web_line_items(run.context(), plain, swap_to("r.pdf"), touched))->empty());
    EXPECT_TRUE(run.model.sent.empty());
  }
}

TEST(WebLineItems, AChoiceRecordedAsAPlainClickIsShownAndOfferedByItsOptionText) {
  // A recorded pick that no slot names carries its option's text on the page element only.
  test::AdaptationRun run;
  ReplayWorkflow workflow = two_row_form();
  for (std::size_t choice : {2u, 6u}) workflow.steps[choice].typed_text.reset();
  run.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00", "Meals"})})}}));
  std::set<std::size_t> touched;
  ASSERT_TRUE(run_current_thread(rebuild_web_line_items(run.context(), workflow, swap_to("r.pdf"), touched)));
  ASSERT_EQ(run.model.sent.size(), 1u);
  const std::string prompt = run.model.sent[0].last_message()["content"];
  EXPECT_NE(prompt.find("return a suitable value of your own:\n  Meals\n  Travel"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\n  [Lunch | 12.50 | Meals]\n  [Taxi | 30.00 | Travel]"), std::string::npos) << prompt;
}

TEST(SwapPasses, TheRowsGoFirstTheirStepsStayOutOfTheFieldPassesAndAnEditedSpanChangesNothing) {
  test::AdaptationRun run;
  ReplayWorkflow workflow = two_row_form();
  workflow.steps.push_back(test::with_slot(test::typing("Acme", "firefox"), "merchant", "source", "receipt"));
  workflow.steps.push_back(judged(test::typing("Q1", "firefox"), "quarter", "receipt", "Q1"));
  run.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Coffee", "4.00", "Meals"}),
                                                                                 json::array({"Bus", "2.50", "Travel"})})}}));
  run.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 1}, {"value", "Bistro"}}})}}));
  run.model.script.push_back(tool_call("judge_fields", {{"fills", json::array({{{"index", 1}, {"value", "Q2"}}})}}));
  std::set<std::size_t> touched;
  auto filled = run_current_thread(apply_swap_passes(run.context(), workflow, swap_to("receipt-2.pdf"), touched));
  ASSERT_TRUE(filled) << filled.error().what();
  EXPECT_EQ(*filled, 1u);
  std::vector<std::string> labels;
  for (const test::SentRequest& sent : run.model.sent) labels.push_back(sent.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"fill_web_line_items", "fill_slots", "judge_fields"}));
  // The copied-field pass asked only about the merchant: the rows' cells were claimed.
  EXPECT_TRUE(run.model.sent[1].last_message()["content"].get<std::string>().ends_with("FIELDS:\n1. merchant \u2014 was \"Acme\""));
  // The judge was offered the options the rows now choose.
  EXPECT_NE(run.model.sent[2].last_message()["content"].get<std::string>().find("\n  Meals\n  Travel"), std::string::npos);
  EXPECT_EQ(workflow.steps[8].typed_text, "Bistro");
  EXPECT_EQ(workflow.steps[9].typed_text, "Q2");

  test::AdaptationRun refused;
  ReplayWorkflow edited = two_row_form();
  edited.steps[4].instruction_edited = true;
  const ReplayWorkflow before = edited;
  auto failed = run_current_thread(apply_swap_passes(refused.context(), edited, swap_to("receipt-2.pdf"), touched));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("Cannot adapt line-item rows: ")) << failed.error().what();
  EXPECT_TRUE(refused.model.sent.empty());
  EXPECT_EQ(edited.steps.size(), before.steps.size());
}

}  // namespace
}  // namespace tavrin::cua
