// One node of a window's accessibility tree as a frame carries it. This desktop's tree capture for frames
// gives no nodes; the frame records and the redaction hold for any list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "platform/computer_desktop.hpp"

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

// The text of the first edit field (an entry, or an editable combo box) under the foreground window's
// element, in document order: where a browser shows its address, ahead of the page's own fields. None
// when the window, the bus or the field does not answer, or the field is empty; the walk visits at most
// kAddressWalkLimit elements.
inline constexpr std::size_t kAddressWalkLimit = 4000;
std::optional<std::string> foreground_address_field(platform::ComputerDesktop& desktop);

}  // namespace tavrin::capture
