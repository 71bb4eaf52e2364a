#include "cua/replay/web/web_step.hpp"

#include "cua/replay/run/app_probes.hpp"
#include "cua/replay/web/upload_files.hpp"
#include "cua/selector_strength.hpp"

namespace tavrin::cua::replay {
namespace {

// The step after `index` is a plain click on an option of a pop-up list.
const DomSelector* next_list_option(const RunState& run) {
  if (run.index + 1 >= run.count) return nullptr;
  const ReplayStep& next = run.steps[run.index + 1];
  const DomSelector* dom = step_dom(next);
  if (next.instruction_edited || next.action_type != "click" || dom == nullptr) return nullptr;
  return is_list_option_element(*dom) ? dom : nullptr;
}

std::string web_step_text(const WebStepHelpers& helpers, const ReplayStep& step) {
  return helpers.render ? helpers.render(step) : step.typed_text.value_or("");
}

UploadContext upload_context(const RunState& run, std::size_t index, const WebStepHelpers& helpers) {
  return UploadContext{run.steps, index, [&helpers](const ReplayStep& step) { return web_step_text(helpers, step); }};
}

UploadRule upload_rule(const RunState& run) { return UploadRule{.origin = run.origin, .home = run.home}; }

// An imported workflow's upload step naming a file the upload rule refuses, by the text the step would
// type into a file dialog or hand the model, or by the file it resolves to on disk. Checked before any
// path takes the step, so that neither the page, the dialog nor the model sends the file.
std::optional<std::string> imported_upload_refusal(const RunState& run, const WebStepHelpers& helpers) {
  if (run.origin != WorkflowOrigin::imported) return std::nullopt;
  const ReplayStep& step = run.step();
  if (step.action_type != "attach" && !is_dom_file_upload(step)) return std::nullopt;
  const UploadRule rule = upload_rule(run);
  const std::string text = web_step_text(helpers, step);
  if (std::optional<std::string> refused = upload_path_refusal(rule, text)) return refused;
  const bool fakepath = step.action_type == "attach" ? mentions_fakepath(step.typed_text.value_or("")) : true;
  if (std::optional<std::string> file = resolve_upload_file(text, fakepath, upload_context(run, run.index, helpers))) {
    return upload_path_refusal(rule, *file);
  }
  return std::nullopt;
}

Task<Result<bool>> page_actuate(BrowserPageDriver& driver, const DomSelector& dom, const PageAction& action) {
  Task<Result<bool>> acting = driver.actuate(action, dom);
  co_return co_await std::move(acting);
}

Task<bool> element_present(RunState& run, const DomSelector& dom) {
  Task<bool> waiting = page_check_unless_stopped(run, run.page_driver->wait_for_element(dom));
  co_return co_await std::move(waiting);
}

Task<bool> value_stuck(RunState& run, const WebStepHelpers& helpers, const DomSelector& dom,
                       const std::string& value) {
  if (!helpers.verify_page_value) co_return true;
  Task<bool> verifying = page_check_unless_stopped(run, helpers.verify_page_value(*run.page_driver, dom, value));
  co_return co_await std::move(verifying);
}

// Carries the action out and confirms it took effect, with the one retry each for an option list that
// did not open and a typed value that did not stick: `finished` when confirmed, `passed_on` when not.
// An upload the rule refused ends the run.
Task<StepResult> actuate_and_confirm(RunState& run, const WebStepHelpers& helpers, const DomSelector& dom,
                                     const PageAction& action) {
  BrowserPageDriver& driver = *run.page_driver;
  const Result<bool> outcome = co_await page_actuate(driver, dom, action);
  if (!outcome && outcome.error().code() == kUploadRefusedCode) {
    run.report(run.step_line("⛔ " + outcome.error().what()));
    co_return std::unexpected(ReplayRunFailure{outcome.error().what()});
  }
  if (!outcome) {
    run.report(run.step_line("⚠ DOM actuate failed (" + outcome.error().what() + ") — asking the model"));
    co_return PathOutcome::passed_on;
  }
  if (!*outcome) {
    run.report(run.step_line("⚠ DOM selector didn't resolve — asking the model"));
    co_return PathOutcome::passed_on;
  }
  co_await page_ready_unless_stopped(run);
  bool confirmed = true;
  const Type* fill = std::get_if<Type>(&action);
  const DomSelector* option = fill == nullptr && run.step().action_type == "click" ? next_list_option(run) : nullptr;
  if (option != nullptr) {
    confirmed = co_await element_present(run, *option);
    if (!confirmed) {
      // The retry would act again after the stop.
      if (run.stop_requested()) co_return run.cut_by_stop();
      run.report(run.step_line("⚠ the option the next step selects didn't appear — retrying this click"));
      const Result<bool> again = co_await page_actuate(driver, dom, action);
      if (again.value_or(false)) co_await page_ready_unless_stopped(run);
      confirmed = co_await element_present(run, *option);
    }
  } else if (fill != nullptr && !fill->text.empty()) {
    confirmed = co_await value_stuck(run, helpers, dom, fill->text);
    if (!confirmed) {
      // The retry would act again after the stop.
      if (run.stop_requested()) co_return run.cut_by_stop();
      run.report(run.step_line("⚠ typed value didn't stick (row re-rendered?) — retrying the fill"));
      const Result<bool> again = co_await page_actuate(driver, dom, action);
      if (again.value_or(false)) {
        co_await page_ready_unless_stopped(run);
        confirmed = co_await value_stuck(run, helpers, dom, fill->text);
      }
    }
  }
  if (!confirmed) {
    run.report(run.step_line("⚠ couldn't confirm the step took effect — asking the model"));
    co_return PathOutcome::passed_on;
  }
  co_return PathOutcome::finished;
}

}  // namespace

Task<void> open_recorded_site(RunState& run) {
  if (!run.page_driver || run.page_checked || run.index >= run.count || step_dom(run.step()) == nullptr) co_return;
  run.page_checked = true;
  BrowserPageDriver& driver = *run.page_driver;
  Task<std::string> asking = driver.tab_info();
  const std::string current = co_await std::move(asking);
  // Not after a stop asked meanwhile; the run driver ends the run.
  if (run.stop_requested()) co_return;
  const std::optional<std::string> target = first_recorded_web_url(run.steps);
  if (!target) {
    if (url_origin(current)) co_return;
    run.report("⚠ The browser is on " + (current.empty() ? std::string("no web page") : current) +
               " — open the workflow's site so its web steps can run.");
    co_return;
  }
  if (same_origin(current, *target)) co_return;
  run.report("↪ Opening " + url_origin(*target).value_or(*target) + " for the recorded web steps");
  Task<bool> navigating = driver.navigate(*target);
  const bool navigated = co_await std::move(navigating);
  if (navigated) {
    co_await page_ready_unless_stopped(run);
  } else {
    run.report("⚠ Couldn't open the recorded page — open the site manually if the web steps don't resolve.");
  }
}

Task<StepResult> run_web_step(RunState& run, const WebStepHelpers& helpers) {
  if (std::optional<std::string> refused = imported_upload_refusal(run, helpers)) {
    run.report(run.step_line("⛔ " + *refused));
    co_return std::unexpected(ReplayRunFailure{std::move(*refused)});
  }
  if (!run.page_driver) co_return PathOutcome::passed_on;
  const ReplayStep& step = run.step();

  if (is_upload_trigger_click(step) && run.index + 1 < run.count) {
    const ReplayStep& next = run.steps[run.index + 1];
    if (is_dom_file_upload(next) && !upload_needs_trigger(next, upload_context(run, run.index + 1, helpers))) {
      run.report(run.step_line("⏭ skipped upload trigger — attaching via the DOM: " + step.hint));
      // The next step attaches the file itself, so nothing the user asked for is left undone.
      ++run.skipped;
      run.send_progress(kPhaseSkipped);
      ++run.index;
      co_return PathOutcome::finished;
    }
  }

  if (!step.instruction_edited && is_dom_file_upload(step)) {
    const bool fakepath = step.action_type == "attach" ? mentions_fakepath(step.typed_text.value_or("")) : true;
    if (!resolve_upload_file(web_step_text(helpers, step), fakepath, upload_context(run, run.index, helpers))) {
      run.report(run.step_line("⏭ skipped file upload — no matching file on disk: " + step.hint));
      run.finish_skipped();
      co_return PathOutcome::finished;
    }
  }

  const DomSelector* dom = step_dom(step);
  if (dom == nullptr || !is_dom_drivable(step)) co_return PathOutcome::passed_on;
  const UploadContext context = upload_context(run, run.index, helpers);
  std::optional<PageAction> action = dom_action_for_step(
      step, web_step_text(helpers, step),
      [&context](std::string_view text, bool fakepath) { return resolve_upload_file(text, fakepath, context); });
  if (!action) co_return PathOutcome::passed_on;
  if (Type* fill = std::get_if<Type>(&*action)) fill->plain = next_list_option(run) != nullptr;
  if (SetFiles* files = std::get_if<SetFiles>(&*action)) files->rule = upload_rule(run);

  run.report(run.step_line("⚙️ " + step.hint));
  run.send_progress(kPhaseStarted);
  const DomSelector target = *dom;
  const StepResult confirmed = co_await actuate_and_confirm(run, helpers, target, *action);
  if (!confirmed || *confirmed != PathOutcome::finished) co_return confirmed;
  run.finish_done();
  co_return PathOutcome::finished;
}

}  // namespace tavrin::cua::replay
