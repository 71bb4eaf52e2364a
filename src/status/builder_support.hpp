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

}  // namespace tavrin::status
