// What the recorder asks the desktop about an input: which application is in front (_NET_ACTIVE_WINDOW and
// the basename of /proc/<pid>/exe), which element a click hit and what it is called, which field has the
// focus, whether the input came from Tavrin itself. The answers come from the accessibility bus through
// cua/ax; a question that cannot be answered gives none, no, or empty text, and is never an error.
//
//   UiContext context({.desktop = desktop});
//   auto tap = RecordingTap::start({.context = &context}, queue, stop, shutdown);
//   if (context.is_excluded_process(tap_event_pid(event))) continue;
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cua/ax/ax.hpp"
#include "cua/record/tap.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::record {

struct ElementDescription {
  std::string role;   // role word; empty when unreadable
  std::string label;  // the name, else the value, else empty
};

struct FocusedSnapshot {
  platform::AccessibleRef element;
  platform::AccessibleRef app_element;
  std::string role;
  std::string label;
  std::optional<std::string> value;  // none when empty, and always for a secure field
  std::optional<std::string> identifier;
};

struct UiContextServices {
  std::shared_ptr<platform::ComputerDesktop> desktop;
  // Where processes are read (their exe links and stat lines).
  std::filesystem::path proc_root = "/proc";
  // Processes of this program (and their children) are left out of recordings.
  std::string own_program = "tavrin";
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
  static bool is_file_manager(std::string_view app);

  // ---- Elements ----
  ElementDescription describe_element(const platform::AccessibleRef& element);
  // The element at a screen point, inside the window there.
  std::optional<std::pair<platform::AccessibleRef, ElementDescription>> describe_element_at(double x, double y,
                                                                                             std::uint32_t window);
  std::optional<FocusedSnapshot> focused_snapshot(std::uint32_t pid);
  // Yes or no, or none when nothing has the focus in that process's window.
  std::optional<bool> focused_is_list_item(std::uint32_t pid);
  static bool is_actionable_role(std::string_view role);

  // ---- TapContext ----
  std::optional<ClickTarget> click_target(double x, double y, std::uint32_t pid, std::uint32_t window) override;
  std::optional<std::string> foreground_dialog_path() override;

 private:
  const UiContextServices services_;
  ax::AxService ax_;
};

}  // namespace tavrin::cua::record
