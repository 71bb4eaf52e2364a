#include "chat/artifact_versions.hpp"

#include <chrono>
#include <exception>

#include "core/bytes.hpp"
#include "core/optional_text.hpp"
#include "database/app/chat.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"
#include "platform/account_context.hpp"

namespace tavrin::chat {

namespace {

namespace db = database::app;

std::int64_t now_millis(const tavrin::Clock& clock) { return static_cast<std::int64_t>(unix_millis(clock.system_now())); }

// The file work on the pool for blocking work; a task that throws ends with its description.
template <class T, class F>
Task<Result<T>> on_blocking_pool(F work) {
  try {
    Task<Result<T>> running = run_blocking(std::move(work));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    co_return fail(std::string("artifact task failed: ") + e.what());
  } catch (...) {
    co_return fail(std::string("artifact task failed"));
  }
}

Task<Result<db::AppDatabase>> open_for_thread(Result<db::AppDatabase> database, std::string thread_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(db::AppDatabase handle, std::move(database));
  Task<Status> checking = db::ensure_thread_not_channel_owned(handle, std::move(thread_id));
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(checking));
  co_return handle;
}

// The version an edit or an import records: the request's own fields, who wrote it and where its file went.
template <class Request>
db::ArtifactVersion version_of(Request& request, std::string source, std::string rel_path, std::string commit_sha) {
  return {.thread_id = std::move(request.thread_id),
          .artifact_id = std::move(request.artifact_id),
          .source = std::move(source),
          .kind = std::move(request.kind),
          .title = std::move(request.title),
          .language = std::move(request.language),
          .rel_path = std::move(rel_path),
          .commit_sha = std::move(commit_sha),
          .source_message_id = std::nullopt};
}

}  // namespace

Task<Result<db::ArtifactVersion>> record_artifact_version(const db::AppDatabase& handle, db::ArtifactVersion version,
                                                          const tavrin::Clock& clock) {
  const bool dedup = version.source == "model" && version.source_message_id.has_value();
  version.id = 0;
  version.created_at = now_millis(clock);
  return db::insert_artifact_version(handle, std::move(version), dedup);
}

Task<Result<db::ArtifactVersion>> save_artifact_edit(Result<db::AppDatabase> database, ArtifactEdit edit) {
  Task<Result<db::AppDatabase>> opening = open_for_thread(std::move(database), edit.thread_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(db::AppDatabase handle, co_await std::move(opening));
  auto work = [thread = edit.thread_id, path = edit.rel_path, content = std::move(edit.content)] {
    return db::write_artifact_version(thread, path, byte_view(content));
  };
  Task<Result<std::string>> writing = on_blocking_pool<std::string>(std::move(work));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::string sha, co_await std::move(writing));
  db::ArtifactVersion version = version_of(edit, "user", std::move(edit.rel_path), std::move(sha));
  Task<Result<db::ArtifactVersion>> recording = record_artifact_version(handle, std::move(version), *edit.clock);
  co_return co_await std::move(recording);
}

Task<Result<db::ArtifactVersion>> import_artifact(Result<db::AppDatabase> database, ArtifactImport request,
                                                  db::ArtifactImportTimings timings) {
  Task<Result<db::AppDatabase>> opening = open_for_thread(std::move(database), request.thread_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(db::AppDatabase handle, co_await std::move(opening));
  if (request.source_message_id) {
    // The message's output was imported before: the file is not read again, even if it changed since.
    auto lookup = [thread = request.thread_id, artifact = request.artifact_id,
                   message = *request.source_message_id](database::Connection& c) {
      return db::find_model_artifact_version(c, thread, artifact, message);
    };
    Task<Result<std::optional<db::ArtifactVersion>>> finding = handle.call(std::move(lookup));
    TAVRIN_CO_ASSIGN_OR_RETURN(auto found, co_await std::move(finding));
    if (found) co_return std::move(*found);
  }
  auto work = [thread = request.thread_id, artifact = request.artifact_id, source = request.src_path,
               timings = std::move(timings)] { return db::import_artifact_file(thread, artifact, source, timings); };
  Task<Result<db::StoredArtifactFile>> importing = on_blocking_pool<db::StoredArtifactFile>(std::move(work));
  TAVRIN_CO_ASSIGN_OR_RETURN(db::StoredArtifactFile stored, co_await std::move(importing));
  db::ArtifactVersion version = version_of(request, "model", std::move(stored.rel_path), std::move(stored.version_id));
  version.source_message_id = std::move(request.source_message_id);
  Task<Result<db::ArtifactVersion>> recording = record_artifact_version(handle, std::move(version), *request.clock);
  co_return co_await std::move(recording);
}

Result<std::filesystem::path> resolve_artifact_working_path(std::string_view thread_id, std::string_view rel_path,
                                                           const std::optional<std::string>& workspace_path) {
  TAVRIN_ASSIGN_OR_RETURN(std::string normalized, db::normalize_artifact_rel_path(rel_path));
  if (has_text(workspace_path)) {
    return std::filesystem::path(*workspace_path) / normalized;
  }
  auto profile = platform::current_profile_dir();
  if (!profile) return fail("tavrin_home unavailable");
  return *profile / "chats" / db::sanitize_thread_id(thread_id) / "artifacts" / normalized;
}

Task<Result<std::filesystem::path>> artifact_working_path(Result<db::AppDatabase> database, std::string thread_id,
                                                         std::string rel_path) {
  TAVRIN_CO_ASSIGN_OR_RETURN(db::AppDatabase handle, std::move(database));
  Task<Result<std::optional<std::string>>> reading = db::get_workspace_path(handle, thread_id);
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> workspace, co_await std::move(reading));
  co_return resolve_artifact_working_path(thread_id, rel_path, workspace);
}

}  // namespace tavrin::chat
