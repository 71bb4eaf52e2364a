#include "database/app/thread_deletion.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/time.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/chat.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"
#include "platform/account_context.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::database::app {

Status delete_thread(Connection& conn, std::string_view thread_id, std::int64_t now_ms) {
  return with_deferred_transaction(conn, [&](Connection& c) -> Status {
    for (std::string_view table : {"thread_messages", "artifact_versions", "artifact_grants", "thread_errors",
                                   "pending_chat_turns", "codex_threads"}) {
      TAVRIN_RETURN_IF_ERROR(exec_bound(c, "DELETE FROM " + std::string(table) + " WHERE thread_id=?1", thread_id));
    }
    TAVRIN_RETURN_IF_ERROR(exec_bound(c, "DELETE FROM threads WHERE id=?1", thread_id));
    return exec_bound(c,
                      "UPDATE scheduled_task_runs SET status=CASE WHEN finished_at IS NULL THEN 'cancelled' ELSE "
                      "status END, error=CASE WHEN finished_at IS NULL THEN 'Chat deleted' ELSE error END, "
                      "finished_at=COALESCE(finished_at, ?2), retry_at=NULL, thread_id=NULL WHERE thread_id=?1",
                      thread_id, now_ms);
  });
}

Task<Status> delete_thread(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id), clock = db.clock()](Connection& c) {
    return delete_thread(c, thread_id, now_epoch_ms(*clock));
  });
}

Result<bool> thread_folder_shared(Connection& conn, std::string_view thread_id) {
  // Thread ids that differ only in the characters the folder name replaces share one folder.
  const std::string folder = sanitize_thread_id(thread_id);
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id FROM threads"));
  TAVRIN_ASSIGN_OR_RETURN(auto ids, collect_rows<std::string>(stmt, [](RowReader& row) { return row.text("id"); }));
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return id != thread_id && sanitize_thread_id(id) == folder; });
}

Status remove_thread_files(Connection& conn, const std::filesystem::path& profile_dir, std::string_view thread_id) {
  const std::string folder = sanitize_thread_id(thread_id);
  // Kept while any chat that shares it is still there.
  TAVRIN_ASSIGN_OR_RETURN(bool shared, thread_folder_shared(conn, thread_id));
  if (shared) return {};
  return platform::remove_tree_beneath(profile_dir, std::filesystem::path("chats") / folder);
}

Task<Status> delete_thread_with_files(AppDatabase db, std::string thread_id) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await delete_thread(db, thread_id));
  auto account = platform::current_account_id();
  if (!account) co_return fail("The chat was deleted, but its files could not be removed: " + account.error().what());
  auto profile = platform::profile_dir_for_user(*account);
  if (!profile) co_return fail("The chat was deleted, but its files could not be removed: " + profile.error().what());
  auto remove_files = [profile = *profile, thread_id = std::move(thread_id)](Connection& c) {
    return remove_thread_files(c, profile, thread_id);
  };
  Status removed = co_await db.call(std::move(remove_files));
  if (!removed) co_return fail("The chat was deleted, but its files could not be removed: " + removed.error().what());
  co_return Status{};
}

std::string capture_folder_name(std::string_view agent_thread_id) {
  return sha256_hex(byte_view(agent_thread_id)).substr(0, 32);
}

namespace {

// The chat's newest run while the chat exists.
Result<std::optional<std::int64_t>> latest_run_id_for_thread(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id FROM scheduled_task_runs WHERE thread_id=?1 AND EXISTS "
                                                  "(SELECT 1 FROM threads WHERE id=?1) ORDER BY id DESC LIMIT 1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, thread_id));
  return first_row<std::int64_t>(stmt, [](RowReader& row) { return row.int64("id"); });
}

Result<std::filesystem::path> signed_in_profile() {
  TAVRIN_ASSIGN_OR_RETURN(auto account, platform::current_account_id());
  return platform::profile_dir_for_user(account);
}

}  // namespace

Task<Status> delete_chat(ChatDeletionServices services, std::string thread_id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase db, services.database);
  TAVRIN_CO_RETURN_IF_ERROR(co_await ensure_thread_not_channel_owned(db, thread_id));
  auto read_run = [thread_id](Connection& c) { return latest_run_id_for_thread(c, thread_id); };
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::int64_t> run_id, co_await db.call(std::move(read_run)));
  if (run_id) {
    if (services.stop_run) {
      Task<bool> stopping = services.stop_run(*run_id);
      if (!co_await std::move(stopping)) co_return fail(std::string(kRunStillStopping));
    }
  }
  // Read before the rows go: the deletion takes the mapping with it.
  auto agent_thread = co_await lookup_codex_thread_id(db, thread_id);
  TAVRIN_CO_RETURN_IF_ERROR(co_await delete_thread(db, thread_id));

  auto profile = services.profile_dir ? services.profile_dir() : signed_in_profile();
  if (profile) {
    auto remove_files = [profile = *profile, thread_id](Connection& c) {
      return remove_thread_files(c, profile, thread_id);
    };
    // The chat's rows are already gone: a folder that cannot be removed (in use, already missing) leaves
    // the deletion done, so its failure is not the command's.
    (void)co_await db.call(std::move(remove_files));
    if (agent_thread && *agent_thread) {
      auto remove_captures = [profile = *profile, folder = capture_folder_name(**agent_thread)] {
        // As the chat folder: screenshots that stay behind do not undo the deletion.
        (void)platform::remove_tree_beneath(profile, std::filesystem::path("data") / "computer-use" / "captures" / folder);
      };
      co_await run_blocking(std::move(remove_captures));
    }
  }
  if (services.release_agent_thread) {
    std::optional<std::string> known;
    if (agent_thread && *agent_thread) known = **agent_thread;
    Task<void> releasing = services.release_agent_thread(thread_id, known);
    co_await std::move(releasing);
    if (!known) {
      // A turn that was starting as the chat went may have recorded its new thread since; it goes too.
      Result<std::optional<std::string>> late = co_await lookup_codex_thread_id(db, thread_id);
      if (late && *late) {
        auto forget = [thread_id](Connection& c) {
          return exec_bound(c, "DELETE FROM codex_threads WHERE thread_id=?1", thread_id);
        };
        // Left behind, the row names a thread of a chat that is gone, which nothing resumes.
        (void)co_await db.call(std::move(forget));
        Task<void> releasing_late = services.release_agent_thread(thread_id, **late);
        co_await std::move(releasing_late);
      }
    }
  }
  if (run_id && services.tasks_changed) services.tasks_changed();
  co_return Status{};
}

}  // namespace tavrin::database::app
