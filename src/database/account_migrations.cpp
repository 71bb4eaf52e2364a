#include "database/account_migrations.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/connection.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/row_reader.hpp"
#include "database/storage/private_storage.hpp"
#include "database/vec.hpp"

namespace tavrin::database {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kDatabases = {
    "data/app.sqlite", "codex/state_5.sqlite", "timeline/data/.db/timeline.sqlite", "timeline/data/.db/recall.sqlite"};

struct PathColumn {
  std::string_view table;
  std::string_view column;
};
constexpr std::array<PathColumn, 8> kPlainColumns = {{{"threads", "workspace_path"},
                                                      {"threads", "rollout_path"},
                                                      {"threads", "cwd"},
                                                      {"artifact_versions", "rel_path"},
                                                      {"frames", "snapshot_path"},
                                                      {"frames", "document_path"},
                                                      {"video_chunks", "file_path"},
                                                      {"audio_chunks", "file_path"}}};
constexpr PathColumn kMessagesColumn{"thread_messages", "messages_json"};

Result<bool> has_column(Connection& conn, const PathColumn& entry) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(fmt::format("PRAGMA table_info({})", entry.table)));
  TAVRIN_ASSIGN_OR_RETURN(auto names, collect_rows<std::string>(stmt, [](RowReader& row) { return row.text("name"); }));
  return std::find(names.begin(), names.end(), entry.column) != names.end();
}

// Every (rowid, value) of the column, read before anything changes.
Result<std::vector<std::pair<std::int64_t, std::string>>> collect(Connection& conn, const PathColumn& entry) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(fmt::format("SELECT rowid,{} FROM {} WHERE {} IS NOT NULL",
                                                              entry.column, entry.table, entry.column)));
  // The rowid by place: SQLite names it after the table's integer key, where there is one.
  return collect_rows<std::pair<std::int64_t, std::string>>(
      stmt, [&](RowReader& row) { return std::pair{row.int64(0), row.text(entry.column)}; });
}

Status write_rewritten(Connection& conn, const PathColumn& entry, std::int64_t rowid, const std::string& value) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt,
                          conn.prepare(fmt::format("UPDATE {} SET {}=?1 WHERE rowid=?2", entry.table, entry.column)));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, value));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, rowid));
  return stmt.run();
}

Status rewrite_columns(Connection& conn, const std::vector<vault::AccountPathMove>& moves) {
  for (const PathColumn& entry : kPlainColumns) {
    TAVRIN_ASSIGN_OR_RETURN(bool present, has_column(conn, entry));
    if (!present) continue;
    TAVRIN_ASSIGN_OR_RETURN(auto rows, collect(conn, entry));
    for (const auto& [rowid, value] : rows) {
      if (auto rewritten = vault::rewrite_account_path(value, moves)) {
        TAVRIN_RETURN_IF_ERROR(write_rewritten(conn, entry, rowid, *rewritten));
      }
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(bool present, has_column(conn, kMessagesColumn));
  if (!present) return {};
  TAVRIN_ASSIGN_OR_RETURN(auto rows, collect(conn, kMessagesColumn));
  for (const auto& [rowid, value] : rows) {
    auto document = parse_json_strict(value);
    if (!document) continue;  // not ours to repair
    if (vault::rewrite_paths_in_json(*document, moves)) {
      // A new location that is not UTF-8 cannot be written into JSON: the database stays as it was.
      std::string text;
      try {
        text = document->dump();
      } catch (const nlohmann::json::exception&) {
        return fail("A rewritten path in a stored chat message is not valid UTF-8");
      }
      TAVRIN_RETURN_IF_ERROR(write_rewritten(conn, kMessagesColumn, rowid, text));
    }
  }
  return {};
}

Status rewrite_database(const fs::path& file, const std::vector<vault::AccountPathMove>& moves) {
  TAVRIN_ASSIGN_OR_RETURN(Connection conn, Connection::open(file, SQLITE_OPEN_READWRITE));
  TAVRIN_ASSIGN_OR_RETURN(encrypted::DatabaseUseLock hold, encrypted::apply_database_key_file(conn, file, storage::user_device_file_key()));
  TAVRIN_RETURN_IF_ERROR(conn.set_busy_timeout(std::chrono::seconds(10)));
  TAVRIN_RETURN_IF_ERROR(with_deferred_transaction(conn, [&](Connection& c) { return rewrite_columns(c, moves); }));
  // Committed: the paths are rewritten whatever the close answers, and reporting a failure now would fail
  // the account's data move over work that is done.
  ignore_error(conn.close(), "the rewrite is committed; the connection's destructor closes it in any case");
  return {};
}

}  // namespace

Status rewrite_account_paths(const fs::path& account_root, const std::vector<vault::AccountPathMove>& moves) {
  for (std::string_view relative : kDatabases) {
    const fs::path file = account_root / relative;
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (ec) return fail(storage::os_error_text(ec.value()));
    if (!exists) continue;
    ignore_error(register_vec_extension(), "without vec0 the rewrite's own open says so");
    Status rewritten = rewrite_database(file, moves);
    if (!rewritten) {
      return fail(fmt::format("Could not update file paths in {}: {}", file.string(), rewritten.error().what()));
    }
  }
  return {};
}

}  // namespace tavrin::database
