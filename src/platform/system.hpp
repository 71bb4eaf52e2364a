// Start-up calls that exist for Windows and have little or nothing to do here; each says so, so that
// callers keep one code path on every platform.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace tavrin::platform {

// Keeps libraries from being loaded from the current folder or PATH. The dynamic loader never searches
// the current folder unless LD_LIBRARY_PATH asks for it, so this always succeeds.
[[nodiscard]] Status secure_library_search();

// Stands for turning off the system's crash dialogs: here no core dump is written (RLIMIT_CORE 0),
// so a crashing worker leaves no copy of the document it was parsing behind.
[[nodiscard]] Status suppress_crash_reports();

// The canonical path of the running program (to find files shipped beside it, or to register it with the
// desktop). Fails when the file was deleted or replaced since the program started; to start the program
// again as a child, executable_for_child below.
[[nodiscard]] Result<std::filesystem::path> current_executable();

// The program to start as a child that is this program again (a worker mode, a guard, the agent
// runtime's MCP command): the file it was started from while that is still the running image, else the
// image the kernel keeps for this process, "/proc/<its pid>/exe", once the file was removed or replaced
// (a package upgrade, a rebuild), so that the children go on being the same program. The fallback path
// is good only while this process lives, as its children's starts are.
[[nodiscard]] Result<std::filesystem::path> executable_for_child();

}  // namespace tavrin::platform
