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

// The canonical path of the running program (to start it again in a worker mode, or to find files
// shipped beside it). Fails when the file was deleted or replaced since the program started.
[[nodiscard]] Result<std::filesystem::path> current_executable();

}  // namespace tavrin::platform
