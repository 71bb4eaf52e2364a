#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cua/computer/fake_desktop.hpp"
#include "cua/replay/run/values.hpp"
#include "cua/runs/replay_events.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::replay {
namespace {

TEST(ReplayValues, ValuesMatch) {
  struct Case {
    const char* expected;
    const char* actual;
    bool match;
  } cases[] = {
      {"1,250.00 €", "1250", false},  // the core 1,250.00 is no number, neither contains the other
      {"12.499", "12.5", true},
      {"12.50", "12.51", false},
      {"12.50", "12.504", true},  // the second contains the first
      {"Acme Ltd", "Acme", true},
      {"", "x", false},
      {"", "", true},
      {"it\u2019s", "it's", true},
      {"  1e3 ", "1000", true},
      {"0x10", "16", false},
      {"total: 5.", "5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values_match(c.expected, c.actual), c.match) << c.expected << " / " << c.actual;
    EXPECT_EQ(values_match(c.actual, c.expected), c.match) << c.actual << " / " << c.expected;
  }
}

TEST(ReplayValues, ClipsSideEffectsAndFailureLines) {
  EXPECT_EQ(clip_with_ellipsis(std::string(60, 'a'), 60), std::string(60, 'a'));
  EXPECT_EQ(clip_with_ellipsis(std::string(61, 'a'), 60), std::string(60, 'a') + "…");
  EXPECT_EQ(clip_with_ellipsis("äöü", 2), "äö…");
  // A byte that starts no whole character counts as one and is stepped past alone: the cut never lands
  // inside the characters after it.
  EXPECT_EQ(clip_with_ellipsis("\xE2\xC3\xA4x", 2), "\xE2\xC3\xA4…");
  EXPECT_EQ(clip_with_ellipsis("\xE2" "abc", 2), "\xE2" "a…");
  EXPECT_EQ(clip_with_ellipsis("ab\xF0\x9F", 3), "ab\xF0…");
  EXPECT_EQ(clip_with_ellipsis("ab\xF0\x9F", 4), "ab\xF0\x9F");
  for (const char* action : {"type", "click", "attach", "launch", "navigate", "key_press", "clear_document"}) {
    EXPECT_TRUE(is_side_effecting_action(action)) << action;
  }
  for (const char* action : {"Type", "KEY_PRESS", "read_file", "app_switch", "add_row"}) {
    EXPECT_FALSE(is_side_effecting_action(action)) << action;
  }
  EXPECT_TRUE(mentions_failure("Build FAILED"));
  EXPECT_TRUE(mentions_failure("Error: no"));
  EXPECT_FALSE(mentions_failure("fail or err"));
  EXPECT_EQ(clipboard_note({{"clipboard", "x"}}), "x");
  EXPECT_EQ(clipboard_note({{"Clipboard", "x"}}), std::nullopt);
}

TEST(ReplayValues, TheCapabilityCheckWalksTheProgramsOwnWindowUpTo200Elements) {
  const bool admin = ::geteuid() == 0;
  computer::testing::FakeDesktop desktop;
  desktop.add_process(desktop.own, "Tavrin");
  desktop.add_window(7, 500, "Mousepad", "Untitled 1 - Mousepad");
  UiAutomationCheck missing = check_ui_automation(desktop);
  EXPECT_EQ(missing.warnings, (std::vector<std::string>{"UI Automation: Tavrin main window was not found"}));
  EXPECT_EQ(missing.element_count, 0u);
  EXPECT_EQ(missing.is_admin, admin);

  desktop.add_window(9, desktop.own, "Tavrin", "Tavrin");
  EXPECT_EQ(check_ui_automation(desktop).warnings,
            (std::vector<std::string>{"UI Automation: UI Automation could not open the Tavrin main window"}));
  // A window of four elements, one listed twice, is counted whole; one of 250 stops at the limit.
  platform::AccessibleInfo info;
  info.role = "Group";
  desktop.add_node("/w", "", info);
  desktop.window_roots[9] = "/w";
  for (const char* path : {"/a", "/b"}) desktop.add_node(path, "/w", info);
  desktop.add_node("/c", "/a", info);
  desktop.nodes["/b"].children.push_back("/c");
  UiAutomationCheck small = check_ui_automation(desktop);
  EXPECT_TRUE(small.warnings.empty());
  EXPECT_EQ(small.element_count, 4u);
  EXPECT_FALSE(small.limit_reached);
  for (int i = 0; i < 250; ++i) desktop.add_node("/n" + std::to_string(i), "/c", info);
  UiAutomationCheck big = check_ui_automation(desktop);
  EXPECT_EQ(big.element_count, 200u);
  EXPECT_TRUE(big.limit_reached);
  EXPECT_EQ(big.is_admin, admin);
}

TEST(ReplayValues, PageAddresses) {
  EXPECT_EQ(split_page_url("Docs/Start/#Intro"), (std::pair<std::string, std::string>{"docs/start", "Intro"}));
  EXPECT_TRUE(same_page_url("A/x/", "a/x"));
  EXPECT_FALSE(same_page_url("a/x#one", "a/x#two"));
  EXPECT_TRUE(same_document_url("a/x#one", "a/x#two"));
  EXPECT_TRUE(same_document_url("a/x#One", "a/x#one"));
  EXPECT_FALSE(same_page_url("", ""));
  EXPECT_FALSE(same_document_url("", "#a"));
}

TEST(ReplayValues, ReadFileLimitedReadsUpToTheLimitOnly) {
  test::TempDir dir("tavrin-limited");
  const auto path = dir.path() / "f";
  std::ofstream(path) << "12345";
  EXPECT_EQ(*read_file_limited(path, 5), "12345");
  Result<std::string> over = read_file_limited(path, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "file is 5 bytes; limit is 4 bytes");
  EXPECT_FALSE(read_file_limited(dir.path() / "missing", 5));

  // A named pipe nobody writes to would hold the read (and the replay) for good.
  const auto pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::filesystem::path& special : {std::filesystem::path("/dev/zero"), pipe}) {
    Result<std::string> refused = read_file_limited(special, 5);
    ASSERT_FALSE(refused) << special;
    EXPECT_EQ(refused.error().what(), "not a regular file") << special;
  }
}

TEST(ReplayRecords, OutcomeRuleAndEventPayloads) {
  struct Case {
    ReplayRunReport report;
    const char* status;
  } cases[] = {
      {{"Replayed workflow 'w'.", {}, 2, 2, 0, false}, "success"},
      {{"x", {}, 3, 2, 1, false}, "partial"},
      {{"x", {"step 1: a"}, 3, 2, 1, false}, "partial"},
      {{"x", {}, 3, 2, 0, false}, "partial"},  // a step neither completed nor skipped
      {{"Replay stopped.", {}, 3, 0, 1, true}, "cancelled"},
  };
  for (const Case& c : cases) {
    const WorkflowReplayOutcome outcome = outcome_from_report(c.report, false);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.run_mode, "exact");
    EXPECT_EQ(outcome.skipped_step_count, c.report.skipped);
  }

  EXPECT_EQ(step_payload(7, "w", {0, 3, kPhaseStarted, kModeDeterministic}).dump(),
            R"({"runId":7,"name":"w","index":0,"total":3,"phase":"start","mode":"fast"})");
  EXPECT_EQ(step_payload(7, "w", {2, 3, kPhaseSkipped, kModeModel}).dump(),
            R"({"runId":7,"name":"w","index":2,"total":3,"phase":"skipped","mode":"corrected"})");
  EXPECT_EQ(step_payload(7, "w", {1, 3, kPhaseIntermediate, kModeAgentStep}).dump(),
            R"({"runId":7,"name":"w","index":1,"total":3,"phase":"substep","mode":"agent"})");
  EXPECT_EQ(progress_payload(-1, "w", "Step 1/3 ⚙️ read a").dump(),
            R"({"runId":-1,"name":"w","message":"Step 1/3 ⚙️ read a"})");
  EXPECT_EQ(adjusted_payload(7, "w", {{2, "keep", "Save", "deterministic"}}, {}).dump(),
            R"({"runId":7,"name":"w","dispositions":[{"index":2,"disposition":"keep","hint":"Save",)"
            R"("kind":"deterministic"}],"insertions":[]})");
  EXPECT_EQ(loop_body_item("Open it", "agent").dump(), R"({"hint":"Open it","kind":"agent"})");
}

}  // namespace
}  // namespace tavrin::cua::replay
