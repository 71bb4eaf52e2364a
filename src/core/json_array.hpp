// A JSON array written from a range of records, one writer call per item.
//
//   out["events"] = json_array_of(snapshot.events, [](const Event& e) { return event_json(e); });
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tavrin {

// A JSON array of each item as `write` gives it, in the items' order.
template <class Json = nlohmann::ordered_json, class Items, class Write>
Json json_array_of(const Items& items, Write write) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

}  // namespace tavrin
