#include "memory/radar/extraction/retention.hpp"

#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

constexpr std::int64_t kSuggestionLifeMs = 604'800'000;   // 7 days
constexpr std::int64_t kDecidedLifeMs = 2'592'000'000;    // 30 days
constexpr std::int64_t kReviewLifeMs = 7'776'000'000;     // 90 days

Status run_with(database::Connection& conn, std::string_view sql, std::int64_t first, std::optional<std::int64_t> second) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare(sql));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, first));
  if (second) TAVRIN_RETURN_IF_ERROR(statement.bind(2, *second));
  return statement.run();
}

}  // namespace

Result<std::vector<ExpiredSuggestion>> expire_and_prune_todos(database::Connection& conn, std::int64_t now_ms) {
  const std::int64_t cutoff = now_ms - kSuggestionLifeMs;
  TAVRIN_ASSIGN_OR_RETURN(auto select,
                          conn.prepare("SELECT id, title FROM radar_todos WHERE status = 'suggested' AND created_at < ?1"));
  TAVRIN_RETURN_IF_ERROR(select.bind(1, cutoff));
  TAVRIN_ASSIGN_OR_RETURN(auto expired, database::collect_rows<ExpiredSuggestion>(select, [](database::RowReader& r) {
                            return ExpiredSuggestion{r.text(0), r.text(1)};
                          }));
  for (const ExpiredSuggestion& suggestion : expired) {
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        conn, "INSERT INTO radar_todo_feedback (todo_id, action, at) VALUES (?1, 'expire', ?2)", suggestion.id,
        now_ms));
  }
  TAVRIN_RETURN_IF_ERROR(run_with(conn,
                                  "UPDATE radar_todos SET status = 'expired', updated_at = ?1, decided_at = ?1 WHERE "
                                  "status = 'suggested' AND created_at < ?2",
                                  now_ms, cutoff));
  TAVRIN_RETURN_IF_ERROR(run_with(conn,
                                  "DELETE FROM radar_todos WHERE status IN ('dismissed', 'expired', 'done') AND "
                                  "updated_at < ?1",
                                  now_ms - kDecidedLifeMs, std::nullopt));
  TAVRIN_RETURN_IF_ERROR(
      run_with(conn, "DELETE FROM radar_todo_feedback WHERE at < ?1", now_ms - kReviewLifeMs, std::nullopt));
  TAVRIN_RETURN_IF_ERROR(delete_orphan_todo_sources(conn));
  return expired;
}

Result<std::int64_t> delete_orphan_todo_sources(database::Connection& conn) {
  TAVRIN_RETURN_IF_ERROR(conn.exec(
      "DELETE FROM radar_todo_sources WHERE (source_kind = 'thread' AND NOT EXISTS (SELECT 1 FROM radar_messages m "
      "WHERE m.thread_id = radar_todo_sources.source_id)) OR (source_kind = 'event' AND NOT EXISTS (SELECT 1 FROM "
      "radar_events e WHERE e.id = radar_todo_sources.source_id))"));
  return conn.query_int64("SELECT changes()");
}

}  // namespace tavrin::memory::radar::extraction
