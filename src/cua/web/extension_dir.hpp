// Where the unpacked browser extension lies: TAVRIN_EXTENSION_DIR when set, else the first of the
// folders shipped beside the program that holds a manifest.json.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrin::cua::web {

std::optional<std::filesystem::path> browser_extension_dir();

// The first of <dir>/resources/browser-extension, <dir>/browser-extension and
// <dir>/../../resources/browser-extension with an entry named manifest.json, canonical when it resolves.
std::optional<std::filesystem::path> browser_extension_dir_beside(const std::filesystem::path& program_dir);

}  // namespace tavrin::cua::web
