// The files a turn created, changed or deleted in its workspace: a snapshot of the folder before the turn
// and one after it, a line diff for each readable text file, a stored version of every created or changed
// file, and the two chunks that tell the interface ("data-artifacts", "data-turn-diff").
//
//   auto before = snapshot_workspace_files(root);            // blocking: run it off the event loop
//   auto before_texts = snapshot_workspace_texts(root, *before);
//   ... the turn runs ...
//   register_turn_artifacts(thread_id, root, *before, before_texts, turn_diff, sink);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The most entries (files, folders, links) a workspace walk looks at: a turn run in a home folder or a
// disk's root would otherwise walk it whole, twice.
inline constexpr std::size_t kWorkspaceEntryLimit = 100'000;

// Every file below `root`, keyed by its path relative to `root`; version control, version objects,
// staging files and build or dependency folders are skipped, unreadable entries left out. A symbolic link
// is recorded with its target's stamp only when the target is a regular file inside `root`, and a walk
// never follows a link into a folder. Nothing when the walk meets more than `entry_limit` entries: a
// partial picture would report the files beyond the limit as deleted or added. `unread_folders`, when
// given, receives the folders (relative to `root`, "" for `root` itself) that exist but could not be
// listed, or not to their end.
std::optional<WorkspaceSnapshot> snapshot_workspace_files(const std::filesystem::path& root,
                                                          std::size_t entry_limit = kWorkspaceEntryLimit,
                                                          std::vector<std::string>* unread_folders = nullptr);
// The texts of the snapshot's files that an artifact can be made of (a known kind, at most
// kArtifactTextLimit bytes of UTF-8), for the line diffs after the turn.
WorkspaceTexts snapshot_workspace_texts(const std::filesystem::path& root, const WorkspaceSnapshot& snapshot);

// The file's text when it is at most 1,000,000 bytes of valid UTF-8.
std::optional<std::string> read_artifact_text_limited(const std::filesystem::path& root, std::string_view rel_path,
                                                      std::uint64_t size);

// "image", "pdf", "file", "code", "markdown" or "html"; none for credentials and unlisted extensions.
std::optional<std::string> artifact_kind_for_path(std::string_view rel_path);

// The line diff of two texts: {additions, deletions, hunks}.
UiChunk artifact_line_diff(std::string_view old_text, std::string_view new_text);

// Versions the created and changed files and tells the interface; answers how many were versioned. Reads
// and writes files: run it off the event loop. A workspace over `entry_limit` entries registers nothing.
// `before_unread` holds the folders the walk before the turn could not list: like those the walk after it
// cannot list, what they hold is neither added nor deleted.
std::size_t register_turn_artifacts(std::string_view thread_id, const std::filesystem::path& root,
                                    const WorkspaceSnapshot& before, const std::vector<std::string>& before_unread,
                                    const WorkspaceTexts& before_texts,
                                    const std::optional<nlohmann::ordered_json>& turn_diff, RunChunkSink& sink,
                                    std::size_t entry_limit = kWorkspaceEntryLimit);

}  // namespace tavrin::codex::turn
