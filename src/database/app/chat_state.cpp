#include "database/app/chat_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "database/app/bound_statement.hpp"
#include "database/app/chat.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace chat_state_detail {

constexpr std::string_view kActiveThreadKey = "active_thread";

Result<std::optional<std::string>> read_active_thread(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn, "SELECT v FROM chat_meta WHERE k = ?1", kActiveThreadKey));
  // A row whose value is null points nowhere, like no row at all.
  TAVRIN_ASSIGN_OR_RETURN(auto found, first_row<std::optional<std::string>>(
                                          stmt, [](RowReader& row) { return row.optional_text("v"); }));
  return found ? std::move(*found) : std::nullopt;
}

}  // namespace chat_state_detail

using namespace chat_state_detail;

nlohmann::ordered_json to_json(const ChatState& state) {
  using Json = nlohmann::ordered_json;
  Json out = Json::object();
  Json threads = Json::array();
  for (const Thread& thread : state.threads) threads.push_back(to_json(thread));
  out["threads"] = std::move(threads);
  out["activeThreadId"] = state.active_thread_id ? Json(*state.active_thread_id) : Json(nullptr);
  out["activeMessages"] = state.active_messages ? *state.active_messages : Json(nullptr);
  Json artifacts = Json::array();
  for (const ArtifactVersion& version : state.active_artifacts) artifacts.push_back(to_json(version));
  out["activeArtifacts"] = std::move(artifacts);
  Json errors = Json::object();
  for (const auto& [thread_id, error] : state.thread_errors) errors[thread_id] = error;
  out["threadErrors"] = std::move(errors);
  out["pendingThreadIds"] = state.pending_thread_ids;
  return out;
}

Status set_thread_error(Connection& conn, std::string_view thread_id, const std::optional<std::string>& error) {
  if (!error) return exec_bound(conn, "DELETE FROM thread_errors WHERE thread_id=?1", thread_id);
  return exec_bound(conn,
                    "INSERT INTO thread_errors (thread_id, error) SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM threads "
                    "WHERE id=?1) ON CONFLICT(thread_id) DO UPDATE SET error=excluded.error",
                    thread_id, *error);
}

Task<Status> set_thread_error(const AppDatabase& db, std::string thread_id, std::optional<std::string> error) {
  return db.call([thread_id = std::move(thread_id), error = std::move(error)](Connection& c) {
    return set_thread_error(c, thread_id, error);
  });
}

Status set_pending_turn(Connection& conn, std::string_view thread_id, bool pending) {
  if (pending) return exec_bound(conn, "INSERT OR IGNORE INTO pending_chat_turns (thread_id) VALUES (?1)", thread_id);
  return exec_bound(conn, "DELETE FROM pending_chat_turns WHERE thread_id=?1", thread_id);
}

Task<Status> set_pending_turn(const AppDatabase& db, std::string thread_id, bool pending) {
  return db.call(
      [thread_id = std::move(thread_id), pending](Connection& c) { return set_pending_turn(c, thread_id, pending); });
}

Status set_active_thread(Connection& conn, const std::optional<std::string>& thread_id) {
  if (!thread_id) return exec_bound(conn, "DELETE FROM chat_meta WHERE k=?1", kActiveThreadKey);
  return exec_bound(conn, "INSERT INTO chat_meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                    kActiveThreadKey, *thread_id);
}

Task<Status> set_active_thread(const AppDatabase& db, std::optional<std::string> thread_id) {
  return db.call([thread_id = std::move(thread_id)](Connection& c) { return set_active_thread(c, thread_id); });
}

Result<ChatState> load_chat_state(Connection& conn) {
  ChatState state;
  TAVRIN_ASSIGN_OR_RETURN(state.threads, list_threads(conn));
  TAVRIN_ASSIGN_OR_RETURN(auto open_runs, list_open_thread_runs(conn));
  for (Thread& thread : state.threads) {
    auto run = open_runs.find(thread.id);
    if (run != open_runs.end()) thread.active_scheduled_run = run->second;
  }

  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> active, read_active_thread(conn));
  const bool listed = active && std::any_of(state.threads.begin(), state.threads.end(),
                                            [&](const Thread& t) { return t.id == *active; });
  if (listed) {
    auto messages = load_messages(conn, *active);
    if (messages) {
      state.active_messages = std::move(*messages);
      TAVRIN_ASSIGN_OR_RETURN(state.active_artifacts, list_thread_artifact_versions(conn, *active));
      state.active_thread_id = std::move(active);
    } else if (messages.error().code() != "messages_unreadable") {
      return fail(std::move(messages).error());
    }
  }

  TAVRIN_ASSIGN_OR_RETURN(auto errors, conn.prepare("SELECT thread_id, error FROM thread_errors"));
  using ThreadError = std::pair<std::string, std::string>;
  TAVRIN_ASSIGN_OR_RETURN(auto error_rows, collect_rows<ThreadError>(errors, [](RowReader& row) {
                            return ThreadError{row.text("thread_id"), row.text("error")};
                          }));
  for (auto& [thread_id, error] : error_rows) state.thread_errors[std::move(thread_id)] = std::move(error);

  TAVRIN_ASSIGN_OR_RETURN(auto pending, conn.prepare("SELECT thread_id FROM pending_chat_turns"));
  TAVRIN_ASSIGN_OR_RETURN(state.pending_thread_ids,
                          collect_rows<std::string>(pending, [](RowReader& row) { return row.text("thread_id"); }));
  return state;
}

Task<Result<ChatState>> load_chat_state(const AppDatabase& db) {
  return db.call([](Connection& c) { return load_chat_state(c); });
}

}  // namespace tavrin::database::app
