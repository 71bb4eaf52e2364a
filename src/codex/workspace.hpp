// The folder an agent run works in: the chat's chosen folder, else its artifacts folder. The snapshots of
// its files, taken around a turn to register what it changed, are in codex/turn/artifacts.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tavrin::codex {

// A non-blank workspace must be an existing folder (not a link to one); otherwise the thread's
// artifacts folder, created when missing.
[[nodiscard]] Result<std::filesystem::path> resolve_run_workspace(std::string_view chat_thread_id,
                                                                  const std::optional<std::string>& workspace);
// The given path when it names a mapped drive and the resolved one is its network form; else the
// resolved path. Linux has no drive letters, so that is always the resolved path here.
std::filesystem::path keep_mapped_drive_path(const std::filesystem::path& given, const std::filesystem::path& resolved);

}  // namespace tavrin::codex
