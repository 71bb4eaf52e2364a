#include "database/app/codex_threads.hpp"

#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace codex_threads_detail {

Result<std::optional<std::string>> first_text(Connection& conn, std::string_view sql, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, sql, id));
  return first_row<std::string>(stmt, [](RowReader& row) { return row.text(0); });
}

}  // namespace codex_threads_detail

using codex_threads_detail::first_text;

Task<Result<std::optional<std::string>>> lookup_codex_thread_id(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) {
    return first_text(c, "SELECT codex_thread_id FROM codex_threads WHERE thread_id=?1", thread_id);
  });
}

Task<Result<std::optional<std::string>>> lookup_thread_for_codex_thread(const AppDatabase& db,
                                                                        std::string codex_thread_id) {
  return db.call([codex_thread_id = std::move(codex_thread_id)](Connection& c) {
    return first_text(c, "SELECT thread_id FROM codex_threads WHERE codex_thread_id=?1", codex_thread_id);
  });
}

Task<Status> record_codex_thread_mapping(AppDatabase db, std::string thread_id, std::string codex_thread_id,
                                         std::int64_t time) {
  auto record = [thread_id = std::move(thread_id), codex_thread_id = std::move(codex_thread_id), time](Connection& c) {
    return exec_bound(c,
                      "INSERT INTO codex_threads (thread_id, codex_thread_id, created_at, updated_at) VALUES "
                      "(?1,?2,?3,?3) ON CONFLICT(thread_id) DO UPDATE SET codex_thread_id=excluded.codex_thread_id, "
                      "updated_at=excluded.updated_at",
                      thread_id, codex_thread_id, time);
  };
  DatabaseHandle handle = db.connection();
  Status recorded = co_await handle.call(std::move(record));
  if (!recorded) {
    co_return fail(Error("could not record the thread mapping: " + recorded.error().what(), recorded.error().code()));
  }
  co_return recorded;
}

Task<Status> delete_codex_thread_mapping(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) {
    return exec_bound(c, "DELETE FROM codex_threads WHERE thread_id=?1", thread_id);
  });
}

Task<Status> ensure_thread_not_channel_owned(const AppDatabase& db, std::string thread_id) {
  auto check = [thread_id = std::move(thread_id)](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt,
                            prepare_bound(c, "SELECT EXISTS(SELECT 1 FROM channel_conversations WHERE thread_id=?1)",
                                          thread_id));
    TAVRIN_ASSIGN_OR_RETURN(auto exists, first_row<bool>(stmt, [](RowReader& row) { return row.int64(0) != 0; }));
    return exists.value_or(false);
  };
  Result<bool> owned = co_await db.call(std::move(check));
  if (!owned) co_return fail(owned.error());
  if (*owned) co_return fail(std::string(kChannelOwnedThread));
  co_return Status{};
}

Task<Status> ensure_codex_thread_not_channel_owned(const AppDatabase& db, std::string codex_thread_id) {
  Task<Result<std::optional<std::string>>> looking = lookup_thread_for_codex_thread(db, std::move(codex_thread_id));
  Result<std::optional<std::string>> chat = co_await std::move(looking);
  if (!chat) co_return fail(chat.error());
  if (!*chat) co_return Status{};
  std::string thread_id = std::move(**chat);
  Task<Status> checking = ensure_thread_not_channel_owned(db, std::move(thread_id));
  Status checked = co_await std::move(checking);
  co_return checked;
}

}  // namespace tavrin::database::app
