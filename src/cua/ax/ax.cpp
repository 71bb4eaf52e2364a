#include "cua/ax/ax.hpp"

#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <unordered_set>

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
// GTK's file chooser nests its rows deeper than the usual 13 levels.
constexpr int kChooserLevels = 24;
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

bool is_editable_text(const platform::AccessibleInfo& info) {
  const std::string role = info.role_code == 0 ? info.role : element_role_word(info.role_code, info.states);
  if (role != "TextField" && role != "TextArea" && role != "WebArea" && role != "SearchField") return false;
  if (info.states == 0) return true;
  return has(info.states, kStateEditable) && !has(info.states, kStateReadOnly);
}

bool is_showing(const platform::AccessibleInfo& info) {
  return info.states == 0 || (has(info.states, kStateShowing) && has(info.states, kStateVisible));
}

std::string element_name(const platform::AccessibleInfo& info) {
  if (!info.name.empty()) return info.name;
  if (!info.value || info.role == kSecureRole || is_editable_text(info)) return {};
  return *info.value;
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

Result<ElementCount> AxService::count_main_window_elements(std::size_t limit) {
  if (limit == 0) return ElementCount{0, true};
  const std::optional<std::uint32_t> window = find_process_window(desktop_.own_pid());
  if (!window) return fail(Error("Tavrin main window was not found"));
  std::optional<platform::AccessibleRef> top = element_from_window(*window);
  if (!top) return fail(Error("UI Automation could not open the Tavrin main window"));
  std::vector<platform::AccessibleRef> pending{*top};
  std::unordered_set<std::string> seen{runtime_id(*top)};
  ElementCount counted{1, false};
  if (counted.count >= limit) return ElementCount{counted.count, true};
  while (!pending.empty()) {
    platform::AccessibleRef next = std::move(pending.back());
    pending.pop_back();
    std::vector<platform::AccessibleRef> kids = child_elements(next);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if (!seen.insert(runtime_id(*it)).second) continue;
      if (++counted.count >= limit) return ElementCount{counted.count, true};
      pending.push_back(std::move(*it));
    }
  }
  return counted;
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
  if (name == "AXLabelledBy") return labelled_by_text(element);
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

Result<std::optional<std::string>> AxService::read_element_attribute_checked(const platform::AccessibleRef& element,
                                                                             std::string_view name) {
  const auto reading = [&](const Error& cause) { return fail(fmt::format("reading {}: {}", name, cause.what())); };
  if (name == "AXLabelledBy") {
    Result<std::optional<platform::AccessibleRef>> label = desktop_.labelled_by_checked(element);
    if (!label) {
      if (label.error().code() == "type") return fail(fmt::format("invalid {} property type", name));
      return reading(label.error());
    }
    if (!*label) return std::optional<std::string>();
    Result<std::optional<std::string>> title = read_element_attribute_checked(**label, "AXTitle");
    if (!title || *title) return title;
    return read_element_attribute_checked(**label, "AXValue");
  }
  const bool value = name == "AXValue";
  if (!value && name != "AXRole" && name != "AXTitle" && name != "AXHelp" && name != "AXIdentifier") {
    return std::optional<std::string>();
  }
  Result<platform::AccessibleInfo> info = desktop_.describe_checked(element, value ? kMaxValue : 0);
  if (!info) return reading(info.error());
  if (name == "AXRole") return present(ax::element_role_word(*info));
  if (name == "AXTitle") return present(info->name);
  if (name == "AXHelp") return present(info->description);
  if (name == "AXIdentifier") return present(info->identifier);
  if (ax::element_role_word(*info) == kSecureRole || !info->value) return std::optional<std::string>();
  return present(*info->value);
}

Result<platform::AccessibleInfo> AxService::describe_checked(const platform::AccessibleRef& element,
                                                            std::size_t value_limit) {
  return desktop_.describe_checked(element, value_limit);
}

std::vector<std::pair<std::string, std::string>> AxService::attribute_value_pairs(
    const platform::AccessibleRef& element, const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view name : names) {
    if (std::optional<std::string> value = read_element_attribute(element, name)) pairs.emplace_back(name, std::move(*value));
  }
  return pairs;
}

std::string AxService::element_label(const platform::AccessibleRef& element) {
  auto info = describe(element, kMaxValue);
  return info ? element_name(*info) : std::string();
}

std::string runtime_id(const platform::AccessibleRef& element) {
  std::string id;
  id.reserve(element.bus.size() + element.path.size() + 1);
  id.append(element.bus).push_back('\n');
  id.append(element.path);
  return id;
}

TreeWalk AxService::walk_tree(const std::vector<platform::AccessibleRef>& roots, std::size_t value_limit) {
  // Read a level at a time, so that a toolkit that answers many requests at once is asked once per level;
  // the document order is put together afterwards.
  struct Found {
    platform::AccessibleRef ref;
    std::optional<platform::AccessibleInfo> info;
    int depth = 0;
    std::vector<std::size_t> children;
  };
  TreeWalk walk;
  std::vector<Found> found;
  std::unordered_set<std::string> seen;
  std::vector<std::size_t> level;
  std::vector<std::size_t> top;
  const auto discover = [&](platform::AccessibleRef ref, int depth) -> std::optional<std::size_t> {
    if (!seen.insert(runtime_id(ref)).second) return std::nullopt;
    if (found.size() >= kTreeNodeLimit) {
      walk.node_limit = true;
      return std::nullopt;
    }
    found.push_back({std::move(ref), std::nullopt, depth, {}});
    return found.size() - 1;
  };
  for (const platform::AccessibleRef& root : roots) {
    if (auto at = discover(root, 0)) {
      top.push_back(*at);
      level.push_back(*at);
    }
  }
  while (!level.empty() && !walk.node_limit) {
    std::vector<platform::AccessibleRef> refs;
    refs.reserve(level.size());
    for (std::size_t at : level) refs.push_back(found[at].ref);
    std::vector<std::optional<platform::AccessibleNode>> nodes = desktop_.describe_nodes(refs, value_limit);
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < level.size() && k < nodes.size() && !walk.node_limit; ++k) {
      if (!nodes[k]) continue;
      const std::size_t at = level[k];
      nodes[k]->info.role = ax::element_role_word(nodes[k]->info);
      found[at].info = std::move(nodes[k]->info);
      if (nodes[k]->children.empty()) continue;
      if (found[at].depth >= kTreeDepthLimit) {
        walk.depth_limit = true;
        continue;
      }
      for (platform::AccessibleRef& child : nodes[k]->children) {
        std::optional<std::size_t> added = discover(std::move(child), found[at].depth + 1);
        if (walk.node_limit) break;
        if (!added) continue;
        found[at].children.push_back(*added);
        next.push_back(*added);
      }
    }
    level = std::move(next);
  }
  walk.elements.reserve(found.size());
  std::vector<std::size_t> pending(top.rbegin(), top.rend());
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    walk.elements.push_back({found[at].ref, std::move(found[at].info), found[at].depth});
    pending.insert(pending.end(), found[at].children.rbegin(), found[at].children.rend());
  }
  return walk;
}

Status AxService::activate_element(const platform::AccessibleRef& element) {
  const auto worded = [](const Status& done) -> Status {
    if (done) return {};
    if (done.error().code() == "unsupported") return fail(Error("the element offers no action", std::string(kNoActivationCode)));
    return fail(Error(std::string(kActionRefusedText)));
  };
  const std::vector<std::string> names = desktop_.action_names(element);
  const auto named = [&](std::initializer_list<std::string_view> wanted) -> std::optional<std::int32_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (std::string_view name : wanted) {
        if (names[i] == name) return std::int32_t(i);
      }
    }
    return std::nullopt;
  };
  if (auto press = named({"click", "press", "activate"})) return worded(desktop_.do_action(element, *press));
  if (auto toggle = named({"toggle"})) return worded(desktop_.do_action(element, *toggle));
  Status selected = desktop_.select_in_parent(element);
  if (selected || selected.error().code() != "unsupported") return worded(selected);
  if (!names.empty()) return worded(desktop_.do_action(element, 0));
  return fail(Error("the element offers no action", std::string(kNoActivationCode)));
}

std::optional<std::string> AxService::read_element_text(const platform::AccessibleRef& element) {
  std::optional<platform::AccessibleInfo> info = desktop_.describe(element, kMaxValue);
  if (!info || !info->value) return std::nullopt;
  if (has(info->states, kStateReadOnly)) return std::nullopt;
  // A text whose states are known but not editable is read-only.
  if (info->role_code == kText && info->states != 0 && !has(info->states, kStateEditable)) return std::nullopt;
  return info->value;
}

std::vector<platform::AccessibleRef> AxService::child_elements(const platform::AccessibleRef& element) {
  return desktop_.children(element, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<platform::AccessibleRef>> AxService::child_elements_checked(const platform::AccessibleRef& element) {
  Result<std::vector<platform::AccessibleRef>> children = desktop_.children_checked(element);
  if (!children) return fail(fmt::format("reading children: {}", children.error().what()));
  return children;
}

std::optional<platform::AccessibleRef> AxService::parent_element(const platform::AccessibleRef& element) {
  return desktop_.parent(element);
}

bool AxService::same_element(const platform::AccessibleRef& a, const platform::AccessibleRef& b) {
  return !a.path.empty() && a.bus == b.bus && a.path == b.path;
}

std::optional<platform::AccessibleRef> AxService::find_descendant(
    const platform::AccessibleRef& root, const std::function<bool(const platform::AccessibleRef&)>& predicate,
    int levels) {
  std::unordered_set<std::string> seen{runtime_id(root)};
  std::function<std::optional<platform::AccessibleRef>(const platform::AccessibleRef&, int)> search =
      [&](const platform::AccessibleRef& element, int level) -> std::optional<platform::AccessibleRef> {
    if (level >= levels) return std::nullopt;
    for (const platform::AccessibleRef& child : child_elements(element)) {
      if (seen.size() >= kTreeNodeLimit) return std::nullopt;
      if (!seen.insert(runtime_id(child)).second) continue;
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

std::optional<AxService::GridCellPosition> AxService::grid_cell_position(const platform::AccessibleRef& element) {
  std::optional<platform::AccessibleRef> at = element;
  for (int step = 0; step < 4 && at; ++step, at = parent_element(*at)) {
    std::optional<platform::AccessibleCell> cell = desktop_.table_cell(*at);
    if (!cell || cell->column_headers.empty()) continue;
    const platform::AccessibleRef& header = cell->column_headers.front();
    std::optional<std::string> text = read_element_attribute(header, "AXTitle");
    if (!text) text = read_element_attribute(header, "AXValue");
    if (!text) continue;
    GridCellPosition position{*text, std::nullopt};
    if (cell->row) position.row = std::uint64_t(*cell->row);
    return position;
  }
  return std::nullopt;
}

std::optional<std::string> AxService::labelled_by_text(const platform::AccessibleRef& element) {
  auto label = desktop_.labelled_by(element);
  if (!label) return std::nullopt;
  if (auto title = read_element_attribute(*label, "AXTitle")) return title;
  return read_element_attribute(*label, "AXValue");
}

std::uint64_t AxService::ordinal_under(const platform::AccessibleRef& app, const platform::AccessibleRef& element,
                                       std::string_view role, std::string_view label, bool editors_only) {
  std::vector<std::pair<platform::AccessibleRef, int>> pending{{app, 0}};
  std::unordered_set<std::string> seen{runtime_id(app)};
  std::uint64_t before = 0;
  while (!pending.empty()) {
    auto [next, depth] = std::move(pending.back());
    pending.pop_back();
    if (same_element(next, element)) return before;
    if (auto info = describe(next, 1u << 16)) {
      if (info->role == role && element_name(*info) == label && (!editors_only || is_editable_text(*info))) ++before;
    }
    if (depth >= kTreeDepthLimit) continue;
    std::vector<platform::AccessibleRef> kids = child_elements(next);
    std::vector<platform::AccessibleRef> fresh;
    for (platform::AccessibleRef& kid : kids) {
      if (seen.size() >= kTreeNodeLimit) break;
      if (seen.insert(runtime_id(kid)).second) fresh.push_back(std::move(kid));
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) pending.emplace_back(std::move(*it), depth + 1);
  }
  return 0;
}

bool AxService::is_file_chooser(const platform::AccessibleRef& window_element) {
  const auto chooser = [&](const platform::AccessibleRef& e) {
    auto info = desktop_.describe(e, 0);
    return info && info->role_code == kRoleFileChooser;
  };
  // GTK 3's chooser dialog is itself the chooser; other dialogs hold one near their top.
  return chooser(window_element) || find_descendant(window_element, chooser, 3).has_value();
}

std::optional<platform::AccessibleRef> AxService::find_file_name_field(const platform::AccessibleRef& dialog) {
  // The one editable line on show: the name of a file to save, or the location typed into (the chooser
  // keeps the entries of its folder popovers hidden).
  return find_descendant(
      dialog,
      [&](const platform::AccessibleRef& e) {
        auto info = describe(e, 0);
        return info && info->role == "TextField" && has(info->states, kStateEditable) &&
               has(info->states, kStateShowing);
      },
      kChooserLevels);
}

std::optional<platform::AccessibleRef> AxService::selected_dialog_item(const platform::AccessibleRef& dialog) {
  return find_descendant(
      dialog,
      [&](const platform::AccessibleRef& e) {
        auto info = describe(e, 0);
        return info && info->role == "ListItem" && has(info->states, kStateSelected) && !info->name.empty();
      },
      kChooserLevels);
}

std::optional<std::string> AxService::path_bar_folder(const platform::AccessibleRef& dialog) {
  // The path bar lists its folder buttons deepest first, down to the root's; folders below the one shown
  // stay listed before it after a move up.
  constexpr std::uint32_t kToggleButton = 62;
  std::optional<platform::AccessibleRef> checked = find_descendant(
      dialog,
      [&](const platform::AccessibleRef& e) {
        auto info = desktop_.describe(e, 0);
        return info && info->role_code == kToggleButton && has(info->states, kStateChecked);
      },
      kChooserLevels);
  if (!checked) return std::nullopt;
  auto bar = parent_element(*checked);
  if (!bar) return std::nullopt;
  std::vector<std::string> names;
  bool on = false;
  for (const platform::AccessibleRef& button : child_elements(*bar)) {
    auto info = desktop_.describe(button, 0);
    if (!info || info->role_code != kToggleButton) continue;
    on = on || same_element(button, *checked);
    if (on) names.push_back(info->name);
  }
  if (names.empty() || names.back() != "File System Root") return std::nullopt;
  std::filesystem::path folder = "/";
  for (auto it = names.rbegin() + 1; it != names.rend(); ++it) folder /= *it;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return folder.string();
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
  // Without the path bar's folder, the bare name: the recent-file list completes it later.
  if (auto folder = path_bar_folder(dialog)) return (std::filesystem::path(*folder) / name).string();
  return name;
}

}  // namespace tavrin::cua::ax
