// Crash-safe replacement of a file by a finished temporary file beside it, and flushing a file's data
// to disk: a rename followed by flushing the file and its folder, so that after a power cut the target
// holds the old contents or the new, never a mix.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace tavrin::platform {

// Flushes the data of the open file `fd` to disk.
[[nodiscard]] Status flush_file(int fd);

// Renames `temporary` over `target` (replacing it) and flushes the folder so the rename lasts.
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& temporary,
                                             const std::filesystem::path& target);

}  // namespace tavrin::platform
