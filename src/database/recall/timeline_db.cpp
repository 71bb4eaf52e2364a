#include "database/recall/timeline_db.hpp"

#include <sqlite3.h>

#include <boost/asio/this_coro.hpp>

#include "core/files.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/recall/media_protection.hpp"
#include "database/recall/migrations.hpp"
#include "database/vec.hpp"
#include "platform/account_context.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::database::recall {

namespace fs = std::filesystem;

Result<fs::path> timeline_db_dir() {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  TAVRIN_ASSIGN_OR_RETURN(fs::path profile, platform::profile_dir_for_user(account));
  return profile / "timeline" / "data" / kTimelineDbFolder;
}

bool is_in_timeline_db_dir(const fs::path& path, const fs::path& data_dir) {
  const fs::path db_dir = data_dir / kTimelineDbFolder;
  if (path_is_within(path, db_dir)) return true;
  std::error_code ec;
  const fs::path resolved = fs::canonical(db_dir, ec);
  return !ec && path_is_within(path, resolved);
}

Status rename_legacy_timeline_database(const fs::path& db_dir) {
  std::error_code ec;
  const fs::path current = db_dir / kTimelineDbFile;
  const fs::path legacy = db_dir / kLegacyTimelineDbFile;
  if (fs::exists(fs::symlink_status(current, ec))) return {};
  if (!fs::exists(fs::symlink_status(legacy, ec))) return {};
  // Fold the log into the file first, so the main file moves whole; a file that will not open or
  // checkpoint still moves with its companions.
  if (auto plain = Connection::open(legacy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
    (void)plain->exec("PRAGMA wal_checkpoint(TRUNCATE);");  // best effort, see above
  }
  // An encrypted earlier file's key is sealed to its own file name: sealed again under the new name first,
  // or the moved database could not be opened. Nothing has moved when that fails.
  const fs::path legacy_key = encrypted::key_file_path(legacy);
  const bool has_key = fs::exists(fs::symlink_status(legacy_key, ec));
  if (has_key) {
    auto key = storage::read_sealed_file_if_present(legacy_key);
    if (!key || !*key) return fail("rename legacy recall database: its key file cannot be read");
    TAVRIN_RETURN_IF_ERROR(storage::write_sealed_file(encrypted::key_file_path(current), (*key)->view()),
                           "rename legacy recall database key");
  }
  for (std::string_view suffix : {"", "-wal", "-shm", ".encrypted"}) {
    const fs::path from = legacy.string() + std::string(suffix);
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    const fs::path to = current.string() + std::string(suffix);
    fs::rename(from, to, ec);
    if (ec) {
      return fail(Error(ec.message()).add_context("rename legacy recall database " + from.string() + " to " +
                                                  to.string()));
    }
  }
  if (has_key) fs::remove(legacy_key, ec);  // its copy under the new name is in place
  return {};
}

Task<Result<DatabaseHandle>> open_timeline_database_in(fs::path db_dir, std::size_t readers) {
  // The schema's speaker table needs vec0: without it every open would fail at the migration unexplained.
  if (Status vec = register_vec_extension(); !vec) co_return fail("sqlite-vec unavailable: " + vec.error().what());
  if (Status made = platform::make_private_dir(db_dir); !made) {
    co_return fail(std::move(made).error().add_context("create recall db dir " + db_dir.string()));
  }
  TAVRIN_CO_RETURN_IF_ERROR(rename_legacy_timeline_database(db_dir));
  const fs::path file = db_dir / kTimelineDbFile;
  if (Status created = app::create_private_database_file(file); !created) {
    co_return fail(std::move(created).error().add_context("open Time machine sqlite " + file.string()));
  }
  storage::DeviceFileKey& keys = storage::user_device_file_key();
  auto opened = co_await encrypted::open_encrypted_connection(file, keys);
  if (!opened) co_return fail(std::move(opened).error().add_context("open Time machine sqlite " + file.string()));
  DatabaseHandle db = std::move(*opened);

  auto pragmas = [](Connection& c) { return c.exec(kTimelinePragmas); };
  if (Status set = co_await db.call(std::move(pragmas)); !set) co_return fail("recall pragmas: " + set.error().what());
  auto migrate = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(run_migrations(c, TIMELINE_MIGRATIONS));
    const std::string reindex = timeline_reindex_migration_name();
    const Migration entry{reindex, kTimelineReindexSql};
    return run_migrations(c, std::span<const Migration>(&entry, 1));
  };
  if (Status migrated = co_await db.call(std::move(migrate)); !migrated) {
    co_return fail("recall run migrations: " + migrated.error().what());
  }
  // The WAL companions appear with the first write; they stay owner-only like the file.
  if (Status owned = app::protect_database_files(file); !owned) {
    co_return fail(std::move(owned).error().add_context("open Time machine sqlite " + file.string()));
  }
  if (readers > 0) {
    auto opened_readers = co_await encrypted::open_encrypted_readers(file, readers, keys);
    if (!opened_readers) {
      co_return fail(std::move(opened_readers).error().add_context("open Time machine sqlite readers " + file.string()));
    }
    db.attach_readers(std::move(*opened_readers));
  }

  const fs::path data_dir = db_dir.has_parent_path() ? db_dir.parent_path() : db_dir;
  spawn(co_await boost::asio::this_coro::executor, protect_timeline_media(db, data_dir, keys.clock(), keys.outcomes()), "timeline media protection");
  co_return db;
}

Task<Result<DatabaseHandle>> open_timeline_database(std::size_t readers) {
  auto dir = timeline_db_dir();
  if (!dir) co_return fail(std::move(dir).error());
  co_return co_await open_timeline_database_in(std::move(*dir), readers);
}

Error timeline_call_error(const Error& cause) { return Error("recall sqlite call: " + cause.what()); }

SharedTimelineDb::SharedTimelineDb(Opener opener, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->opener = opener ? std::move(opener) : Opener([] { return open_timeline_database(kTimelineSearchReaders); });
}

Task<Result<DatabaseHandle>> SharedTimelineDb::get() {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return fail(connection_closed_error());
    if (state->handle) co_return *state->handle;
  }
  AsyncMutex::Lock turn = co_await state->turn.lock();
  {
    // Filled (or closed) while this caller waited for its turn.
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return fail(connection_closed_error());
    if (state->handle) co_return *state->handle;
  }
  Result<DatabaseHandle> opened = co_await state->opener();
  if (!opened) co_return fail(std::move(opened).error());
  {
    std::lock_guard lock(state->mutex);
    if (!state->closed) {
      state->handle = *opened;
      co_return std::move(*opened);
    }
  }
  // The quit's close came while this open ran: nothing may keep the file open past it.
  (void)opened->close();  // the caller is refused whatever the close answers
  co_return fail(connection_closed_error());
}

Status SharedTimelineDb::close() { return close_within(std::nullopt); }

Status SharedTimelineDb::close(std::chrono::steady_clock::duration limit) { return close_within(limit); }

Status SharedTimelineDb::close_within(std::optional<std::chrono::steady_clock::duration> limit) {
  std::optional<DatabaseHandle> handle;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    handle = std::move(state_->handle);
    state_->handle.reset();
  }
  if (!handle) return {};
  return limit ? handle->close(*limit, std::chrono::steady_clock::duration::zero(), *state_->clock) : handle->close();
}

}  // namespace tavrin::database::recall
