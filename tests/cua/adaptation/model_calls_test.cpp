// The forced model calls of an adaptation run: slot refill and row fill, their prompts and readings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cua/adaptation/judgment.hpp"
#include "cua/adaptation/row_fill.hpp"
#include "cua/adaptation/slot_refill.hpp"
#include "cua/adaptation/adaptation_fixture.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using test::tool_call;

const json kEmptyCalls = json{{"role", "assistant"}, {"content", "thinking"}, {"tool_calls", json::array()}};

TEST(SlotRefill, AnEmptyFieldListAsksNoModel) {
  test::AdaptationRun run;
  const RefillResult result = run_current_thread(refill_fields_from_source(run.context(), "new", {}, "goal"));
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(run.model.sent.empty());
}

TEST(SlotRefill, SendsTheFirstPassPromptAndReadsTheFills) {
  test::AdaptationRun run;
  run.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 2}, {"value", " 9.99 "}},
                                                                             {{"index", 1}, {"value", "Taxi"}},
                                                                             {{"index", 1}, {"value", "Cab"}}})}}));
  const std::vector<RefillField> fields{{"description", "Lunch"}, {"amount", "12.50"}, {"date", "Feb 24, 2025"}};
  const RefillResult result =
      run_current_thread(refill_fields_from_source(run.context(), "RECEIPT 2", fields, "  file expenses "));
  // The later fill of a field wins; blanks stay; a field the model left out keeps its recorded value.
  EXPECT_EQ(result, (RefillResult{"Cab", " 9.99 ", std::nullopt}));
  ASSERT_EQ(run.model.sent.size(), 1u);
  const test::SentRequest& sent = run.model.sent[0];
  EXPECT_EQ(sent.label, "fill_slots");
  EXPECT_EQ(sent.forced(), "fill_slots");
  EXPECT_EQ(sent.body["messages"][0]["content"], refill_system_prompt());
  const std::string prompt = sent.last_message()["content"];
  EXPECT_TRUE(prompt.starts_with("These fields are being filled as part of this workflow:   file expenses \n\nThese "
                                 "fields were filled from a previous source document;"));
  EXPECT_TRUE(prompt.ends_with("\n\nNEW SOURCE:\nRECEIPT 2\n\nFIELDS:\n1. description \u2014 was \"Lunch\"\n2. amount "
                               "\u2014 was \"12.50\"\n3. date \u2014 was \"Feb 24, 2025\""))
      << prompt;
  EXPECT_EQ(sent.body["tools"][0]["function"]["parameters"]["required"], json::array({"fills"}));
  EXPECT_EQ(sent.body["tools"][0]["function"]["parameters"]["properties"]["fills"]["items"]["required"],
            json::array({"index", "value"}));
}

TEST(SlotRefill, ABlankDescriptionAddsNoPreambleAndTheSecondPassHasItsOwnText) {
  const std::vector<RefillField> fields{{"amount", "1"}};
  EXPECT_TRUE(refill_prompt("S", fields, " \t").starts_with("These fields were filled from a previous source"));
  EXPECT_TRUE(refill_second_pass_prompt("S", fields, "").starts_with("A quick pass could NOT fill the fields below"));
  EXPECT_TRUE(refill_second_pass_prompt("S", fields, "").ends_with("NEW SOURCE:\nS\n\nFIELDS:\n1. amount \u2014 was \"1\""));
}

TEST(SlotRefill, IgnoresFillsThatNameNoFieldOrCarryNoValue) {
  const json fills = json::array({{{"index", 0}, {"value", "zero"}},
                                  {{"index", 4}, {"value", "past the end"}},
                                  {{"index", -1}, {"value", "negative"}},
                                  {{"index", 2.0}, {"value", "float"}},
                                  {{"index", "2"}, {"value", "text index"}},
                                  {{"index", 3}, {"value", ""}},
                                  {{"index", 3}, {"value", 5}},
                                  "not an object",
                                  {{"index", 1}, {"value", "kept"}}});
  RefillResult result(3);
  apply_slot_fills(tool_call("fill_slots", {{"fills", fills}}), result);
  EXPECT_EQ(result, (RefillResult{"kept", std::nullopt, std::nullopt}));

  RefillResult untouched(2);
  json not_json = tool_call("fill_slots", json::object());
  not_json["tool_calls"][0]["function"]["arguments"] = "{not json";
  apply_slot_fills(not_json, untouched);
  apply_slot_fills(tool_call("fill_slots", {{"fills", "none"}}), untouched);
  EXPECT_EQ(untouched, RefillResult(2));
}

TEST(SlotRefill, ThreeRepliesWithoutACallKeepTheRecordedValuesAndSaySo) {
  test::AdaptationRun run;
  for (int i = 0; i < 3; ++i) run.model.script.push_back(kEmptyCalls);
  const RefillResult result = run_current_thread(request_slot_fills(run.context(), "p", "ask_for_help", "sys", 2));
  EXPECT_EQ(result, RefillResult(2));
  EXPECT_EQ(run.model.sent.size(), 3u);
  EXPECT_EQ(run.model.sent[0].label, "ask_for_help");
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Slot-fill did not return usable fills (no fill_slots call in the response \u2014 call "
                           "fill_slots with the fields you could fill (return nothing for a field not in the document)); "
                           "keeping the recorded values."}));
}

TEST(SlotRefill, FirstUnsignedNumber) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"row 12 total", 12}, {"+ 3", 3}, {"-4", std::nullopt}, {"12th row", std::nullopt},
      {"+7", 7},            {"", std::nullopt}, {"line\u00a02\u00a0amount", 2},
      {"row 18446744073709551615", 18446744073709551615u}, {"row 00000000000000000000002", 2},
      {"18446744073709551616 then 5", 5}};
  for (const auto& [text, number] : cases) EXPECT_EQ(first_unsigned_number(text), number) << text;
}

TEST(SlotRefill, TablePromptsLabelColumnsAndListRows) {
  const std::string line = line_item_refill_prompt("SRC", {"description", "amount"}, {{"Lunch", "12.50"}, {"Taxi", "9"}});
  EXPECT_NE(line.find("column order:\n  description | amount\n\n"), std::string::npos);
  EXPECT_TRUE(line.ends_with("one):\n  [Lunch | 12.50]\n  [Taxi | 9]\n\nNEW SOURCE:\nSRC")) << line;

  const std::string repeating =
      repeating_table_refill_prompt("SRC", {"item", "account", "amount"}, {false, true}, {"Travel", "Meals"}, {{"a", "b", "c"}});
  EXPECT_NE(repeating.find("column order:\n  item (copy verbatim) | account (REASON this one) | amount (copy verbatim)\n\n"),
            std::string::npos);
  EXPECT_NE(repeating.find("based on WHAT it is.\n\nValues the form already offers for the reasoned column \u2014 prefer "
                           "the best-fitting one; if none fits a row, return a suitable value of your own:\n  Travel\n  "
                           "Meals\n\nThe previously-recorded rows"),
            std::string::npos);
  EXPECT_NE(repeating_table_refill_prompt("S", {"a"}, {}, {}, {}).find("WHAT it is.\n\nThe previously-recorded rows"),
            std::string::npos);
}

TEST(JudgmentFields, PromptNumbersFieldsAndAddsReasoningAndOptions) {
  const std::vector<JudgmentField> fields{{"account", "Travel", "  taxis are travel "}, {"category", "Food", " \n"}};
  const std::string bare = judge_prompt("DOC", fields, "", {});
  EXPECT_TRUE(bare.starts_with("These fields are JUDGMENT calls:"));
  EXPECT_TRUE(bare.ends_with("not ordinary uncertainty.\n\nFIELDS:\n1. account \u2014 recorded choice \"Travel\"; the "
                             "user's reasoning:   taxis are travel \n2. category \u2014 recorded choice \"Food\"\n\nNEW "
                             "DOCUMENT:\nDOC"))
      << bare;
  const std::string offered = judge_prompt("DOC", fields, " goal ", {"Travel", "Meals"});
  EXPECT_TRUE(offered.starts_with("These fields are being decided as part of this workflow:  goal \n\n"));
  EXPECT_NE(offered.find("uncertainty.\n\nOptions the form offered when the workflow was recorded (the live list may "
                         "have changed since \u2014 that possibility is yours to weigh):\n  Travel\n  Meals\n\nFIELDS:\n"),
            std::string::npos);
  const json tool = judge_fields_tool();
  EXPECT_EQ(tool["function"]["name"], "judge_fields");
  EXPECT_EQ(tool["function"]["parameters"]["properties"]["fills"]["items"]["required"], json::array({"index", "value"}));
}

TEST(JudgmentFields, PushUniqueTrimmedKeepsFirstSeenDistinctTexts) {
  std::vector<std::string> options;
  for (const char* text : {"Travel", "travel", " Travel ", "  ", "Meals"}) push_unique_trimmed(options, text);
  EXPECT_EQ(options, (std::vector<std::string>{"Travel", "travel", "Meals"}));
}

TEST(RowFill, KeepsOnlyWellFormedRowsWithTheirBlanks) {
  test::AdaptationRun run;
  const json rows = json::array({json::array({"a", " b ", "c"}), json::array({"a", "b"}), json::array({"a", "", "c"}),
                                 json::array({"x", 4, "y", "z"}), "not a row"});
  run.model.script.push_back(tool_call("fill_group_rows", {{"rows", rows}}));
  const GroupRows got = run_current_thread(request_group_rows(run.context(), "rows", "sys", "user", 3, "high"));
  EXPECT_EQ(got, (GroupRows{{"a", " b ", "c"}, {"x", "y", "z"}}));
  ASSERT_EQ(run.model.sent.size(), 1u);
  EXPECT_EQ(run.model.sent[0].body["reasoning"], json({{"effort", "high"}}));
  EXPECT_EQ(run.model.sent[0].forced(), "fill_group_rows");
  EXPECT_TRUE(run.lines.empty());
}

TEST(RowFill, UnreadableArgumentsGiveNoRowsWithoutARetry) {
  for (const json& arguments : {json{{"rows", "none"}}, json{{"other", 1}}}) {
    test::AdaptationRun run;
    run.model.script.push_back(tool_call("fill_group_rows", arguments));
    EXPECT_TRUE(run_current_thread(request_group_rows(run.context(), "rows", "s", "u", 2, std::nullopt)).empty());
    EXPECT_EQ(run.model.sent.size(), 1u);
    EXPECT_FALSE(run.model.sent[0].body.contains("reasoning"));
  }
}

TEST(RowFill, ThreeRepliesWithoutACallSayTheRowsAreKept) {
  test::AdaptationRun run;
  for (int i = 0; i < 3; ++i) run.model.script.push_back(kEmptyCalls);
  EXPECT_TRUE(run_current_thread(request_group_rows(run.context(), "rows", "s", "u", 2, std::nullopt)).empty());
  EXPECT_EQ(run.model.sent.size(), 3u);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"Row fill did not return usable rows (no fill_group_rows call in the "
                                                 "response \u2014 call fill_group_rows with the rows); keeping the "
                                                 "recorded rows."}));
}

// However many items the new source has, the row fill hands them all on: a limit is the caller's.
TEST(RowFill, EveryWellFormedRowIsReturnedHoweverMany) {
  test::AdaptationRun run;
  json rows = json::array();
  for (int i = 0; i < 250; ++i) rows.push_back(json::array({"item " + std::to_string(i), "1.00"}));
  run.model.script.push_back(tool_call("fill_group_rows", {{"rows", rows}}));
  const GroupRows got = run_current_thread(request_group_rows(run.context(), "rows", "s", "u", 2, std::nullopt));
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(got.back()[0], "item 249");
  EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace tavrin::cua
