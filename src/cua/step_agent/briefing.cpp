#include "cua/step_agent/briefing.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/replay/run/values.hpp"
#include "cua/replay/web/upload_files.hpp"
#include "cua/replay/web/web_decisions.hpp"
#include "cua/selector_strength.hpp"
#include "cua/step_agent/context_blocks.hpp"

namespace tavrin::cua::step_agent {
namespace {

using replay::RunState;
using replay::Notes;

constexpr std::string_view kToolGuidance =
    "When you click or type, ALWAYS set the tool's `target` field to the element you mean to act on, copied from its "
    "list line (role and quoted name, e.g. Button \"Save\") — the engine verifies the index against it and refuses a "
    "mismatched action, which protects you from clicking the wrong element.\n\n"
    "Helper tools for this step: call `think` to plan before a tricky or cross-app action; `read_text` to OCR a "
    "receipt file or the current window when the value you need isn't in the AX tree; `read_field` to read an "
    "element's CURRENT full value by index — verify a fill actually landed before step_done instead of assuming; "
    "`press_key` for a single key the click/type tools can't express (escape to dismiss a menu/dialog, enter to "
    "confirm, tab/arrows to move); `read_subtree` with a container's index when the tree says elements were hidden to "
    "fit context and your target should be inside it; `read_screen` then `click_at` when the control you need is in "
    "NEITHER the element list NOR the tree (a custom date/calendar picker, a dropdown option that isn't an indexed "
    "element) — read_screen returns on-screen text with click coordinates, click_at clicks a point; `note` with a "
    "name to remember a value (a total, an amount) for a later step — even in another app — (noted values are shown "
    "to you each step, and you can enter one in a field as {{note:NAME}}). Call `step_done` once this step's intent "
    "is achieved; never call `done`.\n\n"
    "Unexpected obstacles: if something that was NOT part of the recording is blocking the page — a dialog, "
    "cookie/consent banner, ad, interstitial, or overlay — clearing it is your FIRST job and counts as progress, not "
    "a failure. Find and click its dismiss control (often labelled Close, Close ad, Skip, No thanks, Dismiss, ×, or "
    "an X icon) or press Escape, then continue the step. A dismiss button may be inert for a second or two (some ads "
    "delay it) — if a click seems to do nothing, wait a turn and click it again rather than abandoning it. If "
    "clearing the obstacle already fulfils the recorded step — the recorded action was a stray click on the "
    "obstacle, or only meant to defocus/dismiss — call `step_done` immediately.";

// The file an upload step names, found on disk now.
std::optional<std::string> resolve_step_file(const RunState& run, std::size_t index) {
  if (index >= run.count) return std::nullopt;
  const ReplayStep& step = run.steps[index];
  const std::string text = replay::render_step_template(step, run.notes, *run.services.clock);
  const bool forced = step.action_type != "attach" || replay::mentions_fakepath(step.typed_text.value_or(""));
  const Notes& notes = run.notes;
  const tavrin::Clock& clock = *run.services.clock;
  const replay::UploadContext context{
      run.steps, index, [&notes, &clock](const ReplayStep& s) { return replay::render_step_template(s, notes, clock); }};
  return replay::resolve_upload_file(text, forced, context);
}

std::string step_briefing(const RunState& run, std::size_t position, bool judged) {
  const ReplayStep& step = run.steps[position];
  const bool edited = step.instruction_edited;
  std::string out;
  if (step.action_type == "type" && !edited) {
    const std::string text = replay::render_step_template(step, run.notes, *run.services.clock);
    if (!text.empty()) {
      out += judged ? "\nFor reference only: the ORIGINAL recording typed \"" + text +
                          "\" — for a DIFFERENT document/run. Do NOT reuse that value unless the instruction above "
                          "explicitly says to."
                    : "\nThe recorded text was: \"" + text + "\".";
    }
  }
  if (step.action_type == "attach") {
    const std::optional<std::string> file = resolve_step_file(run, position);
    const std::string phrase = file ? "the file \"" + *file + "\"" : "the intended file";
    out += app_dialog_window(run.desktop(), step.app.empty() ? run.step_app() : step.app)
               ? "\nAn OS file dialog is open. Enter " + phrase + " into its filename field and confirm (Save/Open)."
               : "\nNo file dialog is open — the upload/attach control wasn't clicked. First click the page's "
                 "upload/attach button to open the OS file picker, then enter " +
                     phrase + " into its filename field and confirm (Open).";
  }
  if (step.selector && !edited) out += "\nThe recorded action targeted: " + replay::describe_selector(*step.selector) + ".";
  if (step.rationale && !step.rationale->empty() && !edited) out += "\nWhy this step exists: " + *step.rationale;
  if (step.guard) {
    const StepGuard& g = *step.guard;
    if (g.locator && !g.locator->empty() && !edited) out += "\nThe target element is: " + *g.locator + ".";
    if (g.precondition && !g.precondition->empty()) {
      out += "\nBefore this step, expect: " + *g.precondition +
             ". If the screen isn't there yet, get there first (navigate / wait).";
    }
    if (g.expected_effect && !g.expected_effect->empty() && !edited) {
      out += "\nThe step is done when: " + *g.expected_effect + ".";
    }
    if (g.expected_effect_diff && !g.expected_effect_diff->empty() && !edited) {
      out += "\nWhen this action was RECORDED, the page's observed response was:\n" + *g.expected_effect_diff +
             "\nAfter you act, an \"Observed since your last action\" report shows what YOUR action changed. The "
             "details will differ — compare the KIND of response (the same control updating, the same sort of thing "
             "appearing). A matching response means the action landed: do not repeat it, and do not re-try it on a "
             "different element — repeating a side-effecting action duplicates its effect.";
    }
    if (g.fragile && !edited) {
      out += "\n(This target is known to be hard to locate reliably — verify you have the right element before "
             "acting.)";
    }
  }
  std::vector<std::size_t> attaches;
  for (std::size_t i = 0; i < run.count; ++i) {
    if (run.steps[i].action_type == "attach") attaches.push_back(i);
  }
  auto distance = [position](std::size_t i) { return i > position ? i - position : position - i; };
  std::stable_sort(attaches.begin(), attaches.end(),
                   [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
  for (std::size_t i : attaches) {
    if (const std::optional<std::string> file = resolve_step_file(run, i)) {
      out += "\nThis run's attached file is: " + *file +
             ". If you need a value from it (a receipt amount, a line item, a date), call read_text with file_path "
             "set to that EXACT path — it reads the file's embedded text and OCR. Do NOT guess a path, and do NOT "
             "read the browser window for a value that lives in the attached file.";
      break;
    }
  }
  return out;
}

}  // namespace

std::string system_prompt() {
  return "You are the recovery agent inside a Linux workflow replay. A recorded workflow is being replayed "
         "deterministically, step by step; you are invoked for ONE step at a time — either it needs live judgment, "
         "or its recorded element could not be found. The engine resumes deterministic replay the moment you call "
         "`step_done`.\n\n"
         "Rules:\n"
         "- Do ONLY this step. Never redo completed steps, never perform upcoming ones, never expand or improve the "
         "workflow. Your success criterion is the step's stated intent — reach it with the fewest actions that work.\n"
         "- Ground every action in what you can SEE (the element list / tree). Verify rather than assume: after "
         "entering a value, confirm it landed (read_field) before calling step_done. Skip acting only when you can "
         "POINT TO concrete evidence THIS step's specific effect is already present — the exact field holding the "
         "value, the exact panel/menu open, the exact row added. A page that merely looks busy, mid-load, or "
         "generally \"in progress\" is NOT evidence the step happened; when the expected effect isn't clearly there, "
         "ACT and confirm rather than assume it already occurred.\n"
         "- After each action you get an \"Observed since your last action\" report — what appeared and "
         "disappeared. That report, not the acted-on control's appearance, is your success signal for actions with "
         "SIDE EFFECTS (adding to a cart, submitting, sending): many sites keep the button visible and enabled after "
         "it worked, so a persistent button is NOT failure. If the report matches the step's recorded response (or "
         "an indicator like a cart count updated), the action LANDED — call step_done; re-firing it, or trying it on "
         "a similar element \"to be sure\", performs the side effect again.\n"
         "- When a value must be DECIDED (a category, an account — something the source document doesn't state), "
         "decide it the way the recording's user would: reason from the workflow's purpose, the step's stated "
         "\"why\", and the source documents (read_text) — never a bare guess, and never a value invented to fill a "
         "gap.\n"
         "- Click links/buttons to navigate; type directly into fields (no need to click the field first). Use wait "
         "when the page appears unchanged after an action, and wait at least twice before concluding it is stuck — "
         "it may still be loading.\n"
         "- Never click the same element more than twice. If it isn't working, change approach: press_key (escape / "
         "enter), scroll, read_screen + click_at, or a different control.\n"
         "- An obstacle that was NOT part of the recording (a dialog, cookie banner, ad, overlay) is yours to clear "
         "first — that is progress, not failure.\n"
         "- Finish through `step_done`. Never call `done`.";
}

std::optional<std::uint32_t> app_dialog_window(computer::DesktopContext& desktop, std::string_view app) {
  const std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app);
  if (!pid) return std::nullopt;
  platform::ComputerDesktop& d = *desktop.desktop;
  const std::optional<std::uint32_t> front = d.foreground_window();
  if (!front) return std::nullopt;
  const std::optional<std::uint32_t> owner = d.transient_for(*front);
  if (!owner) return std::nullopt;
  if (d.window_pid(*front) == pid || d.window_pid(*owner) == pid) return front;
  return std::nullopt;
}

std::string first_message(const RunState& run, std::size_t position, bool judged) {
  const ReplayStep& step = run.steps[position];
  const std::string briefing = step_briefing(run, position, judged);
  std::string task;
  if (judged) {
    const std::string leave = step.instruction_edited
                                  ? "do not change anything; read the current screen or target field to verify that "
                                    "this instruction is satisfied, then call step_done"
                                  : "do nothing and call step_done immediately";
    task = "You are replaying a recorded automation. The user adjusted THIS step for this run, and the adjusted "
           "instruction below OVERRIDES what was recorded. Adjusted instruction: " +
           step.hint + "." + briefing +
           "\n\nDo exactly what the adjusted instruction says. If it means you should NOT perform the recorded action "
           "(or should leave things as they are), " +
           leave +
           ". Otherwise take as many actions as needed to accomplish ONLY this step, then call step_done. Use the "
           "click/type tools with the element index from the AX tree. Never call done.";
  } else {
    task = "You are replaying a recorded automation and the recorded element could not be located, so you must "
           "accomplish this step yourself. Step: " +
           step.hint + "." + briefing +
           "\n\nReproduce the recorded action. Take as many actions as needed (dismiss a dialog, scroll, then click). "
           "Use the click/type tools with the element index from the AX tree. Call step_done the moment the step's "
           "intent is achieved. Never call done.";
  }
  return run.replay_context + earlier_steps_block(run.steps, position) + "This is step " +
         std::to_string(position + 1) + " of " + std::to_string(run.count) + " in this run.\n\n" + task +
         upcoming_steps_block(run.steps, position) + "\n\n" + std::string(kToolGuidance);
}

}  // namespace tavrin::cua::step_agent
