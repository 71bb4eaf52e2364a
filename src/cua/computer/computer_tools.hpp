// The twelve `computer.*` tools on the live desktop: list windows, launch or activate an application,
// observe a window (a JPEG screenshot and an indexed accessibility tree), click, move, scroll, drag,
// type, press keys, read text and use the clipboard. Calls run on the computer-use worker thread, one at
// a time; each is scoped to its session, whose observations the broker keeps (cua/session_state.hpp).
//
//   ToolAnswer answer = co_await computer::computer_tool_dispatch(desktop.context(), session, "computer.observe",
//                                                                 {{"app", "mousepad"}});
//
// The desktop behind the tools is the context the caller passes: the program's X display (DisplayDesktop),
// or in tests an in-memory desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "cua/computer_dispatcher.hpp"
#include "cua/records.hpp"
#include "cua/session_state.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::computer {

using namespace std::chrono_literals;

// Every wait of the tools; tests shorten them all.
struct DesktopTimings {
  std::chrono::milliseconds glide_step = 12ms;    // between two steps of a pointer glide
  std::chrono::milliseconds after_glide = 90ms;   // before a click or a drag's press
  std::chrono::milliseconds drag_pause = 40ms;    // around a drag's move
  std::chrono::milliseconds hover = 90ms;         // after hovering an element
  std::chrono::milliseconds copy_check = 150ms;   // before the clipboard is checked after Ctrl+C
  // The most a window brought to the front is watched for its repaint (none when it was in front).
  std::chrono::milliseconds focus_settle = 120ms;
  std::chrono::milliseconds launch_poll = 250ms;  // between look-ups for a launched program's window
  int launch_focus_attempts = 24;
  int launch_window_attempts = 10;
  std::chrono::milliseconds tree_deadline = 6s;   // for one observation's accessibility tree
  std::chrono::milliseconds settle_poll = 15ms;   // between two looks at a window settling
  // The most an action waits, after its input, for the window to change and hold still: an observation
  // right after it then shows what the input did.
  std::chrono::milliseconds input_settle = 400ms;
  // Bringing a running application's window to the front: the activations tried, the wait between two,
  // and the pause that lets the window repaint once it is in front.
  int focus_app_attempts = 3;
  std::chrono::milliseconds focus_app_retry = 250ms;
  std::chrono::milliseconds focus_app_pause = 300ms;
  // A minimised window brought back may still be moving into place (window managers animate the restore):
  // the most it is watched, and the time its frame must hold still between two looks.
  std::chrono::milliseconds restore_settle = 600ms;
  std::chrono::milliseconds restore_poll = 50ms;
};

struct DesktopContext {
  std::shared_ptr<platform::ComputerDesktop> desktop;
  DesktopTimings timings;
  // Shows the click ripple at a screen point after a real click; nothing when unset.
  std::function<void(std::int32_t x, std::int32_t y)> show_click_ripple;
  // The walks' and waits' deadlines, and the date a step's template fills in.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // The call's session: computer_tool_dispatch gives each call its own; by default the direct calls'
  // session, over a table of this context's.
  SessionScope session = {};
};

// The program's desktop on $DISPLAY, opened on first use (and tried again while it cannot be opened).
// One per program, held by the tools its start-up makes (LiveDesktopTools).
class DisplayDesktop {
 public:
  DesktopContext& context();

 private:
  std::mutex mutex_;
  DesktopContext context_;  // guarded by mutex_
  bool opened_ = false;     // guarded by mutex_
  // Earlier stand-ins stay alive: a call that began with one may still hold it.
  std::vector<std::shared_ptr<platform::ComputerDesktop>> retired_;  // guarded by mutex_
};

// One tool call; the result is the tool's JSON object or its computer-use error.
// In `session_id`'s scope over the context's own observations and abandon flag.
Task<ToolAnswer> computer_tool_dispatch(DesktopContext context, std::string session_id, std::string tool_name,
                                        nlohmann::json arguments);
// A broker's call: in its session's scope, over the broker's observations, refused once the broker gave it up.
Task<ToolAnswer> computer_tool_dispatch(DesktopContext context, const ComputerToolCall& call,
                                        nlohmann::json arguments);

// The window an action works on: by id, else by application name (a blank name counts as none), else
// the foreground window.
[[nodiscard]] Result<ComputerWindow> find_target_window(DesktopContext& context, std::optional<std::uint32_t> window_id,
                                                        std::optional<std::string_view> app);

// The open windows that match an application by its name candidates, in listing order.
[[nodiscard]] Result<std::vector<ComputerWindow>> matching_open_windows(DesktopContext& context, std::string_view app);

}  // namespace tavrin::cua::computer
