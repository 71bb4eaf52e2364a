#include "database/app/chat.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace chat_detail {

Error no_rows_error() { return Error("Query returned no rows"); }

std::string model_json_text(RowReader& row) { return row.text("model_json"); }

Status write_thread_error(Connection& conn, std::string_view thread_id, const std::optional<std::string>& error) {
  if (!error) return exec_bound(conn, "DELETE FROM thread_errors WHERE thread_id=?1", thread_id);
  return exec_bound(conn,
                   "INSERT INTO thread_errors (thread_id, error) VALUES (?1, ?2) ON CONFLICT(thread_id) DO UPDATE SET "
                   "error=excluded.error",
                   thread_id, *error);
}

// A multi-statement writer that may decide not to commit: "BEGIN DEFERRED", the body, then "COMMIT"
// when the body answers `commit`; "ROLLBACK" for every other ending.
template <class T>
struct Outcome {
  T value;
  bool commit;
};
template <class F>
auto in_deferred_transaction(Connection& conn, F body) -> Result<decltype(body().value().value)> {
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN DEFERRED"));
  RollbackGuard guard(conn);
  auto outcome = body();
  Status committed;
  if (outcome && outcome->commit) committed = conn.exec("COMMIT");
  if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
  if (!outcome) return fail(std::move(outcome).error());
  TAVRIN_RETURN_IF_ERROR(committed);
  return std::move(outcome->value);
}

}  // namespace chat_detail

using namespace chat_detail;

Result<std::vector<Thread>> list_threads(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt,
      conn.prepare(fmt::format("SELECT {}, COALESCE(scheduled_task_id, (SELECT task_id FROM scheduled_task_runs WHERE "
                               "thread_id=threads.id ORDER BY id DESC LIMIT 1)) AS resolved_scheduled_task_id FROM "
                               "threads WHERE NOT EXISTS (SELECT 1 FROM channel_conversations cc WHERE "
                               "cc.thread_id=threads.id) ORDER BY pinned DESC, last_message_at DESC, created_at DESC",
                               kThreadColumns)));
  return collect_rows<Thread>(stmt, map_thread);
}

Task<Result<std::vector<Thread>>> list_threads(const AppDatabase& db) {
  return db.call([](Connection& c) { return list_threads(c); });
}

Status upsert_thread(Connection& conn, const ThreadUpsert& t) {
  return exec_bound(conn,
                   "INSERT INTO threads (id, agent_id, title, model_json, created_at, last_message_at, pinned, "
                   "access_level, workspace_path, approval_mode_id) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7,?8,?9,COALESCE(?10,'approve-for-me')) ON CONFLICT(id) DO UPDATE SET "
                   "agent_id=excluded.agent_id, title=excluded.title, model_json=excluded.model_json, "
                   "last_message_at=excluded.last_message_at, pinned=excluded.pinned, "
                   "access_level=excluded.access_level, workspace_path=excluded.workspace_path",
                   t.id, t.agent_id, t.title, t.model_json, t.created_at, t.last_message_at,
                   std::int64_t{t.pinned ? 1 : 0}, t.access_level, t.workspace_path, t.approval_mode_id);
}

Task<Status> upsert_thread(const AppDatabase& db, ThreadUpsert thread) {
  return db.call([thread = std::move(thread)](Connection& c) { return upsert_thread(c, thread); });
}

bool thread_id_fits_header(std::string_view thread_id) {
  for (char c : thread_id) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return thread_id.empty() || (!blank(thread_id.front()) && !blank(thread_id.back()));
}

Result<bool> thread_exists(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT EXISTS(SELECT 1 FROM threads WHERE id=?1)", thread_id));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t found, stmt.query_int64());
  return found != 0;
}

Task<Result<bool>> thread_exists(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return thread_exists(c, thread_id); });
}

Status set_approval_mode(Connection& conn, std::string_view thread_id, std::string_view mode_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto changed,
                          run_bound(conn, "UPDATE threads SET approval_mode_id=?2 WHERE id=?1", thread_id, mode_id));
  if (changed == 0) return fail(no_rows_error());
  return {};
}

Task<Status> set_approval_mode(const AppDatabase& db, std::string thread_id, std::string mode_id) {
  return db.call([thread_id = std::move(thread_id), mode_id = std::move(mode_id)](Connection& c) {
    return set_approval_mode(c, thread_id, mode_id);
  });
}

Result<std::optional<std::string>> get_approval_mode(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT approval_mode_id FROM threads WHERE id=?1", thread_id));
  return first_row<std::string>(stmt, [](RowReader& row) { return row.text("approval_mode_id"); });
}

Task<Result<std::optional<std::string>>> get_approval_mode(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return get_approval_mode(c, thread_id); });
}

Result<ThreadModelLookup> get_thread_model(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT model_json FROM threads WHERE id=?1", thread_id));
  return first_row<std::optional<std::string>>(stmt, [](RowReader& row) { return row.optional_text("model_json"); });
}

Task<Result<ThreadModelLookup>> get_thread_model(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return get_thread_model(c, thread_id); });
}

Result<std::optional<std::string>> get_workspace_path(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT workspace_path FROM threads WHERE id=?1", thread_id));
  TAVRIN_ASSIGN_OR_RETURN(auto found, first_row<std::optional<std::string>>(stmt, [](RowReader& row) {
                            return row.optional_text("workspace_path");
                          }));
  return found ? std::move(*found) : std::nullopt;
}

Task<Result<std::optional<std::string>>> get_workspace_path(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return get_workspace_path(c, thread_id); });
}

Status mark_thread_read(Connection& conn, std::string_view thread_id, std::int64_t revision) {
  return exec_bound(conn,
                   "UPDATE threads SET last_read_revision=MAX(last_read_revision, MIN(content_revision, ?2)) "
                   "WHERE id=?1",
                   thread_id, revision);
}

Task<Status> mark_thread_read(const AppDatabase& db, std::string thread_id, std::int64_t revision) {
  return db.call([thread_id = std::move(thread_id), revision](Connection& c) {
    return mark_thread_read(c, thread_id, revision);
  });
}

Result<std::vector<std::string>> list_recent_thread_models(Connection& conn, std::int64_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT model_json FROM threads WHERE model_json IS NOT NULL ORDER "
                                                   "BY last_message_at DESC, created_at DESC LIMIT ?1",
                                                   limit));
  return collect_rows<std::string>(stmt, model_json_text);
}

Task<Result<std::vector<std::string>>> list_recent_thread_models(const AppDatabase& db, std::int64_t limit) {
  return db.call([limit](Connection& c) { return list_recent_thread_models(c, limit); });
}

Result<std::vector<std::string>> list_thread_models(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT model_json FROM threads WHERE model_json IS NOT NULL"));
  return collect_rows<std::string>(stmt, model_json_text);
}

Task<Result<std::vector<std::string>>> list_thread_models(const AppDatabase& db) {
  return db.call([](Connection& c) { return list_thread_models(c); });
}

std::string sanitize_thread_id(std::string_view thread_id) {
  std::string name;
  name.reserve(thread_id.size());
  for (std::size_t i = 0; i < thread_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(thread_id[i]);
    if (c >= 0x80) {
      // One '_' per character: skip the continuation bytes of this UTF-8 sequence.
      while (i + 1 < thread_id.size() && (static_cast<unsigned char>(thread_id[i + 1]) & 0xC0) == 0x80) ++i;
      name.push_back('_');
      continue;
    }
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(kept ? static_cast<char>(c) : '_');
  }
  return name.empty() ? "thread" : name;
}

Result<std::optional<nlohmann::ordered_json>> load_messages(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT messages_json FROM thread_messages WHERE thread_id = ?1",
                                                   thread_id));
  TAVRIN_ASSIGN_OR_RETURN(auto text,
                          first_row<std::string>(stmt, [](RowReader& row) { return row.text("messages_json"); }));
  if (!text) return std::optional<nlohmann::ordered_json>{};
  // Answering "no messages" here would let the interface's next whole-array save overwrite the text.
  auto parsed = parse_ordered_json(*text);
  if (!parsed) {
    return fail(fmt::format("the saved messages of this chat could not be read ({}); data preserved",
                            parsed.error().message()),
                "messages_unreadable");
  }
  return std::optional<nlohmann::ordered_json>(std::move(*parsed));
}

Task<Result<std::optional<nlohmann::ordered_json>>> load_messages(const AppDatabase& db, std::string thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return load_messages(c, thread_id); });
}

Result<std::int64_t> save_messages(Connection& conn, std::string_view thread_id, std::string_view messages_json,
                                   std::int64_t last_message_at, bool content_changed) {
  return in_deferred_transaction(conn, [&]() -> Result<Outcome<std::int64_t>> {
    // Written whether or not the thread row exists yet: the interface's save and its upsert of a new
    // chat are separate commands that may reach the connection in either order.
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                     "INSERT INTO thread_messages (thread_id, messages_json) VALUES (?1, ?2) ON "
                                     "CONFLICT(thread_id) DO UPDATE SET messages_json=excluded.messages_json",
                                     thread_id, messages_json));
    TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                     "UPDATE threads SET last_message_at=?2, content_revision=content_revision+?3 "
                                     "WHERE id=?1",
                                     thread_id, last_message_at, std::int64_t{content_changed ? 1 : 0}));
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT content_revision FROM threads WHERE id=?1", thread_id));
    TAVRIN_ASSIGN_OR_RETURN(auto revision, first_row<std::int64_t>(stmt, [](RowReader& row) {
                              return row.int64("content_revision");
                            }));
    return Outcome<std::int64_t>{revision.value_or(0), true};
  });
}

Task<Result<std::int64_t>> save_messages(const AppDatabase& db, std::string thread_id, std::string messages_json,
                                         std::int64_t last_message_at, bool content_changed) {
  return db.call([thread_id = std::move(thread_id), messages_json = std::move(messages_json), last_message_at,
                  content_changed](Connection& c) {
    return save_messages(c, thread_id, messages_json, last_message_at, content_changed);
  });
}

Status save_run_thread(Connection& conn, const RunThreadSave& save) {
  return with_deferred_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(exec_bound(
        c,
        "INSERT INTO threads (id, agent_id, title, model_json, created_at, last_message_at, pinned, access_level, "
        "workspace_path, content_revision, scheduled_task_id) VALUES (?1,?2,?3,?4,?5,?5,0,NULL,NULL,1,?6) ON "
        "CONFLICT(id) DO UPDATE SET agent_id=excluded.agent_id, title=excluded.title, model_json=excluded.model_json, "
        "last_message_at=excluded.last_message_at, pinned=excluded.pinned, access_level=excluded.access_level, "
        "content_revision=threads.content_revision+1",
        save.thread_id, save.agent_id, save.title, save.model_json, save.time, save.scheduled_task_id));
    TAVRIN_RETURN_IF_ERROR(exec_bound(c,
                                     "INSERT INTO thread_messages (thread_id, messages_json) VALUES (?1, ?2) ON "
                                     "CONFLICT(thread_id) DO UPDATE SET messages_json=excluded.messages_json",
                                     save.thread_id, save.messages_json));
    TAVRIN_RETURN_IF_ERROR(write_thread_error(c, save.thread_id, save.error));
    if (save.run_id) {
      TAVRIN_ASSIGN_OR_RETURN(auto linked,
                              run_bound(c,
                                        "UPDATE scheduled_task_runs SET thread_id=?2 WHERE id=?1 AND status='running' "
                                        "AND thread_id IS NULL",
                                        *save.run_id, save.thread_id));
      if (linked != 1) return fail(no_rows_error());
    }
    return {};
  });
}

Task<Status> save_run_thread(const AppDatabase& db, RunThreadSave save) {
  return db.call([save = std::move(save)](Connection& c) { return save_run_thread(c, save); });
}

Result<bool> update_run_thread_if_present(Connection& conn, std::string_view thread_id, std::string_view messages_json,
                                          std::int64_t last_message_at, const std::optional<std::string>& error) {
  return in_deferred_transaction(conn, [&]() -> Result<Outcome<bool>> {
    TAVRIN_ASSIGN_OR_RETURN(auto touched,
                            run_bound(conn,
                                      "UPDATE threads SET last_message_at=?2, content_revision=content_revision+1 "
                                      "WHERE id=?1",
                                      thread_id, last_message_at));
    if (touched == 0) return Outcome<bool>{false, false};
    TAVRIN_RETURN_IF_ERROR(
        exec_bound(conn, "UPDATE thread_messages SET messages_json=?2 WHERE thread_id=?1", thread_id, messages_json));
    if (!error) {
      TAVRIN_RETURN_IF_ERROR(exec_bound(conn, "DELETE FROM thread_errors WHERE thread_id=?1", thread_id));
    } else {
      TAVRIN_RETURN_IF_ERROR(exec_bound(conn,
                                        "INSERT INTO thread_errors (thread_id,error) VALUES (?1,?2) ON "
                                        "CONFLICT(thread_id) DO UPDATE SET error=excluded.error",
                                        thread_id, *error));
    }
    return Outcome<bool>{true, true};
  });
}

Task<Result<bool>> update_run_thread_if_present(const AppDatabase& db, std::string thread_id,
                                                std::string messages_json, std::int64_t last_message_at,
                                                std::optional<std::string> error) {
  return db.call([thread_id = std::move(thread_id), messages_json = std::move(messages_json), last_message_at,
                  error = std::move(error)](Connection& c) {
    return update_run_thread_if_present(c, thread_id, messages_json, last_message_at, error);
  });
}

}  // namespace tavrin::database::app
