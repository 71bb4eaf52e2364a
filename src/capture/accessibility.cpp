#include "capture/accessibility.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_optional.hpp"

namespace tavrin::capture {

namespace {

// AT-SPI's one-line text field, and the combo box that is one when it is editable (Firefox's address bar).
constexpr std::uint32_t kEntryRole = 79;
constexpr std::uint32_t kComboBoxRole = 11;
constexpr std::uint64_t kEditableState = std::uint64_t{1} << 7;
constexpr std::size_t kAddressLimit = 8192;  // bytes of the field kept
constexpr int kAddressDepthLimit = 64;
constexpr std::size_t kChildrenLimit = 512;

nlohmann::ordered_json node_bound(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace

std::string accessibility_tree_json(const std::vector<AccessibilityNode>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& node : nodes) {
    out.push_back({{"role", value_or_null(node.role)},
                   {"text", value_or_null(node.text)},
                   {"depth", node.depth},
                   {"left", node_bound(node.left)},
                   {"top", node_bound(node.top)},
                   {"width", node_bound(node.width)},
                   {"height", node_bound(node.height)},
                   {"on_screen", node.on_screen},
                   {"automation_id", value_or_null(node.automation_id)},
                   {"is_password", node.is_password},
                   {"properties", value_or_null(node.properties)}});
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<std::vector<AccessibilityNode>> capture_accessibility_tree() { co_return std::vector<AccessibilityNode>{}; }

std::optional<std::string> foreground_address_field(platform::ComputerDesktop& desktop) {
  std::optional<std::uint32_t> window = desktop.foreground_window();
  if (!window) return std::nullopt;
  std::optional<platform::AccessibleRef> root = desktop.window_element(*window);
  if (!root) return std::nullopt;
  // Depth first, children in order; the root itself is not a candidate.
  std::vector<std::pair<platform::AccessibleRef, int>> pending{{*root, 0}};
  std::size_t visited = 0;
  while (!pending.empty() && visited < kAddressWalkLimit) {
    auto [element, depth] = std::move(pending.back());
    pending.pop_back();
    ++visited;
    if (depth > 0) {
      // One character past the limit tells an address too long to be one.
      std::optional<platform::AccessibleInfo> info = desktop.describe(element, kAddressLimit + 1);
      if (info && (info->role_code == kEntryRole ||
                   (info->role_code == kComboBoxRole && (info->states & kEditableState) != 0))) {
        if (!info->value || info->value->empty() || info->value->size() > kAddressLimit) return std::nullopt;
        return info->value;
      }
    }
    if (depth >= kAddressDepthLimit) continue;
    std::vector<platform::AccessibleRef> children = desktop.children(element, kChildrenLimit);
    for (auto child = children.rbegin(); child != children.rend(); ++child) pending.emplace_back(*child, depth + 1);
  }
  return std::nullopt;
}

}  // namespace tavrin::capture
