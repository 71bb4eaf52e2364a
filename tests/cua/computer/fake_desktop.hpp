// An in-memory desktop for the computer tools: windows, processes and their pictures, an accessibility
// tree per window, the pointer, the clipboard and a record of every input burst and launch.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cua/computer/live.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::computer::testing {

struct FakeNode {
  platform::AccessibleInfo info;
  std::optional<platform::DesktopRect> extents;
  std::vector<std::string> children;  // paths
  bool focused = false;
  bool invoke_fails = false;
  bool set_text_fails = false;
  std::vector<std::string> actions;          // action names, in order
  bool action_refused = false;               // its actions and its selection answer "denied"
  bool selectable = false;                   // its parent's selection can select it
  std::optional<std::string> labelled_by;    // the path of the element labelling it
  std::optional<std::string> column_header;  // a table cell: the path of its column's header
  std::optional<std::int32_t> row;
  // Its checked reads fail: its description, its children, its labelling relation (code "type": the
  // relation came in a shape that cannot be read).
  std::optional<std::string> read_error;
  // Only the reading of its text fails: the checked read fails, the lenient one answers without a value.
  std::optional<std::string> value_error;
  std::optional<std::string> children_error;
  std::optional<Error> labelled_by_error;
};

class FakeDesktop final : public platform::ComputerDesktop {
 public:
  // ---- What the test sets up ----
  std::vector<platform::DesktopWindow> windows;
  std::vector<platform::DesktopProcess> processes_list;
  std::uint32_t own = 4242;
  std::map<std::uint32_t, platform::DesktopPicture> pictures;  // default: a grey picture of the frame's size
  std::set<std::uint32_t> refuse_focus;
  std::map<std::string, FakeNode> nodes;              // by path
  std::map<std::uint32_t, std::string> window_roots;  // window → root path
  std::optional<std::size_t> deliver_limit;           // a burst delivers at most this many events
  std::vector<platform::DesktopRect> screens;          // what the monitors show; empty: not told
  bool locked = false;                                 // a screen locker covers the screen
  bool actions_in_bus_call = false;                    // a GTK 3 application: pressed with the pointer
  std::string clipboard_text;
  std::uint32_t sequence = 1;
  bool copy_changes_clipboard = true;
  std::optional<std::string> clipboard_read_error;
  std::optional<std::string> clipboard_write_error;
  std::optional<std::string> clipboard_read_back;  // what a read gives after a write, when set
  // Called for each launch target without a plan below; true when the target starts something.
  std::function<bool(std::string_view)> on_launch = [](std::string_view) { return false; };
  std::map<std::string, Result<platform::LaunchPlan>> plans;  // by target
  // Called before each window capture: a test repaints a window there, late as real toolkits do.
  std::function<void(std::uint32_t window)> on_capture;
  // Called as each text write begins, refused or not: a test gives the call up there, as the broker does
  // while a write hangs.
  std::function<void(const std::string& path)> on_set_text;
  // Called as each checked description begins: a test closes the application there.
  std::function<void(const std::string& path)> on_describe;
  // Called as each unchecked description begins: a test moves its clock there, as a slow toolkit does.
  std::function<void(const std::string& path)> on_read;
  // Called as each window listing begins: a test moves a window there, as a window manager does while it
  // animates a restore.
  std::function<void()> on_list;
  // Called after each input burst is taken: a test asks for a stop there, as the user does while the
  // program waits for what the keys brought up.
  std::function<void(const std::vector<platform::InputEvent>& burst)> on_input;

  // ---- What the tools did ----
  std::vector<std::vector<platform::InputEvent>> bursts;
  std::vector<platform::DesktopPoint> moves;
  std::vector<std::string> launched;  // the targets asked for
  std::vector<std::string> started;   // the entries of the plans started
  std::vector<std::string> invoked;
  std::vector<std::pair<std::string, std::string>> texts_set;
  std::vector<std::uint32_t> activations;
  std::vector<std::pair<std::string, std::int32_t>> actions_done;  // (path, action index)
  std::vector<std::string> selected;
  std::map<std::uint32_t, std::uint32_t> transients;  // dialog → the window it belongs to
  std::map<std::string, std::string> refuse_grab;     // paths that do not take the focus, and why
  std::size_t describe_calls = 0;
  // Values come back cut at the length asked for, as the accessibility bus reads them (ASCII values).
  bool cut_values = false;
  platform::DesktopPoint cursor{0, 0};

  platform::DesktopWindow& add_window(std::uint32_t id, std::uint32_t pid, std::string app, std::string title,
                                      platform::DesktopRect frame = {100, 100, 400, 300}) {
    platform::DesktopWindow window;
    window.id = id;
    window.pid = pid;
    window.app = std::move(app);
    window.title = std::move(title);
    window.x = frame.left;
    window.y = frame.top;
    window.width = std::uint32_t(frame.width);
    window.height = std::uint32_t(frame.height);
    windows.push_back(window);
    return windows.back();
  }
  void add_process(std::uint32_t pid, std::string exe) { processes_list.push_back({pid, std::move(exe)}); }
  void focus(std::uint32_t id) {
    for (auto& window : windows) window.focused = window.id == id;
  }
  platform::DesktopWindow* find(std::uint32_t id) {
    for (auto& window : windows) {
      if (window.id == id) return &window;
    }
    return nullptr;
  }
  // A node with a path of its own under `parent` (empty: a window's root, registered for `window`).
  std::string add_node(const std::string& path, const std::string& parent, platform::AccessibleInfo info,
                       std::optional<platform::DesktopRect> extents = std::nullopt) {
    FakeNode node;
    node.info = std::move(info);
    node.extents = extents;
    nodes[path] = node;
    if (!parent.empty()) {
      nodes[parent].children.push_back(path);
      nodes[parent].info.child_count = std::int32_t(nodes[parent].children.size());
    }
    return path;
  }
  std::vector<platform::InputEvent> all_events() const {
    std::vector<platform::InputEvent> out;
    for (const auto& burst : bursts) out.insert(out.end(), burst.begin(), burst.end());
    return out;
  }

  // ---- The desktop ----
  Result<std::vector<platform::DesktopWindow>> list_windows() override {
    if (on_list) on_list();
    return windows;
  }
  std::optional<std::uint32_t> foreground_window() override {
    for (const auto& window : windows) {
      if (window.focused) return window.id;
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> window_pid(std::uint32_t id) override {
    auto* window = find(id);
    return window ? window->pid : std::nullopt;
  }
  bool is_window(std::uint32_t id) override { return find(id) != nullptr; }
  bool activate_window(std::uint32_t id) override {
    activations.push_back(id);
    auto* window = find(id);
    if (window == nullptr || refuse_focus.contains(id)) return false;
    window->minimized = false;
    focus(id);
    return true;
  }
  std::vector<platform::DesktopProcess> processes() override { return processes_list; }
  std::uint32_t own_pid() override { return own; }
  Result<platform::DesktopPicture> capture_window(std::uint32_t id) override {
    if (on_capture) on_capture(id);
    if (auto it = pictures.find(id); it != pictures.end()) return it->second;
    auto* window = find(id);
    if (window == nullptr) return std::unexpected(Error("the window is gone"));
    platform::DesktopPicture picture;
    picture.width = window->width;
    picture.height = window->height;
    picture.rgba.assign(std::size_t(picture.width) * picture.height * 4, 128);
    return picture;
  }
  std::vector<platform::DesktopRect> screen_areas() override { return screens; }
  bool screen_covered() override { return locked; }
  Result<platform::DesktopPoint> cursor_position() override { return cursor; }
  Status set_cursor_position(platform::DesktopPoint point) override {
    cursor = point;
    moves.push_back(point);
    return {};
  }
  std::size_t send_input(std::span<const platform::InputEvent> events) override {
    bursts.emplace_back(events.begin(), events.end());
    if (on_input) on_input(bursts.back());
    bool control = false;
    for (const auto& event : events) {
      if (event.kind == platform::InputEvent::Kind::key && event.keysym == 0xffe3) control = event.down;
      if (event.kind == platform::InputEvent::Kind::key && event.keysym == 'c' && event.down && control &&
          copy_changes_clipboard) {
        ++sequence;
      }
    }
    return deliver_limit ? std::min(*deliver_limit, events.size()) : events.size();
  }
  Task<Result<std::string>> read_clipboard() override {
    if (clipboard_read_error) co_return std::unexpected(Error(*clipboard_read_error));
    co_return clipboard_read_back.value_or(clipboard_text);
  }
  Task<Status> write_clipboard(std::string text) override {
    if (clipboard_write_error) co_return std::unexpected(Error(*clipboard_write_error));
    clipboard_text = std::move(text);
    ++sequence;
    co_return Status{};
  }
  std::uint32_t clipboard_sequence() override { return sequence; }
  Result<platform::LaunchPlan> plan_launch(std::string_view target) override {
    launched.emplace_back(target);
    if (auto it = plans.find(std::string(target)); it != plans.end()) return it->second;
    if (on_launch(target)) {
      platform::LaunchPlan plan;
      plan.entry = target;
      plan.names = {std::string(target)};
      return plan;
    }
    return std::unexpected(Error("nothing of that name"));
  }
  Status start_launch(const platform::LaunchPlan& plan) override {
    started.push_back(plan.entry);
    return {};
  }
  std::optional<platform::AccessibleRef> window_element(std::uint32_t window) override {
    auto it = window_roots.find(window);
    if (it == window_roots.end()) return std::nullopt;
    return platform::AccessibleRef{"app", it->second, window, 0, 0};
  }
  std::optional<platform::AccessibleInfo> describe(const platform::AccessibleRef& element,
                                                   std::size_t value_limit) override {
    ++describe_calls;
    if (on_read) on_read(element.path);
    auto it = nodes.find(element.path);
    if (it == nodes.end() || it->second.read_error) return std::nullopt;
    platform::AccessibleInfo info = it->second.info;
    if (cut_values && info.value && info.value->size() > value_limit) info.value->resize(value_limit);
    if (it->second.value_error && value_limit > 0) info.value.reset();
    return info;
  }
  std::vector<platform::AccessibleRef> children(const platform::AccessibleRef& element, std::size_t limit) override {
    std::vector<platform::AccessibleRef> out;
    auto it = nodes.find(element.path);
    if (it == nodes.end() || it->second.children_error) return out;
    for (const std::string& child : it->second.children) {
      if (out.size() >= limit) break;
      out.push_back({element.bus, child, element.window, 0, 0});
    }
    return out;
  }
  std::optional<platform::DesktopRect> extents(const platform::AccessibleRef& element) override {
    auto it = nodes.find(element.path);
    return it == nodes.end() ? std::nullopt : it->second.extents;
  }
  std::optional<platform::AccessibleRef> focused_within(const platform::AccessibleRef& root) override {
    std::vector<std::string> pending{root.path};
    while (!pending.empty()) {
      const std::string path = pending.back();
      pending.pop_back();
      auto it = nodes.find(path);
      if (it == nodes.end()) continue;
      if (it->second.focused) return platform::AccessibleRef{root.bus, path, root.window, 0, 0};
      pending.insert(pending.end(), it->second.children.rbegin(), it->second.children.rend());
    }
    return std::nullopt;
  }
  std::optional<platform::AccessibleRef> parent(const platform::AccessibleRef& element) override {
    for (const auto& [path, node] : nodes) {
      for (const std::string& child : node.children) {
        if (child == element.path) return platform::AccessibleRef{element.bus, path, element.window, 0, 0};
      }
    }
    return std::nullopt;
  }
  Status grab_focus(const platform::AccessibleRef& element) override {
    if (auto it = refuse_grab.find(element.path); it != refuse_grab.end()) return fail(it->second);
    return {};
  }
  std::optional<std::uint32_t> transient_for(std::uint32_t window) override {
    auto it = transients.find(window);
    return it == transients.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  std::optional<platform::AccessibleRef> labelled_by(const platform::AccessibleRef& element) override {
    auto it = nodes.find(element.path);
    if (it == nodes.end() || !it->second.labelled_by) return std::nullopt;
    return platform::AccessibleRef{element.bus, *it->second.labelled_by, element.window, 0, 0};
  }
  Result<platform::AccessibleInfo> describe_checked(const platform::AccessibleRef& element, std::size_t value_limit) override {
    ++describe_calls;
    if (on_describe) on_describe(element.path);
    auto it = nodes.find(element.path);
    if (it == nodes.end()) return fail("no such element " + element.path);
    if (it->second.read_error) return fail(*it->second.read_error);
    if (it->second.value_error && value_limit > 0) return fail(*it->second.value_error);
    platform::AccessibleInfo info = it->second.info;
    if (cut_values && info.value && info.value->size() > value_limit) info.value->resize(value_limit);
    return info;
  }
  Result<std::vector<platform::AccessibleRef>> children_checked(const platform::AccessibleRef& element) override {
    auto it = nodes.find(element.path);
    if (it == nodes.end()) return fail("no such element " + element.path);
    if (it->second.children_error) return fail(*it->second.children_error);
    std::vector<platform::AccessibleRef> out;
    for (const std::string& child : it->second.children) out.push_back({element.bus, child, element.window, 0, 0});
    return out;
  }
  Result<std::optional<platform::AccessibleRef>> labelled_by_checked(const platform::AccessibleRef& element) override {
    auto it = nodes.find(element.path);
    if (it == nodes.end()) return fail("no such element " + element.path);
    if (it->second.labelled_by_error) return fail(*it->second.labelled_by_error);
    return labelled_by(element);
  }
  std::optional<platform::AccessibleCell> table_cell(const platform::AccessibleRef& element) override {
    auto it = nodes.find(element.path);
    if (it == nodes.end() || !it->second.column_header) return std::nullopt;
    return platform::AccessibleCell{{{element.bus, *it->second.column_header, element.window, 0, 0}}, it->second.row};
  }
  std::vector<std::string> action_names(const platform::AccessibleRef& element) override {
    auto it = nodes.find(element.path);
    return it == nodes.end() ? std::vector<std::string>{} : it->second.actions;
  }
  Status do_action(const platform::AccessibleRef& element, std::int32_t index) override {
    const FakeNode& node = nodes[element.path];
    if (index < 0 || std::size_t(index) >= node.actions.size()) return std::unexpected(Error("no such action", "unsupported"));
    if (node.action_refused) return std::unexpected(Error("refused", "denied"));
    actions_done.emplace_back(element.path, index);
    return {};
  }
  Status select_in_parent(const platform::AccessibleRef& element) override {
    const FakeNode& node = nodes[element.path];
    if (!node.selectable) return std::unexpected(Error("no selection", "unsupported"));
    if (node.action_refused) return std::unexpected(Error("refused", "denied"));
    selected.push_back(element.path);
    return {};
  }
  bool action_runs_in_bus_call(const platform::AccessibleRef&) override { return actions_in_bus_call; }
  Status invoke(const platform::AccessibleRef& element) override {
    invoked.push_back(element.path);
    if (nodes[element.path].invoke_fails) return std::unexpected(Error("the element has no action", "unsupported"));
    return {};
  }
  Status set_text(const platform::AccessibleRef& element, std::string_view text) override {
    if (on_set_text) on_set_text(element.path);
    if (nodes[element.path].set_text_fails) return std::unexpected(Error("refused", "denied"));
    texts_set.emplace_back(element.path, std::string(text));
    nodes[element.path].info.value = std::string(text);
    return {};
  }
};

}  // namespace tavrin::cua::computer::testing
