// The models manifest `state.json` in the app data folder: what the installer last put in place (the
// pinned local runtime, the chat model, the embedding model). It is a record for reporting; nothing
// decides an install from it. Readers never fail and take no lock; every update is a read-modify-write
// under its folder's lock (platform::lock_folder) and replaces the file in one step, so a reader sees the old file or the new.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::models {

// The marker written for the pinned local runtime.
inline constexpr std::string_view kManifestRuntimeVersion = "3";
inline constexpr std::string_view kManifestEmbedModelId = "embeddinggemma-300m";

struct InstallManifest {
  std::optional<std::string> runtime_version;
  std::optional<std::string> chat_model_id;
  std::optional<std::string> embed_model_id;
  friend bool operator==(const InstallManifest&, const InstallManifest&) = default;
};

// <app data root>/state.json; none when the app data folder cannot be resolved.
std::optional<std::filesystem::path> manifest_path();

// A missing or unreadable file, invalid JSON, a member of another type than string or null, or a
// member given twice all read as the empty manifest. Unknown members are ignored.
InstallManifest read_install_manifest(const std::filesystem::path& path);
// read_install_manifest at manifest_path(); the empty manifest without an app data folder.
InstallManifest load_install_manifest();

// The file form: three members in order, two-space indent, no line end after the closing brace.
std::string serialize_install_manifest(const InstallManifest& manifest);
// Writes "state.json.tmp" beside the path, syncs it and renames it over the path (one attempt).
[[nodiscard]] Status write_install_manifest(const std::filesystem::path& path, const InstallManifest& manifest);

// The update operations: never fail their caller; a failure is logged as
// "[models] manifest write failed: <text>".
void record_runtime_version_in_manifest();
void record_runtime_install_in_manifest();
void record_chat_model_in_manifest(std::string_view model_id);
void clear_chat_model_in_manifest();
void clear_embed_model_in_manifest();

// Renames `from` over `to` in one step. A rename refused for a moment (the target busy or locked) is
// tried again after each of `retry_delays`; any other error fails at once. The failure text is
// "atomic replace <from> to <to> failed with OS code <errno> after <n> attempt(s): <error>".
// `rename_call` is the rename itself (tests make it fail for a while).
using RenameCall = int (*)(const char* from, const char* to);
[[nodiscard]] Task<Status> replace_with_retry(std::filesystem::path from, std::filesystem::path to,
                                              std::span<const std::chrono::milliseconds> retry_delays,
                                              RenameCall rename_call = &::rename);

}  // namespace tavrin::models
