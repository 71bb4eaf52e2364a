#include "cua/overlay.hpp"

#include "cua/broker.hpp"

namespace tavrin::cua {

std::optional<std::filesystem::path> cursor_swap_marker_path() {
  auto dir = computer_use_dir();
  if (!dir) return std::nullopt;
  return *dir / "cursor-swap";
}

}  // namespace tavrin::cua
