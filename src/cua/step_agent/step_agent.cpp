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

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/optional_text.hpp"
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
#include "cua/step_agent/briefing.hpp"
#include "cua/step_agent/context_blocks.hpp"
#include "cua/step_agent/element_list.hpp"
#include "cua/step_agent/guards.hpp"
#include "cua/step_agent/screen_text.hpp"
#include "cua/step_agent/tool_catalogue.hpp"
#include "cua/target_policy.hpp"

namespace tavrin::cua::step_agent {
namespace {

using nlohmann::json;
using replay::RunState;
using replay::Notes;

constexpr std::string_view kNoChange = "no visible change in the element snapshot";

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

// Whether the window on top at a screen point is one not to click there: one never acted on (a protected
// application's, or this program's), or another program's window come up over the step's application
// (the screen reading sees the application's own pixels, also where something covers them). The
// application's own windows and dialogs are clicked.
bool point_on_refused_window(computer::DesktopContext& desktop, std::string_view app, double x, double y) {
  auto windows = desktop.desktop->list_windows();
  if (!windows) return false;
  for (const platform::DesktopWindow& w : *windows) {  // front to back
    if (!w.viewable || w.minimized || x < w.x || y < w.y || x >= double(w.x) + w.width ||
        y >= double(w.y) + w.height) {
      continue;
    }
    if (computer::window_denial(desktop, w.id)) return true;
    const std::optional<std::uint32_t> pid = app.empty() ? std::nullopt : computer::find_running_app(desktop, app);
    if (!pid || w.pid == pid) return false;
    const std::optional<std::uint32_t> owner = desktop.desktop->transient_for(w.id);
    return !owner || desktop.desktop->window_pid(*owner) != pid;
  }
  return false;
}

// The step application's window element: a dialog in front that belongs to it (its process, or transient
// for one of its windows), else its main window. Another program's dialog is never observed, nor a
// protected one; a protected main window gives none and `denial` says why.
std::optional<ElementRef> observed_element(computer::DesktopContext& desktop, std::string_view app,
                                           std::optional<std::string>& denial) {
  const std::optional<std::uint32_t> pid = computer::find_running_app(desktop, app);
  if (!pid) return std::nullopt;
  if (const std::optional<std::uint32_t> dialog = app_dialog_window(desktop, app);
      dialog && !computer::window_denial(desktop, *dialog)) {
    if (auto element = computer::element_from_window(desktop, *dialog)) return element;
  }
  const std::optional<std::uint32_t> window = computer::find_process_window(desktop, *pid);
  if (!window) return std::nullopt;
  if (const std::optional<std::string_view> refused = computer::window_denial(desktop, *window)) {
    denial = control_refusal(app, *refused);
    return std::nullopt;
  }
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

std::optional<Observation> observe(computer::DesktopContext& desktop, std::string_view app,
                                   std::optional<std::string>& denial) {
  std::optional<ElementRef> element = observed_element(desktop, app, denial);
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

  // A window's or a page's settling ends at a stop of the replay too: the user who stops it does not wait
  // it out, nor a page request already in flight (abandoned; the link drops its late answer).
  Task<void> settle() {
    if (web) {
      Task<void> loading = page_ready();
      co_await std::move(loading);
      co_return;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiting =
        on_own_strand_when_bare(replay::wait_for_window_settle(desktop(), run.services.timings, app) || watch_stop());
    (void)co_await std::move(waiting);
  }

  Task<void> page_ready() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiting = on_own_strand_when_bare(page().wait_ready() || watch_stop());
    (void)co_await std::move(waiting);
  }

  Task<std::optional<Observation>> observe_target() {
    if (web) {
      Task<Observation> reading = observe_page(page(), step);
      co_return co_await std::move(reading);
    }
    std::optional<std::string> denial;
    std::optional<Observation> seen = observe(desktop(), app, denial);
    if (denial) report("  " + *denial);
    co_return seen;
  }

  // The page's `read_screen`: its screenshot enlarged and read, in page coordinates.
  Task<std::pair<std::string, bool>> read_page_screen() {
    Task<std::optional<std::string>> capturing = page().screenshot();
    const std::optional<std::string> image = co_await std::move(capturing);
    if (!image) co_return std::pair{std::string("Could not capture a screenshot of the page."), false};
    std::vector<OcrLine> lines =
        services.recognize_text ? centred_lines(services.recognize_text(upscale_image(*image, 2))) : std::vector<OcrLine>{};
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
  Task<Result<json>> model_request() {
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
      if (run.stop_requested()) co_return fail("stopped");
      // The request is abandoned as soon as the user stops the replay, not when the model answers.
      using namespace boost::asio::experimental::awaitable_operators;
      auto racing = on_own_strand_when_bare(services.road.send(body, "bridge") || watch_stop());
      auto raced = co_await std::move(racing);
      if (raced.index() == 1 || run.stop_requested()) co_return fail("stopped");
      auto& sent = std::get<0>(raced);
      if (sent) co_return std::move(*sent);
      if (!sent.error().retryable || attempt >= 2) co_return fail(sent.error().message);
      report(fmt::format("  model call failed ({}) — retrying ({}/{})",
                         replay::clip_with_ellipsis(sent.error().message, 120), attempt + 1, 2));
      if (services.road.wait) {
        auto waiting = services.road.wait(attempt);
        co_await std::move(waiting);
      }
    }
    co_return fail("no answer");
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
        Task<void> loading = page_ready();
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
    replay::PageAction action = replay::Click{};
    if (name == "type") {
      auto submit = arguments.find("submit");
      action = replay::Type{.text = typed_text(arguments),
                               .submit = submit != arguments.end() && submit->is_boolean() && submit->get<bool>()};
    }
    Task<Result<bool>> acting = page().actuate(std::move(action), page_element(*index));
    const Result<bool> outcome = co_await std::move(acting);
    co_return outcome.value_or(false);
  }

  // The first {{note:NAME}} in the text whose name nothing was noted under: typed, it would land as it is.
  std::optional<std::string> unnoted_token(const std::string& text) const {
    constexpr std::string_view kOpen = "{{note:";
    for (std::size_t open = text.find(kOpen); open != std::string::npos; open = text.find(kOpen, open + 1)) {
      const std::size_t close = text.find("}}", open + kOpen.size());
      if (close == std::string::npos) break;
      std::string name = text.substr(open + kOpen.size(), close - open - kOpen.size());
      if (!run.notes.contains(name)) return name;
    }
    return std::nullopt;
  }

  // The model is told it may enter a noted value as {{note:NAME}}: the field gets the value, not the token.
  std::string typed_text(const json& arguments) const {
    ReplayStep typed;
    typed.typed_text = text_argument(arguments, "text").value_or("");
    return replay::render_step_template(typed, run.notes, std::tm{});
  }

  bool perform_element_action(const std::string& name, const json& arguments) {
    if (name == "wait" || name == "switch_app") return true;
    const std::optional<std::size_t> index = call_index(arguments);
    if (!index || *index >= current.table.size()) return false;
    const ElementRef& element = current.table[*index];
    if (name == "click") return computer::invoke_element(desktop(), element).has_value();
    if (name == "right_click") return computer::right_click_element(desktop(), element).has_value();
    if (name == "type") {
      const std::string text = typed_text(arguments);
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

  // Keeps a value under a name for later steps, or only shows a note.
  ToolOutcome note_tool(const json& arguments) {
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
    return ToolOutcome{reply, Turn::non_acting};
  }

  // A page up or down in the application's window.
  Task<ToolOutcome> scroll_tool(const json& arguments) {
    const std::string direction = text_argument(arguments, "direction").value_or("down");
    const std::string key = ascii_lower(direction) == "up" ? "pageup" : "pagedown";
    (void)replay::press_in_app_window(desktop(), app, key);
    co_await settle();
    co_return ToolOutcome{"Scrolled " + direction + ".", Turn::settle_only};
  }

  // A click at a point the screen reading gave.
  Task<ToolOutcome> click_at_tool(const json& arguments) {
    auto coordinate = [&](const char* axis) {
      auto it = arguments.find(axis);
      return it != arguments.end() && it->is_number() ? it->get<double>() : -1.0;
    };
    bool clicked = false;
    if (web) {
      Task<bool> clicking = page().click_at(coordinate("x"), coordinate("y"));
      clicked = co_await std::move(clicking);
    } else {
      // A point that lands on a terminal, a password prompt or another program's window in front of the
      // application is not clicked.
      clicked = !point_on_refused_window(desktop(), app, coordinate("x"), coordinate("y")) &&
                computer::click_at_point(desktop(), coordinate("x"), coordinate("y"), "left", 1).has_value();
    }
    if (clicked) {
      co_await settle();
      co_return ToolOutcome{"Clicked at the coordinates.", Turn::settle_only};
    }
    co_return ToolOutcome{"Couldn't click there — no element at that point, or the screen capture failed. Try "
                          "read_screen again or a different approach.",
                          Turn::settle_only};
  }

  // One key the click and type tools cannot express.
  Task<ToolOutcome> press_key_tool(const json& arguments) {
    const std::string key = ascii_lower(trim_unicode_space(text_argument(arguments, "key").value_or("")));
    if (key.empty()) {
      co_return ToolOutcome{"press_key needs a `key` (e.g. \"escape\", \"enter\", \"tab\", \"down\").",
                            Turn::settle_only};
    }
    (void)replay::press_in_app_window(desktop(), app, key);
    co_await settle();
    co_return ToolOutcome{"Pressed " + key + ".", Turn::settle_only};
  }

  // A user file's text, the page's text, or the window's text by OCR.
  Task<ToolOutcome> read_text_tool(const json& arguments) {
    const bool edited = step.instruction_edited;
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

  // An element's current value by its index.
  Task<ToolOutcome> read_field_tool(const json& arguments) {
    const bool edited = step.instruction_edited;
    const std::optional<std::size_t> index = call_index(arguments);
    std::string reply;
    if (!index) {
      reply = "read_field needs the element `index` from the list above.";
    } else if (const std::optional<std::string> line = find_element_line(current.text, *index);
               web && *index < current.page_count && line && line_role_word(*line) == "password") {
      // What the user keeps in a password field never reaches the model.
      reply = "Element [" + std::to_string(*index) + "] is a password field: its value is never read.";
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

  // The screen's text with click coordinates.
  Task<ToolOutcome> read_screen_tool() {
    const bool edited = step.instruction_edited;
    std::pair<std::string, bool> screen;
    if (web) {
      Task<std::pair<std::string, bool>> reading = read_page_screen();
      screen = co_await std::move(reading);
    } else {
      screen = read_window_text(desktop(), app, services.recognize_text);
    }
    const auto& [reply, read] = screen;
    if (edited && read) state_read = true;
    const std::size_t lines =
        static_cast<std::size_t>(std::count(reply.begin(), reply.end(), '\n')) + (reply.ends_with('\n') ? 0 : 1);
    report(fmt::format("  model read screen: {} text region(s)", lines));
    last_read = reply;
    co_return ToolOutcome{reply, Turn::non_acting};
  }

  // The elements inside a container the list left out.
  ToolOutcome read_subtree_tool(const json& arguments) {
    const bool edited = step.instruction_edited;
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
    return ToolOutcome{reply, Turn::non_acting};
  }

  // Element actions, and any name the tools do not know: refused when the target does not match, when the
  // same action already changed nothing, or when it leaves the workflow's applications or the web.
  Task<ToolOutcome> element_action(const std::string& name, const json& arguments) {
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
    if (!refusal && name == "type") {
      if (const std::optional<std::string> unknown = unnoted_token(text_argument(arguments, "text").value_or(""))) {
        refusal = "REFUSED — nothing is noted as " + *unknown + ": note the value first, or type the value itself.";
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
        // A launch waits for the new window; a stop meanwhile ends the wait.
        using namespace boost::asio::experimental::awaitable_operators;
        auto launching = on_own_strand_when_bare(computer::launch_and_focus_app(desktop(), *target) || watch_stop());
        (void)co_await std::move(launching);
      }
      if (run.stop_requested()) co_return outcome;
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

  Task<ToolOutcome> execute(const std::string& name, const json& arguments) {
    if (name == "note") co_return note_tool(arguments);
    if (name == "think") co_return ToolOutcome{"Plan noted. Take the next concrete action.", Turn::non_acting};
    if (name == "scroll") co_return co_await scroll_tool(arguments);
    if (name == "click_at") co_return co_await click_at_tool(arguments);
    if (name == "press_key") co_return co_await press_key_tool(arguments);
    if (name == "read_text") co_return co_await read_text_tool(arguments);
    if (name == "read_field") co_return co_await read_field_tool(arguments);
    if (name == "read_screen") co_return co_await read_screen_tool();
    if (name == "read_subtree") co_return read_subtree_tool(arguments);
    co_return co_await element_action(name, arguments);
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

      // Counted when asked, answered or not: the run's budget bounds the requests made.
      ++run.model_calls;
      ++turns;
      auto requesting = model_request();
      Result<json> reply = co_await std::move(requesting);
      // No answer (the user stopped, a failure not to be retried, three failures): the step is not done,
      // which the runner reports; the failure's text has no further line.
      if (!reply || !reply->is_object()) co_return false;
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
      const json parsed = parse_tool_arguments(args_text).value_or(json::object());
      // A value that is no object carries no arguments, while the conversation keeps it as the model sent it.
      const json arguments = parsed.is_object() ? parsed : json::object();
      if (auto content = reply->find("content"); content != reply->end() && content->is_string()) {
        const std::string_view trimmed = trim_unicode_space(content->get_ref<const std::string&>());
        if (!trimmed.empty()) report("  model reasoning: " + std::string(trimmed));
      }
      transcript.pop_back();
      transcript.push_back({{"role", "assistant"}, {"content", "Called " + name + "(" + parsed.dump() + ")"}});

      if (name == "step_done") {
        if (const std::optional<bool> finished = evidence_check()) co_return *finished;
        continue;
      }
      report("  model: " + name + "(" + describe_tool_arguments(arguments) + ")");
      run.send_progress(kPhaseIntermediate, step_mode);
      auto executing = execute(name, arguments);
      ToolOutcome outcome = co_await std::move(executing);
      // A stop during the tool's waits ends the step there, before the screen is read again.
      if (outcome.give_up || run.stop_requested()) co_return false;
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
      !step.instruction_edited && step.guard && !has_text(step.guard->expected_effect_diff);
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
