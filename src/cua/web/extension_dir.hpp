// Where the unpacked browser extension lies: TAVRIN_EXTENSION_DIR when set, else the first of the
// folders shipped beside the program that holds a manifest.json.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrin::cua::web {

std::optional<std::filesystem::path> find_browser_extension_dir();

}  // namespace tavrin::cua::web
