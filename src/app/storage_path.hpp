// The portable relative path rule: what a name coming from outside may look like before it is joined to
// a folder on disk, so that it means the same file on every file system the program supports, cannot
// name a device and cannot climb out of its folder.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace tavrin::app {

// Checks every '/'-separated component of `relative`, first failure wins (code "invalid_input"):
// "path must contain nonempty relative components" (empty, "." or ".."), "path contains a nonportable
// filename" (a trailing space or '.', a control character, or one of "*:<>?\|), "path contains a
// reserved device name" (CON, PRN, AUX, NUL, COM1-9, LPT1-9 and their superscript forms, CONIN$,
// CONOUT$, with or without an extension).
[[nodiscard]] Status check_portable_relative_path(std::string_view relative);

}  // namespace tavrin::app
