// The folder an agent run works in (the chat's chosen folder, else its artifacts folder) and the
// snapshots of its files taken before a turn, so that what the turn created or changed can be
// registered as artifacts afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tavrin::codex {

struct WorkspaceFileState {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const WorkspaceFileState&, const WorkspaceFileState&) = default;
};

// Relative path ("/"-separated) -> size and modification time.
using WorkspaceSnapshot = std::map<std::string, WorkspaceFileState>;
// Relative path -> text, for files of at most 1,000,000 bytes that are valid UTF-8.
using TextSnapshot = std::map<std::string, std::string>;

inline constexpr std::uint64_t kArtifactTextLimit = 1'000'000;

// A non-blank workspace must be an existing folder (not a link to one); otherwise the thread's
// artifacts folder, created when missing.
[[nodiscard]] Result<std::filesystem::path> resolve_run_workspace(std::string_view chat_thread_id,
                                                                  const std::optional<std::string>& workspace);
// The given path when it names a mapped drive and the resolved one is its network form; else the
// resolved path. Linux has no drive letters, so that is always the resolved path here.
std::filesystem::path keep_mapped_drive_path(const std::filesystem::path& given, const std::filesystem::path& resolved);

// Every regular file below `folder` relative to `root`, skipping version control, version objects,
// staging files and build or dependency folders; unreadable entries are left out.
void walk_workspace_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                          WorkspaceSnapshot& files);
std::optional<std::string> read_artifact_text_limited(const std::filesystem::path& root, const std::string& rel_path,
                                                      std::uint64_t recorded_size);
WorkspaceSnapshot snapshot_workspace_files(const std::filesystem::path& folder);
TextSnapshot snapshot_text_contents(const std::filesystem::path& folder, const WorkspaceSnapshot& snapshot);

}  // namespace tavrin::codex
