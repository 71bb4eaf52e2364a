// The web path of a replay step: a step recorded in a web page is first tried in the page itself
// through the run's page driver (its DOM action carried out on the element its selector finds, then
// confirmed), with two upload shortcuts before it: the click that would open the system file picker is
// skipped when the next step hands the file to the page, and an upload whose file is nowhere on disk is
// skipped and listed as not run. A step this path does not finish goes on down the step order.
//
//   open_recorded_site(run);                       // at the loop head, before the step body
//   TAVRIN_CO_... co_await run_web_step(run, helpers);   // first of the paths after the direct actions
#pragma once

#include <functional>
#include <string>

#include "core/runtime.hpp"
#include "cua/replay/run/run_state.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/replay/web/web_decisions.hpp"

namespace tavrin::cua::replay {

// What the web path takes from the rest of the run.
struct WebStepHelpers {
  // The step's text with its template and the run's notes filled in (render_step_template).
  std::function<std::string(const ReplayStep& step)> render{};
  // Reads a filled field back until it matches (verify_page_value); true when it cannot be read.
  std::function<Task<bool>(BrowserPageDriver& driver, const DomSelector& dom, std::string expected)> verify_page_value{};
};

// Once per run, at the first step with a page selector while a page driver exists: makes sure the
// browser shows the recorded site (navigating there when it shows another) or says what to open.
Task<void> open_recorded_site(RunState& run);

// The upload-trigger skip, the upload without a file and the page actuation, in that order: `finished`
// when the step ended here, `passed_on` when the next path gets it.
Task<StepResult> run_web_step(RunState& run, const WebStepHelpers& helpers);

}  // namespace tavrin::cua::replay
