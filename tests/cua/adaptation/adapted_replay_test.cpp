// A saved workflow adapted for one replay and run through a recording runner: the change request's one
// reclassify_steps call, a changed source file refilled through fill_slots, a batch over a folder capped
// at 50 items, and the model-chosen files and folders the run refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "cua/adaptation/adaptation_fixture.hpp"
#include "cua/adaptation/adapted_replay.hpp"
#include "cua/adaptation/source_swaps.hpp"
#include "cua/agent/digest.hpp"
#include "cua/recording_draft/storage.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_step;
using test::tool_call;

ReplayStep click(std::string label, std::string app = "gnome-calculator") {
  ReplayStep s = make_step("click", std::move(app));
  s.selector = ElementSelector{};
  s.selector->role = "push button";
  s.selector->label = label;
  s.hint = "Press " + label;
  return s;
}

// The demonstration: a greeting typed into the editor, then 7 + 3 = on the calculator.
ReplayWorkflow greeting_and_sum() {
  ReplayWorkflow w;
  w.name = "note-sum";
  w.steps.push_back(make_step("app_switch", "mousepad"));
  ReplayStep typed = test::typing("héllo wörld", "mousepad");
  typed.kind = StepKind::parametric;
  typed.hint = "Type the greeting";
  w.steps.push_back(typed);
  w.steps.push_back(make_step("app_switch", "gnome-calculator"));
  for (const char* key : {"7", "+", "3", "="}) w.steps.push_back(click(key));
  return w;
}

// Every workflow the runner is handed, each answered as fully replayed.
struct RecordingRunner {
  std::vector<ReplayWorkflow> runs;
  std::vector<std::string> efforts;
  ReplayRunner runner() {
    return [this](const ReplayWorkflow& w, RunObserver, StepProgressSink, std::string effort,
                  WorkflowOrigin) -> Task<ReplayRunResult> {
      runs.push_back(w);
      efforts.push_back(std::move(effort));
      const std::uint64_t n = w.steps.size();
      co_return ReplayRunReport{.summary = fmt::format("Replay complete — {}/{} steps replayed", n, n),
                                .not_run = {},
                                .step_count = n,
                                .completed = n};
    };
  }
};

// A private data root with a signed-in account, whose profile holds the batch cache.
class SignedInProfile {
 public:
  SignedInProfile() : temp_("tavrin-adapted"), data_("XDG_DATA_HOME", (temp_.path() / "data").string()) {
    (void)platform::set_account_context("adapted-replay-user");
  }
  const fs::path& temp() const { return temp_.path(); }

 private:
  ::tavrin::test::TempDir temp_;
  ::tavrin::test::ScopedEnv data_;
};

class AdaptedReplay : public ::testing::Test {
 protected:
  AdaptedReplayInputs inputs(ReplayWorkflow workflow, std::string change) {
    return AdaptedReplayInputs{.context = run_.context(),
                               .workflow = std::move(workflow),
                               .workflow_name = "note-sum",
                               .change_request = std::move(change),
                               .runner = runner_.runner(),
                               .read_roots = {home() / "Documents"},
                               .home = home(),
                               .publish = [this](const std::string& name, const ReplayWorkflow& w) {
                                 published_.emplace_back(name, w);
                               }};
  }
  fs::path home() const { return profile_.temp() / "home"; }
  fs::path write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  Result<WorkflowReplayOutcome> run(AdaptedReplayInputs in) { return run_current_thread(run_adapted_replay(std::move(in))); }

  SignedInProfile profile_;
  test::AdaptationRun run_;
  RecordingRunner runner_;
  std::vector<std::pair<std::string, ReplayWorkflow>> published_;
};

TEST_F(AdaptedReplay, AChangeRequestTakesOneReclassifyCallAndTheAdjustedCopyIsPublishedAndRun) {
  run_.model.script.push_back(tool_call(
      "reclassify_steps",
      {{"adjustments", json::array({json{{"index", 2}, {"kind", "parametric"}, {"value", "42"}, {"hint", "Type 42"}},
                                    json{{"index", 6}, {"kind", "agent"}, {"hint", "Press the 5 button"}}})}}));
  AdaptedReplayInputs in = inputs(greeting_and_sum(), "type 42 instead and add 5, not 3");
  std::vector<std::string> dispositions;
  in.events.adjusted = [&](const std::vector<ReplayDisposition>& steps, const std::vector<ReplayInsertion>& inserted) {
    for (const ReplayDisposition& d : steps) dispositions.push_back(d.disposition + " " + d.kind + " " + d.hint);
    EXPECT_TRUE(inserted.empty());
  };
  auto outcome = run(std::move(in));
  ASSERT_TRUE(outcome) << outcome.error().what();
  ASSERT_EQ(dispositions.size(), 7u);
  EXPECT_EQ(dispositions[1], "adjusted parametric Type 42");
  EXPECT_EQ(dispositions[5], "adjusted agent Press the 5 button");
  EXPECT_EQ(dispositions[6], "unchanged deterministic Press =");

  ASSERT_EQ(run_.model.sent.size(), 1u);
  EXPECT_EQ(run_.model.sent[0].label, "reclassify");
  EXPECT_EQ(run_.model.sent[0].forced(), "reclassify_steps");
  const std::string prompt = run_.model.sent[0].last_message()["content"];
  EXPECT_NE(prompt.find("Change request: type 42 instead and add 5, not 3\n\nWorkflow steps:\n1. [deterministic] switch "
                        "to mousepad\n2. [parametric] type \"héllo wörld\" into "),
            std::string::npos)
      << prompt;

  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].steps[1].typed_text, "42");
  EXPECT_EQ(runner_.runs[0].steps[5].kind, StepKind::agent);
  EXPECT_EQ(runner_.runs[0].steps[5].hint, "Press the 5 button");
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].first, "note-sum");
  EXPECT_EQ(published_[0].second, runner_.runs[0]);
  EXPECT_EQ(outcome->run_mode, "adjusted");
  EXPECT_EQ(outcome->status, "success");
  EXPECT_EQ(run_.lines.back(), "Re-classified for the change: 2 adjusted, 0 removed, 0 added; the rest replay as recorded.");
}

TEST_F(AdaptedReplay, ABlankRequestOnUnchangedSourcesRunsTheWorkflowAsSavedWithoutAModelCall) {
  auto outcome = run(inputs(greeting_and_sum(), "  "));
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_TRUE(run_.model.sent.empty());
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(run_.lines.empty());
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0], greeting_and_sum());
  EXPECT_EQ(outcome->run_mode, "exact");
}

// A recording that read an amount out of a receipt: the receipt changed since, so its field is refilled.
ReplayWorkflow receipt_workflow(const fs::path& receipt, std::optional<std::string> recorded_hash = std::nullopt) {
  ReplayWorkflow w;
  w.name = "expense";
  ReplayStep read = make_step("read_file");
  read.typed_text = receipt.string();
  w.steps.push_back(read);
  ReplayStep amount = test::with_slot(test::typing("12.50"), "amount", "source", receipt.filename().string());
  amount.hint = "Type the amount (from " + receipt.filename().string() + ")";
  w.steps.push_back(amount);
  w.source_hashes[receipt.string()] = recorded_hash ? *recorded_hash : file_sha256_hex(receipt.string()).value_or("");
  return w;
}

TEST_F(AdaptedReplay, AChangedSourceRefillsItsFieldsAndAMissingOneAbortsBeforeAnyModelCall) {
  const fs::path receipt = write(home() / "Documents" / "receipt1.txt", "Lunch 99.00 EUR");
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({json{{"index", 1}, {"value", "99.00"}}})}}));
  auto outcome = run(inputs(receipt_workflow(receipt, "0000"), ""));
  ASSERT_TRUE(outcome) << outcome.error().what();
  ASSERT_EQ(run_.model.sent.size(), 1u);
  EXPECT_EQ(run_.model.sent[0].forced(), "fill_slots");
  EXPECT_NE(run_.model.sent[0].last_message()["content"].get<std::string>().find("Lunch 99.00 EUR"), std::string::npos);
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].steps[1].typed_text, "99.00");
  EXPECT_EQ(runner_.runs[0].source_hashes.at(receipt.string()), file_sha256_hex(receipt.string()));
  EXPECT_EQ(run_.lines.front(), "1 source file(s) changed since recording — re-reading and adapting.");
  EXPECT_TRUE(published_.empty());

  fs::remove(receipt);
  run_.model.sent.clear();
  auto aborted = run(inputs(receipt_workflow(receipt, "0000"), ""));
  ASSERT_FALSE(aborted);
  EXPECT_NE(aborted.error().what().find("replay aborted: source file \"" + receipt.string() +
                                        "\" not found or unreadable (it was read when this workflow was recorded)"),
            std::string::npos)
      << aborted.error().what();
  EXPECT_TRUE(run_.model.sent.empty());
}

// A source whose size and time still match its stat entry is taken as unchanged without hashing; once one
// source is refilled, every recorded source carries its hash and stat as they are now.
TEST_F(AdaptedReplay, MatchingStatsSkipTheHashAndARefillRefreshesEverySource) {
  const fs::path receipt = write(home() / "Documents" / "receipt1.txt", "Lunch 99.00 EUR");
  const fs::path kept = write(home() / "Documents" / "kept.txt", "unchanged");
  const fs::path stale = write(home() / "Documents" / "stale.txt", "same size");
  ReplayWorkflow w = receipt_workflow(receipt, "0000");
  w.source_hashes[kept.string()] = *file_sha256_hex(kept.string());
  w.source_stats[kept.string()] = SourceStat{.size = 1, .mtime = 1};
  // Its recorded hash no longer fits, but its stat entry does: it is not looked at.
  w.source_hashes[stale.string()] = "1111";
  w.source_stats[stale.string()] = *read_source_stat(stale.string());

  // Alone, the stale source changes nothing: no model call, the workflow runs as saved.
  ReplayWorkflow only_stale = w;
  only_stale.source_hashes.erase(receipt.string());
  auto unchanged = run(inputs(only_stale, ""));
  ASSERT_TRUE(unchanged) << unchanged.error().what();
  EXPECT_TRUE(run_.model.sent.empty());
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].source_hashes, only_stale.source_hashes);

  runner_.runs.clear();
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({json{{"index", 1}, {"value", "99.00"}}})}}));
  auto outcome = run(inputs(w, ""));
  ASSERT_TRUE(outcome) << outcome.error().what();
  ASSERT_EQ(run_.model.sent.size(), 1u);
  EXPECT_EQ(run_.lines.front(), "1 source file(s) changed since recording \u2014 re-reading and adapting.");
  ASSERT_EQ(runner_.runs.size(), 1u);
  const ReplayWorkflow& ran = runner_.runs[0];
  for (const fs::path& path : {receipt, kept, stale}) {
    EXPECT_EQ(ran.source_hashes.at(path.string()), file_sha256_hex(path.string())) << path;
    EXPECT_EQ(ran.source_stats.at(path.string()), read_source_stat(path.string())) << path;
  }
}

TEST_F(AdaptedReplay, ABatchOverSixtyFilesRunsFiftyAndIsPartial) {
  const fs::path folder = home() / "Documents" / "receipts";
  for (int i = 0; i < 60; ++i) write(folder / fmt::format("r{:02}.txt", i), "receipt");
  write(folder / "notes.md", "not a receipt");
  ReplayWorkflow w;
  w.name = "expense";
  w.steps.push_back(make_step("app_switch", "mousepad"));
  ReplayStep read = make_step("read_file");
  read.typed_text = (folder / "r00.txt").string();
  w.steps.push_back(read);
  w.steps.push_back(test::typing("receipt"));
  w.steps.push_back(click("Save", "mousepad"));

  const std::string request = "do this for every receipt in ~/Documents/receipts";
  run_.model.script.push_back(tool_call("reclassify_steps", json::object()));
  run_.model.script.push_back(tool_call(
      "loop_binding", {{"batch", true}, {"start", 2}, {"end", 3}, {"itemStep", 2}, {"hint", "for each receipt"},
                       {"iterable", {{"kind", "folder"}, {"path", "~/Documents/receipts"}, {"glob", "*.txt"}}}}));
  AdaptedReplayInputs in = inputs(w, request);
  in.effort = "high";
  std::vector<std::uint64_t> item_events;
  std::vector<std::string> finished;
  in.events.loop_item = [&](const WorkflowLoop& loop, std::uint64_t index, std::uint64_t count, const ReplayWorkflow& body) {
    EXPECT_EQ(count, 50u);
    EXPECT_EQ(body.steps.size(), loop.end - loop.start);
    item_events.push_back(index);
  };
  in.events.loop_finished = [&](const std::string& id) { finished.push_back(id); };
  auto outcome = run(std::move(in));
  ASSERT_TRUE(outcome) << outcome.error().what();
  ASSERT_EQ(item_events.size(), 50u);
  EXPECT_EQ(item_events.back(), 49u);
  EXPECT_EQ(finished, (std::vector<std::string>{"loop0"}));

  EXPECT_EQ(run_.model.labels(), (std::vector<std::string>{"reclassify", "detect_loop"}));
  EXPECT_EQ(run_.model.sent[1].body["reasoning"]["effort"], "high") << run_.model.sent[1].body.dump();
  // The setup, 50 items and the wrap-up; each item's read step names its own file.
  ASSERT_EQ(runner_.runs.size(), 52u);
  EXPECT_EQ(runner_.efforts, std::vector<std::string>(52, "high")) << "every item's steps start at the run's effort";
  EXPECT_EQ(runner_.runs[1].steps[0].typed_text, (folder / "r00.txt").string());
  EXPECT_EQ(runner_.runs[50].steps[0].typed_text, (folder / "r49.txt").string());
  EXPECT_NE(std::find(run_.lines.begin(), run_.lines.end(),
                      "Batch has 60 items; capping this run at 50 — the rest are skipped, re-run to continue."),
            run_.lines.end());
  EXPECT_EQ(outcome->run_mode, "batch");
  EXPECT_EQ(outcome->status, "partial");
  EXPECT_EQ(outcome->step_count, std::nullopt);
  EXPECT_EQ(outcome->summary, "Batched workflow 'expense' over 50 item(s).");
  ASSERT_EQ(published_.size(), 1u);
  ASSERT_EQ(published_[0].second.rerod.size(), 1u);
  EXPECT_EQ(published_[0].second.rerod[0].start, 1u);
  EXPECT_EQ(published_[0].second.rerod[0].item_step, 0u);
}

// Each item after the first is prepared while the item before it replays: when item 1's run first yields,
// item 2's body is already resolved (and cached); an item whose preparation fails ends the batch with it.
TEST_F(AdaptedReplay, TheNextItemIsPreparedWhileTheCurrentOneReplays) {
  const fs::path folder = home() / "Documents" / "receipts";
  for (int i = 0; i < 3; ++i) write(folder / fmt::format("r{}.txt", i), "receipt " + std::to_string(i));
  ReplayWorkflow w;
  w.name = "expense";
  w.steps.push_back(make_step("app_switch", "mousepad"));
  ReplayStep read = make_step("read_file");
  read.typed_text = (folder / "r0.txt").string();
  w.steps.push_back(read);
  w.steps.push_back(test::typing("receipt"));
  const Result<fs::path> cache = batch_cache_dir();
  ASSERT_TRUE(cache);
  auto cached = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(*cache, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  std::vector<std::size_t> cached_during;
  AdaptedReplayInputs in = inputs(w, "do this for every receipt in ~/Documents/receipts");
  in.runner = [&](const ReplayWorkflow& body, RunObserver, StepProgressSink, std::string,
                  WorkflowOrigin) -> Task<ReplayRunResult> {
    if (body.batch_item) {
      co_await sleep_for(std::chrono::milliseconds(0));
      cached_during.push_back(cached());
    }
    co_return ReplayRunReport{.summary = "done", .not_run = {}, .step_count = body.steps.size(),
                              .completed = body.steps.size()};
  };
  run_.model.script.push_back(tool_call("reclassify_steps", json::object()));
  run_.model.script.push_back(tool_call(
      "loop_binding", {{"batch", true}, {"start", 2}, {"end", 3}, {"itemStep", 2}, {"hint", "for each receipt"},
                       {"iterable", {{"kind", "folder"}, {"path", "~/Documents/receipts"}, {"glob", "*.txt"}}}}));
  auto outcome = run(std::move(in));
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->summary, "Batched workflow 'expense' over 3 item(s).");
  // Item 1 runs with items 1 and 2 resolved, item 2 with all three; item 3 has no successor.
  EXPECT_EQ(cached_during, (std::vector<std::size_t>{2, 3, 3}));
}

// A request to repeat the workflow that cannot be turned into a batch replays once, and says so: the run
// did part of what was asked, never a plain success. A model that judges it no batch is a success.
TEST_F(AdaptedReplay, ABatchRequestThatCannotBeWorkedOutReplaysOnceAndSaysSo) {
  const json no_call = json{{"role", "assistant"}, {"content", "I would rather not."}};
  struct Case {
    const char* what;
    std::vector<json> loop_answers;
    const char* status;
    const char* summary_begins;
    const char* line_begins;  // the progress line it sends; "" for none
  };
  const Case cases[] = {
      {"never analysed", {no_call, no_call, no_call}, "partial",
       "\u26a0 Replayed once, not once per item: the request to repeat it could not be analysed. Replay complete",
       "\u26a0 Couldn't work out how to repeat the workflow for this request (no loop_binding call"},
      {"no section", {tool_call("loop_binding", {{"batch", true}, {"start", 0}, {"end", 0}})}, "partial",
       "\u26a0 Replayed once, not once per item: no repeatable section of it could be pinned down. Replay complete",
       "Couldn't pin down a repeatable section for the batch \u2014 replaying once."},
      {"no batch", {tool_call("loop_binding", {{"batch", false}})}, "success", "Replay complete", ""},
  };
  for (const Case& c : cases) {
    run_.model.script.clear();
    run_.lines.clear();
    runner_.runs.clear();
    run_.model.script.push_back(tool_call("reclassify_steps", json::object()));
    for (const json& answer : c.loop_answers) run_.model.script.push_back(answer);
    auto outcome = run(inputs(greeting_and_sum(), "do this for every note"));
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().what();
    EXPECT_EQ(runner_.runs.size(), 1u) << c.what;
    EXPECT_EQ(outcome->status, c.status) << c.what;
    EXPECT_TRUE(outcome->summary.starts_with(c.summary_begins)) << c.what << ": " << outcome->summary;
    const bool said = std::any_of(run_.lines.begin(), run_.lines.end(), [&](const std::string& line) {
      return *c.line_begins != '\0' && line.starts_with(c.line_begins);
    });
    EXPECT_EQ(said, *c.line_begins != '\0') << c.what << ": " << ::testing::PrintToString(run_.lines);
  }
}

// A boundary found by an earlier analysis is offered again at low effort; the model's 1-based bounds are
// cut to the steps, and an item step outside the body is dropped while one inside counts from its start.
TEST_F(AdaptedReplay, AnEarlierBoundaryIsOfferedAgainAndTheAnswerIsHeldToTheSteps) {
  struct Case {
    const char* what;
    bool remembered;
    std::uint64_t item_step;
    std::optional<std::uint64_t> kept_item_step;
  };
  const Case cases[] = {
      {"remembered, item step before the body", true, 1, std::nullopt},
      {"nothing remembered, item step inside the body", false, 3, 1},
  };
  for (const Case& c : cases) {
    run_.model.script.clear();
    run_.model.sent.clear();
    run_.lines.clear();
    runner_.runs.clear();
    published_.clear();
    ReplayWorkflow w = greeting_and_sum();
    if (c.remembered) {
      w.rerod = {WorkflowLoop{.id = "loop0", .start = 1, .end = 4, .item_var = "item", .source_label = "a.txt",
                              .hint = "for each note"}};
    }
    run_.model.script.push_back(tool_call("reclassify_steps", json::object()));
    run_.model.script.push_back(
        tool_call("loop_binding", {{"batch", true}, {"start", 2}, {"end", 99}, {"itemStep", c.item_step}}));
    auto outcome = run(inputs(w, "do this for every note"));
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().what();
    ASSERT_EQ(run_.model.sent.size(), 2u) << c.what;
    const test::SentRequest& asked = run_.model.sent[1];
    EXPECT_EQ(asked.label, "detect_loop") << c.what;
    EXPECT_EQ(asked.body["reasoning"]["effort"], c.remembered ? "low" : "high") << c.what;
    const std::string prompt = asked.last_message()["content"];
    const std::string note = "\n\nA previous analysis found the repeatable body at steps 2\u20134 (\"for each note\"), "
                             "keyed on a.txt. Reuse that boundary if it still fits this request; otherwise re-derive "
                             "it.\n\nRequest: do this for every note\n\nWorkflow steps:\n1. ";
    EXPECT_EQ(prompt.find(note) != std::string::npos, c.remembered) << c.what << ": " << prompt;
    EXPECT_EQ(prompt.find("{kind:\"items\", items}.\n\nRequest: ") != std::string::npos, !c.remembered) << c.what;

    EXPECT_NE(std::find(run_.lines.begin(), run_.lines.end(), "Batching \"for each item\" over one item."),
              run_.lines.end())
        << c.what << ": " << ::testing::PrintToString(run_.lines);
    ASSERT_EQ(published_.size(), 1u) << c.what;
    ASSERT_EQ(published_[0].second.rerod.size(), 1u) << c.what;
    const WorkflowLoop& loop = published_[0].second.rerod[0];
    EXPECT_EQ(loop.id, "loop0") << c.what;
    EXPECT_EQ(loop.item_var, "item") << c.what;
    EXPECT_EQ(loop.start, 1u) << c.what;
    EXPECT_EQ(loop.end, 7u) << c.what;
    EXPECT_EQ(loop.item_step, c.kept_item_step) << c.what;
    EXPECT_EQ(loop.source_label, std::nullopt) << c.what;
    // Nothing to run over: the workflow replays once, as adjusted.
    EXPECT_EQ(runner_.runs.size(), 1u) << c.what;
    EXPECT_EQ(outcome->run_mode, "adjusted") << c.what;
  }
}

// The model numbers the steps as it was shown them; a source swap that adds a step (here the year list
// of a date picker moving into the next year) must not shift the removal onto another step.
TEST_F(AdaptedReplay, AChangeRequestStillNamesItsStepsAfterASourceSwapMovesThem) {
  const fs::path receipt = write(home() / "Documents" / "receipt1.txt", "Lunch 12.50 on Dec 20 2024");
  write(home() / "Documents" / "receipt2.txt", "Dinner 30.00 on Jan 05 2025");
  ReplayWorkflow w = receipt_workflow(receipt);
  const auto page_click = [](std::string css, std::string hint) {
    ReplayStep step = test::on_page(make_step("click", "firefox"), std::move(css));
    step.hint = std::move(hint);
    return step;
  };
  w.steps.push_back(page_click("#open-calendar", "Open the calendar"));
  w.steps.push_back(page_click("select[name=\"month\"]", "Select December 2024 in the date picker"));
  w.steps.push_back(page_click("button[aria-label=\"Choose Friday, December 20th, 2024\"]", "Pick the day"));
  w.steps.push_back(page_click("button.submit", "Submit the expense"));
  w.steps.push_back(page_click("#notes", "Open the notes"));
  // Steps 6 (submit) and 7 (notes) of the listing the model saw.
  run_.model.script.push_back(tool_call(
      "reclassify_steps",
      {{"source_swaps", json::array({json{{"from", "receipt1.txt"}, {"to", "receipt2"}}})},
       {"removals", json::array({6})},
       {"adjustments", json::array({json{{"index", 7}, {"kind", "agent"}, {"hint", "Write a note about the dinner"}}})},
       {"insertions", json::array({json{{"after_index", 7}, {"hint", "Close the notes"}}})}}));
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({json{{"index", 1}, {"value", "30.00"}}})}}));
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({json{{"index", 1}, {"value", "Jan 05 2025"}}})}}));
  auto outcome = run(inputs(w, "use receipt2 instead and do not submit"));
  ASSERT_TRUE(outcome) << outcome.error().what();
  ASSERT_EQ(runner_.runs.size(), 1u);
  std::vector<std::string> hints;
  for (const ReplayStep& step : runner_.runs[0].steps) hints.push_back(step.hint);
  EXPECT_EQ(hints, (std::vector<std::string>{"read the data from receipt2.txt", "Type the amount (from receipt2.txt)",
                                             "Open the calendar", "Select January 2025 in the date picker",
                                             "Select year 2025 in the date picker", "Select Jan 05 2025 in the date picker",
                                             "Write a note about the dinner", "Close the notes"}))
      << ::testing::PrintToString(run_.lines);
  EXPECT_EQ(runner_.runs[0].steps[6].kind, StepKind::agent);

  // A new receipt with one row: the second recorded row goes, so step 9 of the listing is now step 5, and
  // an adjustment of a step of the removed row is not applied to whatever took its place.
  const auto field = [&](std::uint64_t row, std::string word, std::string value) {
    ReplayStep s = test::with_slot(test::on_page(test::typing(std::move(value), "firefox"), "input#" + word),
                                   "line item " + std::to_string(row) + " " + word, "source", "receipt1.txt");
    s.selector->dom->nth = row - 1;
    return s;
  };
  ReplayStep add = test::on_page(make_step("add_row", "firefox"), "button#add");
  add.hint = "add another line item";
  ReplayWorkflow rows = receipt_workflow(receipt);
  rows.steps = {rows.steps[0], field(1, "description", "Lunch"), field(1, "amount", "12.50"), test::choosing("Meals"),
                add, field(2, "description", "Taxi"), field(2, "amount", "9.00"), test::choosing("Travel"),
                page_click("button.submit", "Submit the expense")};
  run_.model.script.clear();
  run_.lines.clear();
  runner_.runs.clear();
  run_.model.script.push_back(tool_call(
      "reclassify_steps",
      {{"source_swaps", json::array({json{{"from", "receipt1.txt"}, {"to", "receipt2"}}})},
       {"removals", json::array({9})},
       {"adjustments", json::array({json{{"index", 6}, {"kind", "parametric"}, {"value", "Cab"}}})}}));
  run_.model.script.push_back(tool_call("fill_group_rows", {{"rows", json::array({json::array({"Dinner", "30.00", "Meals"})})}}));
  auto trimmed = run(inputs(rows, "use receipt2 instead and do not submit"));
  ASSERT_TRUE(trimmed) << trimmed.error().what();
  ASSERT_EQ(runner_.runs.size(), 1u);
  hints.clear();
  std::vector<std::string> typed;
  for (const ReplayStep& step : runner_.runs[0].steps) {
    hints.push_back(step.hint);
    typed.push_back(step.typed_text.value_or(""));
  }
  EXPECT_EQ(typed, (std::vector<std::string>{(home() / "Documents" / "receipt2.txt").string(), "Dinner", "30.00", "Meals"}))
      << ::testing::PrintToString(hints);
  EXPECT_NE(std::find(run_.lines.begin(), run_.lines.end(),
                      "  (step 6 was rewritten by the source swap; its change is not applied)"),
            run_.lines.end())
      << ::testing::PrintToString(run_.lines);
  // The read step and the three cells of the one row left; the removed row's steps are no one's.
  EXPECT_EQ(run_.lines.back(), "Re-classified for the change: 4 adjusted, 1 removed, 0 added; the rest replay as recorded.");
}

// Five key steps: a setup, two steps of each item (the loop the cases set over 1..3) and a wrap-up.
ReplayWorkflow setup_items_wrap_up_workflow() {
  ReplayWorkflow w;
  w.name = "expense";
  for (const char* hint : {"setup", "item a", "item b", "wrap a", "wrap b"}) {
    ReplayStep step = make_step("key_press");
    step.hint = hint;
    w.steps.push_back(step);
  }
  return w;
}

// A batch stopped part-way reports the steps it planned only once no item is left to run, whether the
// user's stop or the runner's own early end ends it: a wrap-up left undone still counts its steps.
TEST_F(AdaptedReplay, AStoppedBatchCountsItsPlannedStepsOnlyWhenNoItemIsLeft) {
  ReplayWorkflow w = setup_items_wrap_up_workflow();
  struct Case {
    const char* what;
    std::vector<std::string> items;
    const char* stop_in;   // the run whose first step has this hint (or "item N") raises the stop
    bool ends_early;       // the runner itself reports that run stopped, instead of the user's stop
    std::optional<std::uint64_t> step_count;
    std::uint64_t runs;
  };
  const std::vector<Case> cases{
      {"user stop during the last item", {"/x/a.txt", "/x/b.txt"}, "item 2", false, 7, 3},
      {"user stop during setup", {"/x/a.txt", "/x/b.txt"}, "setup", false, std::nullopt, 1},
      {"setup stopped, no items", {}, "setup", true, 3, 1},
      {"first of two items stopped", {"/x/a.txt", "/x/b.txt"}, "item 1", true, std::nullopt, 2},
      {"last item stopped", {"/x/a.txt", "/x/b.txt"}, "item 2", true, 7, 3},
  };
  for (const Case& c : cases) {
    w.rerod = {WorkflowLoop{.id = "loop0", .start = 1, .end = 3, .item_var = "item", .iterable = LoopItems{.paths = c.items}}};
    std::atomic<bool> stop{false};
    std::uint64_t runs = 0;
    AdaptedReplayInputs in = inputs(w, "");
    in.stop_flag = &stop;
    in.runner = [&](const ReplayWorkflow& part, RunObserver, StepProgressSink, std::string,
                    WorkflowOrigin) -> Task<ReplayRunResult> {
      ++runs;
      const std::string name =
          part.batch_item ? "item " + std::to_string(part.batch_item->position) : part.steps.front().hint;
      const bool here = name == c.stop_in;
      if (here && !c.ends_early) stop = true;
      const std::uint64_t n = part.steps.size();
      co_return ReplayRunReport{.summary = "ran", .not_run = {}, .step_count = n, .completed = n,
                                .ended_early = here && c.ends_early};
    };
    auto outcome = run_current_thread(run_replay_batch(in, w, false));
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().what();
    EXPECT_EQ(outcome->status, "cancelled") << c.what;
    EXPECT_EQ(outcome->summary, "Replay stopped.") << c.what;
    EXPECT_EQ(outcome->step_count, c.step_count) << c.what;
    EXPECT_EQ(runs, c.runs) << c.what;
  }
}

// An item is told by its file name as this system parts paths: a backslash belongs to the name, and a path
// that ends in a folder separator is told whole.
TEST_F(AdaptedReplay, ABatchItemIsToldByItsFileName) {
  ReplayWorkflow w = setup_items_wrap_up_workflow();
  w.rerod = {WorkflowLoop{.id = "loop0", .start = 1, .end = 3, .item_var = "item",
                          .iterable = LoopItems{.paths = {"/x/2024\\march.txt", "/x/sub/"}}}};
  std::vector<std::string> documents;
  AdaptedReplayInputs in = inputs(w, "");
  in.runner = [&](const ReplayWorkflow& part, RunObserver, StepProgressSink, std::string,
                  WorkflowOrigin) -> Task<ReplayRunResult> {
    if (part.batch_item) documents.push_back(part.batch_item->document);
    const std::uint64_t n = part.steps.size();
    co_return ReplayRunReport{.summary = "ran", .not_run = {}, .step_count = n, .completed = n};
  };
  auto outcome = run_current_thread(run_replay_batch(in, w, false));
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(run_.lines, (std::vector<std::string>{"Item 1/2: 2024\\march.txt", "Item 2/2: /x/sub/"}));
  EXPECT_EQ(documents, (std::vector<std::string>{"2024\\march.txt", "/x/sub/"}));
  EXPECT_EQ(outcome->status, "success");
}

// A batch that matches no files still runs its setup and wrap-up and is partial; an item whose run fails
// leaves the step counts unknown, and one that skips steps is told; both make the summary a warning.
TEST_F(AdaptedReplay, ABatchWithoutFilesOrWithAFailedItemIsPartialAndSaysWhy) {
  ReplayWorkflow w = setup_items_wrap_up_workflow();
  struct Case {
    const char* what;
    LoopIterable iterable;
    std::uint64_t failing_item;  // 1-based; 0 for none
    std::uint64_t skipping_item;
    std::uint64_t runs;
    std::optional<std::uint64_t> completed;
    std::vector<std::string> told;
    std::string summary;
  };
  const std::string warned = "\u26a0 Batched workflow 'expense' over 2 item(s) \u2014 1 item(s) finished incomplete (steps "
                             "errored or never ran); verify those before trusting the batch.";
  const std::vector<Case> cases{
      {"no files", LoopFolder{.path = (home() / "nowhere").string(), .glob = std::nullopt}, 0, 0, 2, 3,
       {"The batch matched no files \u2014 nothing to process."}, "Batched workflow 'expense' over 0 item(s)."},
      {"a failed item", LoopItems{.paths = {"/x/a.txt", "/x/b.txt"}}, 1, 0, 4, std::nullopt,
       {"Item 1/2: a.txt", "Item 1/2 did not complete (the page went away); continuing.", "Item 2/2: b.txt"}, warned},
      {"an item with a skipped step", LoopItems{.paths = {"/x/a.txt", "/x/b.txt"}}, 0, 2, 4, 6,
       {"Item 1/2: a.txt", "Item 2/2: b.txt",
        "\u26a0 Item 2/2 finished incomplete \u2014 1 step(s) never ran; verify this item."},
       warned},
  };
  for (const Case& c : cases) {
    w.rerod = {WorkflowLoop{.id = "loop0", .start = 1, .end = 3, .item_var = "item", .iterable = c.iterable}};
    run_.lines.clear();
    std::uint64_t runs = 0;
    const ReplayRunFailure failure{.message = "the page went away", .edited_step = false};
    AdaptedReplayInputs in = inputs(w, "");
    in.runner = [&](const ReplayWorkflow& part, RunObserver, StepProgressSink, std::string,
                    WorkflowOrigin) -> Task<ReplayRunResult> {
      ++runs;
      const std::uint64_t item = part.batch_item ? part.batch_item->position : 0;
      if (item != 0 && item == c.failing_item) co_return std::unexpected(failure);
      const std::uint64_t n = part.steps.size();
      const std::uint64_t skipped = item != 0 && item == c.skipping_item ? 1 : 0;
      ReplayRunReport report;
      report.step_count = n;
      report.completed = n - skipped;
      report.skipped = skipped;
      co_return report;
    };
    auto outcome = run_current_thread(run_replay_batch(in, w, false));
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().what();
    EXPECT_EQ(runs, c.runs) << c.what;
    EXPECT_EQ(run_.lines, c.told) << c.what;
    EXPECT_EQ(outcome->summary, c.summary) << c.what;
    EXPECT_EQ(outcome->status, "partial") << c.what;
    EXPECT_EQ(outcome->run_mode, "batch") << c.what;
    EXPECT_EQ(outcome->completed_step_count, c.completed) << c.what;
    EXPECT_EQ(outcome->step_count, c.runs == 2 ? std::optional<std::uint64_t>(3) : std::optional<std::uint64_t>(7))
        << c.what;
  }
}

// Files and folders the model names are taken only when the user named them and they lie in a folder a
// workflow may read.
TEST_F(AdaptedReplay, ModelChosenPathsOutsideTheRequestOrTheReadableFoldersAreRefused) {
  const fs::path receipt = write(home() / "Documents" / "receipt1.txt", "Lunch 12.50");
  write(home() / "Documents" / "receipt2.txt", "Dinner 30.00");
  write(home() / ".ssh" / "receipt2.txt", "secret");
  struct Case {
    const char* request;
    json answer;  // reclassify_steps, then loop_binding when given
    json loop;
    const char* refusal;
  };
  const std::string documents = (home() / "Documents").string();
  const std::vector<Case> cases{
      {"use the other receipt", {{"source_swaps", json::array({json{{"from", "receipt1.txt"}, {"to", "receipt2.txt"}}})}}, nullptr,
       "which the request does not name"},
      {"use ~/.ssh/receipt2.txt instead",
       {{"source_swaps", json::array({json{{"from", "receipt1.txt"}, {"to", "~/.ssh/receipt2.txt"}}})}}, nullptr,
       "which is outside the folders a workflow may read"},
      {"do this for every file in ~/.ssh", json::object(),
       {{"batch", true}, {"start", 1}, {"end", 2}, {"iterable", {{"kind", "folder"}, {"path", "~/.ssh"}}}},
       "which is outside the folders a workflow may read"},
      {"do this for every receipt", json::object(),
       {{"batch", true}, {"start", 1}, {"end", 2}, {"iterable", {{"kind", "folder"}, {"path", documents}}}},
       "which the request does not name"},
  };
  for (const Case& c : cases) {
    run_.model.script.clear();
    run_.model.script.push_back(tool_call("reclassify_steps", c.answer));
    if (!c.loop.is_null()) run_.model.script.push_back(tool_call("loop_binding", c.loop));
    runner_.runs.clear();
    auto outcome = run(inputs(receipt_workflow(receipt), c.request));
    ASSERT_FALSE(outcome) << c.request;
    EXPECT_NE(outcome.error().what().find(c.refusal), std::string::npos) << c.request << ": " << outcome.error().what();
    EXPECT_TRUE(runner_.runs.empty()) << c.request;
  }

  // Named in the request and inside Documents: the swap is made beside the old file.
  run_.model.script.clear();
  run_.model.script.push_back(tool_call(
      "reclassify_steps", {{"source_swaps", json::array({json{{"from", "receipt1.txt"}, {"to", "receipt2"}}})}}));
  run_.model.script.push_back(tool_call("fill_slots", {{"fills", json::array({json{{"index", 1}, {"value", "30.00"}}})}}));
  auto swapped = run(inputs(receipt_workflow(receipt), "use receipt2 instead"));
  ASSERT_TRUE(swapped) << swapped.error().what();
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].steps[0].typed_text, (home() / "Documents" / "receipt2.txt").string());
  EXPECT_EQ(runner_.runs[0].steps[1].typed_text, "30.00");
  EXPECT_EQ(runner_.runs[0].steps[1].hint, "Type the amount (from receipt2.txt)");
}

}  // namespace
}  // namespace tavrin::cua
