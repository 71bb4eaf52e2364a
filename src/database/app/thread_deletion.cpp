#include "database/app/thread_deletion.hpp"

#include "core/time.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/chat.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"
#include "platform/account_context.hpp"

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
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return delete_thread(c, thread_id, now_epoch_ms()); });
}

Status remove_thread_files(Connection& conn, const std::filesystem::path& profile_dir, std::string_view thread_id) {
  const std::string folder = sanitize_thread_id(thread_id);
  // Thread ids that differ only in the characters the folder name replaces share one folder: keep it
  // while any of them is still there.
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id FROM threads"));
  TAVRIN_ASSIGN_OR_RETURN(auto ids, collect_rows<std::string>(stmt, [](RowReader& row) { return row.text("id"); }));
  for (const std::string& id : ids) {
    if (sanitize_thread_id(id) == folder) return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(profile_dir / "chats" / folder, ec);
  if (ec) return fail(ec.message());
  return {};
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

}  // namespace tavrin::database::app
