// Taking a value out of a map: registries of pending requests hand an entry to whoever answers it first.
#pragma once

#include <optional>
#include <utility>

namespace tavrin {

// Moves the value under `key` out of `map` and erases its entry; none when `map` holds no such key.
template <class Map, class Key>
std::optional<typename Map::mapped_type> take_entry(Map& map, const Key& key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> taken(std::move(found->second));
  map.erase(found);
  return taken;
}

}  // namespace tavrin
