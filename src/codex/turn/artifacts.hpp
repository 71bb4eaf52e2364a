// The files a turn created, changed or deleted in its workspace: a snapshot of the folder before the turn
// and one after it, a line diff for each readable text file, a stored version of every created or changed
// file, and the two chunks that tell the interface ("data-artifacts", "data-turn-diff").
//
//   WorkspaceSnapshot before;
//   walk_workspace_files(root, root, before);
//   ... the turn runs ...
//   register_turn_artifacts(thread_id, root, before, before_texts, turn_diff, sink);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/chunk_sink.hpp"

namespace tavrin::codex::turn {

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // nanoseconds since the Unix epoch, 0 before it
  bool operator==(const FileStamp&) const = default;
};

// Relative path (UTF-8, invalid bytes replaced) to stamp; files only.
using WorkspaceSnapshot = std::unordered_map<std::string, FileStamp>;
using WorkspaceTexts = std::unordered_map<std::string, std::string>;

inline constexpr std::uint64_t kArtifactTextLimit = 1'000'000;

// Adds every file below `folder` to the snapshot, keyed relative to `root`. A symbolic link is recorded
// with its target's stamp only when the target is a regular file inside `root`.
void walk_workspace_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                          WorkspaceSnapshot& snapshot);

// The file's text when it is at most 1,000,000 bytes of valid UTF-8.
std::optional<std::string> read_artifact_text_limited(const std::filesystem::path& root, std::string_view rel_path,
                                                      std::uint64_t size);

// "image", "pdf", "file", "code", "markdown" or "html"; none for credentials and unlisted extensions.
std::optional<std::string> artifact_kind_for_path(std::string_view rel_path);

// The line diff of two texts: {additions, deletions, hunks}.
UiChunk artifact_line_diff(std::string_view old_text, std::string_view new_text);

// Versions the created and changed files and tells the interface; answers how many were versioned.
std::size_t register_turn_artifacts(std::string_view thread_id, const std::filesystem::path& root,
                                    const WorkspaceSnapshot& before, const WorkspaceTexts& before_texts,
                                    const std::optional<nlohmann::ordered_json>& turn_diff, RunChunkSink& sink);

}  // namespace tavrin::codex::turn
