// Where the record-and-replay features keep their files below the signed-in account's profile folder,
// and the one way those files are replaced: whole, through a flushed temporary file beside the target,
// so that a reader (or the next start after a power cut) sees the old content or the new, never a mix.
// Files are created owner-only (0600), their folders 0700.
//
// Errors carry the text the interface shows: "agent error: Sign in before accessing personal data",
// "agent error: Missing storage directory", "io error: <the system's message>".
//
//   TAVRIN_ASSIGN_OR_RETURN(auto path, draft_file_path());
//   TAVRIN_RETURN_IF_ERROR(write_file_atomically(path, stored_draft_text(draft)));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::cua {

inline constexpr std::string_view kStorageAgentErrorCode = "cua_agent";
inline constexpr std::string_view kStorageIoErrorCode = "cua_io";
inline constexpr std::string_view kStorageJsonErrorCode = "cua_json";

// "agent error: <message>", "io error: <message>", "json error: <message>" as the error's whole text.
Error storage_agent_error(std::string_view message);
Error storage_io_error(std::string_view message);
Error storage_json_error(std::string_view message);
// An error of another layer shown as an agent error (an account text, a name-rule text).
Error as_storage_agent_error(const Error& error);

// <profile>/workflow-drafts/current.json, <profile>/cache/batch, <profile>/conversation,
// <profile>/cache/share. They only compute paths.
[[nodiscard]] Result<std::filesystem::path> draft_file_path();
[[nodiscard]] Result<std::filesystem::path> batch_cache_dir();
[[nodiscard]] Result<std::filesystem::path> conversation_dir();
[[nodiscard]] Result<std::filesystem::path> share_cache_dir();

// Replaces `target` with exactly `bytes`, creating the missing folders above it. After a failure the
// target keeps its previous content (or still does not exist) and no ".tmp" file is left behind.
// Once the rename over `target` is done the write has succeeded, whatever the flush of the folder answers.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Six random ASCII letters and digits, for temporary names; without the system's randomness a storage
// error, as a name another process could guess is one it could plant first.
[[nodiscard]] Result<std::string> random_name_suffix();

namespace storage_detail {
// The temporary file, its write and flush, and the rename over `target`'s name, all in the open folder `dir`.
[[nodiscard]] Status replace_in_folder(int dir, const std::filesystem::path& target, std::string_view bytes);
}  // namespace storage_detail

}  // namespace tavrin::cua
