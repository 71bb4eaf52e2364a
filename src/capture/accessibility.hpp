// One node of a window's accessibility tree as a frame carries it. This desktop's tree capture for frames
// gives no nodes; the frame records and the redaction hold for any list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace tavrin::capture {

struct AccessibilityNode {
  std::optional<std::string> role{};
  std::optional<std::string> text{};
  std::uint32_t depth = 0;
  std::optional<double> left{};
  std::optional<double> top{};
  std::optional<double> width{};
  std::optional<double> height{};
  bool on_screen = false;
  std::optional<std::string> automation_id{};
  bool is_password = false;
  std::optional<std::string> properties{};
};

// Compact JSON array, keys in field order, absent or non-finite bounds as null.
std::string accessibility_tree_json(const std::vector<AccessibilityNode>& nodes);

Task<std::vector<AccessibilityNode>> capture_accessibility_tree();

}  // namespace tavrin::capture
