#include "database/vault/served_routines.hpp"

#include <sqlite3.h>

#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::vault {

Result<std::int64_t> finish_sync_run(Connection& conn, const SyncRunCompletion& run) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("UPDATE radar_sync_runs SET finished_at = ?1, trigger = ?2, ok = ?3, "
                                                  "error = ?4, report_json = ?5 WHERE id = ?6"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, run.finished_at));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, run.trigger));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(3, std::int64_t{run.ok ? 1 : 0}));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(4, run.error));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(5, run.report_json));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(6, run.run_id));
  TAVRIN_RETURN_IF_ERROR(stmt.run());
  return conn.changes();
}

Task<Result<std::int64_t>> finish_sync_run(DatabaseHandle memory, SyncRunCompletion run) {
  auto finish = [run = std::move(run)](Connection& c) { return finish_sync_run(c, run); };
  co_return co_await memory.call(std::move(finish));
}

std::string page_kinds_and_inbound_counts_sql(std::size_t count) {
  std::string sql =
      "SELECT p.id, p.kind, COALESCE(b.n, 0) AS inbound FROM pages p LEFT JOIN ( SELECT dst_page AS page_id, "
      "COUNT(*) AS n FROM links WHERE dst_page IS NOT NULL GROUP BY dst_page ) b ON b.page_id = p.id WHERE p.id IN (";
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
  return sql + ")";
}

Result<std::vector<PageKindAndInbound>> fetch_page_kinds_and_inbound_counts(Connection& conn, std::string_view sql,
                                                                            const std::vector<std::int64_t>& ids) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  const int parameters = sqlite3_bind_parameter_count(stmt.raw());
  if (static_cast<std::size_t>(parameters) != ids.size()) {
    return fail(Error("Wrong number of parameters passed to query. Got " + std::to_string(ids.size()) + ", needed " +
                      std::to_string(parameters)));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) TAVRIN_RETURN_IF_ERROR(stmt.bind(static_cast<int>(i + 1), ids[i]));
  // The caller's query names its columns as it likes: they are read by place.
  return collect_rows<PageKindAndInbound>(stmt, [](RowReader& row) {
    return PageKindAndInbound{.id = row.int64(0), .kind = row.text(1), .inbound = row.int64(2)};
  });
}

Task<Result<std::vector<PageKindAndInbound>>> fetch_page_kinds_and_inbound_counts(DatabaseHandle memory,
                                                                                  std::string sql,
                                                                                  std::vector<std::int64_t> ids) {
  auto fetch = [sql = std::move(sql), ids = std::move(ids)](Connection& c) {
    return fetch_page_kinds_and_inbound_counts(c, sql, ids);
  };
  co_return co_await memory.call(std::move(fetch));
}

}  // namespace tavrin::database::vault
