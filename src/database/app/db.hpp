// The app database data/app.sqlite of the process's profile: one encrypted connection per process on
// its own thread, reached through cheap copies of one handle. The process's start-up (app/) opens it once
// and hands it to each subsystem in the record that subsystem takes; nothing else opens it.
//
//   TAVRIN_ASSIGN_OR_RETURN(AppDatabase db, app_database_of(app));
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto n, co_await db.call([](Connection& c) {
//     return c.prepare("SELECT count(*) FROM threads").and_then([](Statement s) { return s.query_int64(); });
//   }));
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/secrets.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/storage/device_file_key.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::database::app {

// A failed call as callers see it: "app sqlite call: ConnectionClosed" when the connection thread is
// gone, else "app sqlite call: Error(\"<the closure's message>\")" (the SQLite code is kept).
Error app_call_error(Error error);

class AppDatabase;
namespace app_db_detail {
template <class F>
auto app_call(DatabaseHandle handle, F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
  auto result = co_await handle.call(std::move(fn));
  if (!result) co_return std::unexpected(app_call_error(std::move(result).error()));
  co_return result;
}
}  // namespace app_db_detail

// A copy costs two reference-count increments; every copy reaches the same connection thread.
class AppDatabase {
 public:
  AppDatabase(DatabaseHandle connection, std::shared_ptr<SecretStoreState> secret_store,
              std::shared_ptr<const Clock> clock = shared_real_clock())
      : connection_(std::move(connection)), secret_store_(std::move(secret_store)), clock_(std::move(clock)) {}

  // Runs `fn(Connection&)` on the connection thread, after every closure queued before it, and
  // answers its Result. A closure must not await another call on the same handle: that call would
  // queue behind it forever. Once queued, the closure runs even if the caller stops waiting.
  template <class F>
  auto call(F fn) const -> Task<std::invoke_result_t<F&, Connection&>> {
    return app_db_detail::app_call(connection_, std::move(fn));
  }

  const std::shared_ptr<SecretStoreState>& secret_store() const noexcept { return secret_store_; }
  // The times written with rows (a setting's `updated_at`).
  const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }
  // A copy of the connection thread's handle, for the connection set-up and its tests.
  DatabaseHandle connection() const { return connection_; }

 private:
  DatabaseHandle connection_;
  std::shared_ptr<SecretStoreState> secret_store_;
  std::shared_ptr<const Clock> clock_;
};

// <profile>/data/app.sqlite of the process's account, or "tavrin_home unavailable; can't open app db".
// Creates no file. In a helper process the profile folder must already exist.
[[nodiscard]] Result<std::filesystem::path> app_database_path();

// Seals the plain files of <profile>/runs, once the database of that profile opened.
using LegacyRunLogProtection = std::function<Status(const std::filesystem::path& profile_dir)>;

struct AppDatabaseOpenOptions {
  // Started in the background after a successful open; none starts nothing.
  LegacyRunLogProtection protect_legacy_run_logs;
};

// A process's start-up open: the plain run logs an older version left in the profile sealed with `keys`,
// which must outlive the open's background work.
AppDatabaseOpenOptions start_up_open_options(storage::DeviceFileKey& keys);

// The process's one open, for its start-up: the connection set-up of `path`, then, once it succeeded, the
// legacy metrics removal, the log protection job and the credential clean-up task. `path`'s error is the
// answer when there is no path. The key file is sealed with the device file key of `keys`, which outlives the
// database.
[[nodiscard]] Task<Result<AppDatabase>> open_app_database(Result<std::filesystem::path> path,
                                                          storage::DeviceFileKey& keys,
                                                          AppDatabaseOpenOptions options = {});

// What a record holds of the app database when nobody handed one in: "the app database is not open".
std::unexpected<Error> app_database_not_open();

// The database as the process's start-up opened it, kept with the application and given to the records
// made before the open: app_database_not_open() until the open fills it, then the handle, or why there is
// none in the open's own words (no account: the path's error).
//
// A failed open is not kept for good once retry_failed_open() has the open: a use that finds the failure
// answers it and starts that open again in the background, one attempt at a time, so that a failure that
// has passed (a lock another process held, a key not yet readable) does not last until the next launch.
class OpenedAppDatabase {
 public:
  using Reopen = std::function<Task<Result<AppDatabase>>()>;

  OpenedAppDatabase();
  explicit OpenedAppDatabase(Result<AppDatabase> database);
  ~OpenedAppDatabase();
  OpenedAppDatabase(const OpenedAppDatabase&) = delete;
  OpenedAppDatabase& operator=(const OpenedAppDatabase&) = delete;

  void fill(Result<AppDatabase> database);
  // From now on a use that finds a failed open starts `reopen` on `executor` (which must outlive the uses)
  // unless an attempt is running; its outcome, handle or newer failure, is what the uses after it get.
  void retry_failed_open(Executor executor, Reopen reopen);
  [[nodiscard]] Result<AppDatabase> database() const;
  // The same, except that a use finding a failed open waits for the new attempt and answers its outcome;
  // while another attempt runs it answers the failure at hand.
  [[nodiscard]] Task<Result<AppDatabase>> database_after_retry() const;

 private:
  struct State;
  static Task<void> reopen_into(std::shared_ptr<State> state, Reopen reopen);
  std::shared_ptr<State> state_;
};

// How a record reaches the app database when it is made before the open (or by a test): asked at each use.
using AppDatabaseSource = std::function<Result<AppDatabase>()>;
// The source over `opened`; none answers app_database_not_open().
[[nodiscard]] AppDatabaseSource app_database_source(std::shared_ptr<const OpenedAppDatabase> opened);
// The source over one database already open.
[[nodiscard]] AppDatabaseSource app_database_source(Result<AppDatabase> database);
// A source's database, app_database_not_open() for none.
[[nodiscard]] Result<AppDatabase> database_from(const AppDatabaseSource& source);

// The application's OpenedAppDatabase, or app_database_not_open() when its start-up kept none.
[[nodiscard]] Result<AppDatabase> app_database_of(const platform::framework::AppHandle& app);
// The source over the application's OpenedAppDatabase, for a record made before the open.
[[nodiscard]] AppDatabaseSource app_database_source_of(const platform::framework::AppHandle& app);

// Copies the write-ahead log into the database file and truncates the log. A failing pragma (a busy
// database) still answers success; only an unreachable connection fails.
[[nodiscard]] Task<Status> checkpoint_app_database(AppDatabase database);
// The same, awaited at most `limit` behind the queue (DatabaseHandle::call_within).
[[nodiscard]] Task<Status> checkpoint_app_database(AppDatabase database, std::chrono::steady_clock::duration limit);
// The closure of that checkpoint, shared with the other databases' checkpoints.
[[nodiscard]] Status checkpoint_truncate(Connection& conn);

// The connection set-up: private folder and file, encrypted open, pragmas, migrations, protection of
// the files SQLite made, then the secret store. Errors name the step that failed. The key file is
// sealed with the device file key of `keys` (which outlives the call), the secrets under its location,
// as a `helper` process's store when it is one (see init_secret_store).
[[nodiscard]] Task<Result<AppDatabase>> open_app_database_connection(
    std::filesystem::path path, storage::DeviceFileKey& keys = storage::user_device_file_key(),
    bool helper = platform::is_helper_process());

// Creates the database's folder (missing folders 0700) and an empty file (0600) when missing, never
// truncating an existing one, and makes both owner-only. Links are refused.
[[nodiscard]] Status prepare_private_parent_dir(const std::filesystem::path& path);

// The file part of that: an empty database file (0600) when missing, made owner-only. An existing one is
// never opened (that would drop the locks this process's connections hold on it). A link in its place is
// refused.
[[nodiscard]] Status create_private_database_file(const std::filesystem::path& path);

// Makes the database file and its "-wal", "-shm" and "-journal" companions owner-only where present.
[[nodiscard]] Status protect_database_files(const std::filesystem::path& path);

// Deletes the profile's data/metrics.db with its companions, left behind by older builds. Never fails.
void remove_legacy_metrics_db();

// The background scrub after plaintext credentials were sealed. On failure it writes one line to
// standard error; the pending flag stays set and the next launch tries again.
Task<void> run_credential_cleanup(AppDatabase database);

// The one-permit, first-come-first-served gate of a cell: waiters are served in arrival order, and
// once closed every waiter (present and future) is told so instead of getting the permit.
class FirstOpenGate {
 public:
  enum class Outcome { permit, closed, cancelled };

  FirstOpenGate();
  ~FirstOpenGate();
  FirstOpenGate(const FirstOpenGate&) = delete;
  FirstOpenGate& operator=(const FirstOpenGate&) = delete;

  // An asio cancellation of the wait ends it with `cancelled` and leaves the queue.
  [[nodiscard]] Task<Outcome> acquire();
  // Hands the permit to the next waiter, or keeps it free.
  void release();
  // Wakes every waiter with `closed`; later acquires answer `closed` at once.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A get-or-open cell, for a helper process whose database is opened with the first need of it.
class AppDatabaseCell {
 public:
  using FirstOpen = std::function<Task<Result<AppDatabase>>()>;

  AppDatabaseCell() = default;
  AppDatabaseCell(const AppDatabaseCell&) = delete;
  AppDatabaseCell& operator=(const AppDatabaseCell&) = delete;

  // A copy of the stored handle at once when filled; otherwise waits its turn at the gate and runs
  // `first_open`. A failed or abandoned attempt gives the permit to the next waiter.
  [[nodiscard]] Task<Result<AppDatabase>> get_or_open(FirstOpen first_open);

  bool filled() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  // Written once, before set_ is released; read freely after set_ is seen true.
  std::optional<AppDatabase> value_;
  std::atomic<bool> set_{false};
  FirstOpenGate gate_;
};

}  // namespace tavrin::database::app
