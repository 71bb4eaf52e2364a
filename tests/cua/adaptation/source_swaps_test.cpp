// A whole source swap on a recorded expense form: the new file read and its fields refilled, the source
// step and the hashes pointed at it, the form's date picker set to the receipt's date; and the swaps that
// change nothing (an unreadable file, a file pattern, a blank side).
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cua/adaptation/adaptation_fixture.hpp"
#include "cua/adaptation/source_swaps.hpp"
#include "cua/agent/digest.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_step;
using test::on_page;
using test::tool_call;

class SourceSwaps : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = temp_ / name;
    std::ofstream(path) << text;
    return path;
  }

  // Read the receipt, type its amount into the form, pick its date in the form's pop-up calendar.
  ReplayWorkflow expense_form(const fs::path& receipt) {
    ReplayWorkflow w;
    ReplayStep read = make_step("read_file");
    read.typed_text = receipt.string();
    read.hint = "read the data from receipt1.txt";
    w.steps.push_back(read);
    w.steps.push_back(test::with_slot(test::typing("12.50", "firefox"), "amount", "source", "receipt1.txt"));
    w.steps.push_back(on_page(make_step("click", "firefox"), "#date-open"));
    w.steps.push_back(on_page(make_step("click", "firefox"), "select[name=\"month\"]"));
    w.steps.push_back(on_page(make_step("click", "firefox"), "button[aria-label=\"Mon Mar 03 2025\"]"));
    w.source_hashes[receipt.string()] = "00";
    w.source_stats[receipt.string()] = SourceStat{.size = 1, .mtime = 1};
    return w;
  }

  Result<std::set<std::size_t>> swap(ReplayWorkflow& w, json swaps) {
    return run_current_thread(apply_source_swaps(run_.context(), w, json{{"source_swaps", std::move(swaps)}}, std::nullopt));
  }

  ::tavrin::test::TempDir temp_;
  test::AdaptationRun run_;
};

TEST_F(SourceSwaps, TheNewReceiptRefillsTheFormRepointsItsSourceAndSetsTheDatePicker) {
  const fs::path old_receipt = write("receipt1.txt", "Lunch 12.50 on Mar 3 2025");
  const fs::path new_receipt = write("receipt2.txt", "Dinner 30.00 on 7 April 2025");
  ReplayWorkflow w = expense_form(old_receipt);
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 1}, {"value", "30.00"}}})}}));
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 1}, {"value", "2025-04-07"}}})}}));

  auto touched = swap(w, json::array({json{{"from", " receipt1.txt "}, {"to", "receipt2"}}}));
  ASSERT_TRUE(touched) << touched.error().what();

  ASSERT_EQ(run_.model.sent.size(), 2u);
  const std::string date_prompt = run_.model.sent[1].last_message()["content"];
  EXPECT_NE(date_prompt.find("Dinner 30.00 on 7 April 2025"), std::string::npos) << date_prompt;
  EXPECT_TRUE(date_prompt.ends_with("FIELDS:\n1. expense date (same format as the example) \u2014 was \"Mar 03 2025\""))
      << date_prompt;
  EXPECT_EQ(w.steps[0].typed_text, new_receipt.string());
  EXPECT_EQ(w.steps[0].hint, "read the data from receipt2.txt");
  EXPECT_EQ(w.steps[1].typed_text, "30.00");
  EXPECT_EQ(w.steps[3].typed_text, "3") << "April is the month list's fourth entry";
  EXPECT_EQ(w.steps[4].selector->dom->css, "button[aria-label=\"Mon Apr 07 2025\"]");
  EXPECT_EQ(w.source_hashes, (std::map<std::string, std::string>{{new_receipt.string(), *file_sha256_hex(new_receipt.string())}}));
  ASSERT_EQ(w.source_stats.size(), 1u);
  EXPECT_EQ(w.source_stats.at(new_receipt.string()).size, fs::file_size(new_receipt));
  EXPECT_EQ(*touched, (std::set<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(run_.lines, (std::vector<std::string>{"Set the expense date to Apr 07 2025 (3 picker step(s) rewritten).",
                                                  "Swapped 1 field(s) from \"receipt1.txt\" \u2192 receipt2.txt."}));
}

TEST_F(SourceSwaps, AnAnswerThatIsNoDateKeepsTheRecordedDate) {
  const fs::path old_receipt = write("receipt1.txt", "Lunch 12.50");
  write("receipt2.txt", "Dinner 30.00, undated");
  for (const json& answer : {json::array({{{"index", 1}, {"value", "sometime in spring"}}}), json::array()}) {
    ReplayWorkflow w = expense_form(old_receipt);
    run_.lines.clear();
    run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 1}, {"value", "30.00"}}})}}));
    run_.model.script.push_back(tool_call("fill_slots", {{"fills", answer}}));
    ASSERT_TRUE(swap(w, json::array({json{{"from", "receipt1.txt"}, {"to", "receipt2.txt"}}})));
    EXPECT_EQ(w.steps[4].selector->dom->css, "button[aria-label=\"Mon Mar 03 2025\"]") << answer.dump();
    EXPECT_EQ(run_.lines, (std::vector<std::string>{"Couldn't read the expense date from the receipt; keeping the recorded date.",
                                                    "Swapped 1 field(s) from \"receipt1.txt\" \u2192 receipt2.txt."}))
        << answer.dump();
  }
}

TEST_F(SourceSwaps, ASwapThatCannotBeReadOrNamesNoOneFileChangesNothing) {
  const fs::path old_receipt = write("receipt1.txt", "Lunch 12.50");
  const ReplayWorkflow recorded = expense_form(old_receipt);
  ReplayWorkflow w = recorded;
  auto touched = swap(w, json::array({json{{"from", "receipt1.txt"}, {"to", "missing"}},
                                      json{{"from", "receipt1.txt"}, {"to", "*.txt"}},
                                      json{{"from", "  "}, {"to", "receipt1.txt"}},
                                      json{{"from", "receipt1.txt"}, {"to", 7}}}));
  ASSERT_TRUE(touched) << touched.error().what();
  EXPECT_TRUE(touched->empty());
  EXPECT_EQ(w, recorded);
  EXPECT_TRUE(run_.model.sent.empty());
  EXPECT_EQ(run_.lines, (std::vector<std::string>{"\u26a0 Couldn't read " + (temp_.path() / "missing.txt").string() +
                                                  "; keeping the recorded values for the \"receipt1.txt\" fields."}));
}

// The new source is read as the recorder reads documents: a file with no document text in it, or one that
// looks like a credential file, is never handed to the model.
TEST_F(SourceSwaps, ASourceWithoutDocumentTextOrHoldingSecretsIsNotShownToTheModel) {
  const fs::path old_receipt = write("receipt1.txt", "Lunch 12.50");
  write("credentials-2.txt", "aws_secret_access_key = abc123");
  write("scan.bin", std::string("Dinner 30.00\0\x01\x02", 15));
  const ReplayWorkflow recorded = expense_form(old_receipt);
  ReplayWorkflow w = recorded;
  auto touched = swap(w, json::array({json{{"from", "receipt1.txt"}, {"to", "credentials-2.txt"}},
                                      json{{"from", "receipt1.txt"}, {"to", "scan.bin"}}}));
  ASSERT_TRUE(touched) << touched.error().what();
  EXPECT_TRUE(touched->empty());
  EXPECT_EQ(w, recorded);
  EXPECT_TRUE(run_.model.sent.empty());
  const auto warning = [&](const char* name) {
    return "\u26a0 Couldn't read " + (temp_.path() / name).string() +
           "; keeping the recorded values for the \"receipt1.txt\" fields.";
  };
  EXPECT_EQ(run_.lines, (std::vector<std::string>{warning("credentials-2.txt"), warning("scan.bin")}));
}

// A "*" makes a pattern only when no file has that very name: a batch over a folder may list such a file,
// and on this system it is an ordinary name the document reader opens.
TEST_F(SourceSwaps, AFileWhoseNameHoldsAnAsteriskIsNotTakenForAPattern) {
  const fs::path old_receipt = write("receipt1.txt", "Lunch 12.50 on Mar 3 2025");
  const fs::path starred = write("receipt*2.txt", "Dinner 30.00 on 7 April 2025");
  ReplayWorkflow w = expense_form(old_receipt);
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 1}, {"value", "30.00"}}})}}));
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({{{"index", 1}, {"value", "2025-04-07"}}})}}));
  auto touched = swap(w, json::array({json{{"from", "receipt1.txt"}, {"to", starred.string()}}}));
  ASSERT_TRUE(touched) << touched.error().what();
  ASSERT_FALSE(run_.model.sent.empty());
  const std::string prompt = run_.model.sent[0].last_message()["content"];
  EXPECT_NE(prompt.find("Dinner 30.00"), std::string::npos) << prompt;
  EXPECT_EQ(w.steps[0].typed_text, starred.string());
  EXPECT_EQ(w.steps[1].typed_text, "30.00");
  ASSERT_FALSE(run_.lines.empty());
  EXPECT_EQ(run_.lines.back(), "Swapped 1 field(s) from \"receipt1.txt\" \u2192 receipt*2.txt.");
}

// A receipt with one item for a form recorded with two: the second row is marked as extra while the rows
// are rebuilt, and goes once the swap is done.
TEST_F(SourceSwaps, RowsTheNewReceiptLacksAreTrimmedAfterTheSwaps) {
  const fs::path old_receipt = write("receipt1.txt", "Lunch 12.50, Taxi 9.00");
  write("receipt2.txt", "Dinner 30.00");
  auto field = [](std::uint64_t row, std::string word, std::string value) {
    ReplayStep s = test::with_slot(on_page(test::typing(std::move(value), "firefox"), "input#" + word),
                                   "line item " + std::to_string(row) + " " + word, "source", "receipt1.txt");
    s.selector->dom->nth = row - 1;
    return s;
  };
  ReplayStep add = on_page(make_step("add_row", "firefox"), "button#add");
  add.hint = "add another line item";
  ReplayWorkflow w;
  ReplayStep read = make_step("read_file");
  read.typed_text = old_receipt.string();
  w.steps = {read, field(1, "description", "Lunch"), field(1, "amount", "12.50"), test::choosing("Meals"),
             add, field(2, "description", "Taxi"), field(2, "amount", "9.00"), test::choosing("Travel"),
             make_step("click", "firefox")};
  run_.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Dinner", "30.00", "Meals"})})}}));

  auto touched = swap(w, json::array({json{{"from", "receipt1.txt"}, {"to", "receipt2.txt"}}}));
  ASSERT_TRUE(touched) << touched.error().what();
  ASSERT_EQ(w.steps.size(), 5u);
  EXPECT_EQ(w.steps[1].typed_text, "Dinner");
  EXPECT_EQ(w.steps[4].action_type, "click");
  ASSERT_FALSE(run_.lines.empty());
  EXPECT_EQ(run_.lines.back(), "Trimmed 4 step(s) for absent line-item row(s).");
}

}  // namespace
}  // namespace tavrin::cua
