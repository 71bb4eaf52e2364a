// Small file helpers of the desktop shell: random name parts and the temporary-file-then-rename write
// that the zoom preferences and the pause record use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::app {

// `length` random ASCII letters and digits.
std::string random_alnum(std::size_t length);

// Writes `text` to a new file ".tmp" + six random characters in `path`'s folder (which must exist),
// flushes it and renames it over `path`. A failure removes the temporary file and leaves `path` as it
// was; a failed rename is reported as "failed to persist temporary file: " and the cause.
[[nodiscard]] Status replace_file_via_temp(const std::filesystem::path& path, std::string_view text);

}  // namespace tavrin::app
