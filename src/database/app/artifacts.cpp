#include "database/app/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/chat.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"
#include "database/storage/storage_path.hpp"
#include "database/storage/utf8.hpp"
#include "platform/account_context.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::database::app {

namespace fs = std::filesystem;
using storage::StorageDir;

namespace artifacts_detail {

constexpr std::string_view kVersionsDir = ".versions";
constexpr int kImportAttempts = 6;

std::string artifact_ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

Error artifact_plain_error(std::string text, std::string code = {}) { return Error(std::move(text), std::move(code)); }

// The error's own text behind a prefix; the code stays, so callers can still tell its kind.
Error artifact_error_with_prefix(std::string_view prefix, const Error& error) {
  return Error(std::string(prefix) + error.what(), error.code());
}

// The read limit's refusal in the artifact store's own words.
Error too_large_or(const Error& error, std::string_view prefix) {
  if (error.message() == storage::kFileTooLarge && error.context().empty()) {
    return Error(std::string(prefix) + std::string(kArtifactTooLarge), "invalid_data");
  }
  return artifact_error_with_prefix(prefix, error);
}

Result<Bytes> read_artifact_source(const fs::path& path) {
  TAVRIN_ASSIGN_OR_RETURN(platform::UniqueFd fd, storage::open_file_for_read(path));
  return storage::read_file_with_limit(fd.get(), kArtifactSizeLimit);
}

// Worth another attempt: the file may appear or be released in a moment.
bool transient_read_error(const Error& error) {
  const std::string& code = error.code();
  return code == "errno:" + std::to_string(ENOENT) || code == "errno:" + std::to_string(EAGAIN) ||
         code == "errno:" + std::to_string(EINTR) || code == "errno:" + std::to_string(EBUSY) ||
         code == "errno:" + std::to_string(ETXTBSY);
}

// An existing object that holds exactly `bytes`; any failure only means it is written anew.
bool object_matches(const StorageDir& versions, const std::string& id, ByteView bytes) {
  auto file = versions.open_child_file(id);
  if (!file) return false;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  std::array<std::uint8_t, 65536> chunk;
  std::size_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(file->get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return offset == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    if (offset + got > bytes.size() || !std::equal(chunk.begin(), chunk.begin() + n, bytes.begin() + offset)) {
      return false;
    }
    offset += got;
  }
}

bool is_version_id_text(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A version's row and interface form alike.
constexpr auto kArtifactVersionFields = TAVRIN_RECORD_FIELDS(id, thread_id, artifact_id, source, kind, title, language,
                                                             rel_path, commit_sha, created_at, source_message_id);

Result<ArtifactVersion> artifact_from_row(const Statement& stmt) {
  return read_record<ArtifactVersion>(stmt, kArtifactVersionFields);
}

}  // namespace artifacts_detail

using namespace artifacts_detail;

nlohmann::ordered_json to_json(const ArtifactVersion& v) { return record_json(v, kArtifactVersionFields); }

Result<StorageDir> open_thread_artifacts_dir(std::string_view thread_id, bool create) {
  auto account = platform::current_account_id();
  if (!account) return fail("tavrin_home unavailable");
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) return fail("tavrin_home unavailable");
  if (create) {
    // A profile folder kept elsewhere through a link is made private where the link leads; the storage root
    // below resolves the link the same way. A missing one is created as it is named.
    std::error_code ec;
    fs::path folder = fs::canonical(*profile, ec);
    if (ec) folder = *profile;
    if (Status made = platform::make_private_dir(folder); !made) return fail(artifact_plain_error(made.error().what(), made.error().code()));
  }
  auto root = storage::open_storage_root(*profile);
  if (!root) return fail(artifact_plain_error(root.error().what(), root.error().code()));
  Result<StorageDir> dir = root->open_child_dir("chats", create);
  if (dir) dir = dir->open_child_dir(sanitize_thread_id(thread_id), create);
  if (dir) dir = dir->open_child_dir("artifacts", create);
  if (!dir) return fail(artifact_error_with_prefix("open artifact storage: ", dir.error()));
  return dir;
}

Result<std::string> normalize_artifact_rel_path(std::string_view rel_path) {
  std::string normalized(rel_path);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  if (Status portable = storage::check_portable_relative_path(normalized); !portable) {
    return fail(artifact_plain_error(portable.error().what(), portable.error().code()));
  }
  const std::string_view first = std::string_view(normalized).substr(0, normalized.find('/'));
  if (artifact_ascii_lower(first) == kVersionsDir) return fail(std::string(kReservedVersionsDirectory), "invalid_input");
  return normalized;
}

Result<std::string> store_version_object(const StorageDir& artifacts, ByteView bytes) {
  if (bytes.size() > kArtifactSizeLimit) return fail(std::string(kArtifactTooLarge), "invalid_data");
  std::string id = sha256_hex(bytes);
  auto versions = artifacts.open_child_dir(kVersionsDir, true);
  if (!versions) return fail(artifact_plain_error(versions.error().what(), versions.error().code()));
  if (object_matches(*versions, id, bytes)) return id;
  if (Status written = versions->write_file_atomic(id, bytes); !written) {
    return fail(artifact_error_with_prefix("write version object: ", written.error()));
  }
  return id;
}

Result<std::string> write_artifact_version(std::string_view thread_id, std::string_view rel_path, ByteView bytes) {
  TAVRIN_ASSIGN_OR_RETURN(std::string path, normalize_artifact_rel_path(rel_path));
  // The folders come first and stay; the size is refused by the object store, before any file is written.
  TAVRIN_ASSIGN_OR_RETURN(StorageDir artifacts, open_thread_artifacts_dir(thread_id, true));
  StorageDir folder = artifacts;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    auto child = folder.open_child_dir(std::string_view(path).substr(start, slash - start), true);
    if (!child) return fail(artifact_error_with_prefix("open artifact directory: ", child.error()));
    folder = std::move(*child);
    start = slash + 1;
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string id, store_version_object(artifacts, bytes));
  if (Status written = folder.write_file_atomic(std::string_view(path).substr(start), bytes); !written) {
    return fail(artifact_error_with_prefix("write working copy: ", written.error()));
  }
  return id;
}

Result<StoredArtifactFile> import_artifact_file(std::string_view thread_id, std::string_view artifact_id,
                                                const fs::path& source, const ArtifactImportTimings& timings) {
  if (artifact_id.empty() || artifact_id.find('/') != std::string_view::npos ||
      artifact_id.find('\\') != std::string_view::npos || artifact_id.find("..") != std::string_view::npos) {
    return fail("import_artifact: invalid artifact id: " + std::string(artifact_id));
  }
  const std::string file_name = source.filename().string();
  if (file_name.empty() || file_name == "." || file_name == ".." || !storage::is_valid_utf8(file_name)) {
    return fail("import_artifact: bad source filename");
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string rel_path, normalize_artifact_rel_path(std::string(artifact_id) + "/" + file_name));
  Error last;
  for (int attempt = 1;; ++attempt) {
    auto bytes = read_artifact_source(source);
    if (bytes) {
      TAVRIN_ASSIGN_OR_RETURN(std::string id, write_artifact_version(thread_id, rel_path, *bytes));
      return StoredArtifactFile{std::move(rel_path), std::move(id)};
    }
    last = too_large_or(bytes.error(), "");
    if (attempt >= kImportAttempts || !transient_read_error(bytes.error())) break;
    if (timings.sleep) {
      timings.sleep(timings.retry_delay);
    } else {
      std::this_thread::sleep_for(timings.retry_delay);
    }
  }
  return fail(artifact_error_with_prefix("import_artifact: read failed: ", last));
}

Result<StoredArtifactFile> snapshot_working_file(std::string_view thread_id, const fs::path& working_root,
                                                 std::string_view rel_path) {
  TAVRIN_ASSIGN_OR_RETURN(std::string path, normalize_artifact_rel_path(rel_path));
  const std::string prefix = "read working file " + path + ": ";
  auto bytes = read_artifact_source(working_root / path);
  if (!bytes) return fail(too_large_or(bytes.error(), prefix));
  TAVRIN_ASSIGN_OR_RETURN(StorageDir artifacts, open_thread_artifacts_dir(thread_id, true));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, store_version_object(artifacts, *bytes));
  return StoredArtifactFile{std::move(path), std::move(id)};
}

Result<Bytes> read_artifact_version(std::string_view thread_id, std::string_view version_id) {
  if (!is_version_id_text(version_id)) return fail("invalid content hash: " + std::string(version_id), "invalid_input");
  TAVRIN_ASSIGN_OR_RETURN(StorageDir artifacts, open_thread_artifacts_dir(thread_id, false));
  auto versions = artifacts.open_child_dir(kVersionsDir, false);
  if (!versions) return fail(artifact_plain_error(versions.error().what(), versions.error().code()));
  const std::string prefix = "read version " + std::string(version_id) + ": ";
  // The id names its file as given: objects are written in lower case, and every id we hand out is the
  // object's own name.
  const std::string object(version_id);
  auto file = versions->open_child_file(object);
  if (!file) {
    // The prefix already names the version: the cause is the system's text alone, not the name again.
    std::string cause = file.error().what();
    if (std::string_view(cause).starts_with(object + ": ")) cause.erase(0, object.size() + 2);
    return fail(Error(prefix + cause, file.error().code()));
  }
  auto bytes = storage::read_file_with_limit(file->get(), kArtifactSizeLimit);
  if (!bytes) return fail(too_large_or(bytes.error(), prefix));
  return bytes;
}

Result<std::optional<ArtifactVersion>> find_model_artifact_version(Connection& conn, std::string_view thread_id,
                                                                   std::string_view artifact_id,
                                                                   std::string_view source_message_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT " + std::string(kArtifactVersionColumns) +
                                                       " FROM artifact_versions WHERE thread_id=?1 AND artifact_id=?2 "
                                                       "AND source='model' AND source_message_id=?3",
                                                   thread_id, artifact_id, source_message_id));
  return first_row<ArtifactVersion>(stmt, artifact_from_row);
}

Result<ArtifactVersion> insert_artifact_version_row(Connection& conn, const ArtifactVersion& version, bool dedup) {
  if (dedup && version.source_message_id) {
    TAVRIN_ASSIGN_OR_RETURN(auto found, find_model_artifact_version(conn, version.thread_id, version.artifact_id,
                                                                    *version.source_message_id));
    if (found) return std::move(*found);
  }
  TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                    "INSERT INTO artifact_versions (thread_id, artifact_id, source, kind, title, "
                                    "language, rel_path, commit_sha, created_at, source_message_id) VALUES "
                                    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                                    version.thread_id, version.artifact_id, version.source, version.kind, version.title,
                                    version.language, version.rel_path, version.commit_sha, version.created_at,
                                    version.source_message_id));
  ArtifactVersion stored = version;
  stored.id = conn.last_insert_rowid();
  return stored;
}

Task<Result<ArtifactVersion>> insert_artifact_version(const AppDatabase& db, ArtifactVersion version, bool dedup) {
  return db.call([version = std::move(version), dedup](Connection& c) {
    return insert_artifact_version_row(c, version, dedup);
  });
}

Result<std::vector<ArtifactVersion>> list_thread_artifact_versions(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT " + std::string(kArtifactVersionColumns) +
                                                       " FROM artifact_versions WHERE thread_id=?1 ORDER BY "
                                                       "artifact_id, id",
                                                   thread_id));
  return collect_rows<ArtifactVersion>(stmt, artifact_from_row);
}

Task<Result<std::vector<ArtifactVersion>>> list_thread_artifact_versions(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return list_thread_artifact_versions(c, thread_id); });
}

}  // namespace tavrin::database::app
