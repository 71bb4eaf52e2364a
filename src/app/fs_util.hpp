// The temporary-file-then-rename write of the desktop shell, which the zoom preferences and the pause
// record use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::app {

// Writes `text` to a new file ".tmp" + six random characters in `path`'s folder (which must exist),
// flushes it and renames it over `path`. A failure removes the temporary file and leaves `path` as it
// was; a failed rename is reported as "failed to persist temporary file: " and the cause.
[[nodiscard]] Status replace_file_via_temp(const std::filesystem::path& path, std::string_view text);

}  // namespace tavrin::app
