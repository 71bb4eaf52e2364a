// What the status item builders share: the diagnostic marking and the item tables.
#pragma once

#include <string>
#include <string_view>

#include "status/builders.hpp"

namespace tavrin::status {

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
