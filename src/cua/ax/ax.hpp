// The desktop's accessibility (AT-SPI, through platform::ComputerDesktop) in the words the recorder, the
// replay runner and the computer tools share: role words, AX-style attributes ("AXRole", "AXTitle",
// "AXValue", …), bounded walks of the element tree, hit tests and the GTK file chooser. Every query answers
// none, empty or false when the bus or the element does not answer; nothing here reports an error.
//
//   ax::AxService ax(desktop);
//   if (auto hit = ax.element_at_point(window, 120, 80)) use(ax.element_role_word(*hit));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/computer_desktop.hpp"

namespace tavrin::cua::ax {

// AT-SPI role and state numbers the role words and the file chooser depend on.
inline constexpr std::uint32_t kRoleFileChooser = 19;
inline constexpr std::uint32_t kStateEditable = 7;
inline constexpr std::uint32_t kStateMultiLine = 17;
inline constexpr std::uint32_t kStateSelected = 23;
inline constexpr std::uint32_t kStateChecked = 4;
inline constexpr std::uint32_t kStatePressed = 20;

// The role word of an AT-SPI role with its states: push and toggle buttons "Button", entries "TextField",
// password text "SecureTextField", documents and multi-line text "WebArea", labels "StaticText", frames,
// windows, dialogs and alerts "Window", … and "Group" for the rest.
std::string element_role_word(std::uint32_t role, std::uint64_t states);
// From a description: its role number when the bus gave one, else the word it carries.
std::string element_role_word(const platform::AccessibleInfo& info);

// The role of a field whose text is never recorded.
inline constexpr std::string_view kSecureRole = "SecureTextField";

class AxService {
 public:
  explicit AxService(platform::ComputerDesktop& desktop) : desktop_(desktop) {}

  platform::ComputerDesktop& desktop() { return desktop_; }

  std::optional<platform::AccessibleRef> element_from_window(std::uint32_t window);
  // The top-level element of the process's window: the active window when it is the process's, else its
  // first visible one.
  std::optional<platform::AccessibleRef> element_for_process(std::uint32_t pid);
  std::optional<std::uint32_t> find_process_window(std::uint32_t pid);

  // The deepest element at the screen point inside that window: the toolkit's own hit test, descended;
  // where the toolkit answers none (GTK 4), the deepest element of the window's tree whose extents hold
  // the point.
  std::optional<platform::AccessibleRef> element_at_point(std::uint32_t window, double x, double y);

  std::optional<platform::AccessibleInfo> describe(const platform::AccessibleRef& element, std::size_t value_limit = 0);
  std::string element_role_word(const platform::AccessibleRef& element);
  // "AXRole", "AXTitle", "AXValue", "AXHelp", "AXIdentifier"; none for other names, empty values and
  // failures. Never the value of a password field.
  std::optional<std::string> read_element_attribute(const platform::AccessibleRef& element, std::string_view name);
  // The name, else the value, else empty.
  std::string element_label(const platform::AccessibleRef& element);

  std::vector<platform::AccessibleRef> child_elements(const platform::AccessibleRef& element);
  std::optional<platform::AccessibleRef> parent_element(const platform::AccessibleRef& element);
  static bool same_element(const platform::AccessibleRef& a, const platform::AccessibleRef& b);
  // Depth first, children before siblings' children, at most 13 levels below `root` (root excluded).
  std::optional<platform::AccessibleRef> find_descendant(
      const platform::AccessibleRef& root, const std::function<bool(const platform::AccessibleRef&)>& predicate);
  std::optional<platform::AccessibleRef> focused_element_within(const platform::AccessibleRef& root);

  // File chooser (GTK's stands for the standard file dialog): whether the element's window holds one;
  // its file-name field; its selected file row; the folder an address text names.
  bool is_file_chooser(const platform::AccessibleRef& window_element);
  std::optional<platform::AccessibleRef> find_file_name_field(const platform::AccessibleRef& dialog);
  std::optional<platform::AccessibleRef> selected_dialog_item(const platform::AccessibleRef& dialog);
  static std::optional<std::string> folder_path_from_text(std::string_view text);
  // The path the chooser is about to open or save: a full path in its name field, else the name there or
  // the selected row's, joined with the folder its location shows when that can be read.
  std::optional<std::string> dialog_file_path(const platform::AccessibleRef& dialog);

 private:
  platform::ComputerDesktop& desktop_;
};

}  // namespace tavrin::cua::ax
