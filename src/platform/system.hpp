// Start-up calls that exist for Windows and have little or nothing to do here; each says so, so that
// callers keep one code path on every platform.
#pragma once

#include "core/error.hpp"

namespace tavrin::platform {

// Keeps libraries from being loaded from the current folder or PATH. The dynamic loader never searches
// the current folder unless LD_LIBRARY_PATH asks for it, so this always succeeds.
[[nodiscard]] Status secure_library_search();

// Stands for turning off the system's crash dialogs: here no core dump is written (RLIMIT_CORE 0),
// so a crashing worker leaves no copy of the document it was parsing behind.
[[nodiscard]] Status suppress_crash_reports();

// Restores the system cursor set after an overlay swapped it. Nothing swaps cursors here: succeeds.
[[nodiscard]] Status restore_system_cursors();

}  // namespace tavrin::platform
