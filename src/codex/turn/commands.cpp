#include "codex/turn/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "database/app/artifacts.hpp"
#include "database/app/chat.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"

namespace tavrin::codex::turn {

Task<Status> set_thread_approval_mode(database::app::AppDatabase db, std::string thread_id, std::string mode_id) {
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(db, thread_id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return not_owned;
  bool known = false;
  for (const char* id : kApprovalModeIds) known = known || mode_id == id;
  if (!known) co_return fail("\"" + mode_id + "\" is not an approval mode");
  Task<Status> writing = database::app::set_approval_mode(db, std::move(thread_id), std::move(mode_id));
  Status written = co_await std::move(writing);
  co_return written;
}

Task<Result<nlohmann::ordered_json>> harness_register_artifacts(database::app::AppDatabase db, std::string thread_id,
                                                                std::optional<std::string> source_message_id,
                                                                std::vector<HarnessArtifactInput> files) {
  Task<Status> checking = database::app::ensure_thread_not_channel_owned(db, thread_id);
  Status not_owned = co_await std::move(checking);
  if (!not_owned) co_return std::unexpected(not_owned.error());
  const std::int64_t created_at = std::max<std::int64_t>(now_epoch_ms(*db.clock()), 0);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (auto& file : files) {
    database::app::ArtifactVersion row;
    row.thread_id = thread_id;
    row.artifact_id = std::move(file.artifact_id);
    row.source = "model";
    row.kind = std::move(file.kind);
    row.title = std::move(file.title);
    row.language = std::move(file.language);
    row.rel_path = std::move(file.rel_path);
    row.commit_sha = std::move(file.commit_sha);
    row.created_at = created_at;
    row.source_message_id = source_message_id;
    Task<Result<database::app::ArtifactVersion>> inserting = database::app::insert_artifact_version(db, std::move(row), true);
    Result<database::app::ArtifactVersion> stored = co_await std::move(inserting);
    if (!stored) co_return std::unexpected(stored.error());
    rows.push_back(database::app::to_json(*stored));
  }
  co_return rows;
}

}  // namespace tavrin::codex::turn
