#include "cua/replay/desktop/element_step.hpp"

#include <algorithm>

#include "cua/ax/ax.hpp"
#include "cua/computer/live.hpp"
#include "cua/replay/desktop/document_clearing.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/replay/desktop/target_matching.hpp"
#include "cua/replay/desktop/text_entry.hpp"
#include "cua/replay/run/app_probes.hpp"

namespace tavrin::cua::replay {
namespace {

StepResult run_ends(std::string_view text) { return std::unexpected(ReplayRunFailure{std::string(text)}); }

// For the typing fallback a role alone is no anchor.
bool anchored_beyond_role(const ElementSelector& s) {
  return s.dom || given(s.label) || given(s.identifier) || given(s.placeholder) || given(s.url) ||
         given(s.labeled_by) || given(s.column_header);
}

Task<void> settle(RunState& run, const std::string& app) {
  co_await settle_unless_stopped(run, app);
}

std::optional<platform::AccessibleRef> window_of(RunState& run, const std::string& app) {
  if (auto window = app_window_element(run.desktop(), app)) return computer::element_ref(*window);
  return std::nullopt;
}

Task<std::optional<platform::AccessibleRef>> find_step_element(RunState& run, const std::string& app) {
  const ReplayStep& step = run.step();
  computer::DesktopContext& context = run.desktop();
  ax::AxService ax(*context.desktop);
  const bool weak = step_is_weak(step);
  std::optional<platform::AccessibleRef> element;
  if (step.selector) element = locate_step_element(context, app, *step.selector, weak);
  if (!element && !run.stop_requested()) {
    co_await settle(run, app);
    if (step.selector) element = locate_step_element(context, app, *step.selector, weak);
  }
  const bool acts = step.action_type == "type" || step.action_type == "click";
  if (!element && acts && step.selector && selector_is_anchored(*step.selector) && !weak) {
    if (auto root = window_of(run, app)) {
      if ((element = find_by_label_extension(ax, *step.selector, *root))) {
        run.report(run.step_line("\xE2\x80\x94 matched by unique label extension"));
      }
    }
  }
  if (!element && step.action_type == "type" && (!step.selector || !anchored_beyond_role(*step.selector))) {
    if (run.remembered_selector) element = locate_step_element(context, app, *run.remembered_selector, false);
    if (!element) {
      if (auto root = window_of(run, app)) element = ax.focused_element_within(*root);
    }
  }
  co_return element;
}

// Up to the configured number of checks that the text shows; a document whose value cannot be read is
// judged by its subtree's text after one longer wait.
Task<bool> typed_text_arrived(RunState& run, const platform::AccessibleRef& element, const std::string& text) {
  const ReplayTimings& timings = run.services.timings;
  ax::AxService ax(*run.desktop().desktop);
  bool unreadable = false;
  for (int check = 0; check < timings.typed_checks; ++check) {
    const TypedTextCheck seen = typed_text_visible(ax, element, text);
    if (seen == TypedTextCheck::visible) co_return true;
    unreadable = unreadable || seen == TypedTextCheck::unreadable;
    co_await sleep_for(timings.typed_check_poll);
  }
  if (!unreadable) co_return false;
  // The second opinion waits five check intervals (200 ms at the usual 40).
  co_await sleep_for(timings.typed_check_poll * 5);
  co_return typed_text_in_subtree(ax, element, text);
}

}  // namespace

bool file_dialog_step_applies(const ReplayStep& step) {
  return step.action_type == "attach" && step.kind != StepKind::agent && !(step.selector && step.selector->dom);
}

bool step_is_weak(const ReplayStep& step) {
  if (step.guard && step.guard->fragile) return true;
  return step.selector && selector_is_weak(*step.selector);
}

bool step_targets_document(const ReplayStep& step, std::string_view app, const std::optional<ElementSelector>& selector) {
  if (step.app != app) return false;
  if (step.action_type == "type") return step.selector.has_value() && step.selector == selector;
  return step.action_type == "key_press" && (step.key_name == "tab" || step.key_name == "return");
}

bool is_field_exit_key_step(const ReplayStep& step) {
  if (step.action_type != "key_press" || !step.key_name) return false;
  std::string key = *step.key_name;
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  return key == "tab" || key == "enter" || key == "return";
}

Task<StepResult> desktop_element_step(RunState& run) {
  const ReplayStep& step = run.step();
  const std::string app = run.step_app();
  computer::DesktopContext& context = run.desktop();
  ax::AxService ax(*context.desktop);
  std::optional<platform::AccessibleRef> element;
  if (run.document_target) {
    if (!ax.read_element_text(run.document_target->element)) {
      co_return run_ends("the cleared document is no longer readable; replay stopped before typing");
    }
    element = run.document_target->element;
  } else if (!app.empty()) {
    // Without an application every program's window would do, the one in front first: the model takes
    // such a step.
    element = co_await find_step_element(run, app);
  }
  if (!element) co_return co_await hand_off_to_model(run);
  // A stop asked while the element was looked for must not be followed by one more click or line of text.
  if (run.stop_requested()) co_return PathOutcome::stopped;

  run.send_progress(kPhaseStarted);
  if (!perform_step_on_element(context, step, *element, run.notes)) co_return co_await hand_off_to_model(run);
  if (step.action_type == "type") {
    const std::string text = render_step_template(step, run.notes, *context.clock);
    if (!co_await typed_text_arrived(run, *element, text)) {
      run.report(run.step_line("\xE2\x9A\xA0 typed, but the field didn't take it \xE2\x80\x94 asking the model"));
      co_return co_await hand_off_to_model(run);
    }
  }
  if (step.selector && selector_is_anchored(*step.selector)) run.remembered_selector = *step.selector;
  run.resync = false;
  run.report(run.step_line("\xE2\x9A\x99\xEF\xB8\x8F " + step.hint + (step.kind == StepKind::dynamic ? " (recomputed)" : "")));
  co_await settle(run, app);
  run.finish_done();
  co_return PathOutcome::finished;
}

Task<StepResult> clear_document_step(RunState& run) {
  // The app check before may have waited for the application to start: a stop asked meanwhile must not be
  // followed by the emptying of the user's document.
  if (run.stop_requested()) co_return PathOutcome::stopped;
  const std::string app = run.step_app();
  computer::DesktopContext& context = run.desktop();
  run.report(run.step_line("\xE2\x9A\x99\xEF\xB8\x8F prepare the document for reconstruction"));
  run.send_progress(kPhaseStarted);
  Result<ElementSelector> selector = native_document_selector(run.step());
  if (!selector) co_return run_ends(selector.error().what());
  Result<std::vector<platform::AccessibleRef>> windows = application_window_elements(context, app);
  if (!windows) co_return run_ends(windows.error().what());
  ax::AxService ax(*context.desktop);
  Result<std::vector<TargetCandidate>> candidates = find_document_candidates(ax, *windows, *selector);
  if (!candidates) {
    // An application that quit during the search answers with its accessibility bus's own words: the run
    // ends with what happened, and those words go to its log.
    const bool closed = std::any_of(windows->begin(), windows->end(), [&](const platform::AccessibleRef& window) {
      return !context.desktop->is_window(window.window);
    });
    if (!closed) co_return run_ends(candidates.error().what());
    run.report("  " + candidates.error().what());
    co_return run_ends("the window of " + computer::debug_text(app) +
                       " closed while its document was looked for; open it again and replay again");
  }
  if (windows->empty()) {
    // Not running: why the application could not be started, when the replay tried to.
    if (std::optional<std::string> missing = run.app_problem(app)) {
      run.report("  " + *missing);
      co_return run_ends(std::string(kCannotLocateDocumentText));
    }
  }
  Result<platform::AccessibleRef> document =
      windows->empty() ? fail(app_window_problem(context, app).value_or("no window of " + computer::debug_text(app)))
                       : choose_document_element(ax, *windows, *candidates, *selector, app);
  if (document && context.desktop->foreground_window() != document->window) {
    document = fail("the window of " + computer::debug_text(app) +
                    " holding the document is not in front; bring it to the front and replay again");
  }
  if (!document) {
    // The failure's text is fixed; why no document could be chosen goes to the run's log.
    run.report("  " + document.error().what());
    co_return run_ends(std::string(kCannotLocateDocumentText));
  }
  // The lookup can take a while on a large accessibility tree: a stop asked meanwhile must not be followed
  // by the emptying of the document, which nothing would type back.
  if (run.stop_requested()) co_return run.cut_by_stop();
  if (auto cleared = computer::clear_document_element(context, computer::wrap_element(*document)); !cleared) {
    co_return run_ends(cleared.error().what());
  }
  co_await settle(run, app);
  const std::optional<std::string> left = ax.read_element_text(*document);
  if (!left || !left->empty()) co_return run_ends("could not verify the document is empty; replay stopped before typing");
  run.remembered_selector = *selector;
  // The later steps of this document name the application as the clear step does, which may be none.
  run.document_target = DocumentTarget{*document, run.step().app, document->window, *selector};
  run.resync = false;
  run.finish_done();
  co_return PathOutcome::finished;
}

Task<StepResult> file_dialog_step(RunState& run) {
  if (!file_dialog_step_applies(run.step())) co_return PathOutcome::passed_on;
  const std::string app = run.step_app();
  const std::string path = render_step_template(run.step(), run.notes, *run.services.clock);
  computer::DesktopContext& context = run.desktop();
  const ReplayTimings& timings = run.services.timings;
  run.report(run.step_line("\xE2\x9A\x99\xEF\xB8\x8F attach " + path));
  run.send_progress(kPhaseStarted);
  for (int check = 0; check < timings.dialog_checks && !run.stop_requested(); ++check) {
    if (foreground_dialog_element(context)) break;
    co_await sleep_for(timings.dialog_poll);
  }
  // A stop asked while the chooser was waited for must not be followed by a file picked in it; the step
  // had started, so it counts as skipped.
  if (run.stop_requested()) co_return run.cut_by_stop();
  if (path.empty()) {
    run.report("  attach has no recorded path \xE2\x80\x94 handing the dialog to the model");
    co_return PathOutcome::passed_on;
  }
  // The chooser must be the one of the application the file was picked in: the current application is
  // the last one a step went to, which this step (it comes before the application check) may have left.
  const std::string& owner = run.step().app.empty() ? app : run.step().app;
  Status driven =
      co_await drive_file_dialog(context, owner, path, timings.dialog_checks, timings.dialog_poll, run.services.stop_flag);
  // A stop asked while the dialog was driven ended it before its next key; the step had started.
  if (!driven && run.stop_requested()) co_return run.cut_by_stop();
  if (!driven) {
    run.report("  attach couldn't drive the dialog (" + driven.error().what() + ") \xE2\x80\x94 handing it to the model");
    co_return PathOutcome::passed_on;
  }
  co_await settle(run, app);
  run.finish_done();
  co_return PathOutcome::finished;
}

}  // namespace tavrin::cua::replay
