#include "mcp/workflow_resolution.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cua/agent_tool_host.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

namespace fs = std::filesystem;

std::vector<SavedWorkflowEntry> entries(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<SavedWorkflowEntry> out;
  for (const auto& [stem, title] : list) out.push_back({stem, title});
  return out;
}

std::string resolve(const std::vector<SavedWorkflowEntry>& list, std::string_view name) {
  Result<std::string> result = resolve_replay_workflow_in(list, name);
  return result ? "stem:" + *result : "error:" + result.error().what();
}

TEST(WorkflowSlug, LettersDigitsAndSeparators) {
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {
      {"  monthly   close!  ", "monthly-close"},
      {"Caf\xc3\xa9 Report", "caf-report"},
      {"!?*&", ""},
      {"send_report", "send-report"},
      {"a,-./:_b", "a-b"},
      {"Q3\xe3\x80\x80report\xc2\xa0v2", "q3-report-v2"},  // ideographic and no-break spaces separate too
      {"--lead--and--trail--", "lead-and-trail"},
  };
  for (const Case& c : cases) EXPECT_EQ(workflow_name_slug(c.text), c.slug) << c.text;
}

TEST(ResolveReplayWorkflow, ExactThenCaseInsensitiveThenSlug) {
  const auto saved = entries({{"expense-report", "Expense report"}, {"expense_report_final", "Expense report final"}});
  EXPECT_EQ(resolve(saved, "Expense Report"), "stem:expense-report");
  EXPECT_EQ(resolve(saved, "EXPENSE REPORT FINAL"), "stem:expense_report_final");
  EXPECT_EQ(resolve(saved, "Expense-Report Final"), "stem:expense_report_final");
  EXPECT_EQ(resolve(saved, "  expense_report_final\n"), "stem:expense_report_final");

  // The exact-stem pass covers the whole list before any loose comparison.
  const auto shadowed = entries({{"first", "report"}, {"report", "Second"}});
  EXPECT_EQ(resolve(shadowed, "report"), "stem:report");
  EXPECT_EQ(resolve(shadowed, "REPORT"), "stem:first");
}

TEST(ResolveReplayWorkflow, AmbiguousMissingAndEmptyLibraries) {
  EXPECT_EQ(resolve(entries({{"send-report", "send-report"}, {"send_report", "send_report"}}), "send report"),
            "error:Multiple saved workflows match send report: send-report (send-report), send_report (send_report). "
            "Call cua.list_workflows and pass the exact stem.");
  EXPECT_EQ(resolve(entries({{"alpha", "Alpha flow"}, {"beta", "beta"}}), " gamma "),
            "error:No saved Show & Repeat workflow matches gamma. Available workflows: alpha (Alpha flow), beta. Use "
            "cua.record to create a missing workflow; do not call cua.replay with a name that is not listed.");
  EXPECT_EQ(resolve({}, "anything"),
            "error:No saved Show & Repeat workflows exist, so anything cannot be replayed. Use cua.record while the "
            "user performs the workflow, then replay the saved workflow name.");
  EXPECT_EQ(resolve({}, " \t "), "error:missing workflow name");

  const Result<std::vector<SavedWorkflowEntry>> broken = fail("read /x: Permission denied");
  Result<std::string> result = resolve_replay_workflow_in(broken, "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "read /x: Permission denied");
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ListSavedWorkflows, TitlesFallBackToTheStemAndOnlyRealWorkflowFoldersCount) {
  test::TempDir dir;
  const fs::path skills = dir / "skills";
  EXPECT_TRUE(list_saved_workflows(skills, *cua::agent_computer_use_host())->empty());  // no library yet

  write(skills / "b-flow" / ".tavrin" / "workflow.json", R"({"name":"b-flow","displayTitle":" Pay the bills ","steps":[]})");
  write(skills / "a-flow" / ".tavrin" / "steps.txt", "1. click\n");
  write(skills / "c-blank" / ".tavrin" / "workflow.json", R"({"name":"c-blank","displayTitle":"  \t","steps":[]})");
  write(skills / "d-broken" / ".tavrin" / "workflow.json", "{not json");
  write(skills / "e-nontext" / ".tavrin" / "workflow.json", R"({"name":"e-nontext","displayTitle":7,"steps":[]})");
  // A title in a file that does not read whole as a workflow is no title: the replay would not load it either.
  write(skills / "f-partial" / ".tavrin" / "workflow.json", R"({"displayTitle":"Half a workflow"})");
  write(skills / "no-marks" / "notes.txt", "x");
  write(skills / ".hidden" / ".tavrin" / "steps.txt", "x");
  write(skills / "bad name" / ".tavrin" / "steps.txt", "x");
  fs::create_directory_symlink(skills / "a-flow", skills / "linked");

  Result<std::vector<SavedWorkflowEntry>> listed = list_saved_workflows(skills, *cua::agent_computer_use_host());
  ASSERT_TRUE(listed) << listed.error().what();
  nlohmann::json json = nlohmann::json::array();
  for (const SavedWorkflowEntry& entry : *listed) json.push_back(saved_workflow_json(entry));
  EXPECT_EQ(json.dump(), R"([{"stem":"a-flow","title":"a-flow"},{"stem":"b-flow","title":" Pay the bills "},)"
                         R"({"stem":"c-blank","title":"c-blank"},{"stem":"d-broken","title":"d-broken"},)"
                         R"({"stem":"e-nontext","title":"e-nontext"},{"stem":"f-partial","title":"f-partial"}])");

  // A title found loosely resolves to its stem, through the library on disk.
  EXPECT_EQ(*resolve_replay_workflow(skills, "pay the bills", *cua::agent_computer_use_host()), "b-flow");

  write(dir / "file-not-folder", "x");
  EXPECT_FALSE(list_saved_workflows(dir / "file-not-folder", *cua::agent_computer_use_host()));
}

TEST(ReplayOutcomeMarkers, FailureWinsThenTheLastOutcomeThenStop) {
  const std::string outcome = R"(@@TAVRIN_OUTCOME@@ {"summary":"Done","status":"success","runMode":"batch",)"
                              R"("stepCount":4,"completedStepCount":4})";
  struct Case {
    std::vector<std::string> lines;
    const char* context;
    const char* expected;  // the outcome's JSON, or "error:" and the text
  } cases[] = {
      {{"@@TAVRIN_FAILED@@ window vanished", outcome}, "", "error:window vanished"},
      {{"log", "@@TAVRIN_FAILED@@ "}, "", "error:"},
      {{"@@TAVRIN_FAILED@@", outcome}, "",
       R"({"summary":"Done","status":"success","runMode":"batch","stepCount":4,"completedStepCount":4})"},
      {{outcome, "@@TAVRIN_STOPPED@@", "@@TAVRIN_OUTCOME@@ {oops"}, "", "error:Invalid workflow outcome: "},
      {{"@@TAVRIN_OUTCOME@@ {\"summary\":\"s\",\"status\":\"finished\",\"runMode\":\"exact\"}"}, "",
       "error:Invalid workflow outcome: "},
      {{"@@TAVRIN_STOPPED@@"}, "  ", R"({"summary":"Stopped by user","status":"cancelled","runMode":"exact"})"},
      {{"@@TAVRIN_STOPPED@@"}, "use digits", R"({"summary":"Stopped by user","status":"cancelled","runMode":"adjusted"})"},
      {{"@@TAVRIN_STOPPED@@ ", " @@TAVRIN_OUTCOME@@ {}"}, "", "error:Workflow subprocess ended without an execution outcome"},
      {{}, "", "error:Workflow subprocess ended without an execution outcome"},
  };
  for (const Case& c : cases) {
    Result<WorkflowReplayOutcome> result = parse_replay_outcome_markers(c.lines, c.context);
    const std::string got = result ? cua::write_outcome_json(*result) : "error:" + result.error().what();
    const std::string expected = c.expected;
    if (expected.starts_with("error:Invalid workflow outcome: ")) {
      EXPECT_TRUE(got.starts_with(expected) && got.size() > expected.size()) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(RecordingMarkers, LastLineWithPrefix) {
  const std::vector<std::string> lines = {"@@TAVRIN_WORKFLOW_NAME@@ first", "progress @@TAVRIN_WORKFLOW_NAME@@ mid",
                                          "@@TAVRIN_WORKFLOW_NAME@@  spaced ", "tail"};
  EXPECT_EQ(last_line_with_prefix(lines, kWorkflowNameMarker), " spaced ");
  EXPECT_EQ(last_line_with_prefix({"@@TAVRIN_WORKFLOW_NAME@@ "}, kWorkflowNameMarker), "");
  EXPECT_EQ(last_line_with_prefix({"@@TAVRIN_FAILED@@"}, kFailedMarker), std::nullopt);
}

TEST(ComputerUseLogSink, WritesOneTaggedLinePerMessage) {
  auto sink = computer_use_log_sink();
  ::testing::internal::CaptureStderr();
  sink("clicked");
  sink("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[cua] clicked\n[cua] \n");
}

}  // namespace
}  // namespace tavrin::mcp

namespace tavrin::mcp {
namespace {

TEST(ReplayOutcomeRecord, WrittenFormReadsBackAndBadFormsAreRefused) {
  const WorkflowReplayOutcome full{"line one\nline two", "partial", "adjusted", 3, 1, 2};
  const std::string written = cua::write_outcome_json(full);
  EXPECT_EQ(written, R"({"summary":"line one\nline two","status":"partial","runMode":"adjusted","stepCount":3,)"
                     R"("completedStepCount":1,"skippedStepCount":2})");
  EXPECT_EQ(*read_outcome_json(written), full);
  EXPECT_EQ(cua::write_outcome_json({"s", "success", "exact", std::nullopt, 0, std::nullopt}),
            R"({"summary":"s","status":"success","runMode":"exact","completedStepCount":0})");

  struct Case {
    const char* text;
    const char* expected;  // "ok" or the start of the error
  } cases[] = {
      {R"( {"summary":"s","status":"success","runMode":"exact","stepCount":null,"extra":[1]} )", "ok"},
      {R"(["s","success","exact",3,3,0])", "ok"},
      {R"(["s","success","exact",null,null,null])", "ok"},
      {R"(["s","success"])", "invalid length 2, expected struct WorkflowReplayOutcome with 6 elements"},
      {R"(["s","Success"])", "unknown variant `Success`"},
      {R"(["s","success","exact",1,1,0,9])", "invalid length 7"},
      {R"({"summary":"s","status":"Success","runMode":"exact"})",
       "unknown variant `Success`, expected one of `success`, `partial`, `cancelled`, `unknown`"},
      {R"({"status":"success"})", "missing field `summary`"},
      {R"({"summary":"s","runMode":"exact"})", "missing field `status`"},
      // A bad value is reported before a missing field, the first bad one of the text first.
      {R"({"status":"Success","summary":"s"})", "unknown variant `Success`"},
      {R"({"skippedStepCount":-1,"summary":2,"status":"success"})", "`skippedStepCount` must be a non-negative"},
      {R"({"summary":"s","summary":"t","status":"success","runMode":"exact"})", "duplicate key \"summary\""},
      {R"({"summary":"s","status":"success","runMode":"exact","stepCount":-1})", "`stepCount` must be a non-negative"},
      {R"("s")", "invalid type: string, expected struct WorkflowReplayOutcome"},
      {R"({"summary":"s","status":"success","runMode":"exact"} x)", ""},
  };
  for (const Case& c : cases) {
    Result<WorkflowReplayOutcome> read = read_outcome_json(c.text);
    if (std::string_view(c.expected) == "ok") {
      EXPECT_TRUE(read) << c.text << ": " << read.error().what();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().what().find(c.expected), std::string::npos) << c.text << ": " << read.error().what();
    }
  }
}

}  // namespace
}  // namespace tavrin::mcp
