#include "cua/step_agent/step_agent.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/computer/window_text_source.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/harness/transport.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/replay/desktop/target_matching.hpp"
#include "cua/replay/run/app_probes.hpp"
#include "cua/replay/run/values.hpp"
#include "cua/browser_names.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/replay/web/upload_files.hpp"
#include "cua/replay/web/web_decisions.hpp"
#include "cua/runs/replay_report.hpp"
#include "cua/selector_strength.hpp"
#include "cua/step_agent/context_blocks.hpp"
#include "cua/step_agent/element_list.hpp"
#include "cua/step_agent/guards.hpp"
#include "cua/step_agent/screen_text.hpp"
#include "cua/step_agent/tool_catalogue.hpp"

namespace tavrin::cua::step_agent {
namespace {

using nlohmann::json;
using replay::RunState;
using replay::Notes;

constexpr std::string_view kNoChange = "no visible change in the element snapshot";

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

bool non_blank(const std::optional<std::string>& text) {
  return text && !trim_unicode_space(*text).empty();
}

std::string first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> text_argument(const json& arguments, const char* name) {
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The file an upload step names, found on disk now.
std::optional<std::string> resolve_step_file(const RunState& run, std::size_t index) {
  if (index >= run.count) return std::nullopt;
  const ReplayStep& step = run.steps[index];
  const std::string text = replay::render_step_template(step, run.notes);
  const bool forced = step.action_type != "attach" || replay::mentions_fakepath(step.typed_text.value_or(""));
  const Notes& notes = run.notes;
  const replay::UploadContext context{run.steps, index,
                                      [&notes](const ReplayStep& s) { return replay::render_step_template(s, notes); }};
  return replay::resolve_upload_file(text, forced, context);
}

// A dialog in front that belongs to the application: its process's, or transient for one of its windows.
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

std::string step_briefing(const RunState& run, std::size_t position, bool judged) {
  const ReplayStep& step = run.steps[position];
  const bool edited = step.instruction_edited;
  std::string out;
  if (step.action_type == "type" && !edited) {
    const std::string text = replay::render_step_template(step, run.notes);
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

// The step application's window element: a dialog in front that belongs to it (its process, or transient
// for one of its windows), else its main window. Another program's dialog is never observed.
std::optional<ElementRef> observed_element(computer::DesktopContext& desktop, std::string_view app) {
  const std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app);
  if (!pid) return std::nullopt;
  if (const std::optional<std::uint32_t> dialog = app_dialog_window(desktop, app)) {
    if (auto element = computer::element_from_window(desktop, *dialog)) return element;
  }
  const std::optional<std::uint32_t> window = computer::find_process_window(desktop, *pid);
  if (!window) return std::nullopt;
  return computer::element_from_window(desktop, *window);
}

struct Observation {
  std::string text;
  std::vector<ElementRef> table;
  std::size_t page_count = 0;  // the page's element lines; list indices below it are the page's
};

// The page selector of the element the latest snapshot shows as "[index]".
DomSelector page_element(std::size_t index) {
  return DomSelector{.css = "[data-tavrin-idx=\"" + std::to_string(index) + "\"]"};
}

Task<Observation> observe_page(replay::BrowserPageDriver& driver, const ReplayStep& step) {
  std::vector<std::string> scopes;
  std::optional<std::string> near;
  if (const DomSelector* dom = replay::step_dom(step); dom != nullptr && !step.instruction_edited) {
    scopes = dom->ancestors;
    near = dom->nearby_text;
  }
  Task<std::string> reading = driver.snapshot(std::move(scopes), std::move(near));
  const std::string snapshot = co_await std::move(reading);
  Observation observation;
  for (std::size_t at = 0; at < snapshot.size();) {
    if (snapshot[at] == '[') ++observation.page_count;
    const std::size_t end = snapshot.find('\n', at);
    at = end == std::string::npos ? snapshot.size() : end + 1;
  }
  observation.text = "Page elements (DOM):\n" + snapshot;
  if (observation.page_count >= 100) {
    observation.text += "\n… (element list capped — more exist; scroll or act to narrow the view)";
  }
  co_return observation;
}

std::optional<Observation> observe(computer::DesktopContext& desktop, std::string_view app) {
  std::optional<ElementRef> element = observed_element(desktop, app);
  if (!element) return std::nullopt;
  Observation observation;
  computer::WalkLimits limits;
  const std::string tree = computer::render_element_subtree(desktop, *element, observation.table, limits, 1000000000);
  observation.text = computer::compact_tree_text(tree);
  return observation;
}

bool app_named_by_workflow(const RunState& run, std::string_view name) {
  const std::string wanted = ascii_lower(trim_unicode_space(name));
  if (wanted.empty()) return false;
  if (ascii_lower(run.current_app) == wanted) return true;
  return std::any_of(run.steps.begin(), run.steps.end(),
                     [&](const ReplayStep& s) { return ascii_lower(trim_unicode_space(s.app)) == wanted; });
}

struct Invocation {
  const StepAgentServices& services;
  RunState& run;
  std::string app;
  std::uint8_t step_mode;
  std::size_t position;
  const ReplayStep& step;
  bool judged;
  // Carried out on the page through the run's page driver rather than on the application's window.
  bool web;
  std::vector<json> transcript;
  std::string effort;
  std::uint32_t turns = 0;
  std::uint32_t failed_turns = 0;
  std::uint32_t escalations = 0;
  std::uint32_t loop_warnings = 0;
  std::deque<std::uint64_t> recent_fingerprints{};
  std::map<std::string, std::uint32_t> noop_counts{};
  std::optional<std::string> previous_snapshot{};
  std::optional<std::string> last_action{};
  std::optional<std::string> last_read{};
  bool skip_checks_once = false;
  bool no_response_expected = false;
  bool change_seen = false;
  bool state_read = false;
  bool verify_asked = false;
  bool value_nudged = false;
  std::vector<std::string> focus_words{};
  Observation current{};

  void report(std::string line) const { run.report(std::move(line)); }
  void push_user(std::string text) { transcript.push_back({{"role", "user"}, {"content", std::move(text)}}); }
  computer::DesktopContext& desktop() const { return run.desktop(); }

  replay::BrowserPageDriver& page() const { return *run.page_driver; }

  Task<void> settle() {
    if (web) {
      Task<void> loading = page().wait_ready();
      co_await std::move(loading);
      co_return;
    }
    auto waiting = replay::wait_for_window_settle(desktop(), run.services.timings, app);
    co_await std::move(waiting);
  }

  Task<std::optional<Observation>> observe_target() {
    if (web) {
      Task<Observation> reading = observe_page(page(), step);
      co_return co_await std::move(reading);
    }
    co_return observe(desktop(), app);
  }

  // The page's `read_screen`: its screenshot enlarged and read, in page coordinates.
  Task<std::pair<std::string, bool>> read_page_screen() {
    Task<std::optional<std::string>> capturing = page().screenshot();
    const std::optional<std::string> image = co_await std::move(capturing);
    if (!image) co_return std::pair{std::string("Could not capture a screenshot of the page."), false};
    std::vector<OcrLine> lines;
    if (auto read = ocr::ocr_encoded_image_lines(upscale_image(*image, 2)); read && *read && (*read)->width > 0 &&
                                                                          (*read)->height > 0) {
      for (const ocr::OcrTextLine& line : (*read)->lines) {
        const std::string_view text = trim_unicode_space(line.text);
        if (text.empty()) continue;
        lines.push_back({std::string(text), (line.left + line.width * 0.5) / (*read)->width,
                         (line.top + line.height * 0.5) / (*read)->height});
      }
    }
    if (lines.empty()) co_return std::pair{std::string("OCR found no text on the page."), false};
    Task<std::pair<double, double>> measuring = page().viewport();
    const auto [width, height] = co_await std::move(measuring);
    co_return std::pair{render_page_text(std::move(lines), width, height), true};
  }

  // Ends once the stop flag is set; raced against a model request in flight.
  Task<void> watch_stop() const {
    while (!run.stop_requested()) co_await sleep_for(run.services.timings.stop_poll);
  }

  // Up to three attempts; none when the stop request was seen or the failure may not be retried.
  // The model's reply, or why none came (the last failure's text).
  Task<std::expected<json, std::string>> model_request() {
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", system_prompt()}});
    for (const json& m : transcript) messages.push_back(m);
    json tools = json::array();
    for (json& t : step_agent_tool_definitions(web)) tools.push_back(std::move(t));
    json body = {{"messages", std::move(messages)},
                 {"tools", std::move(tools)},
                 {"tool_choice", "required"},
                 {"reasoning", {{"effort", effort}}}};
    for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
      if (run.stop_requested()) co_return std::unexpected(std::string("stopped"));
      // The request is abandoned as soon as the user stops the replay, not when the model answers.
      using namespace boost::asio::experimental::awaitable_operators;
      auto racing = on_own_strand_when_bare(services.road.send(body, "bridge") || watch_stop());
      auto raced = co_await std::move(racing);
      if (raced.index() == 1 || run.stop_requested()) co_return std::unexpected(std::string("stopped"));
      auto& sent = std::get<0>(raced);
      if (sent) co_return std::move(*sent);
      if (!sent.error().retryable || attempt >= 2) co_return std::unexpected(sent.error().message);
      report(fmt::format("  model call failed ({}) — retrying ({}/{})",
                         replay::clip_with_ellipsis(sent.error().message, 120), attempt + 1, 2));
      if (services.road.wait) {
        auto waiting = services.road.wait(attempt);
        co_await std::move(waiting);
      }
    }
    co_return std::unexpected(std::string("no answer"));
  }

  // On a page, indices below the page's count are its elements; the rest would be native ones.
  Task<bool> perform_page_action(const std::string& name, const json& arguments) {
    if (name == "wait" || name == "switch_app") co_return true;
    if (name == "navigate") {
      const std::string url = text_argument(arguments, "url").value_or("");
      if (url.empty()) co_return false;
      Task<bool> focusing = page().focus();
      (void)co_await std::move(focusing);
      Task<bool> navigating = page().navigate(url);
      const bool navigated = co_await std::move(navigating);
      if (navigated) {
        Task<void> loading = page().wait_ready();
        co_await std::move(loading);
      }
      co_return navigated;
    }
    if (name != "click" && name != "type") co_return false;
    const std::optional<std::size_t> index = call_index(arguments);
    if (!index) co_return false;
    if (*index >= current.page_count) {
      const std::size_t native = *index - current.page_count;
      if (native >= current.table.size()) co_return false;
      json shifted = arguments;
      shifted["index"] = native;
      co_return perform_element_action(name, shifted);
    }
    replay::DomAction action = replay::DomClick{};
    if (name == "type") {
      auto submit = arguments.find("submit");
      action = replay::DomFill{.value = text_argument(arguments, "text").value_or(""),
                               .submit = submit != arguments.end() && submit->is_boolean() && submit->get<bool>()};
    }
    Task<replay::PageActuation> acting = page().actuate(page_element(*index), std::move(action));
    const replay::PageActuation outcome = co_await std::move(acting);
    co_return outcome.resolved && !outcome.error;
  }

  bool perform_element_action(const std::string& name, const json& arguments) {
    if (name == "wait" || name == "switch_app") return true;
    const std::optional<std::size_t> index = call_index(arguments);
    if (!index || *index >= current.table.size()) return false;
    const ElementRef& element = current.table[*index];
    if (name == "click") return computer::invoke_element(desktop(), element).has_value();
    if (name == "right_click") return computer::right_click_element(desktop(), element).has_value();
    if (name == "type") {
      const std::string text = text_argument(arguments, "text").value_or("");
      auto submit = arguments.find("submit");
      const bool confirm = submit != arguments.end() && submit->is_boolean() && submit->get<bool>();
      return computer::type_into_element(desktop(), element, text, confirm).has_value();
    }
    return false;
  }

  enum class Turn { non_acting, settle_only, element_action };
  struct ToolOutcome {
    std::string reply;
    Turn kind = Turn::element_action;
    bool acted = false;
    bool give_up = false;  // the no-op guard ended the invocation
  };

  Task<ToolOutcome> execute(const std::string& name, const json& arguments) {
    const bool edited = step.instruction_edited;
    if (name == "note") {
      const std::string text = text_argument(arguments, "text").value_or("");
      const std::string key = text_argument(arguments, "name").value_or("");
      std::string reply;
      if (!key.empty()) {
        run.notes[key] = text;
        reply = "Noted " + key + " = \"" + text + "\" — available to later steps.";
      } else {
        reply = "Noted: " + text;
      }
      report("  model " + first_line(reply));
      co_return ToolOutcome{reply, Turn::non_acting};
    }
    if (name == "think") co_return ToolOutcome{"Plan noted. Take the next concrete action.", Turn::non_acting};
    if (name == "scroll") {
      const std::string direction = text_argument(arguments, "direction").value_or("down");
      const std::string key = ascii_lower(direction) == "up" ? "pageup" : "pagedown";
      (void)replay::press_in_app_window(desktop(), app, key);
      co_await settle();
      co_return ToolOutcome{"Scrolled " + direction + ".", Turn::settle_only};
    }
    if (name == "click_at") {
      auto coordinate = [&](const char* axis) {
        auto it = arguments.find(axis);
        return it != arguments.end() && it->is_number() ? it->get<double>() : -1.0;
      };
      bool clicked = false;
      if (web) {
        Task<bool> clicking = page().click_at(coordinate("x"), coordinate("y"));
        clicked = co_await std::move(clicking);
      } else {
        clicked = computer::click_at_point(desktop(), coordinate("x"), coordinate("y"), "left", 1).has_value();
      }
      if (clicked) {
        co_await settle();
        co_return ToolOutcome{"Clicked at the coordinates.", Turn::settle_only};
      }
      co_return ToolOutcome{"Couldn't click there — no element at that point, or the screen capture failed. Try "
                            "read_screen again or a different approach.",
                            Turn::settle_only};
    }
    if (name == "press_key") {
      const std::string key = ascii_lower(trim_unicode_space(text_argument(arguments, "key").value_or("")));
      if (key.empty()) {
        co_return ToolOutcome{"press_key needs a `key` (e.g. \"escape\", \"enter\", \"tab\", \"down\").",
                              Turn::settle_only};
      }
      (void)replay::press_in_app_window(desktop(), app, key);
      co_await settle();
      co_return ToolOutcome{"Pressed " + key + ".", Turn::settle_only};
    }
    if (name == "read_text") {
      const std::string path(trim_unicode_space(text_argument(arguments, "file_path").value_or("")));
      std::string reply;
      if (!path.empty()) {
        auto reading = ocr::read_allowed_user_file(path);
        auto text = co_await std::move(reading);
        reply = text ? "OCR of " + path + ":\n" + *text
                     : "Could not read " + path + ": " + ocr::computer_use_error_text(text.error());
      } else if (web) {
        Task<std::string> reading = page().page_text();
        reply = co_await std::move(reading);
        if (edited && !trim_unicode_space(reply).empty()) state_read = true;
      } else {
        computer::DesktopWindowSource windows(desktop());
        auto text = ocr::read_app_window_text(app, windows);
        reply = text ? "OCR of the " + app + " window:\n" + *text
                     : "Could not read the " + app + " window: " + ocr::computer_use_error_text(text.error());
        if (edited && text && !trim_unicode_space(*text).empty()) state_read = true;
      }
      report("  model read: " + first_line(reply));
      last_read = reply;
      co_return ToolOutcome{reply, Turn::non_acting};
    }
    if (name == "read_field") {
      const std::optional<std::size_t> index = call_index(arguments);
      std::string reply;
      if (!index) {
        reply = "read_field needs the element `index` from the list above.";
      } else {
        std::optional<std::string> value;
        if (web && *index < current.page_count) {
          Task<Result<std::optional<std::string>>> reading = page().read_back(page_element(*index));
          Result<std::optional<std::string>> read = co_await std::move(reading);
          if (read) value = std::move(*read);
        } else if (const std::size_t at = *index - current.page_count;
                   *index >= current.page_count && at < current.table.size()) {
          value = computer::read_element_attribute(desktop(), current.table[at], "AXValue").value_or("");
        }
        if (!value) {
          reply = "No element [" + std::to_string(*index) + "] in the current list — re-read the tree.";
        } else {
          if (edited && !trim_unicode_space(*value).empty()) state_read = true;
          reply = value->empty() ? "Element [" + std::to_string(*index) + "] currently holds no value (empty)."
                                 : "Element [" + std::to_string(*index) + "] currently holds: \"" + *value + "\"";
        }
      }
      last_read = reply;
      co_return ToolOutcome{reply, Turn::non_acting};
    }
    if (name == "read_screen") {
      std::pair<std::string, bool> screen;
      if (web) {
        Task<std::pair<std::string, bool>> reading = read_page_screen();
        screen = co_await std::move(reading);
      } else {
        screen = read_window_text(desktop(), app);
      }
      const auto& [reply, read] = screen;
      if (edited && read) state_read = true;
      const std::size_t lines =
          static_cast<std::size_t>(std::count(reply.begin(), reply.end(), '\n')) + (reply.ends_with('\n') ? 0 : 1);
      report(fmt::format("  model read screen: {} text region(s)", lines));
      last_read = reply;
      co_return ToolOutcome{reply, Turn::non_acting};
    }
    if (name == "read_subtree") {
      const std::optional<std::size_t> index = call_index(arguments);
      std::string reply;
      if (!index) {
        reply = "read_subtree needs the element `index` of a container from the list.";
      } else if (*index >= current.table.size()) {
        reply = "read_subtree works on native elements only — on a web page, scroll or use read_screen.";
      } else {
        if (edited) state_read = true;
        const std::string subtree = element_subtree_lines(current.text, *index);
        reply = trim_unicode_space(subtree).empty()
                    ? "Element [" + std::to_string(*index) + "] has no visible children."
                    : "Contents of [" + std::to_string(*index) + "] — act on these indices (they stay valid next turn):\n" +
                          clip_element_list(subtree, 6000, {}).text;
      }
      report("  model expanded [" + (index ? std::to_string(*index) : std::string()) + "]");
      last_read = reply;
      co_return ToolOutcome{reply, Turn::non_acting};
    }

    // Element actions, and any name the tools do not know.
    ToolOutcome outcome;
    const ToolCall call{name, arguments};
    std::optional<std::string> refusal =
        check_action_target(&desktop(), call, current.text, current.table, current.page_count);
    if (!refusal) {
      if (const auto signature = action_signature(call, current.text)) {
        auto it = noop_counts.find(*signature);
        if (it != noop_counts.end() && it->second > 2) {
          report("  the same action keeps changing nothing — giving up this step (no-op loop)");
          outcome.give_up = true;
          co_return outcome;
        }
        if (it != noop_counts.end() && it->second >= 1) {
          ++it->second;
          refusal = "REFUSED — you already did exactly this (" + describe_tool_arguments(arguments) +
                    ") and it changed nothing on screen. Do NOT repeat it: verify the current state with read_field "
                    "or read_screen, try a different control, or call step_done if the step's intent is already "
                    "satisfied.";
        }
      }
    }
    if (!refusal && name == "switch_app") {
      const std::optional<std::string> target = text_argument(arguments, "app_name");
      if (target && !app_named_by_workflow(run, *target)) {
        refusal = "REFUSED — switch_app opens only the applications this workflow works in; " + *target +
                  " is not one of them.";
      }
    }
    if (!refusal && name == "navigate") {
      const std::string url = ascii_lower(trim_unicode_space(text_argument(arguments, "url").value_or("")));
      if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
        refusal = std::string("REFUSED — navigate opens only http:// and https:// addresses.");
      }
    }
    if (refusal) {
      report("  refused: " + first_line(*refusal));
      outcome.reply = *refusal;
      co_return outcome;
    }
    if (web) {
      Task<bool> acting = perform_page_action(name, arguments);
      outcome.acted = co_await std::move(acting);
    } else {
      outcome.acted = perform_element_action(name, arguments);
    }
    if (name == "switch_app") {
      if (const std::optional<std::string> target = text_argument(arguments, "app_name")) {
        auto launching = computer::launch_and_focus_app(desktop(), *target);
        (void)co_await std::move(launching);
      }
    }
    outcome.reply = outcome.acted ? "Action performed."
                                  : "That element index didn't resolve — the AX tree likely changed since you read "
                                    "it. I'll re-read it; pick a fresh index from the next tree, or call step_done if "
                                    "the step's intent is already satisfied.";
    if (outcome.acted) {
      failed_turns = 0;
      last_action = action_signature(call, current.text);
      co_await settle();
    }
    co_return outcome;
  }

  // A later step's target already on screen: the handed-over step is taken as done.
  bool look_ahead() {
    if (judged || web) return false;
    for (std::size_t i = position + 1; i <= position + 2 && i < run.count; ++i) {
      const ReplayStep& next = run.steps[i];
      if ((next.action_type != "type" && next.action_type != "click") || !next.selector) continue;
      const bool strict = (next.guard && next.guard->fragile) || selector_is_weak(*next.selector);
      if (replay::locate_step_element(desktop(), next.app.empty() ? app : next.app, *next.selector, strict)) {
        return true;
      }
    }
    return false;
  }

  // False when the invocation gives up.
  bool failed_turn() {
    if (failed_turns < 2) {
      ++failed_turns;
      report("  action didn't land (tree shifted) — re-reading and retrying");
      return true;
    }
    failed_turns = 0;
    ++escalations;
    if (escalations > 2) return false;
    const std::string next = effort == "low" ? "medium" : effort == "medium" ? "high" : effort;
    if (next != effort) {
      report("  no progress at this effort — escalating reasoning to " + next);
    } else {
      report(fmt::format("  no progress at {} — retrying the step ({}/{} rounds used)", effort, escalations, 3));
    }
    effort = next;
    return true;
  }

  std::optional<std::string> expected_value() const {
    if (step.instruction_edited) return std::nullopt;
    if (step.typed_text) {
      std::string trimmed(trim_unicode_space(*step.typed_text));
      if (!trimmed.empty()) return trimmed;
    }
    if (step.selector && step.selector->dom && is_list_option_element(*step.selector->dom) &&
        step.selector->dom->nearby_text) {
      std::string trimmed(trim_unicode_space(*step.selector->dom->nearby_text));
      if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
  }

  // None: the turn ends and the loop goes on.
  std::optional<bool> evidence_check() {
    if (const std::optional<std::string> expected = expected_value();
        expected && last_read && !contains_normalized(*last_read, *expected) && !value_nudged) {
      value_nudged = true;
      report("  the check doesn't show \"" + *expected + "\" — asking the model to finish the step");
      push_user("What you read does not show \"" + *expected +
                "\", so this step's intent is not achieved yet — the value never landed. Do not finish here: act to "
                "set it (for a dropdown, open the list and click the option rather than typing into the field), then "
                "read it back again.");
      skip_checks_once = true;
      return std::nullopt;
    }
    if (no_response_expected || change_seen || state_read || (verify_asked && !step.instruction_edited)) {
      report("  model: step complete");
      return true;
    }
    verify_asked = true;
    report("  step_done without evidence — asking the model to verify first");
    push_user("Before finishing: you have not observed any change or read any state during this step. Verify the "
              "step's intent is actually achieved — read_field the target field (or read_screen) — then call "
              "step_done again if it's confirmed; if it isn't, continue working the step.");
    skip_checks_once = true;
    return std::nullopt;
  }

  Task<bool> run_loop() {
    while (true) {
      if (turns >= 10) co_return false;
      if (step.instruction_edited && run.model_calls >= replay::kModelCallBudget) co_return false;
      auto observing = observe_target();
      std::optional<Observation> seen = co_await std::move(observing);
      if (!seen) co_return false;
      current = std::move(*seen);

      std::optional<std::string> change;
      if (!skip_checks_once && previous_snapshot) change = snapshot_diff(*previous_snapshot, current.text);
      previous_snapshot = current.text;
      if (const std::optional<std::string> acted_before = std::exchange(last_action, std::nullopt);
          acted_before && !no_response_expected && change && change->find(kNoChange) != std::string::npos) {
        ++noop_counts[*acted_before];
      }
      if (change && change->find(kNoChange) == std::string::npos) change_seen = true;
      if (skip_checks_once) {
        skip_checks_once = false;
      } else {
        const std::uint64_t fingerprint = siphash13(current.text + '\xFF');
        const auto repeats = std::count(recent_fingerprints.begin(), recent_fingerprints.end(), fingerprint);
        if (repeats < 2) {
          loop_warnings = 0;
        } else {
          ++loop_warnings;
          if (loop_warnings > 2) {
            report("  screen unchanged across actions — giving up this step (loop)");
            co_return false;
          }
          report(fmt::format("  possible loop ({}/{}) — warning the model", loop_warnings, 3));
          push_user("WARNING: the screen has not changed after your recent actions — you may be stuck in a loop. Try "
                    "a completely different approach instead of repeating the same action.");
        }
        recent_fingerprints.push_back(fingerprint);
        while (recent_fingerprints.size() > 10) recent_fingerprints.pop_front();
      }

      const ClippedList list = clip_element_list(current.text, 14000, focus_words);
      if (list.clipped) report("  (element tree clipped to the context budget — ranked keep)");
      push_user(noted_values_block(run.notes) + change.value_or("") + "Current app: " + app + "\n" +
                (web ? "On-screen elements (act by index)" : "AX tree") + ":\n" + list.text);

      ++turns;
      auto requesting = model_request();
      std::expected<json, std::string> reply = co_await std::move(requesting);
      // A request that never got an answer (no route to a model, the connection refused) is no model call.
      if (!reply) {
        if (!run.stop_requested()) report("  the model could not be asked: " + replay::clip_with_ellipsis(reply.error(), 160));
        co_return false;
      }
      ++run.model_calls;
      if (!reply->is_object()) co_return false;
      auto calls = reply->find("tool_calls");
      if (calls == reply->end() || !calls->is_array() || calls->empty()) co_return false;
      const json& first = (*calls)[0];
      if (!first.is_object() || !first.contains("function") || !first["function"].is_object()) co_return false;
      const json& function = first["function"];
      auto name_it = function.find("name");
      if (name_it == function.end() || !name_it->is_string()) co_return false;
      const std::string name = name_it->get<std::string>();
      auto args_it = function.find("arguments");
      const std::string args_text = args_it != function.end() && args_it->is_string() ? args_it->get<std::string>() : "{}";
      json arguments = parse_tool_arguments(args_text).value_or(json::object());
      if (!arguments.is_object()) arguments = json::object();
      if (auto content = reply->find("content"); content != reply->end() && content->is_string()) {
        const std::string_view trimmed = trim_unicode_space(content->get_ref<const std::string&>());
        if (!trimmed.empty()) report("  model reasoning: " + std::string(trimmed));
      }
      transcript.pop_back();
      transcript.push_back({{"role", "assistant"}, {"content", "Called " + name + "(" + arguments.dump() + ")"}});

      if (name == "step_done") {
        if (const std::optional<bool> finished = evidence_check()) co_return *finished;
        continue;
      }
      report("  model: " + name + "(" + describe_tool_arguments(arguments) + ")");
      run.send_progress(kPhaseIntermediate, step_mode);
      auto executing = execute(name, arguments);
      ToolOutcome outcome = co_await std::move(executing);
      if (outcome.give_up) co_return false;
      push_user(outcome.reply);
      if (outcome.kind == Turn::non_acting) {
        if (!step.instruction_edited) state_read = state_read || name.starts_with("read_");
        skip_checks_once = true;
        continue;
      }
      if (outcome.kind == Turn::settle_only) continue;
      if (look_ahead()) co_return true;
      if (!outcome.acted && !failed_turn()) co_return false;
    }
  }
};

}  // namespace

Task<bool> replay_step_agent(const StepAgentServices& services, RunState& run, std::string app,
                             std::uint8_t step_mode) {
  const std::size_t position = run.index;
  const ReplayStep& step = run.steps[position];
  const bool judged = step.kind == StepKind::agent || step.instruction_edited;
  const bool web = run.page_driver && (replay::step_dom(step) != nullptr || is_browser_app(app));
  Invocation invocation{.services = services,
                        .run = run,
                        .app = std::move(app),
                        .step_mode = step_mode,
                        .position = position,
                        .step = step,
                        .judged = judged,
                        .web = web,
                        .transcript = {},
                        .effort = run.effort == "low" || run.effort == "high" ? run.effort : "medium"};
  invocation.report("  agent goal: " + step.hint);
  invocation.push_user(first_message(run, position, judged));
  invocation.no_response_expected =
      !step.instruction_edited && step.guard && !non_blank(step.guard->expected_effect_diff);
  invocation.focus_words = step_focus_words(step);
  auto looping = invocation.run_loop();
  co_return co_await std::move(looping);
}

replay::StepAgent make_step_agent(StepAgentServices services) {
  auto shared = std::make_shared<const StepAgentServices>(std::move(services));
  return [shared](RunState& run, std::string app, std::uint8_t mode) -> Task<replay::StepAgentResult> {
    auto answering = replay_step_agent(*shared, run, std::move(app), mode);
    const bool done = co_await std::move(answering);
    co_return replay::StepAgentResult{.done = done, .next_index = run.index + 1};
  };
}

}  // namespace tavrin::cua::step_agent
