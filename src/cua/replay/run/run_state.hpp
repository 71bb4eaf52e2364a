// The state of one replay run, shared by the run driver and every step path (page, file dialog, document
// clearing, desktop element, model hand-off): the step list and position, the report lines and progress
// records, the counters, the not-run list, the noted values, the current application, the remembered
// selector and document target, and the services the run was given. It lives exactly as long as the run.
//
// A step path gets the state with the current step fetched and answers how it left the step:
//
//   Task<StepResult> some_path(RunState& run) {
//     if (!applies(run.step())) co_return PathOutcome::passed_on;
//     run.report(run.step_line("⚙️ click " + run.step().hint));
//     run.send_progress(kPhaseStarted);
//     ...
//     run.finish_done();  // or run.finish_skipped()
//     co_return PathOutcome::finished;
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "cua/computer/computer_tools.hpp"
#include "cua/harness/debug_log.hpp"
#include "cua/runs/replay_report.hpp"
#include "cua/workflow_model.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::replay {

using namespace std::chrono_literals;

// The page-driving interface of the browser channel; declared with the web path (cua/replay/web).
class BrowserPageDriver;

inline constexpr std::uint32_t kModelCallBudget = 40;

// Every wait of a run; tests shorten them all.
struct ReplayTimings {
  std::chrono::milliseconds settle_poll = 250ms;  // window settling, dialogs, page elements
  int settle_checks = 8;
  std::chrono::milliseconds typed_check_poll = 40ms;
  int typed_checks = 10;
  std::chrono::milliseconds dialog_poll = 250ms;
  int dialog_checks = 16;
  std::chrono::milliseconds page_ready_poll = 150ms;
  std::chrono::milliseconds value_check_pause = 250ms;  // between the page read-backs of a typed value
  std::chrono::milliseconds stop_poll = 100ms;  // how often a model request in flight looks at the stop flag
  // How long the browser's page channel is waited for once the run started the browser: its extension
  // connects a few seconds after the window opens.
  std::chrono::milliseconds page_channel_poll = 500ms;
  int page_channel_checks = 20;
  // How long a connected page channel is asked which browser it serves, before the recorded one is checked.
  std::chrono::milliseconds browser_check_pause = 20ms;
  int browser_check_tries = 12;
};
// The defaults, shortened where `overrides` names a member ("cua_replay_settle_poll_ms").
ReplayTimings replay_timings(const TimingOverrides& overrides);
bool is_replay_timing(std::string_view member);

class RunState;

// What the step agent made of the one step it was given: done, and where the run goes on (the next
// step's index, or a later one when it completed later steps too).
struct StepAgentResult {
  bool done = false;
  std::size_t next_index = 0;
};
// The step agent: the run state (steps, position, notes, counters, observer and sink), the application
// and the hand-off mode (kModeAgentStep or kModeModel). It adds one to `run.model_calls` per model request.
using StepAgent = std::function<Task<StepAgentResult>(RunState& run, std::string app, std::uint8_t mode)>;

using PageDriverSource = std::function<Task<Result<std::shared_ptr<BrowserPageDriver>>>(const ReplayWorkflow&)>;

// What a run is given. The desktop is the program's display, or an in-memory one in tests.
struct ReplayServices {
  computer::DesktopContext* desktop = nullptr;
  ReplayTimings timings{};
  // The replay stop flag of the process's ReplayFlags; the run only reads it. None: never stopped.
  const std::atomic<bool>* stop_flag = nullptr;
  // Folders a `read_file` step may read from, besides the workflow's own recorded source files.
  std::vector<std::filesystem::path> read_roots{};
  // Empty: the least step agent, which completes nothing and makes no model request.
  StepAgent step_agent{};
  // Empty: there is no browser channel to reach.
  PageDriverSource acquire_page_driver{};
  // The local time a step's template fills in.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Where every step's progress is recorded; none: dropped.
  std::shared_ptr<DebugLogWriter> debug_log{};
};

// The document a `clear_document` step emptied; the typing and key steps of the same document act on it.
struct DocumentTarget {
  platform::AccessibleRef element{};
  std::string app{};  // the clear step's own application text, as its later steps name it
  std::uint32_t window = 0;
  std::optional<ElementSelector> selector{};
};

// How a path left the current step.
enum class PathOutcome {
  finished,   // the step ended (done or skipped) and the position moved
  passed_on,  // the next path in the order gets the step
  stopped,    // the stop flag was seen: the run ends "Replay stopped." (a step under way counts skipped)
};
using StepResult = std::expected<PathOutcome, ReplayRunFailure>;

class RunState {
 public:
  RunState(const ReplayWorkflow& workflow, ReplayServices& services, RunObserver observer, StepProgressSink progress);

  // ---- Constant for the run ----
  const ReplayWorkflow& workflow;
  ReplayServices& services;
  const std::vector<ReplayStep>& steps;
  const std::size_t count;
  RunObserver observer;
  StepProgressSink progress;
  std::string replay_context;
  std::string effort = "medium";  // the reasoning effort the step agent starts each step at
  WorkflowOrigin origin = WorkflowOrigin::recorded;
  std::filesystem::path home;  // the user's home folder, for the upload rule of an imported workflow

  // ---- Grows or moves during the run ----
  std::size_t index = 0;
  std::shared_ptr<BrowserPageDriver> page_driver;
  std::uint32_t model_calls = 0;
  bool budget_warned = false;
  std::uint64_t skipped = 0;
  std::vector<std::string> not_run;
  std::map<std::string, std::string> notes;
  std::set<std::size_t> retried;  // steps that had their one retry after a recovery
  std::string current_app;
  bool resync = false;        // the model completed exactly the step it was given
  bool page_checked = false;  // the recorded site was opened once
  std::optional<DocumentTarget> document_target;
  std::optional<ElementSelector> remembered_selector;  // the last desktop element acted on
  // Why an application could not be had, in words for the user, by the application's name: noted where
  // the replay's switch or application check could not start or focus it.
  std::map<std::string, std::string, std::less<>> app_problems;
  // Why the run has no browser page channel, in words for the user.
  std::optional<std::string> page_problem;
  bool page_looked_up = false;   // the page channel was looked for since the run last started a browser
  bool browser_started = false;  // the run started a browser since the page channel was last looked for
  std::set<std::string, std::less<>> renamed_browsers;  // recorded browser names already said to be replaced
  // Why skipped steps did not run, each reason once in the order met; the summary ends with them.
  std::vector<std::string> skip_reasons;
  bool stop_reported = false;  // "Replay stopped." was said by the path that saw the stop

  const ReplayStep& step() const { return steps[index]; }
  // The step number the user sees.
  std::size_t number() const { return index + 1; }
  bool stop_requested() const { return services.stop_flag != nullptr && services.stop_flag->load(); }
  computer::DesktopContext& desktop() const { return *services.desktop; }
  // The current application when one is set, else the step's own.
  std::string step_app() const;
  // Whether the browser of the step's page runs no more (it closed, or was killed, under the run).
  bool page_browser_closed() const;

  // One report line to the observer.
  void report(std::string line) const;
  // "Step {n}/{N} " followed by the text.
  std::string step_line(std::string_view text) const;
  void send_progress(std::uint8_t phase, std::uint8_t mode = kModeDeterministic) const;

  // The step ended done: progress done, next step.
  void finish_done(std::uint8_t mode = kModeDeterministic);
  // The step ended without running: skipped count, progress skipped, a not-run entry for a side-effecting
  // step ("step {n}: {hint cut at 60}", or "step {n}: {entry}" as given), the known reason it could not
  // run (the page channel missing for a web step, its application's problem), next step.
  void finish_skipped(std::uint8_t mode = kModeDeterministic, std::optional<std::string> entry = std::nullopt);
  // A stop was seen while the step was under way: "Replay stopped." is said, then the step counts as
  // skipped (progress skipped, no not-run entry), so the completed count stays that of the steps before,
  // and the run ends.
  PathOutcome cut_by_stop(std::uint8_t mode = kModeDeterministic);
  // Adds "step {n}: {text cut at 60}" to the not-run list.
  void add_not_run(std::string_view text);
  // The problem noted for the application, when there is one.
  std::optional<std::string> app_problem(std::string_view app) const;
  // Adds a reason to skip_reasons unless it is there already.
  void note_skip_reason(std::string reason);
};

// The common hand-off point: the budget rule, the step agent, the stop check after it and the recovery.
// Every path that gives a step to the model comes here.
Task<StepResult> hand_off_to_model(RunState& run);

}  // namespace tavrin::cua::replay
