// The folders the program keeps its files in, resolved in one place from the XDG base-folder variables,
// so that tests can point every one of them elsewhere by setting those variables.
//   data root      ${XDG_DATA_HOME:-$HOME/.local/share}/Tavrin
//   config folder  ${XDG_CONFIG_HOME:-$HOME/.config}/com.tavrin.desktop
//   runtime folder $XDG_RUNTIME_DIR/Tavrin, or <data root>/runtime when there is no XDG_RUNTIME_DIR
#pragma once

#include <array>
#include <filesystem>

#include "core/error.hpp"

namespace tavrin::platform {

// The user's home: $HOME, else the password database entry of the current user.
[[nodiscard]] Result<std::filesystem::path> home_dir();
// ${XDG_DATA_HOME:-$HOME/.local/share}; a relative XDG value is ignored, as the XDG rules say.
[[nodiscard]] Result<std::filesystem::path> xdg_data_home();
// ${XDG_CONFIG_HOME:-$HOME/.config}.
[[nodiscard]] Result<std::filesystem::path> xdg_config_home();

// The app data root, ${XDG_DATA_HOME}/Tavrin. Not created here.
[[nodiscard]] Result<std::filesystem::path> app_data_root();
// The app's configuration folder, ${XDG_CONFIG_HOME}/com.tavrin.desktop. Not created here.
[[nodiscard]] Result<std::filesystem::path> app_config_dir();
// The runtime folder for sockets and discovery files. Not created here: see ensure_runtime_dir.
[[nodiscard]] Result<std::filesystem::path> runtime_dir();
// The variables the folders above are read from: a helper process started with a cleaned environment
// (the agent runtime's MCP servers) must be handed these to find the same folders.
inline constexpr std::array<const char*, 3> kKnownFolderVariables = {"XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                                      "XDG_RUNTIME_DIR"};

// The runtime folder, created owner-only when missing and refused when it is not a private folder of
// this user (a link, another owner).
[[nodiscard]] Result<std::filesystem::path> ensure_runtime_dir();

}  // namespace tavrin::platform
