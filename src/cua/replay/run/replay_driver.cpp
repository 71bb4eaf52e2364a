#include "cua/replay/run/replay_driver.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/browser_names.hpp"
#include "cua/computer/live.hpp"
#include "cua/replay/desktop/element_step.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/replay/desktop/target_matching.hpp"
#include "cua/replay/run/app_probes.hpp"
#include "cua/replay/run/values.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/replay/web/web_step.hpp"
#include "cua/runs/replay_event_tap.hpp"
#include "cua/tool_error.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua::replay {
namespace {

namespace fs = std::filesystem;

bool is_page_step(const ReplayStep& step) {
  return (step.selector && step.selector->dom) || step.action_type == "navigate";
}

// The page channel's absence in words for the user, naming the browser of the page step that needed it.
std::string page_channel_problem(const RunState& run, std::string_view cause, bool started) {
  const std::string& app = run.step().app;
  const std::string browser = app.empty() ? std::string("the browser") : computer::debug_text(app);
  if (started) {
    return fmt::format("the replay started {}, but the Tavrin browser extension did not connect to it in time ({}), so "
                       "its page steps could not be driven; check that the extension is enabled there and replay again",
                       browser, cause);
  }
  return fmt::format("{} was not open with the Tavrin browser extension connected ({}), so its page steps could not "
                     "be driven; open it and replay again",
                     browser, cause);
}

// Whether a window of the named application is on the desktop.
bool shows_window(computer::DesktopContext& desktop, std::string_view app) {
  const std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app);
  return pid && computer::find_process_window(desktop, *pid);
}

// The process names of the desktop's windows, the active window's first, then in stacking order.
std::vector<std::string> window_process_names(computer::DesktopContext& desktop) {
  const std::map<std::uint32_t, std::string> names = computer::process_name_map(desktop);
  std::vector<std::string> out;
  for (std::uint32_t pid : computer::stacked_window_pids(desktop)) {
    if (auto it = names.find(pid); it != names.end()) out.push_back(it->second);
  }
  return out;
}

// A step recorded under another name of the browser that shows its window here is replayed in that
// one: older recordings name Chromium's steps "chrome", the extension's word for it, while its process
// and windows are "chromium".
void adopt_running_browser(RunState& run, ReplayStep& step) {
  if (step.app.empty() || run.services.desktop == nullptr) return;
  const std::optional<std::string> family = browser_family(step.app);
  if (!family || shows_window(run.desktop(), step.app)) return;
  for (const std::string& name : window_process_names(run.desktop())) {
    if (browser_family(name) != family) continue;
    if (run.renamed_browsers.insert(step.app).second) {
      run.report(fmt::format("↪ Steps recorded in {} go to {}, the same browser", computer::debug_text(step.app),
                             computer::debug_text(name)));
    }
    step.app = name;
    return;
  }
}

bool browser_process_runs(computer::DesktopContext& desktop, const std::string& family) {
  for (const auto& [pid, name] : computer::process_name_map(desktop)) {
    if (browser_family(name) == family) return true;
  }
  return false;
}

bool hands_to_agent(const ReplayStep& step) { return step.instruction_edited || step.kind == StepKind::agent; }

std::uint8_t hand_off_mode(const ReplayStep& step) { return hands_to_agent(step) ? kModeAgentStep : kModeModel; }

// A step that re-anchoring and re-syncing never pass over: it must run in its place.
bool runs_in_order(const ReplayStep& step) {
  return step.instruction_edited || (step.action_type == "attach" && step.kind != StepKind::agent) ||
         step.action_type == "clear_document";
}

// The step's text with its template and the run's notes filled in; `from_note` tells whether a note went in.
std::string render_step_text(const ReplayStep& step, const std::map<std::string, std::string>& notes,
                             const tavrin::Clock& clock, bool* from_note = nullptr) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm local{};
  (void)localtime_r(&now, &local);
  std::string text = render_step_template(step, notes, local);
  if (from_note != nullptr) *from_note = text != render_step_template(step, {}, local);
  return text;
}

ReplayRunReport stopped_report(const RunState& run) {
  const std::uint64_t skipped = run.skipped;
  const std::uint64_t position = run.index;
  return ReplayRunReport{.summary = "Replay stopped.",
                         .not_run = run.not_run,
                         .step_count = run.count,
                         .completed = position > run.skipped ? position - run.skipped : 0,
                         .skipped = skipped,
                         .ended_early = true};
}

ReplayRunFailure edited_failure(const ReplayStep& step, std::string_view reason) {
  return ReplayRunFailure{fmt::format("The edited step {} could not be completed ({}); replay stopped before the "
                                      "next step.",
                                      quote_step_instruction(step), reason),
                          true};
}

// A desktop step in an application that a replay never types into nor clicks (a terminal, a password
// manager, a settings tool, this program) is refused, with why on the log and in the summary. It is not
// handed to the model either: the step agent's tools refuse the same windows.
bool refused_as_protected(RunState& run, std::string_view app) {
  std::optional<std::string> refusal = protected_app_refusal(run.desktop(), app);
  if (!refusal) return false;
  run.report(run.step_line("\xE2\x9A\xA0 refused \xE2\x80\x94 " + *refusal));
  run.note_skip_reason(*refusal);
  run.finish_skipped();
  return true;
}

// ---- Reading files ----

// Inside a read root, or one of the workflow's own recorded source files; both compared resolved.
bool may_read(const RunState& run, const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  for (const auto& [source, digest] : run.workflow.source_hashes) {
    std::error_code source_ec;
    const fs::path recorded = fs::weakly_canonical(fs::path(source), source_ec);
    if (!source_ec && recorded == resolved) return true;
  }
  for (const fs::path& root : run.services.read_roots) {
    std::error_code root_ec;
    const fs::path folder = fs::weakly_canonical(root, root_ec);
    if (!root_ec && path_is_within(resolved, folder)) return true;
  }
  return false;
}

Task<Result<std::string>> read_step_file(const RunState& run, std::string path) {
  if (path.empty()) co_return fail("no file named");
  // The folders are checked against the file the open reached, not the name: a link swapped in after a
  // check of the name would lead the read wherever it points.
  auto read = [&run, path]() -> Result<std::string> {
    auto outside = [&] { return fail(path + " is outside the folders a workflow may read"); };
    const platform::UniqueFd reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!reached) {
      // Nothing was reached, so nothing is read: a name tried again could lead where the first try did not.
      const int error = errno;
      if (!may_read(run, path)) return outside();
      return fail(io_failure(std::error_code(error, std::generic_category()).message()));
    }
    const fs::path handle = "/proc/self/fd/" + std::to_string(reached.get());
    std::error_code ec;
    const fs::path opened = fs::read_symlink(handle, ec);
    if (ec || !may_read(run, opened)) return outside();
    return read_file_limited(handle, kReadFileLimit);
  };
  Result<std::string> bytes = co_await run_blocking(std::move(read));
  if (!bytes) co_return fail(bytes.error().what());
  co_return lossy_utf8(*bytes);
}

// ---- Direct actions ----

Task<void> run_launch(RunState& run) {
  bool from_note = false;
  const std::string text = render_step_text(run.step(), run.notes, *run.services.clock, &from_note);
  run.report(run.step_line("⚙️ launch " + text));
  run.send_progress(kPhaseStarted);
  if (text.empty()) {
    run.finish_skipped();
    co_return;
  }
  // A noted value is a file's or a field's text: it never names what to run.
  if (from_note) {
    run.report("  launch failed: the target comes from a noted value, which is never launched");
    run.finish_skipped();
    co_return;
  }
  if (Status opened = computer::shell_open(run.desktop(), text); !opened) {
    run.report("  launch failed: " + opened.error().what());
    run.finish_skipped();
    co_return;
  }
  const std::string program = text.substr(0, text.find(' '));
  if (browser_family(program.substr(program.rfind('/') + 1))) run.browser_started = true;
  run.finish_done();
}

Task<StepResult> run_navigate(RunState& run) {
  const std::string url = render_step_text(run.step(), run.notes, *run.services.clock);
  const std::string app = run.step().app;
  run.report(run.step_line("⚙️ go to " + url));
  run.send_progress(kPhaseStarted);
  bool navigated = false;
  if (run.page_driver) {
    BrowserPageDriver& driver = *run.page_driver;
    (void)co_await driver.focus();
    const std::string current = co_await driver.tab_info();
    // A stop asked while the tab was asked about: the page is not moved after it.
    if (run.stop_requested()) co_return run.cut_by_stop();
    if (same_page_url(current, url)) {
      run.report(run.step_line("— already on " + url + "; not reloading"));
      navigated = true;
    } else {
      if (same_document_url(current, url)) {
        navigated = co_await driver.navigate_fragment(url);
      } else {
        navigated = co_await driver.navigate(url);
      }
      if (navigated) co_await page_ready_unless_stopped(run);
    }
  }
  if (navigated) {
    run.finish_done();
  } else {
    run.report(run.step_line("⚠ couldn't drive navigation to " + url + " — continuing on the current page"));
    run.finish_skipped(kModeDeterministic, "navigate to " + clip_with_ellipsis(url, 60));
  }
  if (!app.empty()) run.current_app = app;
  run.resync = false;
  co_return PathOutcome::finished;
}

Task<void> run_read_file(RunState& run) {
  const std::string path = render_step_text(run.step(), run.notes, *run.services.clock);
  run.report(run.step_line("⚙️ read " + path));
  run.send_progress(kPhaseStarted);
  Result<std::string> text = co_await read_step_file(run, path);
  if (!text) {
    run.report("  read failed: " + text.error().what());
    run.finish_skipped();
    co_return;
  }
  const fs::path file(path);
  const std::string stem = file.has_stem() ? lossy_utf8(file.stem().string()) : path;
  run.notes[stem] = std::move(*text);
  run.finish_done();
}

Task<StepResult> run_key_press(RunState& run) {
  const std::string app = run.step_app();
  if (refused_as_protected(run, app)) co_return PathOutcome::finished;
  const std::string key = run.step().key_name.value_or("");
  run.report(run.step_line("⚙️ press " + key));
  run.send_progress(kPhaseStarted);
  computer::DesktopContext& desktop = run.desktop();
  Status pressed;
  if (run.document_target) {
    const ElementRef document = computer::wrap_element(run.document_target->element);
    if (Status focused = desktop.desktop->grab_focus(run.document_target->element); !focused) {
      co_return std::unexpected(ReplayRunFailure{
          fmt::format("cannot focus the document for its layout key (err {})", focused.error().what())});
    }
    if (Status sent = computer::press_key_combo(desktop, document, key); !sent) {
      co_return std::unexpected(ReplayRunFailure{sent.error().what()});
    }
  } else if (app.empty()) {
    // An empty name matches every program: the keys would go to whichever window is in front.
    pressed = fail("the step names no application to press keys in");
  } else {
    const std::string lower = ascii_lower(key);
    bool typed = false;
    if (lower == "ctrl+c") {
      if (std::optional<std::string> value = focused_value(desktop, app)) run.notes["clipboard"] = std::move(*value);
    } else if (lower == "ctrl+v") {
      const std::optional<std::string> note = clipboard_note(run.notes);
      if (!focused_value(desktop, app) && note) {
        if (std::optional<ElementRef> focused = app_focused_element(desktop, app)) {
          typed = computer::type_into_element(desktop, *focused, *note, false).has_value();
        }
      }
    }
    if (!typed) pressed = press_in_app_window(desktop, app, key);
  }
  const DomSelector* dom = step_dom(run.step());
  if (!pressed && dom != nullptr && run.page_driver && (app.empty() || !app_window_element(desktop, app))) {
    // A browser that shows the desktop no accessibility tree (Chromium's default) gives no window to
    // press keys in: the key goes to the recorded element through its page.
    const DomSelector target = *dom;
    Task<Result<bool>> sending = run.page_driver->actuate(Key{.key = key}, target);
    const Result<bool> sent = co_await std::move(sending);
    if (sent.value_or(false)) {
      co_await page_ready_unless_stopped(run);
      run.finish_done();
      co_return PathOutcome::finished;
    }
  }
  if (!pressed) {
    run.report("  key press failed: " + pressed.error().what());
    run.finish_skipped();
    co_return PathOutcome::finished;
  }
  co_await settle_unless_stopped(run, app);
  run.finish_done();
  co_return PathOutcome::finished;
}

// Brings the application forward, starting it when it does not run. The step goes on either way; a
// failure is said on the log and noted, so that the steps it stops say why.
Task<void> bring_app_forward(RunState& run, std::string app) {
  const std::optional<std::string> browser = browser_family(app);
  const bool was_running = browser && browser_process_runs(run.desktop(), *browser);
  auto launching = computer::launch_or_focus_app(run.desktop(), app);
  Status brought = co_await std::move(launching);
  // A browser recorded under another of its names ("chrome", the extension's word for Chromium) starts
  // under the one this desktop has; the steps then go to its window as to a running one.
  if (!brought && browser && !was_running) {
    for (const std::string& other : browser_family_names(*browser)) {
      if (ascii_lower(other) == ascii_lower(app)) continue;
      auto relaunching = computer::launch_or_focus_app(run.desktop(), other);
      if (Status started = co_await std::move(relaunching)) {
        brought = std::move(started);
        break;
      }
    }
  }
  // Its page channel comes some time after its window: the next page step waits for it.
  if (browser && !was_running && browser_process_runs(run.desktop(), *browser)) run.browser_started = true;
  if (brought) {
    run.app_problems.erase(app);
    co_return;
  }
  const std::string name = computer::debug_text(app);
  const std::string problem =
      computer::find_running_app(run.desktop(), app)
          ? name + " runs, but its window could not be brought to the front (" + brought.error().what() + ")"
          : name + " is not installed or cannot be started here (" + brought.error().what() + ")";
  run.report("  " + problem);
  run.app_problems[app] = problem;
}

Task<void> run_app_switch(RunState& run) {
  const std::string app = run.step().app;
  run.report(run.step_line("⚙️ switch to " + app));
  run.send_progress(kPhaseStarted);
  auto bringing = bring_app_forward(run, app);
  co_await std::move(bringing);
  run.current_app = app;
  run.resync = false;
  co_await settle_unless_stopped(run, run.current_app);
  run.finish_done();
}

// ---- The model hand-off and recovery ----

// Where a done answer lands: never past a step that must run in its place.
std::size_t anchored_index(const RunState& run, std::size_t from, std::size_t target) {
  for (std::size_t k = from; k < target && k < run.count; ++k) {
    if (runs_in_order(run.steps[k])) return k;
  }
  return target;
}

// Marks the steps [from, to) as passed over: progress skipped, not-run entries for side effects.
void pass_over(RunState& run, std::size_t from, std::size_t to) {
  const std::size_t keep = run.index;
  for (std::size_t k = from; k < to; ++k) {
    run.index = k;
    run.send_progress(kPhaseSkipped, kModeDeterministic);
    if (is_side_effecting_action(run.step().action_type)) run.add_not_run(run.step().hint);
  }
  run.index = keep;
  run.skipped += to - from;
}

void skip_for_budget(RunState& run) {
  if (!run.budget_warned) {
    run.report(fmt::format("⚠ Reached the replay model-call budget ({}). Every remaining step that needs the model "
                           "will be SKIPPED, not silently completed — re-record or simplify the workflow if this "
                           "recurs.",
                           kModelCallBudget));
    run.budget_warned = true;
  }
  run.report(run.step_line("⚠ skipped (model-call budget exhausted): " + run.step().hint));
  run.finish_skipped(hand_off_mode(run.step()));
}

bool locatable(RunState& run, const ReplayStep& step, std::string_view app) {
  return step.selector && locate_step_element(run.desktop(), app, *step.selector, step_is_weak(step)).has_value();
}

// After the model completed exactly its step, the steps it may have done besides are passed over up to
// the first of the next six whose element is there again.
void resync_after_recovery(RunState& run) {
  const ReplayStep& step = run.step();
  if (step.action_type != "type" && !(step.action_type == "key_press" && step.key_name == "tab")) return;
  run.resync = false;
  const std::string app = step.app.empty() ? run.current_app : step.app;
  const std::size_t i = run.index;
  const std::size_t end = std::min(i + 6, run.count);
  std::optional<std::size_t> found;
  for (std::size_t k = i; k < end && !found; ++k) {
    const ReplayStep& ahead = run.steps[k];
    if ((ahead.action_type == "type" || ahead.action_type == "click") &&
        locatable(run, ahead, ahead.app.empty() ? app : ahead.app)) {
      found = k;
    }
  }
  if (!found || *found == i) return;
  const std::size_t k = anchored_index(run, i, *found);
  if (k <= i) return;
  pass_over(run, i, k);
  run.report(fmt::format("re-syncing focus after recovery — skipped {} stale step(s) to: {}", k - i, run.steps[k].hint));
  run.index = k;
}

Task<bool> verify_page_value(const ReplayTimings& timings, BrowserPageDriver& driver, const DomSelector& dom,
                        std::string expected) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    Result<std::optional<std::string>> value = co_await driver.read_back(dom);
    // A value that cannot be read is not counted as lost.
    if (!value || !*value) co_return true;
    if (values_match(**value, expected)) co_return true;
    if (attempt < 4) co_await sleep_for(timings.value_check_pause);
  }
  co_return false;
}

// ---- The browser's page channel ----

Task<Result<std::shared_ptr<BrowserPageDriver>>> acquire_driver(RunState& run) {
  if (!run.services.acquire_page_driver) co_return fail("no browser channel");
  Task<Result<std::shared_ptr<BrowserPageDriver>>> acquiring = run.services.acquire_page_driver(run.workflow);
  co_return co_await std::move(acquiring);
}

// The page channel, looked for when a page step first needs it. A page step's browser that does not run
// is started, as the app check would; once the run started a browser, its channel is waited for a while
// and looked for again at the next page step.
Task<void> look_up_page_driver(RunState& run) {
  if (run.page_driver || !is_page_step(run.step())) co_return;
  if (run.page_looked_up && !run.browser_started) co_return;
  run.page_looked_up = true;
  Result<std::shared_ptr<BrowserPageDriver>> driver = fail("no browser channel");
  if (!run.browser_started) driver = co_await acquire_driver(run);
  const std::string app = run.step().app;
  const std::optional<std::string> browser = browser_family(app);
  // Not after a stop asked while the channel was asked for: the browser would be started for nothing.
  if (!driver && !run.browser_started && browser && !run.stop_requested() &&
      !browser_process_runs(run.desktop(), *browser)) {
    auto bringing = bring_app_forward(run, app);
    co_await std::move(bringing);
    run.current_app = app;
  }
  const bool started = std::exchange(run.browser_started, false);
  if (started) {
    const int checks = std::max(1, run.services.timings.page_channel_checks);
    for (int check = 0; check < checks && !run.stop_requested(); ++check) {
      if (check > 0) co_await sleep_for(run.services.timings.page_channel_poll);
      driver = co_await acquire_driver(run);
      if (driver) break;
    }
  }
  if (driver) {
    const ReplayTimings& timings = run.services.timings;
    const BrowserCheckTimings check{.tries = timings.browser_check_tries, .pause = timings.browser_check_pause};
    run.page_driver = co_await check_recorded_browser(run.workflow, std::move(*driver), run.observer, check);
    if (run.page_driver) run.page_problem.reset();
    co_return;
  }
  run.report(fmt::format("⚠ DOM channel unavailable (extension: {}); web steps fall back to the model.",
                         driver.error().what()));
  const std::optional<std::string> app_problem = run.app_problem(app);
  run.page_problem = app_problem ? *app_problem : page_channel_problem(run, driver.error().what(), started);
}

// ---- The step body ----

Task<StepResult> run_step_body(RunState& run) {
  if (run.resync) {
    const std::size_t before = run.index;
    resync_after_recovery(run);
    // The step it lands on begins at the loop head like any other: the stop, an edited step's action
    // type and the document target are checked there first (and past the last step the run completes).
    if (run.index != before) co_return PathOutcome::finished;
  }
  const ReplayStep& step = run.step();
  const std::string& action = step.action_type;
  // The actions whose own runner is the whole step.
  static constexpr std::pair<std::string_view, Task<void> (*)(RunState&)> kWholeSteps[] = {
      {"launch", run_launch}, {"read_file", run_read_file}, {"app_switch", run_app_switch}};
  for (const auto& [name, run_whole] : kWholeSteps) {
    if (action != name) continue;
    co_await run_whole(run);
    co_return PathOutcome::finished;
  }
  if (action == "navigate") co_return co_await run_navigate(run);
  if (action == "key_press" && !hands_to_agent(step)) co_return co_await run_key_press(run);

  WebStepHelpers helpers;
  helpers.render = [&run](const ReplayStep& s) { return render_step_text(s, run.notes, *run.services.clock); };
  helpers.verify_page_value = [&run](BrowserPageDriver& driver, const DomSelector& dom, std::string expected) {
    return verify_page_value(run.services.timings, driver, dom, std::move(expected));
  };
  StepResult web = co_await run_web_step(run, helpers);
  if (!web || *web != PathOutcome::passed_on) co_return web;
  // The application the file chooser, the app check and the desktop paths go to.
  if (refused_as_protected(run, step.app.empty() ? run.current_app : step.app)) co_return PathOutcome::finished;
  if (file_dialog_step_applies(step)) {
    StepResult attached = co_await file_dialog_step(run);
    if (!attached || *attached != PathOutcome::passed_on) co_return attached;
  }

  // A stop asked while the page or the file chooser had the step: the app check would focus or even
  // launch the application after it.
  if (run.stop_requested()) co_return run.cut_by_stop();
  // The app check.
  if (!step.app.empty() && step.app != run.current_app) {
    auto bringing = bring_app_forward(run, step.app);
    co_await std::move(bringing);
    run.current_app = step.app;
  }
  if (action == "clear_document") co_return co_await clear_document_step(run);
  if (!hands_to_agent(step)) {
    StepResult located = co_await desktop_element_step(run);
    if (!located || *located != PathOutcome::passed_on) co_return located;
  }
  co_return co_await hand_off_to_model(run);
}

void complete_report_lines(const RunState& run, ReplayRunReport& report) {
  const std::uint64_t completed = run.count - run.skipped;
  run.report(fmt::format("Replay complete — {}/{} steps replayed, {} skipped, {} model call(s).", completed, run.count,
                         run.skipped, run.model_calls));
  const std::string& name = run.workflow.name;
  if (run.skipped == 0) {
    report.summary = fmt::format("Replayed workflow '{}'.", name);
  } else if (!run.not_run.empty()) {
    std::string joined;
    for (const std::string& entry : run.not_run) {
      if (!joined.empty()) joined += "; ";
      joined += entry;
    }
    run.report(fmt::format("⚠ Needs attention — {} side-effecting step(s) did NOT run: {}", run.not_run.size(), joined));
    report.summary = fmt::format(
        "⚠ Replay of '{}' needs attention: {}/{} steps ran, and {} side-effecting step(s) never executed ({}). Verify "
        "the result in the target app before trusting it.",
        name, completed, run.count, run.not_run.size(), joined);
  } else {
    report.summary = fmt::format("Replayed workflow '{}' with {} orientation step(s) skipped.", name, run.skipped);
  }
  // Why, in plain words, when it is known: an application missing, the browser's channel not there.
  if (run.skipped > 0 && !run.skip_reasons.empty()) {
    std::string why;
    for (const std::string& reason : run.skip_reasons) {
      if (!why.empty()) why += "; ";
      why += reason;
    }
    report.summary += " Why the skipped steps did not run: " + why + ".";
  }
  report.not_run = run.not_run;
  report.step_count = run.count;
  report.completed = completed;
  report.skipped = run.skipped;
}

}  // namespace

std::string quote_step_instruction(const ReplayStep& step) {
  std::string collapsed;
  bool gap = false;
  const std::string& hint = step.hint;
  for (std::size_t pos = 0; pos < hint.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(hint, pos, length);
    if (length == 0) length = 1;
    if (c && is_unicode_white_space(*c)) {
      gap = !collapsed.empty();
    } else {
      if (gap) collapsed.push_back(' ');
      gap = false;
      collapsed.append(hint, pos, length);
    }
    pos += length;
  }
  return "\"" + clip_with_ellipsis(collapsed, 80) + "\"";
}

Task<StepAgentResult> replay_step_agent(RunState& run, std::string, std::uint8_t) {
  co_return StepAgentResult{.done = false, .next_index = run.index + 1};
}

Task<StepResult> hand_off_to_model(RunState& run) {
  const ReplayStep& step = run.step();
  const std::uint8_t mode = hand_off_mode(step);
  // A stop asked while an earlier path had the step (a launch, a lookup, typing that did not take): the
  // model must not act after it.
  if (run.stop_requested()) co_return run.cut_by_stop(mode);
  if (run.model_calls >= kModelCallBudget) {
    if (step.instruction_edited) {
      run.send_progress(kPhaseSkipped, mode);
      co_return std::unexpected(edited_failure(step, "model-call budget exhausted"));
    }
    skip_for_budget(run);
    co_return PathOutcome::finished;
  }
  std::optional<std::string> window_problem;
  if (hands_to_agent(step)) {
    run.report(run.step_line("🤖 " + step.hint + " — agent (adjusted by context)"));
  } else {
    std::string target = step.selector ? describe_selector(*step.selector) : std::string();
    if (target.empty()) target = step.hint;
    run.report(run.step_line("⚠ couldn't locate " + target + " — asking the model"));
    // Why, when it is the window that could not be had.
    if (!step.app.empty() && !(step.selector && step.selector->dom)) {
      if ((window_problem = app_window_problem(run.desktop(), run.step_app()))) run.report("  " + *window_problem);
    }
  }
  run.send_progress(kPhaseStarted, mode);
  const std::string app = run.step_app();
  StepAgentResult answer;
  if (run.services.step_agent) {
    answer = co_await run.services.step_agent(run, app, mode);
  } else {
    answer = co_await replay_step_agent(run, app, mode);
  }
  // The step the model had counts as skipped, so the run's completed count stays that of the steps before.
  if (run.stop_requested()) co_return run.cut_by_stop(mode);

  const std::size_t i = run.index;
  if (answer.done) {
    run.send_progress(kPhaseDone, mode);
    // Past the last step is the end of the run: there are no steps beyond it to pass over.
    std::size_t k = std::min(answer.next_index, run.count);
    if (k > i + 1) {
      k = anchored_index(run, i + 1, k);
      if (k > i + 1) {
        run.report(fmt::format("re-anchored to step {} ({} step(s) skipped)", k + 1, k - i - 1));
        pass_over(run, i + 1, k);
      }
    }
    run.resync = k == i + 1;
    run.index = k;
    co_return PathOutcome::finished;
  }
  if (step.instruction_edited) {
    run.send_progress(kPhaseSkipped, mode);
    co_return std::unexpected(edited_failure(step, "computer use did not verify completion"));
  }
  // An element that came back after the model's attempt gets one more try on the desktop path.
  if ((step.action_type == "type" || step.action_type == "click") && step.selector && !run.retried.contains(i) &&
      locatable(run, step, app)) {
    run.retried.insert(i);
    run.report(run.step_line("— locatable again after recovery; retrying"));
    co_return PathOutcome::finished;
  }
  run.report(run.step_line("⚠ skipped — could not complete: " + step.hint));
  if (window_problem && !run.app_problem(app)) run.note_skip_reason(*window_problem);
  run.finish_skipped(mode);
  co_return PathOutcome::finished;
}

namespace {

// Every step's progress passes the debug tap (a record in the computer-use debug log) on its way to the
// run's sink.
StepProgressSink tapped_progress(StepProgressSink sink, std::shared_ptr<DebugLogWriter> log) {
  auto forward = std::make_shared<const std::function<void(const ReplayEvent&)>>([sink](const ReplayEvent& event) {
    const auto* step = std::get_if<StepProgressEvent>(&event);
    if (!step || !sink) return;
    const std::uint8_t phase = step->phase == StepPhase::start     ? kPhaseStarted
                               : step->phase == StepPhase::substep ? kPhaseIntermediate
                               : step->phase == StepPhase::done    ? kPhaseDone
                                                                   : kPhaseSkipped;
    const std::uint8_t mode = step->mode == StepMode::fast    ? kModeDeterministic
                              : step->mode == StepMode::agent ? kModeAgentStep
                                                              : kModeModel;
    sink(StepProgress{std::uint32_t(step->index), std::uint32_t(step->total), phase, mode});
  });
  ReplayObserver tap = wrap_replay_observer(std::move(forward), std::move(log));
  return [tap](const StepProgress& progress) {
    const StepPhase phase = progress.phase == kPhaseStarted        ? StepPhase::start
                            : progress.phase == kPhaseIntermediate ? StepPhase::substep
                            : progress.phase == kPhaseDone         ? StepPhase::done
                                                                   : StepPhase::skipped;
    const StepMode mode = progress.mode == kModeDeterministic ? StepMode::fast
                          : progress.mode == kModeAgentStep   ? StepMode::agent
                                                              : StepMode::corrected;
    (*tap)(StepProgressEvent{.index = progress.index, .total = progress.count, .phase = phase, .mode = mode});
  };
}

}  // namespace

Task<ReplayRunResult> replay_run(const ReplayWorkflow& recorded, ReplayServices& services, RunObserver observer,
                                 StepProgressSink progress, std::string effort, WorkflowOrigin origin) {
  // A copy, whose steps' browser names follow the browser that runs here.
  ReplayWorkflow workflow = recorded;
  RunState run(workflow, services, std::move(observer), tapped_progress(std::move(progress), services.debug_log));
  run.replay_context = replay_context_preamble(workflow);
  run.effort = std::move(effort);
  run.origin = origin;
  if (origin == WorkflowOrigin::imported) run.home = platform::home_dir().value_or(fs::path());

  while (run.index < run.count) {
    if (run.stop_requested()) {
      run.report("Replay stopped.");
      co_return stopped_report(run);
    }
    const ReplayStep& step = run.step();
    if (step.instruction_edited && step.action_type != "type" && step.action_type != "key_press" &&
        step.action_type != "click") {
      co_return std::unexpected(ReplayRunFailure{
          fmt::format("The edited step {} has an unsupported action type; replay stopped", quote_step_instruction(step)),
          true});
    }
    if (run.document_target) {
      const DocumentTarget& target = *run.document_target;
      if (step_targets_document(step, target.app, target.selector)) {
        run.resync = false;
      } else {
        run.document_target.reset();
      }
    }
    adopt_running_browser(run, workflow.steps[run.index]);
    co_await look_up_page_driver(run);
    // Both wait on the browser, and the step has not begun: a stop asked meanwhile ends the run as at the
    // step head, before the site is opened or the step acts.
    if (!run.stop_requested()) co_await open_recorded_site(run);
    if (run.stop_requested()) {
      run.report("Replay stopped.");
      co_return stopped_report(run);
    }
    StepResult result = co_await run_step_body(run);
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (*result == PathOutcome::stopped) {
      if (!run.stop_reported) run.report("Replay stopped.");
      co_return stopped_report(run);
    }
  }
  ReplayRunReport report;
  complete_report_lines(run, report);
  co_return report;
}

}  // namespace tavrin::cua::replay
