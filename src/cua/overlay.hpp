// Where the desktop remembers that the agent cursor replaced the system pointers: an empty marker file
// in the signed-in account's computer-use folder, so a run that ended with the agent cursor installed is
// repaired at the next start.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrin::cua {

// <profile>/data/computer-use/cursor-swap of the signed-in account; none without one.
std::optional<std::filesystem::path> cursor_swap_marker_path();

}  // namespace tavrin::cua
