// The desktop paths of a replay step: a `clear_document` step empties the one document it names and
// makes it the run's document target; a desktop `attach` step types its path into the application's
// file chooser; every other step that reaches the desktop finds its element in the application's window
// (the selector's best match, once more after the window settles, by a unique label extension, or for a
// bare typing step the remembered element or the focus), acts on it and checks typed text arrived.
//
// Each answers how it left the step (cua/replay/run/run_state.hpp): finished, passed on to the next
// path (in the end the model hand-off), stopped ("Replay stopped."), or a failure that ends the run.
//
//   if (step.action_type == "clear_document") co_return co_await clear_document_step(run);
//   auto attached = co_await file_dialog_step(run);   // passed_on unless it applies and succeeds
//   co_return co_await desktop_element_step(run);
#pragma once

#include <optional>
#include <string_view>

#include "core/runtime.hpp"
#include "cua/replay/run/run_state.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

// Whether the file-dialog path takes the step: a desktop `attach` (no page part) of a non-agent step.
bool file_dialog_step_applies(const ReplayStep& step);
// The weak flag: a fragile guard, else the selector is weak.
bool step_is_weak(const ReplayStep& step);
// Whether the step still works on the cleared document: the same application (exact) and a `type` into
// a selector equal to the document's, or a `key_press` of exactly "tab" or "return". The loop head keeps
// the document target while this holds and drops it for good at the first step that does not.
bool step_targets_document(const ReplayStep& step, std::string_view app, const std::optional<ElementSelector>& selector);
// A `key_press` of "tab", "enter" or "return" (any case).
bool is_field_exit_key_step(const ReplayStep& step);

// A `clear_document` step, after the application check. Any failure ends the run before typing; a stop
// asked before it began empties nothing.
Task<StepResult> clear_document_step(RunState& run);

// A desktop `attach` step: waits for the chooser, types the path; passed on ("  attach …" line first)
// when there is no path or the dialog could not be driven; stopped when the stop flag was set while the
// chooser was waited for or driven.
Task<StepResult> file_dialog_step(RunState& run);

// A step that is neither instruction-edited nor of kind agent, after the application check; a document
// target the loop head kept is the element: finished when the element was found and acted on, passed on to the model when not, stopped when the stop flag
// was set before acting; a failure when the cleared document can no longer be read.
Task<StepResult> desktop_element_step(RunState& run);

}  // namespace tavrin::cua::replay
