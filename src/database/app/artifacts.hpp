// Artifact versions: every saved state of a chat's artifact file. The bytes of each version are kept
// once, content-addressed by their SHA-256, under chats/<thread folder>/artifacts/.versions/ of the
// profile; the artifact's latest bytes sit as its working copy under its relative path in the same
// folder; and `artifact_versions` holds one row per version naming the artifact, its path and the hash.
//
//   TAVRIN_ASSIGN_OR_RETURN(std::string sha, write_artifact_version(thread, "notes/plan.md", bytes));
//   ArtifactVersion row{.thread_id = thread, ..., .rel_path = "notes/plan.md", .commit_sha = sha};
//   TAVRIN_CO_ASSIGN_OR_RETURN(ArtifactVersion stored, co_await insert_artifact_version(db, row, false));
//
// File operations are synchronous (run them on a blocking worker); their error texts are the ones the
// interface shows. Nothing here deletes files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/storage/storage_dir.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

// One version may hold at most this many bytes, written, imported, snapshotted or read back.
inline constexpr std::uint64_t kArtifactSizeLimit = 26'214'400;
inline constexpr std::string_view kArtifactTooLarge =
    "artifact_too_large: Files larger than 25 MiB cannot be versioned or previewed.";
inline constexpr std::string_view kReservedVersionsDirectory = "artifact path uses the reserved versions directory";
inline constexpr std::string_view kArtifactVersionColumns =
    "id, thread_id, artifact_id, source, kind, title, language, rel_path, commit_sha, created_at, source_message_id";

struct ArtifactVersion {
  std::int64_t id = 0;  // unknown before insertion
  std::string thread_id;
  std::string artifact_id;
  std::string source;  // "model" or "user"
  std::string kind;
  std::string title;
  std::optional<std::string> language;
  std::string rel_path;
  std::string commit_sha;   // the version id: lower-case hex SHA-256 of the bytes
  std::int64_t created_at = 0;  // epoch ms
  std::optional<std::string> source_message_id;
};

// The interface's form: id, threadId, artifactId, source, kind, title, language, relPath, commitSha,
// createdAt, sourceMessageId, in that order, null for an absent language or message id.
nlohmann::ordered_json to_json(const ArtifactVersion& version);

// chats/<sanitized thread id>/artifacts below the current account's profile folder. Without `create`
// nothing is made, so reading from a thread that never wrote fails without leaving folders behind.
[[nodiscard]] Result<storage::StorageDir> open_thread_artifacts_dir(std::string_view thread_id, bool create);

// Backslashes become '/', the portable path rule applies, and a first component of ".versions" (any
// ASCII case) is refused, so no working copy lands among the version objects.
[[nodiscard]] Result<std::string> normalize_artifact_rel_path(std::string_view rel_path);

// Stores the bytes under .versions/<sha256> of `artifacts` and answers the hash. An existing object with
// exactly these bytes is kept as it is.
[[nodiscard]] Result<std::string> store_version_object(const storage::StorageDir& artifacts, ByteView bytes);

// Stores a version object, then replaces the working copy at `rel_path`; answers the version id.
[[nodiscard]] Result<std::string> write_artifact_version(std::string_view thread_id, std::string_view rel_path,
                                                         ByteView bytes);

struct StoredArtifactFile {
  std::string rel_path;
  std::string version_id;
};

// How the import waits between attempts to read a file another program still holds.
struct ArtifactImportTimings {
  std::chrono::milliseconds retry_delay{400};
  // Empty: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep{};
};

// Copies a file from disk into the thread as <artifact id>/<file name>, through the read policy, up to
// six attempts while the file is missing or busy.
[[nodiscard]] Result<StoredArtifactFile> import_artifact_file(std::string_view thread_id, std::string_view artifact_id,
                                                              const std::filesystem::path& source,
                                                              const ArtifactImportTimings& timings = {});

// Versions the file `rel_path` below `working_root` (a turn's working folder) without copying it into
// the artifacts folder.
[[nodiscard]] Result<StoredArtifactFile> snapshot_working_file(std::string_view thread_id,
                                                               const std::filesystem::path& working_root,
                                                               std::string_view rel_path);

// The bytes of one stored version (not hashed again).
[[nodiscard]] Result<Bytes> read_artifact_version(std::string_view thread_id, std::string_view version_id);

// Inserts one row and answers it with its id. With `dedup`, a model version already registered for the
// same thread, artifact and message is answered instead and nothing is inserted.
[[nodiscard]] Result<ArtifactVersion> insert_artifact_version_row(Connection& conn, const ArtifactVersion& version,
                                                                  bool dedup);
[[nodiscard]] Task<Result<ArtifactVersion>> insert_artifact_version(const AppDatabase& db, ArtifactVersion version,
                                                                    bool dedup);

[[nodiscard]] Result<std::optional<ArtifactVersion>> find_model_artifact_version(Connection& conn,
                                                                                 std::string_view thread_id,
                                                                                 std::string_view artifact_id,
                                                                                 std::string_view source_message_id);

// Every version of the thread, grouped by artifact id (byte order), oldest first within an artifact.
[[nodiscard]] Result<std::vector<ArtifactVersion>> list_thread_artifact_versions(Connection& conn,
                                                                                 std::string_view thread_id);
[[nodiscard]] Task<Result<std::vector<ArtifactVersion>>> list_thread_artifact_versions(const AppDatabase& db,
                                                                                       std::string thread_id);

}  // namespace tavrin::database::app
