// The desktop operations behind the computer tools: processes and windows, launching and focusing,
// the accessibility tree, screenshots, input and the clipboard. Failures are the text the agent reads:
// AX errors for nearly everything, agent errors for abandoned actions and clipboard failures, io errors
// for the captures folder (cua/tool_error.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cua/computer/computer_tools.hpp"
#include "cua/records.hpp"
#include "cua/session_state.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua::computer {

// A text in double quotes with backslash escapes, as messages show names.
std::string debug_text(std::string_view text);
// Unicode scalar values in a UTF-8 text (an invalid byte counts as one).
std::uint64_t scalar_count(std::string_view text);

// An accessibility element kept in an observation.
class DesktopElement final : public AccessibleElement {
 public:
  explicit DesktopElement(platform::AccessibleRef element) : ref(std::move(element)) {}
  const platform::AccessibleRef ref;
};
ElementRef wrap_element(platform::AccessibleRef element);
const platform::AccessibleRef& element_ref(const ElementRef& element);

// ---- Processes and windows ----

// "Setup.EXE" → "Setup"; "archive.exe.bak" and "notepad" unchanged.
std::string strip_exe_suffix(std::string_view name);
std::map<std::uint32_t, std::string> process_name_map(DesktopContext& context);
std::optional<std::string> process_exe_name(DesktopContext& context, std::uint32_t pid);
// The foreground window when the process owns it, else its first window front to back.
std::optional<std::uint32_t> find_process_window(DesktopContext& context, std::uint32_t pid);
// The processes of the desktop's windows as the user sees them: the active window's first, then those of the
// windows that are not minimised, front to back. A process appears once for each of its windows.
std::vector<std::uint32_t> stacked_window_pids(DesktopContext& context);
// A running process for an application name: exact, then prefix, then substring matches of the
// executable names, preferring one with a window within the first tier that has any.
std::optional<std::uint32_t> find_running_app(DesktopContext& context, std::string_view app);
// Targetable windows, front to back, without this program's own.
Result<std::vector<ComputerWindow>> list_desktop_windows(DesktopContext& context);
Result<std::vector<ComputerWindow>> list_computer_windows(DesktopContext& context);
std::size_t count_windows_with_app(const std::vector<ComputerWindow>& windows, std::string_view normalised_name);
// The window belongs to a program the agent never drives: its program's desktop entry says so, or its
// name or its process's is on the protected list.
bool protected_window(const ComputerWindow& window);
bool protected_window(DesktopContext& context, const platform::DesktopWindow& window);
// Why the window is never read or acted on: it is this program's, or a protected application's (as
// protected_window judges it); none when it may be, or when it is not on the desktop.
std::optional<std::string_view> window_denial(DesktopContext& context, std::uint32_t window);

// ---- Launching and focusing ----

std::string known_app_executable(std::string_view app);
std::vector<std::string> app_name_candidates(std::string_view app);
// The window is the active one and not minimised.
bool window_in_front(DesktopContext& context, std::uint32_t window);
bool activate_window(DesktopContext& context, std::uint32_t window);
// None: no candidate runs with a window; false: found but not brought to the front.
std::optional<bool> focus_running_candidate(DesktopContext& context, const std::vector<std::string>& candidates);
Task<Status> launch_and_focus_app(DesktopContext& context, std::string app);
// The running application's window brought to the front, tried a few times; false when it does not run
// or would not come forward.
Task<bool> focus_app_window(DesktopContext& context, std::string app);
// launch_and_focus_app, then the application's accessibility made ready (whether or not it came up);
// the launch's result.
Task<Status> launch_or_focus_app(DesktopContext& context, std::string app);
Task<Result<ComputerWindow>> focus_window(DesktopContext& context, ComputerWindow window);
Status shell_open(DesktopContext& context, std::string_view target);

// ---- Accessibility ----

std::optional<ElementRef> element_from_window(DesktopContext& context, std::uint32_t window);
// The window's element and its process id; none when the window is gone.
std::pair<std::optional<ElementRef>, std::uint32_t> window_element(DesktopContext& context, std::uint32_t window);
// The element's description with its role word from the shared role table (cua/ax).
std::optional<platform::AccessibleInfo> describe_element_info(DesktopContext& context, const ElementRef& element,
                                                              std::size_t value_limit);
std::string element_role(DesktopContext& context, const ElementRef& element);
// "AXTitle", "AXValue", "AXHelp", "AXIdentifier", "AXRole"; none when absent, failed or empty.
std::optional<std::string> read_element_attribute(DesktopContext& context, const ElementRef& element,
                                                  std::string_view attribute);
std::vector<ElementRef> child_elements(DesktopContext& context, const ElementRef& element);
std::optional<ElementRef> focused_element_within(DesktopContext& context, const ElementRef& element);

// An element's observation line "[index] Role "label" Help="…" …" (its info's role a role word), when it
// has a label or an attribute to show; values over 80 characters are left out.
std::optional<std::string> element_line(std::size_t index, const platform::AccessibleInfo& info);

inline constexpr std::size_t kUnlimitedBudget = static_cast<std::size_t>(-1);
struct WalkLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool truncated = false;
  // The elements listed so far (bus and path): an element a toolkit lists twice, or an ancestor it lists as
  // a child, is not walked again.
  std::unordered_set<std::string> seen;
};
// Lines "[index] Role "label" Help="…" Identifier="…" Value="…"" of the subtree; every visited element is
// appended to `list`, its position there being its index. Whatever the budget, the walk keeps to the tree
// limits of cua/ax (10,000 elements, depth 128).
std::string render_element_subtree(DesktopContext& context, const ElementRef& element, std::vector<ElementRef>& list,
                                   WalkLimits& limits, std::size_t budget);
// render_element_subtree with no budget from a fresh list, handing back what the walk read of each
// listed element (its role a role word; values cut at `value_limit` characters), in list order.
struct WalkedSubtree {
  std::string text;
  std::vector<ElementRef> elements;
  std::vector<std::optional<platform::AccessibleInfo>> infos;
  bool truncated = false;
  std::size_t value_limit = 0;
};
WalkedSubtree walk_element_subtree(DesktopContext& context, const ElementRef& element);
// The subtree within the observation's limits (the tree deadline, 1500 more elements); and whether it
// stopped early.
std::pair<std::string, bool> render_observation_tree(DesktopContext& context, const ElementRef& element,
                                                     std::vector<ElementRef>& list);
std::string compact_tree_text(std::string_view text);
Task<void> prepare_app_accessibility(DesktopContext& context, std::string app);

// ---- Screenshots ----

struct EncodedJpeg {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ScreenshotFingerprint screenshot_fingerprint(const platform::DesktopPicture& picture);
std::optional<EncodedJpeg> encode_screenshot_jpeg(const platform::DesktopPicture& picture);
std::string capture_session_folder(std::string_view session_key);
Result<std::pair<ComputerScreenshot, ScreenshotFingerprint>> capture_window_screenshot(DesktopContext& context,
                                                                                       std::uint32_t window);
Result<ScreenshotFingerprint> current_window_fingerprint(DesktopContext& context, std::uint32_t window);
// A hash of the window's pixels as they are now; none when it cannot be captured.
std::optional<std::uint64_t> window_picture_hash(DesktopContext& context, std::uint32_t window);
// Waits, at most `limit`, until the window's pixels differ from `before` and then hold still for one
// look (`settle_poll` apart); at once when `before` is none.
Task<void> await_window_settled(DesktopContext& context, std::uint32_t window, std::optional<std::uint64_t> before,
                                std::chrono::milliseconds limit);
Task<Result<ComputerWindow>> ensure_screenshot_fresh(DesktopContext& context, WindowObservation observation);
// The pointer's buttons and wheel act on whatever window is in front at the point: refused when that is
// another window than `window` (a dialog, a panel or a window that came up since the observation).
[[nodiscard]] Status ensure_window_in_front_at(DesktopContext& context, std::uint32_t window, double x, double y);
Result<ComputerScreenshot> require_current_screenshot(const WindowObservation& observation,
                                                      const std::optional<std::string>& screenshot_id);
Result<std::pair<double, double>> map_screenshot_point(const WindowObservation& observation,
                                                       const std::optional<std::string>& screenshot_id, double x,
                                                       double y);
std::optional<ComputerCursor> cursor_record(const WindowObservation& observation, std::string kind, double x, double y,
                                            std::optional<std::pair<double, double>> end,
                                            std::optional<std::string> button);
// The screenshot folder of the call's session: <profile>/data/computer-use/captures/<folder>.
Result<std::string> current_captures_folder(const SessionScope& session);

// ---- Input ----

using ScreenPoint = std::pair<std::int32_t, std::int32_t>;
Status move_pointer(DesktopContext& context, double x, double y);
Status click_at_point(DesktopContext& context, double x, double y, std::string_view button, std::uint8_t count);
Status drag_pointer(DesktopContext& context, double start_x, double start_y, double end_x, double end_y);
Status scroll_at_point(DesktopContext& context, double x, double y, std::int32_t delta_x, std::int32_t delta_y);
Task<Status> hover_element_point(DesktopContext& context, std::optional<ScreenPoint> point);
Status right_click_element(DesktopContext& context, const ElementRef& element);
Status type_text(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit);
Status replace_text(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit);
Status type_text_then_submit(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit);
std::optional<ScreenPoint> element_click_point(DesktopContext& context, const ElementRef& element);
// (left, top, width, height).
std::optional<std::array<std::int32_t, 4>> element_rect(DesktopContext& context, const ElementRef& element);
bool element_in_foreground_window(DesktopContext& context, const ElementRef& element);
// Types `text` line by line, Return between lines, while the element's window keeps the foreground (else
// the lost-focus failure, with what came before it typed).
Status send_unicode_text(DesktopContext& context, const ElementRef& element, std::string_view text);
// "ctrl+shift+a": modifiers (ctrl, shift, alt, win, each once and in that order) then the main key, pressed
// in order and released in reverse; anything else is one key name. "no key mapping for '<keys>'" otherwise.
Status press_key_combo(DesktopContext& context, const ElementRef& element, std::string_view keys);
Status type_into_element(DesktopContext& context, const ElementRef& element, std::string_view text, bool submit);
Status clear_document_element(DesktopContext& context, const ElementRef& element);
// The element's default action; pressed with the pointer (`click_element_centre`) where the application
// would run the action inside the accessibility call.
Status invoke_element(DesktopContext& context, const ElementRef& element);
// Presses the element with the left button at the centre of its box, which must show in its window while
// that window is in front, on the screen and under no other window; the error says which was not so.
// For elements whose application runs an action inside the accessibility call (see `ComputerDesktop`).
Status click_element_centre(DesktopContext& context, const ElementRef& element);
// The keysym a key name stands for, ASCII letters in any case and untrimmed: a letter or digit, "enter",
// "tab", "pageup", "f5" (or "f+5") up to "f24", …; none for anything else, modifiers included.
std::optional<std::uint32_t> keysym_for_key(std::string_view name);

// ---- Clipboard ----

// CR LF, then every remaining CR, become LF.
std::string normalize_line_breaks(std::string_view text);
bool clipboard_text_matches(std::string_view a, std::string_view b);
Task<Result<std::string>> read_clipboard_text(DesktopContext& context);

}  // namespace tavrin::cua::computer
