// The desktop's accessibility (AT-SPI, through platform::ComputerDesktop) in the words the recorder, the
// replay runner and the computer tools share: role words, AX-style attributes ("AXRole", "AXTitle",
// "AXValue", …), bounded walks of the element tree, hit tests and the GTK file chooser. Every query answers
// none, empty or false when the bus or the element does not answer, except the checked reads, which say
// what failed.
//
//   ax::AxService ax(desktop);
//   if (auto hit = ax.element_at_point(window, 120, 80)) use(ax.element_role_word(*hit));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
inline constexpr std::uint32_t kStateShowing = 25;
inline constexpr std::uint32_t kStateVisible = 30;
inline constexpr std::uint32_t kStateReadOnly = 43;

// Every walk of an element tree stops at these: at most this many elements discovered (roots included),
// and no element at this depth or deeper (roots at 0) has its children read.
inline constexpr std::size_t kTreeNodeLimit = 10000;
inline constexpr int kTreeDepthLimit = 128;

// One element of a walk; `info` is none when the element did not answer, else its role is the role word.
struct TreeElement {
  platform::AccessibleRef ref;
  std::optional<platform::AccessibleInfo> info;
  int depth = 0;
};
struct TreeWalk {
  std::vector<TreeElement> elements;  // document order: an element before its children, children in order
  bool node_limit = false;            // the trees held more elements than kTreeNodeLimit
  bool depth_limit = false;           // an element at kTreeDepthLimit or deeper had children
};

// A key that names one element for the visited sets of the walks (bus and path).
std::string runtime_id(const platform::AccessibleRef& element);

// The "activate" failure codes: the element offers no way to act on it; the toolkit refused.
inline constexpr std::string_view kNoActivationCode = "-25200";
inline constexpr std::string_view kActionRefusedText = "UIA action failed (0x80004005)";

// The role word of an AT-SPI role with its states: push and toggle buttons "Button", entries "TextField",
// password text "SecureTextField", documents and multi-line text "WebArea", labels "StaticText", frames,
// windows, dialogs and alerts "Window", … and "Group" for the rest.
std::string element_role_word(std::uint32_t role, std::uint64_t states);
// From a description: its role number when the bus gave one, else the word it carries.
std::string element_role_word(const platform::AccessibleInfo& info);

// The role of a field whose text is never recorded.
inline constexpr std::string_view kSecureRole = "SecureTextField";

// A text the user edits: an entry, a multi-line text or an editable document. Its value is what was typed
// there, which says nothing of which element it is. An element whose states the bus did not give (none
// set) counts as editable when its role word is a text's.
bool is_editable_text(const platform::AccessibleInfo& info);
// Whether the element is on show: mapped in its window, not on a hidden page of a notebook nor scrolled
// out of view (AT-SPI's showing and visible states). An element whose states the bus did not give (none set) counts as
// showing, as it does for is_editable_text.
bool is_showing(const platform::AccessibleInfo& info);
// What an element is called: its title, else its value, but never a password's value nor an editable
// text's (an unnamed editor is told apart by its role and place, not by what it shows).
std::string element_name(const platform::AccessibleInfo& info);

// How many elements a walk of the program's own main window counted, and whether it stopped at its limit.
struct ElementCount {
  std::uint64_t count = 0;
  bool limit_reached = false;
};

class AxService {
 public:
  explicit AxService(platform::ComputerDesktop& desktop) : desktop_(desktop) {}

  platform::ComputerDesktop& desktop() { return desktop_; }

  std::optional<platform::AccessibleRef> element_from_window(std::uint32_t window);
  // The top-level element of the process's window: the active window when it is the process's, else its
  // first visible one.
  std::optional<platform::AccessibleRef> element_for_process(std::uint32_t pid);
  std::optional<std::uint32_t> find_process_window(std::uint32_t pid);
  // This program's own main window walked depth first, the window and each element below counted, until
  // the count reaches `limit` (a limit of 0 is reached at once). Fails with "Tavrin main window was not
  // found" or "UI Automation could not open the Tavrin main window".
  [[nodiscard]] Result<ElementCount> count_main_window_elements(std::size_t limit);

  // The deepest element at the screen point inside that window: the toolkit's own hit test, descended;
  // where the toolkit answers none (GTK 4), the deepest element of the window's tree whose extents hold
  // the point.
  std::optional<platform::AccessibleRef> element_at_point(std::uint32_t window, double x, double y);

  std::optional<platform::AccessibleInfo> describe(const platform::AccessibleRef& element, std::size_t value_limit = 0);
  std::string element_role_word(const platform::AccessibleRef& element);
  // "AXRole", "AXTitle", "AXValue", "AXHelp", "AXIdentifier", "AXLabelledBy"; none for other names, empty
  // values and failures. Never the value of a password field.
  std::optional<std::string> read_element_attribute(const platform::AccessibleRef& element, std::string_view name);
  // The strict reader, where a wrong answer is worse than none: the same names and "AXLabelledBy" (the
  // labelling element's strict "AXTitle", else its "AXValue"), but a read that fails is an error, "reading
  // {name}: {cause}" or "invalid AXLabelledBy property type"; none only for what the element does not
  // offer, an empty text and any other name.
  [[nodiscard]] Result<std::optional<std::string>> read_element_attribute_checked(const platform::AccessibleRef& element,
                                                                                  std::string_view name);
  // The whole strict description (the strict reader's source), values up to `value_limit` characters.
  [[nodiscard]] Result<platform::AccessibleInfo> describe_checked(const platform::AccessibleRef& element,
                                                                  std::size_t value_limit = 0);
  // (name, value) for each of `names` in order that read_element_attribute answers.
  std::vector<std::pair<std::string, std::string>> attribute_value_pairs(const platform::AccessibleRef& element,
                                                                         const std::vector<std::string_view>& names);
  // element_name of its description: the name, else the value of anything but an editable text.
  std::string element_label(const platform::AccessibleRef& element);

  std::vector<platform::AccessibleRef> child_elements(const platform::AccessibleRef& element);
  // Every direct child, or the error "reading children: {cause}".
  [[nodiscard]] Result<std::vector<platform::AccessibleRef>> child_elements_checked(const platform::AccessibleRef& element);
  // The trees under the roots, each element once (a cycle ends at the first repeat), read a level at a
  // time within kTreeNodeLimit and kTreeDepthLimit; values are read up to `value_limit` characters.
  TreeWalk walk_tree(const std::vector<platform::AccessibleRef>& roots, std::size_t value_limit = 0);
  // The element's default activation: its action named "click", "press" or "activate", else "toggle",
  // else selecting it through its parent's selection, else its first action. Fails with the code
  // kNoActivationCode when there is none, with kActionRefusedText when the toolkit refuses.
  [[nodiscard]] Status activate_element(const platform::AccessibleRef& element);
  // The document's whole text; none when it has no text or is read-only.
  std::optional<std::string> read_element_text(const platform::AccessibleRef& element);
  std::optional<platform::AccessibleRef> parent_element(const platform::AccessibleRef& element);
  static bool same_element(const platform::AccessibleRef& a, const platform::AccessibleRef& b);
  // Depth first, children before siblings' children, at most `levels` below `root` (root excluded).
  std::optional<platform::AccessibleRef> find_descendant(
      const platform::AccessibleRef& root, const std::function<bool(const platform::AccessibleRef&)>& predicate,
      int levels = 13);
  std::optional<platform::AccessibleRef> focused_element_within(const platform::AccessibleRef& root);
  // The column header's text (its title, else its value) and the row of the table cell that is the element
  // or one of its 3 nearest ancestors; none when none is a cell with a header text.
  struct GridCellPosition {
    std::string column_header;
    std::optional<std::uint64_t> row;
  };
  std::optional<GridCellPosition> grid_cell_position(const platform::AccessibleRef& element);
  // "AXLabelledBy": the labelling element's title, else its value.
  std::optional<std::string> labelled_by_text(const platform::AccessibleRef& element);
  // How many elements with that role word and label (element_name) come before `element` in a depth-first walk from
  // `app` (0 for the first); 0 when the walk does not reach it within kTreeNodeLimit and kTreeDepthLimit.
  // `editors_only`: only editable texts count (the ordinal of an unnamed editor among its likes).
  std::uint64_t ordinal_under(const platform::AccessibleRef& app, const platform::AccessibleRef& element,
                              std::string_view role, std::string_view label, bool editors_only = false);

  // File chooser (GTK's stands for the standard file dialog): whether the element's window holds one;
  // its file-name field; its selected file row; the folder an address text names.
  bool is_file_chooser(const platform::AccessibleRef& window_element);
  std::optional<platform::AccessibleRef> find_file_name_field(const platform::AccessibleRef& dialog);
  std::optional<platform::AccessibleRef> selected_dialog_item(const platform::AccessibleRef& dialog);
  static std::optional<std::string> folder_path_from_text(std::string_view text);
  // The folder GTK's path bar shows: its checked folder button and those after it, up to the file
  // system's root.
  std::optional<std::string> path_bar_folder(const platform::AccessibleRef& dialog);
  // The path the chooser is about to open or save: a full path in its name field, else the name there or
  // the selected row's, joined with the folder its location shows when that can be read.
  std::optional<std::string> dialog_file_path(const platform::AccessibleRef& dialog);

 private:
  platform::ComputerDesktop& desktop_;
};

}  // namespace tavrin::cua::ax
