// A window's accessibility tree as the agent reads it: indexed lines for the elements of interest, shortened
// before they are shown, and the element operations the tools use.
#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/ranges.h>

#include "core/text.hpp"
#include "cua/ax/ax.hpp"
#include "cua/computer/live.hpp"

namespace tavrin::cua::computer {

namespace {

// Attribute values are never longer than this in a line, so longer ones need not be read in full.
constexpr std::size_t kMaxShownValue = 80;
// Enough for the text of any field the agent reads back.
constexpr std::size_t kFullValue = 1u << 22;

const std::set<std::string, std::less<>>& interesting_roles() {
  static const std::set<std::string, std::less<>> kRoles = {
      "Tab",      "Link",     "Image",     "Button",     "Slider",    "Heading",     "WebArea",    "TextArea",   "CheckBox",
      "ComboBox", "MenuItem", "TextField", "MenuButton", "StaticText", "RadioButton", "PopUpButton", "SearchField",
      "DateTimeArea"};
  return kRoles;
}

const std::set<std::string, std::less<>>& actionable_roles() {
  static const std::set<std::string, std::less<>> kRoles = {
      "Tab", "Link", "Button", "Slider", "TextArea", "CheckBox", "ComboBox", "MenuItem", "TextField", "MenuButton",
      "RadioButton", "PopUpButton", "SearchField"};
  return kRoles;
}


std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> element_line(std::size_t index, const platform::AccessibleInfo& info) {
  if (!interesting_roles().contains(info.role)) return std::nullopt;
  const bool static_text = info.role == "StaticText";
  // In attribute-name order: Help, Identifier, Title, Value.
  const std::pair<const char*, std::optional<std::string>> attributes[] = {
      {"Help", present(info.description)},
      {"Identifier", present(info.identifier)},
      {"Title", present(info.name)},
      {"Value", info.value ? present(*info.value) : std::nullopt}};
  std::optional<std::string> label = attributes[2].second;
  if (!label && static_text) label = attributes[3].second;
  std::string line = "[" + std::to_string(index) + "] " + info.role;
  if (label) line += " \"" + *label + "\"";
  bool shown = false;
  for (const auto& [name, value] : attributes) {
    if (std::string_view(name) == "Title" || !value) continue;
    if (std::string_view(name) == "Value" && static_text) continue;
    if (scalar_count(*value) > kMaxShownValue) continue;
    line += std::string(" ") + name + "=\"" + *value + "\"";
    shown = true;
  }
  if (!label && !shown) return std::nullopt;
  return line;
}

std::optional<platform::AccessibleInfo> describe_element_info(DesktopContext& context, const ElementRef& element,
                                                              std::size_t value_limit) {
  std::optional<platform::AccessibleInfo> info = context.desktop->describe(element_ref(element), value_limit);
  if (info) info->role = ax::element_role_word(*info);
  return info;
}

std::optional<ElementRef> element_from_window(DesktopContext& context, std::uint32_t window) {
  if (auto element = context.desktop->window_element(window)) return wrap_element(std::move(*element));
  return std::nullopt;
}

std::pair<std::optional<ElementRef>, std::uint32_t> window_element(DesktopContext& context, std::uint32_t window) {
  if (!context.desktop->is_window(window)) return {std::nullopt, 0};
  const std::uint32_t pid = context.desktop->window_pid(window).value_or(0);
  return {element_from_window(context, window), pid};
}

std::string element_role(DesktopContext& context, const ElementRef& element) {
  auto info = describe_element_info(context, element, 0);
  return info ? info->role : std::string();
}

std::optional<std::string> read_element_attribute(DesktopContext& context, const ElementRef& element,
                                                  std::string_view attribute) {
  const bool value = attribute == "AXValue";
  auto info = describe_element_info(context, element, value ? kFullValue : 0);
  if (!info) return std::nullopt;
  if (attribute == "AXTitle") return present(info->name);
  // What the user keeps in a password field never reaches the model, whatever its toolkit exposes.
  if (value) return info->value && info->role != ax::kSecureRole ? present(*info->value) : std::nullopt;
  if (attribute == "AXHelp") return present(info->description);
  if (attribute == "AXIdentifier") return present(info->identifier);
  if (attribute == "AXRole") return present(info->role);
  return std::nullopt;
}

std::vector<ElementRef> child_elements(DesktopContext& context, const ElementRef& element) {
  std::vector<ElementRef> out;
  for (auto& child : context.desktop->children(element_ref(element), kUnlimitedBudget)) out.push_back(wrap_element(std::move(child)));
  return out;
}

std::optional<ElementRef> focused_element_within(DesktopContext& context, const ElementRef& element) {
  if (auto focused = context.desktop->focused_within(element_ref(element))) return wrap_element(std::move(*focused));
  return std::nullopt;
}

namespace {

// Descriptions read ahead of the rendering, by runtime id.
using NodeCache = std::unordered_map<std::string, std::optional<platform::AccessibleNode>>;

// The subtree read a level at a time, every element of a level asked for at once, until `cap` elements
// are known or the deadline passes: a toolkit answers a whole level in about the time of one element's
// exchange, where asking parent by parent would wait on each.
NodeCache read_levels(DesktopContext& context, const platform::AccessibleRef& root, std::size_t cap,
                      const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  NodeCache cache;
  std::unordered_set<std::string> seen{ax::runtime_id(root)};
  std::vector<platform::AccessibleRef> level{root};
  for (int depth = 0; !level.empty(); ++depth) {
    // The window's own element is read whatever the time; the walk's deadline ends the rest.
    if (depth > 0 && deadline && context.clock->monotonic_now() >= *deadline) break;
    std::vector<std::optional<platform::AccessibleNode>> nodes =
        context.desktop->describe_nodes(level, kMaxShownValue + 1);
    std::vector<platform::AccessibleRef> next;
    for (std::size_t k = 0; k < level.size(); ++k) {
      std::optional<platform::AccessibleNode> node = k < nodes.size() ? std::move(nodes[k]) : std::nullopt;
      if (node && depth < ax::kTreeDepthLimit) {
        for (const platform::AccessibleRef& child : node->children) {
          if (seen.size() >= cap) break;
          if (seen.insert(ax::runtime_id(child)).second) next.push_back(child);
        }
      }
      cache.emplace(ax::runtime_id(level[k]), std::move(node));
    }
    level = std::move(next);
  }
  return cache;
}

// `infos`, when given, gets each listed element's description beside `list`.
std::string render_node(DesktopContext& context, NodeCache& cache, const ElementRef& element,
                        const std::optional<platform::AccessibleNode>& node, std::vector<ElementRef>& list,
                        WalkLimits& limits, std::size_t budget, int depth,
                        std::vector<std::optional<platform::AccessibleInfo>>* infos) {
  const auto past_deadline = [&] { return limits.deadline && context.clock->monotonic_now() >= *limits.deadline; };
  const std::size_t index = list.size();
  list.push_back(element);
  limits.seen.insert(ax::runtime_id(element_ref(element)));
  std::vector<std::string> parts;
  std::optional<platform::AccessibleInfo> own;
  if (node) {
    platform::AccessibleInfo info = node->info;
    info.role = ax::element_role_word(info);
    std::optional<std::string> line;
    if (info.role == "StaticText" && info.name.empty() && info.value && scalar_count(*info.value) > kMaxShownValue) {
      if (past_deadline()) {
        // Its whole value would be one more read after the deadline; a cut label would misquote it.
        limits.truncated = true;
      } else {
        // A text without a name shows its whole value as its label, where the walk read values only as far
        // as an attribute is ever shown.
        platform::AccessibleInfo whole = info;
        if (auto full = context.desktop->describe(element_ref(element), kFullValue); full && full->value) {
          whole.value = std::move(full->value);
        }
        line = element_line(index, whole);
      }
    } else {
      line = element_line(index, info);
    }
    if (line) parts.push_back(std::move(*line));
    if (infos) own = std::move(info);
  }
  if (infos) infos->push_back(std::move(own));
  std::vector<platform::AccessibleRef> taken;
  if (node && depth >= ax::kTreeDepthLimit && !node->children.empty()) limits.truncated = true;
  if (node && depth < ax::kTreeDepthLimit) {
    for (const platform::AccessibleRef& child : node->children) {
      if (!limits.seen.contains(ax::runtime_id(child))) taken.push_back(child);
    }
    if (budget != kUnlimitedBudget) {
      const std::size_t remaining = budget > list.size() ? budget - list.size() : 0;
      if (taken.size() > remaining + 1) taken.resize(remaining + 1);
      if (taken.size() > remaining) limits.truncated = true;
    }
  }
  // Children not read ahead are described together: one exchange with the application, not one each.
  std::vector<std::optional<platform::AccessibleNode>> described(taken.size());
  std::vector<bool> in_hand(taken.size(), false);
  std::vector<platform::AccessibleRef> unread;
  std::vector<std::size_t> unread_at;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (auto it = cache.find(ax::runtime_id(taken[i])); it != cache.end()) {
      described[i] = std::move(it->second);
      in_hand[i] = true;
      cache.erase(it);
    } else {
      unread.push_back(taken[i]);
      unread_at.push_back(i);
    }
  }
  if (!unread.empty() && !past_deadline()) {
    std::vector<std::optional<platform::AccessibleNode>> read = context.desktop->describe_nodes(unread, kMaxShownValue + 1);
    for (std::size_t k = 0; k < read.size() && k < unread_at.size(); ++k) {
      described[unread_at[k]] = std::move(read[k]);
      in_hand[unread_at[k]] = true;
    }
  }
  const std::size_t n = taken.size();
  for (std::size_t i = 0; i < n; ++i) {
    if ((budget != kUnlimitedBudget && list.size() >= budget) || list.size() >= ax::kTreeNodeLimit) {
      limits.truncated = true;
      break;
    }
    if (!limits.seen.insert(ax::runtime_id(taken[i])).second) continue;
    // The deadline stops the reading, not the listing of what was read before it: a tree whose read-ahead
    // ran into the deadline still shows what it read.
    if (!in_hand[i] && past_deadline()) {
      limits.truncated = true;
      break;
    }
    std::size_t child_budget = kUnlimitedBudget;
    if (budget != kUnlimitedBudget) {
      const std::size_t left = budget > list.size() ? budget - list.size() : 0;
      const std::size_t share = std::max<std::size_t>(left / (n - i), 60);
      child_budget = std::min(budget, list.size() + share);
    }
    std::string text = render_node(context, cache, wrap_element(taken[i]), described[i], list, limits, child_budget,
                                   depth + 1, infos);
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return fmt::format("{}", fmt::join(parts, "\n"));
}

}  // namespace

namespace {

std::string render_subtree(DesktopContext& context, const ElementRef& element, std::vector<ElementRef>& list,
                           WalkLimits& limits, std::size_t budget,
                           std::vector<std::optional<platform::AccessibleInfo>>* infos) {
  const std::size_t cap = budget == kUnlimitedBudget ? ax::kTreeNodeLimit
                                                     : std::min(ax::kTreeNodeLimit, budget - std::min(budget, list.size()) + 1);
  NodeCache cache = read_levels(context, element_ref(element), cap, limits.deadline);
  std::optional<platform::AccessibleNode> root;
  if (auto it = cache.find(ax::runtime_id(element_ref(element))); it != cache.end()) {
    root = std::move(it->second);
    cache.erase(it);
  }
  return render_node(context, cache, element, root, list, limits, budget, 0, infos);
}

}  // namespace

std::string render_element_subtree(DesktopContext& context, const ElementRef& element, std::vector<ElementRef>& list,
                                   WalkLimits& limits, std::size_t budget) {
  return render_subtree(context, element, list, limits, budget, nullptr);
}

WalkedSubtree walk_element_subtree(DesktopContext& context, const ElementRef& element) {
  WalkedSubtree walk;
  WalkLimits limits;
  walk.text = render_subtree(context, element, walk.elements, limits, kUnlimitedBudget, &walk.infos);
  walk.truncated = limits.truncated;
  walk.value_limit = kMaxShownValue + 1;
  return walk;
}

std::pair<std::string, bool> render_observation_tree(DesktopContext& context, const ElementRef& element,
                                                     std::vector<ElementRef>& list) {
  WalkLimits limits;
  limits.deadline = context.clock->monotonic_now() + context.timings.tree_deadline;
  std::string text = render_element_subtree(context, element, list, limits, list.size() + 1500);
  return {std::move(text), limits.truncated};
}

std::string compact_tree_text(std::string_view text) {
  const auto role_of = [](std::string_view line) -> std::string_view {
    const std::size_t start = line.find("] ");
    if (start == std::string_view::npos) return {};
    const std::string_view rest = line.substr(start + 2);
    return rest.substr(0, rest.find_first_of(" \""));
  };
  std::vector<std::string_view> kept;
  std::string last_label;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string label = first_quoted_text(line);
    if (actionable_roles().contains(role_of(line)) || last_label.empty() || last_label != label) {
      kept.push_back(line);
      last_label = label;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

Task<void> prepare_app_accessibility(DesktopContext& context, std::string app) {
  // A Chromium browser the program starts is asked for its pages' tree at its start; one the user started
  // is left as it runs (waking it would switch accessibility on for the whole desktop session).
  (void)find_running_app(context, app);
  co_return;
}

}  // namespace tavrin::cua::computer
