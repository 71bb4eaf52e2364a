// What the recorder asks the desktop about an input: which application is in front (_NET_ACTIVE_WINDOW and
// the basename of /proc/<pid>/exe), which element a click hit and what it is called, which field has the
// focus, whether the input came from Tavrin itself. The answers come from the accessibility bus through
// cua/ax; a question that cannot be answered gives none, no, or empty text, and is never an error.
//
//   UiContext context({.desktop = desktop});
//   auto tap = RecordingTap::start({.context = &context}, queue, stop, shutdown);
//   if (context.is_excluded_process(tap_event_pid(event))) continue;
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cua/ax/ax.hpp"
#include "cua/record/tap.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::computer {
struct WalkedSubtree;
}

namespace tavrin::cua::record {

struct ElementDescription {
  std::string role;   // role word; empty when unreadable
  std::string label;  // the name, else the value (never an editable text's), else empty
};

// The members of the recorder's `ElementSelector` that the desktop tells (caretOffset and dom are the
// processor's).
struct SelectorFields {
  std::string role;
  std::string label;
  std::optional<std::string> identifier;
  std::optional<std::string> placeholder;  // AT-SPI has none to give
  std::optional<std::string> url;          // likewise
  std::optional<std::string> labeled_by;
  std::optional<std::string> column_header;
  std::optional<std::uint64_t> row;
  std::uint64_t ordinal = 0;
};

struct FocusedSnapshot {
  platform::AccessibleRef element;
  platform::AccessibleRef app_element;
  std::string role;
  std::string label;
  std::optional<std::string> value;  // none when empty, and always for a secure field
  std::optional<std::string> identifier;
  SelectorFields selector;
};

struct UiContextServices {
  std::shared_ptr<platform::ComputerDesktop> desktop;
  // Where processes are read (their exe links and stat lines).
  std::filesystem::path proc_root = "/proc";
  // Processes of this program are left out of recordings: its own executable, its helper programs
  // ("tavrin-bridge", "tavrin_supervisor_host", …) and the dialogs it runs for itself when they are its
  // children. An app it started for the user (a replay's, `computer.launch`'s) is recorded.
  std::string own_program = "tavrin";
  std::vector<std::string> own_dialog_helpers = {"zenity"};
};

class UiContext final : public TapContext {
 public:
  explicit UiContext(UiContextServices services);

  ax::AxService& ax() { return ax_; }

  // ---- Processes and applications ----
  // The process of the active window.
  std::optional<std::uint32_t> foreground_pid();
  // The application a process is: its executable's file name.
  std::optional<std::string> app_name(std::uint32_t pid);
  std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);
  // The kernel's own (pid below 5), this program's processes and their children.
  bool is_excluded_process(std::uint32_t pid);

  // ---- Elements ----
  ElementDescription describe_element(const platform::AccessibleRef& element);
  // The element at a screen point, inside the window there.
  std::optional<std::pair<platform::AccessibleRef, ElementDescription>> describe_element_at(double x, double y,
                                                                                             std::uint32_t window);
  std::optional<FocusedSnapshot> focused_snapshot(std::uint32_t pid);
  // Yes or no, or none when nothing has the focus in that process's window.
  std::optional<bool> focused_is_list_item(std::uint32_t pid);
  static bool is_actionable_role(std::string_view role);
  // The selector of an element: the given role and label when not empty, else its own; who labels it when
  // it has no title of its own; its automation id; its ordinal among its likes under `app`.
  // With `walk` (a whole walk of `app`), the ordinal is counted over it unless it stopped early, missed the
  // element or cut values the label could match.
  SelectorFields selector_for_element(const platform::AccessibleRef& element, std::optional<std::string> role,
                                      std::optional<std::string> label, const platform::AccessibleRef& app,
                                      const computer::WalkedSubtree* walk = nullptr);
  // Characters before the selection's start, else before the caret, in the element's text.
  std::optional<std::size_t> caret_offset(const platform::AccessibleRef& element);
  // The element's whole subtree as indexed lines (the computer tools' rendering, no budget), and how many
  // elements it holds.
  std::pair<std::string, std::size_t> tree_text(const platform::AccessibleRef& element);
  computer::WalkedSubtree walk_tree(const platform::AccessibleRef& element);

  // ---- Window text ----
  struct WindowSnapshot {
    std::string text;                  // recognised, at most 20 000 characters
    std::optional<std::string> title;  // none when the window has none
  };
  // The recognised text of the application's window (by its name, its program's names or, failing
  // those, a window title holding it); none when there is no such window or no text in it.
  std::optional<WindowSnapshot> window_ocr_snapshot(std::string_view app);

  // ---- TapContext ----
  std::optional<ClickTarget> click_target(double x, double y, std::uint32_t pid, std::uint32_t window) override;
  std::optional<std::string> foreground_dialog_path() override;
  std::optional<bool> is_file_chooser_window(std::uint32_t window) override;

 private:
  const UiContextServices services_;
  ax::AxService ax_;
};

// The application in front, asked every `interval` on a thread of its own; `on_change` hears each new one
// (its process and name), on that thread.
class ForegroundTracker {
 public:
  using OnChange = std::function<void(std::uint32_t pid, const std::string& app)>;
  ForegroundTracker(UiContext& context, OnChange on_change);
  ~ForegroundTracker();  // stops
  ForegroundTracker(const ForegroundTracker&) = delete;
  ForegroundTracker& operator=(const ForegroundTracker&) = delete;

  // One look: reports and returns the application when it changed since the last look.
  std::optional<std::pair<std::uint32_t, std::string>> poll();
  void start(std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  void stop();

 private:
  UiContext& context_;
  const OnChange on_change_;
  std::uint32_t last_ = 0;  // touched by whoever polls: the thread once started
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavrin::cua::record
