#include "capture/accessibility.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tavrin::capture {

namespace {

nlohmann::ordered_json node_bound(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

nlohmann::ordered_json node_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string accessibility_tree_json(const std::vector<AccessibilityNode>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& node : nodes) {
    out.push_back({{"role", node_text(node.role)},
                   {"text", node_text(node.text)},
                   {"depth", node.depth},
                   {"left", node_bound(node.left)},
                   {"top", node_bound(node.top)},
                   {"width", node_bound(node.width)},
                   {"height", node_bound(node.height)},
                   {"on_screen", node.on_screen},
                   {"automation_id", node_text(node.automation_id)},
                   {"is_password", node.is_password},
                   {"properties", node_text(node.properties)}});
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<std::vector<AccessibilityNode>> capture_accessibility_tree() { co_return std::vector<AccessibilityNode>{}; }

}  // namespace tavrin::capture
