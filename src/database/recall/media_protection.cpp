#include "database/recall/media_protection.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/files.hpp"
#include "core/log.hpp"
#include "database/connection.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/row_reader.hpp"
#include "database/storage/sealed_file.hpp"

namespace tavrin::database::recall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS media_encryption_state(version INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS media_encryption_pending(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE);";

constexpr std::string_view kFillQueue =
    "INSERT OR IGNORE INTO media_encryption_pending(path)"
    " SELECT snapshot_path FROM frames"
    "  WHERE snapshot_path IS NOT NULL AND NOT EXISTS(SELECT 1 FROM media_encryption_state)"
    " UNION"
    " SELECT file_path FROM audio_chunks WHERE NOT EXISTS(SELECT 1 FROM media_encryption_state);"
    "INSERT OR IGNORE INTO media_encryption_state VALUES(1);";

// Rolls back a transaction left without its commit.
struct Rollback {
  Connection& conn;
  bool done = false;
  ~Rollback() {
    if (!done) (void)conn.exec("ROLLBACK");  // the transaction's own error is the one returned
  }
};

}  // namespace

Status prepare_media_protection(Connection& conn) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN DEFERRED"));
  Rollback rollback{conn};
  TAVRIN_RETURN_IF_ERROR(conn.exec(kCreateTables));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t listed, conn.query_int64("SELECT count(*) FROM media_encryption_state"));
  if (listed == 0) TAVRIN_RETURN_IF_ERROR(conn.exec(kFillQueue));
  TAVRIN_RETURN_IF_ERROR(conn.exec("COMMIT"));
  rollback.done = true;
  return {};
}

Result<std::vector<PendingMedia>> select_pending_media_batch(Connection& conn, std::int64_t cursor) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT id, path FROM media_encryption_pending WHERE id > ? ORDER BY id LIMIT 64"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, cursor));
  return collect_rows<PendingMedia>(stmt, [](RowReader& row) {
    return PendingMedia{.id = row.int64("id"), .path = row.text("path")};
  });
}

Status delete_pending_media(Connection& conn, const std::vector<std::int64_t>& ids) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN DEFERRED"));
  Rollback rollback{conn};
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("DELETE FROM media_encryption_pending WHERE id = ?"));
  for (std::int64_t id : ids) {
    stmt.reset();
    TAVRIN_RETURN_IF_ERROR(stmt.bind(1, id));
    TAVRIN_RETURN_IF_ERROR(stmt.run());
  }
  TAVRIN_RETURN_IF_ERROR(conn.exec("COMMIT"));
  rollback.done = true;
  return {};
}

MediaBatchOutcome protect_media_batch(const std::vector<PendingMedia>& batch, const fs::path& data_dir) {
  MediaBatchOutcome outcome;
  for (const PendingMedia& entry : batch) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(entry.path, ec);
    if (ec) {
      // A file that is gone has nothing left to protect.
      if (ec == std::errc::no_such_file_or_directory) {
        outcome.finished.push_back(entry.id);
      } else {
        ++outcome.pending;
      }
      continue;
    }
    // Never opened: a recorded path may point anywhere, the database's own folder included.
    if (!path_is_within(resolved, data_dir) || is_in_timeline_db_dir(resolved, data_dir)) {
      ++outcome.pending;
      continue;
    }
    if (storage::migrate_legacy_plain_file(resolved, storage::seal_legacy_capture_file)) {
      outcome.finished.push_back(entry.id);
    } else {
      ++outcome.pending;
    }
  }
  return outcome;
}

namespace {

// Whether every queued file is now protected; false at the first failed step.
Task<bool> run_media_pass(DatabaseHandle& db, const fs::path& data_dir) {
  if (!co_await db.call([](Connection& c) { return prepare_media_protection(c); })) co_return false;
  std::error_code ec;
  const fs::path folder = fs::canonical(data_dir, ec);
  if (ec) co_return false;
  std::int64_t cursor = 0;
  std::int32_t remaining = 0;
  for (;;) {
    auto select = [cursor](Connection& c) { return select_pending_media_batch(c, cursor); };
    Result<std::vector<PendingMedia>> batch = co_await db.call(std::move(select));
    if (!batch) co_return false;
    if (batch->empty()) break;
    // Past every entry read, finished or not: each is visited once per pass.
    cursor = batch->back().id;
    auto work = [entries = std::move(*batch), folder] { return protect_media_batch(entries, folder); };
    MediaBatchOutcome done;
    try {
      done = co_await run_blocking(std::move(work));
    } catch (...) {
      // A worker that broke off leaves its batch queued; the pass ends reported as failed like any other.
      co_return false;
    }
    remaining += done.pending;
    auto remove = [ids = std::move(done.finished)](Connection& c) { return delete_pending_media(c, ids); };
    if (!co_await db.call(std::move(remove))) co_return false;
    // One batch at a time, so a long queue never holds a runtime thread.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  co_return remaining == 0;
}

}  // namespace

Task<void> protect_timeline_media(DatabaseHandle db, fs::path data_dir, std::shared_ptr<const Clock> clock,
                                  std::shared_ptr<const encrypted::StorageOutcomes> outcomes) {
  const auto start = clock->monotonic_now();
  const bool protected_all = co_await run_media_pass(db, data_dir);
  encrypted::report_storage_encryption_result(*outcomes, "media", "migrated", clock->monotonic_now() - start,
                                              protected_all ? std::nullopt : std::optional<std::string_view>("io"));
  if (!protected_all) print_stderr_line("[timeline] Media protection incomplete; pending files will retry next launch");
}

}  // namespace tavrin::database::recall
