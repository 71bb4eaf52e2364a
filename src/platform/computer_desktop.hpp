// The live desktop as the computer-use tools see it: top-level windows and their processes, window
// pictures, synthesised pointer and keyboard input, the clipboard, launching programs and the
// accessibility tree of a window. The X11 back end (platform/x11) talks EWMH, Composite and XTest and
// reaches AT-SPI over D-Bus (platform/atspi); tests put an in-memory desktop in its place.
//
//   auto desktop = platform::x11::open_x11_desktop();           // DISPLAY of this process
//   auto windows = desktop->list_windows();                     // front to back
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::platform {

// What a window's program is, as a launch would find it: every name it goes by (its desktop entry's id and
// Name, the entry's program, the file behind the window's process and each file a link on the way points
// at) and what its entry says of itself.
struct WindowProgram {
  std::vector<std::string> names;
  bool terminal = false;  // the entry says Terminal=true
  std::vector<std::string> categories;
};

// A managed top-level window (an EWMH client of the window manager).
struct DesktopWindow {
  std::uint32_t id = 0;                // the client window's XID
  std::optional<std::uint32_t> pid;    // _NET_WM_PID; none when the client does not say
  std::string app;                     // desktop-entry Name, else WM_CLASS; may be blank
  std::string title;
  // The frame: the client's area with the window manager's decorations, without a client-side shadow.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool focused = false;    // the active window
  bool minimized = false;  // hidden (iconified)
  bool viewable = true;    // on the screen now: mapped, not minimised, on the workspace shown
  WindowProgram program;
};

struct DesktopProcess {
  std::uint32_t pid = 0;
  std::string executable;  // file name of the program, as the system lists it
};

// A window's picture: 8-bit RGBA, row after row.
struct DesktopPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct DesktopRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

// What starting an application would run, found before anything starts: a desktop entry, with the
// document it is to open when one was asked for.
struct LaunchPlan {
  std::string entry;     // the desktop entry's file
  std::string document;  // empty: the application alone
  // Every name the application goes by: the entry's id and Name, the program its Exec names and each
  // file a link on the way to that program points at (and those of the link asked for).
  std::vector<std::string> names;
  bool terminal = false;  // Terminal=true: it runs in a terminal
  std::vector<std::string> categories;
};

// One event of a burst of synthesised input.
struct InputEvent {
  enum class Kind { button, wheel, key, character };
  Kind kind = Kind::key;
  bool down = false;
  int button = 0;            // button: 1 left, 2 middle, 3 right
  bool horizontal = false;   // wheel
  std::int32_t amount = 0;   // wheel: 120 per notch; positive is up (vertical) or right (horizontal)
  std::uint32_t keysym = 0;  // key: an X keysym
  char32_t character = 0;    // character: typed as whatever key produces it

  static InputEvent press(int b, bool d) { return {.kind = Kind::button, .down = d, .button = b}; }
  static InputEvent wheel(bool h, std::int32_t a) { return {.kind = Kind::wheel, .horizontal = h, .amount = a}; }
  static InputEvent key(std::uint32_t sym, bool d) { return {.kind = Kind::key, .down = d, .keysym = sym}; }
  static InputEvent text(char32_t c, bool d) { return {.kind = Kind::character, .down = d, .character = c}; }
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// An element of an application's accessibility tree. A value: copies name the same element.
struct AccessibleRef {
  std::string bus;   // the application's connection on the accessibility bus
  std::string path;  // the element's object path
  std::uint32_t window = 0;  // the top-level window the element was reached from
  // Added to the element's reported position: toolkits that only know window coordinates report
  // their top-level at (0, 0).
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const AccessibleRef&, const AccessibleRef&) = default;
};

struct AccessibleInfo {
  std::string role;        // the tools' role word ("Button", "TextField", …; cua/ax names it from role_code)
  std::string name;
  std::string description;
  std::string identifier;  // the toolkit's accessible id
  std::optional<std::string> value;  // the text or number the element holds; never that of a password field
  std::int32_t child_count = 0;
  // What the accessibility bus says of the element, for the role words above the platform: its AT-SPI
  // role number (0: not known; then `role` is all there is) and its state set, one bit per state.
  std::uint32_t role_code = 0;
  std::uint64_t states = 0;
};

// Where a table cell sits: the elements heading its column, and its row (0 first) when it says.
struct AccessibleCell {
  std::vector<AccessibleRef> column_headers;
  std::optional<std::int32_t> row;
};

// An element's description with its children, as a walk of the tree reads them.
struct AccessibleNode {
  AccessibleInfo info;
  std::vector<AccessibleRef> children;
};

class ComputerDesktop {
 public:
  virtual ~ComputerDesktop() = default;

  // ---- Windows and processes ----
  // Managed top-level windows, front to back. Fails when the desktop cannot be reached.
  [[nodiscard]] virtual Result<std::vector<DesktopWindow>> list_windows() = 0;
  virtual std::optional<std::uint32_t> foreground_window() = 0;
  virtual std::optional<std::uint32_t> window_pid(std::uint32_t window) = 0;
  virtual bool is_window(std::uint32_t window) = 0;
  // The window a dialog says it belongs to (WM_TRANSIENT_FOR); none when it names none.
  virtual std::optional<std::uint32_t> transient_for(std::uint32_t window) {
    (void)window;
    return std::nullopt;
  }
  // Restores the window when minimised, raises and focuses it; whether it is the active window after.
  virtual bool activate_window(std::uint32_t window) = 0;
  virtual std::vector<DesktopProcess> processes() = 0;
  virtual std::uint32_t own_pid() = 0;
  // The window's own pixels over its frame, whatever lies on top of it.
  [[nodiscard]] virtual Result<DesktopPicture> capture_window(std::uint32_t window) = 0;

  // ---- Input ----
  // The parts of the desktop that monitors show, in desktop pixels; the pointer reaches no other point.
  // Empty when they cannot be told.
  virtual std::vector<DesktopRect> screen_areas() { return {}; }
  // Whether a screen locker's window covers every monitor: input sent now would go into the locker.
  virtual bool screen_covered() { return false; }
  [[nodiscard]] virtual Result<DesktopPoint> cursor_position() = 0;
  [[nodiscard]] virtual Status set_cursor_position(DesktopPoint point) = 0;
  // Sends the events as one burst and waits until the display has taken them; how many were delivered.
  // A burst that stops short releases what it pressed; a whole one leaves a lone press down (a drag's
  // button, released by a later burst).
  virtual std::size_t send_input(std::span<const InputEvent> events) = 0;

  // ---- Clipboard ----
  // The clipboard's text; the empty text when it holds none.
  virtual Task<Result<std::string>> read_clipboard() = 0;
  // Makes this process the clipboard's owner with `text`.
  virtual Task<Status> write_clipboard(std::string text) = 0;
  // Changes whenever the clipboard gets a new owner; 0 when that cannot be watched.
  virtual std::uint32_t clipboard_sequence() = 0;

  // ---- Programs ----
  // What `target` would start: a desktop entry by id or Name, the entry whose Exec names that program
  // (by path or on PATH), or a document by path with the entry that opens it. Anything else is no
  // application and fails; a file that begins with "#!" fails with the code "script".
  [[nodiscard]] virtual Result<LaunchPlan> plan_launch(std::string_view target) = 0;
  // Starts what `plan_launch` found, without waiting for it.
  [[nodiscard]] virtual Status start_launch(const LaunchPlan& plan) = 0;

  // ---- Accessibility ----
  virtual std::optional<AccessibleRef> window_element(std::uint32_t window) = 0;
  virtual std::optional<AccessibleInfo> describe(const AccessibleRef& element, std::size_t value_limit) = 0;
  // At most `limit` children, in order.
  virtual std::vector<AccessibleRef> children(const AccessibleRef& element, std::size_t limit) = 0;
  virtual std::optional<DesktopRect> extents(const AccessibleRef& element) = 0;
  // The element holding the keyboard focus when it is `root` or lies inside it.
  // Several elements at once, in order (none for an element that cannot be read); back ends that can
  // ask for them together save a round trip per element.
  virtual std::vector<std::optional<AccessibleNode>> describe_nodes(const std::vector<AccessibleRef>& elements,
                                                                    std::size_t value_limit) {
    std::vector<std::optional<AccessibleNode>> out;
    for (const AccessibleRef& element : elements) {
      std::optional<AccessibleInfo> info = describe(element, value_limit);
      if (!info) {
        out.emplace_back();
        continue;
      }
      AccessibleNode node{std::move(*info), {}};
      if (node.info.child_count != 0) node.children = children(element, static_cast<std::size_t>(-1));
      out.emplace_back(std::move(node));
    }
    return out;
  }
  virtual std::optional<AccessibleRef> focused_within(const AccessibleRef& root) = 0;
  // Checked reads, for callers to whom a wrong answer is worse than none: they fail with the bus's or the
  // toolkit's text where the lenient reads above answer none. `describe_checked` leaves out (empty, no
  // value) only what the element does not offer; `labelled_by_checked` fails with the code "type" when the
  // relation comes back in a shape it cannot take. Back ends that cannot tell a failure answer as leniently.
  [[nodiscard]] virtual Result<AccessibleInfo> describe_checked(const AccessibleRef& element, std::size_t value_limit) {
    std::optional<AccessibleInfo> info = describe(element, value_limit);
    if (!info) return std::unexpected(Error("the element did not answer"));
    return std::move(*info);
  }
  [[nodiscard]] virtual Result<std::vector<AccessibleRef>> children_checked(const AccessibleRef& element) {
    return children(element, static_cast<std::size_t>(-1));
  }
  [[nodiscard]] virtual Result<std::optional<AccessibleRef>> labelled_by_checked(const AccessibleRef& element) {
    return labelled_by(element);
  }
  // The child of `element` at the screen point, as the toolkit answers it (none: nothing there, or a
  // toolkit that does not say).
  virtual std::optional<AccessibleRef> accessible_at_point(const AccessibleRef& element, DesktopPoint point) {
    (void)element, (void)point;
    return std::nullopt;
  }
  virtual std::optional<AccessibleRef> parent(const AccessibleRef& element) {
    (void)element;
    return std::nullopt;
  }
  // The element's place in a table, when it is a table cell.
  virtual std::optional<AccessibleCell> table_cell(const AccessibleRef& element) {
    (void)element;
    return std::nullopt;
  }
  // The element that labels this one (its "labelled by" relation), when it says.
  virtual std::optional<AccessibleRef> labelled_by(const AccessibleRef& element) {
    (void)element;
    return std::nullopt;
  }
  // Characters before the start of the text's first selection, else before its caret (none: no text).
  virtual std::optional<std::int32_t> caret_offset(const AccessibleRef& element) {
    (void)element;
    return std::nullopt;
  }
  // Moves the keyboard focus to the element; the error says why it did not take it.
  [[nodiscard]] virtual Status grab_focus(const AccessibleRef& element) = 0;
  // The element's default action (press, toggle, select). The error's code is "denied" when refused.
  [[nodiscard]] virtual Status invoke(const AccessibleRef& element) = 0;
  // Whether the element's application runs an action's handler inside the accessibility call itself: a
  // modal dialog the handler opens then keeps the application from answering the bus while it shows, and
  // a key pressed into that dialog can freeze the application for good. Such elements are pressed with the
  // pointer instead.
  virtual bool action_runs_in_bus_call(const AccessibleRef& element) {
    (void)element;
    return false;
  }
  // The names of the element's actions in order ("click", "toggle", …); empty when it has none.
  virtual std::vector<std::string> action_names(const AccessibleRef& element) {
    (void)element;
    return {};
  }
  // Performs the element's action at that index. The error's code is "denied" when refused.
  [[nodiscard]] virtual Status do_action(const AccessibleRef& element, std::int32_t index) {
    (void)element, (void)index;
    return std::unexpected(Error("the element has no action", "unsupported"));
  }
  // Selects the element through its parent's selection. The error's code is "unsupported" when the
  // parent offers none, "denied" when it refused.
  [[nodiscard]] virtual Status select_in_parent(const AccessibleRef& element) {
    (void)element;
    return std::unexpected(Error("the parent offers no selection", "unsupported"));
  }
  // Replaces the element's text. The error's code is "denied" when refused, "unsupported" when the
  // element has no editable text.
  [[nodiscard]] virtual Status set_text(const AccessibleRef& element, std::string_view text) = 0;
};

}  // namespace tavrin::platform
