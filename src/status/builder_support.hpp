// What the status item builders share: the diagnostic marking and the joining of error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "status/builders.hpp"

namespace tavrin::status {

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// An item shown only in the diagnostic view.
inline StatusItem diagnostic(StatusItem item) {
  item.visibility = Visibility::diagnostic;
  return item;
}

// The item of one id and label in each of its states: only the status, the detail and its code differ.
struct ItemOf {
  std::string_view id;
  std::string_view label;
  Visibility visibility = Visibility::diagnostic;

  StatusItem operator()(ItemStatus status, std::string_view detail, std::string_view code) const {
    StatusItem item = status_item(id, label, status, std::string(detail), code, std::nullopt, std::nullopt);
    item.visibility = visibility;
    return item;
  }
};

}  // namespace tavrin::status
