// A value that may be missing, written as JSON: the value, or null. The stores' JSON forms write their
// nullable columns this way; a JSON value keeps its keys in the order it has.
//
//   out["finishedAt"] = value_or_null(record.finished_at);
#pragma once

#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin {

template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return to_ordered_json(*value);
  } else {
    return *value;
  }
}

}  // namespace tavrin
