// A chat's artifact versions as the interface makes them: the user's edit of an artifact and the import
// of a file the agent produced, each stored in the thread's content store and recorded as one version row.
//
//   auto version = co_await save_artifact_edit(db, edit);   // source "user"
//   auto imported = co_await import_artifact(db, request);  // source "model", once per producing message
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/artifacts.hpp"

namespace tavrin::database::app {
class AppDatabase;
}

namespace tavrin::chat {

// The version that now stands for this content, recorded now on `clock` (its id and time are set here); a
// model version already recorded for the same message is answered as it is.
[[nodiscard]] Task<Result<database::app::ArtifactVersion>> record_artifact_version(const database::app::AppDatabase& db,
                                                                                   database::app::ArtifactVersion version,
                                                                                   const tavrin::Clock& clock);

struct ArtifactEdit {
  std::string thread_id;
  std::string artifact_id;
  std::string rel_path;  // recorded as given; the working copy goes to its normalised form
  std::string content;
  std::string kind;
  std::string title;
  std::optional<std::string> language;
  // Dates the version.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};
// In `database` (its error when there is none), as every operation below.
[[nodiscard]] Task<Result<database::app::ArtifactVersion>> save_artifact_edit(
    Result<database::app::AppDatabase> database, ArtifactEdit edit);

struct ArtifactImport {
  std::string thread_id;
  std::string src_path;
  std::string artifact_id;
  std::string kind;
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> source_message_id;
  // Dates the version.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};
[[nodiscard]] Task<Result<database::app::ArtifactVersion>> import_artifact(
    Result<database::app::AppDatabase> database, ArtifactImport request,
    database::app::ArtifactImportTimings timings = {});

// The file an artifact's working copy is at: below the thread's working folder when one is set (not only
// white space), else below the thread's own artifacts folder. Checks the path's form only; touches nothing.
[[nodiscard]] Result<std::filesystem::path> resolve_artifact_working_path(std::string_view thread_id,
                                                                         std::string_view rel_path,
                                                                         const std::optional<std::string>& workspace_path);
// The same for a stored thread, its working folder read from the app database.
[[nodiscard]] Task<Result<std::filesystem::path>> artifact_working_path(Result<database::app::AppDatabase> database,
                                                                        std::string thread_id, std::string rel_path);

}  // namespace tavrin::chat
