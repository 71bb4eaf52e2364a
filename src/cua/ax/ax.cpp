#include "cua/ax/ax.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

namespace tavrin::cua::ax {
namespace {

// AT-SPI role numbers (atspi-constants.h).
enum Role : std::uint32_t {
  kAlert = 2, kCheckBox = 7, kCheckMenuItem = 8, kComboBox = 11, kDialog = 16, kFrame = 23, kIcon = 26,
  kImage = 27, kLabel = 29, kList = 31, kListItem = 32, kMenu = 33, kMenuItem = 35, kPageTab = 37,
  kPasswordText = 40, kPushButton = 43, kRadioButton = 44, kRadioMenuItem = 45, kSlider = 51, kSpinButton = 52,
  kTable = 55, kTableCell = 56, kTearoffMenuItem = 59, kText = 61, kToggleButton = 62, kTree = 65,
  kTreeTable = 66, kWindow = 69, kEntry = 79, kCaption = 81, kDocumentFrame = 82, kHeading = 83, kLink = 88,
  kTableRow = 90, kTreeItem = 91, kDocumentSpreadsheet = 92, kDocumentPresentation = 93, kDocumentText = 94,
  kDocumentWeb = 95, kDocumentEmail = 96, kListBox = 98, kStatic = 116, kPushButtonMenu = 129,
};

constexpr bool has(std::uint64_t states, std::uint32_t state) { return (states >> state) & 1u; }

// The deepest search of a toolkit that does not hit-test stays within these.
constexpr int kHitDepth = 32;
constexpr std::size_t kHitNodes = 4000;
constexpr int kDescendLevels = 13;
constexpr std::size_t kMaxValue = 1u << 22;

bool contains(const platform::DesktopRect& r, std::int32_t x, std::int32_t y) {
  return r.width > 0 && r.height > 0 && x >= r.left && y >= r.top && x < r.left + r.width && y < r.top + r.height;
}

std::int32_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);  // toward zero
}

std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string element_role_word(std::uint32_t role, std::uint64_t states) {
  switch (role) {
    case kPushButton: case kToggleButton: case kPushButtonMenu: return "Button";
    case kCheckBox: return "CheckBox";
    case kComboBox: return "ComboBox";
    case kEntry: case kSpinButton: return "TextField";
    case kPasswordText: return std::string(kSecureRole);
    // GtkTextView, GTK 4's text boxes and the like: a multi-line text is a document, one line a field.
    case kText:
      if (has(states, kStateMultiLine)) return "WebArea";
      return has(states, kStateEditable) ? "TextField" : "StaticText";
    case kDocumentFrame: case kDocumentText: case kDocumentWeb: case kDocumentEmail: case kDocumentSpreadsheet:
    case kDocumentPresentation:
      return "WebArea";
    case kLink: return "Link";
    case kIcon: case kImage: return "Image";
    case kListItem: case kTreeItem: case kTableCell: case kTableRow: return "ListItem";
    case kList: case kListBox: case kTree: case kTreeTable: return "List";
    // A menu entry that opens a submenu is a menu to AT-SPI.
    case kMenu: case kMenuItem: case kCheckMenuItem: case kRadioMenuItem: case kTearoffMenuItem: return "MenuItem";
    case kRadioButton: return "RadioButton";
    case kSlider: return "Slider";
    case kPageTab: return "Tab";
    case kLabel: case kStatic: case kCaption: case kHeading: return "StaticText";
    case kFrame: case kWindow: case kDialog: case kAlert: return "Window";
    case kTable: return "Table";
    default: return "Group";
  }
}

std::string element_role_word(const platform::AccessibleInfo& info) {
  if (info.role_code == 0) return info.role;
  return element_role_word(info.role_code, info.states);
}

std::optional<platform::AccessibleRef> AxService::element_from_window(std::uint32_t window) {
  if (window == 0) return std::nullopt;
  return desktop_.window_element(window);
}

std::optional<std::uint32_t> AxService::find_process_window(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  if (auto active = desktop_.foreground_window(); active && desktop_.window_pid(*active) == pid) return active;
  auto windows = desktop_.list_windows();
  if (!windows) return std::nullopt;
  for (const platform::DesktopWindow& window : *windows) {
    if (window.pid == pid && !window.minimized) return window.id;
  }
  return std::nullopt;
}

std::optional<platform::AccessibleRef> AxService::element_for_process(std::uint32_t pid) {
  if (auto window = find_process_window(pid)) return element_from_window(*window);
  return std::nullopt;
}

std::optional<platform::AccessibleRef> AxService::element_at_point(std::uint32_t window, double x, double y) {
  std::optional<platform::AccessibleRef> top = element_from_window(window);
  if (!top) return std::nullopt;
  const platform::DesktopPoint point{to_pixel(x), to_pixel(y)};
  platform::AccessibleRef current = *top;
  for (int depth = 0; depth < kHitDepth; ++depth) {
    std::optional<platform::AccessibleRef> next = desktop_.accessible_at_point(current, point);
    if (!next || same_element(*next, current)) break;
    current = std::move(*next);
  }

  // Where the toolkit stops answering (GTK 4 at once, GTK 3 at some containers): the deepest element below
  // whose box holds the point, later children first (they are drawn over earlier ones).
  std::size_t visited = 0;
  std::function<std::optional<platform::AccessibleRef>(const platform::AccessibleRef&, int)> deepest =
      [&](const platform::AccessibleRef& element, int depth) -> std::optional<platform::AccessibleRef> {
    if (depth >= kHitDepth) return std::nullopt;
    std::vector<platform::AccessibleRef> kids = desktop_.children(element, 512);
    for (auto it = kids.rbegin(); it != kids.rend() && visited < kHitNodes; ++it) {
      ++visited;
      std::optional<platform::DesktopRect> box = desktop_.extents(*it);
      if (box && contains(*box, point.x, point.y)) {
        if (auto deeper = deepest(*it, depth + 1)) return deeper;
        return *it;
      }
      // Containers with no box of their own (some GTK 4 groupings) may still hold the point's element.
      if (!box || box->width <= 0 || box->height <= 0) {
        if (auto deeper = deepest(*it, depth + 1)) return deeper;
      }
    }
    return std::nullopt;
  };
  if (auto found = deepest(current, 0)) return found;
  return current;
}

std::optional<platform::AccessibleInfo> AxService::describe(const platform::AccessibleRef& element,
                                                            std::size_t value_limit) {
  std::optional<platform::AccessibleInfo> info = desktop_.describe(element, value_limit);
  if (info) info->role = ax::element_role_word(*info);
  return info;
}

std::string AxService::element_role_word(const platform::AccessibleRef& element) {
  auto info = describe(element, 0);
  return info ? info->role : std::string();
}

std::optional<std::string> AxService::read_element_attribute(const platform::AccessibleRef& element,
                                                             std::string_view name) {
  const bool value = name == "AXValue";
  auto info = describe(element, value ? kMaxValue : 0);
  if (!info) return std::nullopt;
  if (name == "AXRole") return present(info->role);
  if (name == "AXTitle") return present(info->name);
  if (name == "AXHelp") return present(info->description);
  if (name == "AXIdentifier") return present(info->identifier);
  if (value) {
    if (info->role == kSecureRole || !info->value) return std::nullopt;
    return present(*info->value);
  }
  return std::nullopt;
}

std::string AxService::element_label(const platform::AccessibleRef& element) {
  if (auto title = read_element_attribute(element, "AXTitle")) return *title;
  return read_element_attribute(element, "AXValue").value_or("");
}

std::vector<platform::AccessibleRef> AxService::child_elements(const platform::AccessibleRef& element) {
  return desktop_.children(element, std::numeric_limits<std::size_t>::max());
}

std::optional<platform::AccessibleRef> AxService::parent_element(const platform::AccessibleRef& element) {
  return desktop_.parent(element);
}

bool AxService::same_element(const platform::AccessibleRef& a, const platform::AccessibleRef& b) {
  return !a.path.empty() && a.bus == b.bus && a.path == b.path;
}

std::optional<platform::AccessibleRef> AxService::find_descendant(
    const platform::AccessibleRef& root, const std::function<bool(const platform::AccessibleRef&)>& predicate) {
  std::function<std::optional<platform::AccessibleRef>(const platform::AccessibleRef&, int)> search =
      [&](const platform::AccessibleRef& element, int level) -> std::optional<platform::AccessibleRef> {
    if (level >= kDescendLevels) return std::nullopt;
    for (const platform::AccessibleRef& child : child_elements(element)) {
      if (predicate(child)) return child;
      if (auto found = search(child, level + 1)) return found;
    }
    return std::nullopt;
  };
  return search(root, 0);
}

std::optional<platform::AccessibleRef> AxService::focused_element_within(const platform::AccessibleRef& root) {
  return desktop_.focused_within(root);
}

bool AxService::is_file_chooser(const platform::AccessibleRef& window_element) {
  return find_descendant(window_element, [&](const platform::AccessibleRef& e) {
           auto info = desktop_.describe(e, 0);
           return info && info->role_code == kRoleFileChooser;
         }).has_value();
}

std::optional<platform::AccessibleRef> AxService::find_file_name_field(const platform::AccessibleRef& dialog) {
  // GTK's chooser has one editable line: the name of a file to save, or the location typed into.
  return find_descendant(dialog, [&](const platform::AccessibleRef& e) {
    auto info = describe(e, 0);
    return info && info->role == "TextField" && has(info->states, kStateEditable);
  });
}

std::optional<platform::AccessibleRef> AxService::selected_dialog_item(const platform::AccessibleRef& dialog) {
  return find_descendant(dialog, [&](const platform::AccessibleRef& e) {
    auto info = describe(e, 0);
    return info && info->role == "ListItem" && has(info->states, kStateSelected) && !info->name.empty();
  });
}

std::optional<std::string> AxService::folder_path_from_text(std::string_view text) {
  const auto folder = [](std::string_view candidate) -> std::optional<std::string> {
    std::error_code ec;
    const std::filesystem::path path{std::string(candidate)};
    if (path.is_absolute() && std::filesystem::is_directory(path, ec)) return path.string();
    return std::nullopt;
  };
  if (auto whole = folder(text)) return whole;
  if (const std::size_t at = text.find(": "); at != std::string_view::npos) return folder(text.substr(at + 2));
  return std::nullopt;
}

std::optional<std::string> AxService::dialog_file_path(const platform::AccessibleRef& dialog) {
  std::string name;
  if (auto field = find_file_name_field(dialog)) {
    if (auto value = read_element_attribute(*field, "AXValue")) {
      if (std::filesystem::path(*value).is_absolute()) return value;
      name = *value;
    }
  }
  if (name.empty()) {
    auto item = selected_dialog_item(dialog);
    if (!item) return std::nullopt;
    name = element_label(*item);
    if (name.empty()) return std::nullopt;
  }
  // The location GTK shows is a row of folder buttons, not a path; the recent-file list completes a bare
  // name later.
  return name;
}

}  // namespace tavrin::cua::ax
