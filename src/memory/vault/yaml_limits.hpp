// What reading one of the vault's small YAML texts (a page's front matter, sources.yaml) may cost: its
// size, and the nodes a walk over the document meets. yaml-cpp shares an anchored node among its aliases,
// so a few lines of aliases to aliases stand for billions of nodes; a walk counts an alias each time it
// is used, and stops at the cap.
#pragma once

#include <cstddef>

namespace tavrin::memory::vault {

inline constexpr std::size_t kMaxYamlBytes = 64 * 1024;
inline constexpr std::size_t kMaxYamlNodes = 10'000;
inline constexpr std::size_t kMaxYamlDepth = 256;

// One walk's count. `enter` for each node met, at its depth (the root at 0): false once the walk has met
// more than kMaxYamlNodes nodes or gone deeper than kMaxYamlDepth, and the walk is to stop.
struct YamlWalkBudget {
  std::size_t nodes = 0;

  [[nodiscard]] bool enter(std::size_t depth) { return ++nodes <= kMaxYamlNodes && depth <= kMaxYamlDepth; }
};

}  // namespace tavrin::memory::vault
