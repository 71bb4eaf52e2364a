#include "database/app/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "database/db.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/storage/private_storage.hpp"
#include "database/storage/sealed_file.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::database::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace app_db_impl {

constexpr std::string_view kPragmaBatch =
    "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA foreign_keys=ON;PRAGMA busy_timeout=5000;";

Result<fs::path> current_profile_dir() {
  TAVRIN_ASSIGN_OR_RETURN(std::string account, platform::current_account_id());
  return platform::profile_dir_for_user(account);
}

fs::path absolute_folder(const fs::path& folder) { return folder.is_absolute() ? folder : fs::absolute(folder); }

// The folder and every missing one above it, each 0700 from its first moment. A failure is the system's
// own error, for the caller to name the folder.
Status create_missing_folders(const fs::path& folder) {
  fs::path current;
  for (const auto& part : absolute_folder(folder).lexically_normal()) {
    current /= part;
    if (part.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return fail(Error(storage::os_error_text(err), "errno:" + std::to_string(err)));
    }
  }
  return {};
}

Task<void> protect_logs(LegacyRunLogProtection protect, fs::path profile) {
  Status protected_logs = co_await run_blocking([&] { return protect(profile); });
  if (!protected_logs) std::fputs("[app-db] log protection incomplete; retrying next launch\n", stderr);
}

// Started after the process's open; nothing waits for it.
void start_log_protection(const Executor& executor, LegacyRunLogProtection protect) {
  if (!protect) return;
  auto profile = current_profile_dir();
  if (!profile) return;
  spawn(executor, protect_logs(std::move(protect), std::move(*profile)), "legacy log protection");
}

}  // namespace app_db_impl

Error app_call_error(Error error) {
  std::string code = error.code();
  if (code == connection_closed_error().code()) return Error("ConnectionClosed", code).add_context("app sqlite call");
  return Error(failed_call_text(error.what()), code).add_context("app sqlite call");
}

Result<fs::path> app_database_path() {
  auto profile = app_db_impl::current_profile_dir();
  // The cause's code travels on: signed out is not the same as an account whose profile is unreachable.
  if (!profile) return std::unexpected(Error("tavrin_home unavailable; can't open app db", profile.error().code()));
  // A helper serves an account whose profile the desktop program's start made; a key that names no
  // profile is no such account, and opening its database would make a profile for it.
  struct stat st{};
  if (platform::is_helper_process() && (::stat(profile->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return std::unexpected(Error("tavrin_home unavailable; can't open app db", "profile_missing"));
  }
  return *profile / "data" / "app.sqlite";
}

Status prepare_private_parent_dir(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return fail("app database path has no parent: " + path.string());
  if (Status made = app_db_impl::create_missing_folders(folder); !made) {
    return fail(std::move(made).error().add_context("create app db dir " + folder.string()));
  }
  // On every set-up, whether the folder was just made or not; its own texts (a link is refused).
  TAVRIN_RETURN_IF_ERROR(platform::apply_private_mode(app_db_impl::absolute_folder(folder), platform::PathKind::directory));
  return create_private_database_file(path);
}

Status create_private_database_file(const fs::path& path) {
  // 0600 from its first byte (SQLite gives its "-wal" and "-shm" files the mode of this one). Only a missing
  // file is opened here (O_EXCL): closing a descriptor of an existing database would drop the locks this
  // process's connections hold on it, and a connection of another process would then take the file for
  // unused and delete the log they still write to. A link or FIFO in the file's place is refused below.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd && errno != EEXIST) return fail(errno_error(path.string(), errno));
  fd.reset();
  return platform::apply_private_mode(path, platform::PathKind::file);
}

Status protect_database_files(const fs::path& path) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path file = path.string() + std::string(suffix);
    std::error_code ec;
    fs::file_status status = fs::symlink_status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(errno_error(file.string(), ec.value()));
    if (!fs::exists(status)) continue;
    TAVRIN_RETURN_IF_ERROR(platform::apply_private_mode(file, platform::PathKind::file));
  }
  return {};
}

void remove_legacy_metrics_db() {
  auto profile = app_db_impl::current_profile_dir();
  if (!profile) return;
  fs::path metrics = *profile / "data" / "metrics.db";
  for (const fs::path& file : {metrics, fs::path(metrics).replace_extension("db-wal"),
                               fs::path(metrics).replace_extension("db-shm")}) {
    // Files only: a folder of one of these names is not what older builds left, and stays.
    (void)::unlink(file.c_str());
  }
}

Status checkpoint_truncate(Connection& conn) {
  // A busy or locked database leaves the log as it is; the next checkpoint takes it.
  ignore_error(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"),
               "a busy or locked database keeps its log; the next checkpoint takes it");
  return {};
}

Task<Result<AppDatabase>> open_app_database_connection(fs::path path, storage::DeviceFileKey& keys, bool helper) {
  TAVRIN_CO_RETURN_IF_ERROR(prepare_private_parent_dir(path));
  auto opened = co_await encrypted::open_encrypted_connection(path, keys);
  if (!opened) co_return fail(std::move(opened).error().add_context("open app sqlite " + path.string()));
  DatabaseHandle handle = std::move(*opened);

  TAVRIN_CO_RETURN_IF_ERROR(co_await handle.call([](Connection& c) { return c.exec(app_db_impl::kPragmaBatch); }),
                            "app db pragmas");
  TAVRIN_CO_RETURN_IF_ERROR(co_await handle.call([](Connection& c) { return rename_app_migrations(c); }),
                            "app db migrations");
  // Again after the migrations: SQLite has made the "-wal" and "-shm" files by now.
  TAVRIN_CO_RETURN_IF_ERROR(protect_database_files(path));
  auto init_secrets = [location = keys.location(), helper](Connection& c) {
    return init_secret_store(c, location, helper);
  };
  Task<Result<std::shared_ptr<SecretStoreState>>> initialising = handle.call(std::move(init_secrets));
  TAVRIN_CO_ASSIGN_OR_RETURN(auto secret_store, co_await std::move(initialising), "app db credential setup");
  co_return AppDatabase(std::move(handle), std::move(secret_store));
}

Task<void> run_credential_cleanup(AppDatabase database) {
  Status cleaned = co_await database.call([](Connection& c) { return cleanup_secret_storage(c); });
  if (!cleaned) {
    print_stderr_line("[app-db] credential cleanup will retry on the next launch: " + cleaned.error().what());
  }
}

AppDatabaseOpenOptions start_up_open_options(storage::DeviceFileKey& keys) {
  return {.protect_legacy_run_logs = [&keys](const fs::path& profile) {
    return storage::protect_legacy_run_logs(profile, keys);
  }};
}

Task<Result<AppDatabase>> open_app_database(Result<fs::path> path, storage::DeviceFileKey& keys,
                                            AppDatabaseOpenOptions options) {
  if (!path) co_return fail(std::move(path).error());
  TAVRIN_CO_ASSIGN_OR_RETURN(AppDatabase database, co_await open_app_database_connection(std::move(*path), keys));
  remove_legacy_metrics_db();
  Executor executor = co_await asio::this_coro::executor;
  app_db_impl::start_log_protection(executor, std::move(options.protect_legacy_run_logs));
  spawn(executor, run_credential_cleanup(database), "credential cleanup");
  co_return database;
}

std::unexpected<Error> app_database_not_open() { return fail("the app database is not open"); }

struct OpenedAppDatabase::State {
  std::mutex mutex;
  // State below is protected by mutex.
  Result<AppDatabase> database = app_database_not_open();
  Executor executor;
  Reopen reopen;
  bool reopening = false;
};

Task<void> OpenedAppDatabase::reopen_into(std::shared_ptr<State> state, Reopen reopen) {
  // Also when the attempt ends by an exception or with its runtime: the next use may try again.
  struct Done {
    State& state;
    ~Done() {
      std::lock_guard lock(state.mutex);
      state.reopening = false;
    }
  } done{*state};
  Result<AppDatabase> opened = co_await reopen();
  std::lock_guard lock(state->mutex);
  // Only a failure is replaced: a handle filled in meanwhile stays the process's one connection.
  if (!state->database) state->database = std::move(opened);
}

OpenedAppDatabase::OpenedAppDatabase() : state_(std::make_shared<State>()) {}

OpenedAppDatabase::OpenedAppDatabase(Result<AppDatabase> database) : OpenedAppDatabase() {
  state_->database = std::move(database);
}

OpenedAppDatabase::~OpenedAppDatabase() = default;

void OpenedAppDatabase::fill(Result<AppDatabase> database) {
  std::lock_guard lock(state_->mutex);
  state_->database = std::move(database);
}

void OpenedAppDatabase::retry_failed_open(Executor executor, Reopen reopen) {
  std::lock_guard lock(state_->mutex);
  state_->executor = std::move(executor);
  state_->reopen = std::move(reopen);
}

Result<AppDatabase> OpenedAppDatabase::database() const {
  std::unique_lock lock(state_->mutex);
  Result<AppDatabase> current = state_->database;
  if (current || !state_->reopen || state_->reopening) return current;
  state_->reopening = true;
  Executor executor = state_->executor;
  Reopen reopen = state_->reopen;
  lock.unlock();
  // Posted, and outside the lock: an attempt that fails at once completes without suspending.
  spawn_posted(executor, reopen_into(state_, std::move(reopen)), "app database reopen");
  return current;
}

Task<Result<AppDatabase>> OpenedAppDatabase::database_after_retry() const {
  std::shared_ptr<State> state = state_;
  Reopen reopen;
  {
    std::lock_guard lock(state->mutex);
    if (state->database || !state->reopen || state->reopening) co_return state->database;
    state->reopening = true;
    reopen = state->reopen;
  }
  Task<void> reopening = reopen_into(state, std::move(reopen));
  co_await std::move(reopening);
  std::lock_guard lock(state->mutex);
  co_return state->database;
}

AppDatabaseSource app_database_source(std::shared_ptr<const OpenedAppDatabase> opened) {
  if (!opened) return {};
  return [opened = std::move(opened)] { return opened->database(); };
}

AppDatabaseSource app_database_source(Result<AppDatabase> database) {
  return [database = std::move(database)] { return database; };
}

Result<AppDatabase> database_from(const AppDatabaseSource& source) {
  if (!source) return app_database_not_open();
  return source();
}

Result<AppDatabase> app_database_of(const platform::framework::AppHandle& app) {
  auto opened = app.try_state<OpenedAppDatabase>();
  if (!opened) return app_database_not_open();
  return opened->database();
}

AppDatabaseSource app_database_source_of(const platform::framework::AppHandle& app) {
  return app_database_source(std::shared_ptr<const OpenedAppDatabase>(app.try_state<OpenedAppDatabase>()));
}

Task<Status> checkpoint_app_database(AppDatabase database) {
  co_return co_await database.call([](Connection& c) { return checkpoint_truncate(c); });
}

Task<Status> checkpoint_app_database(AppDatabase database, std::chrono::steady_clock::duration limit) {
  co_return co_await database.connection().call_within(limit, [](Connection& c) { return checkpoint_truncate(c); });
}

// ---- FirstOpenGate ----

struct FirstOpenGate::State {
  struct Waiter {
    std::move_only_function<void(Outcome)> complete;  // posts to the waiter's executor
    bool done = false;
  };

  std::mutex mutex;
  // State below is protected by mutex.
  bool held = false;
  bool closed = false;
  std::list<std::shared_ptr<Waiter>> waiters;  // arrival order
};

FirstOpenGate::FirstOpenGate() : state_(std::make_shared<State>()) {}
FirstOpenGate::~FirstOpenGate() = default;

Task<FirstOpenGate::Outcome> FirstOpenGate::acquire() {
  auto state = state_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [state](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<State::Waiter>();
        auto work =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        waiter->complete = [handler = std::move(handler), work = std::move(work)](Outcome outcome) mutable {
          auto executor = work;
          asio::post(std::move(executor), [handler = std::move(handler), work = std::move(work), outcome]() mutable {
            std::move(handler)(outcome);
          });
        };

        std::lock_guard lock(state->mutex);
        if (state->closed || (!state->held && state->waiters.empty())) {
          const Outcome outcome = state->closed ? Outcome::closed : Outcome::permit;
          if (outcome == Outcome::permit) state->held = true;
          waiter->done = true;
          waiter->complete(outcome);
          return;
        }
        state->waiters.push_back(waiter);
        if (slot.is_connected()) {
          slot.assign([state, weak = std::weak_ptr<State::Waiter>(waiter)](asio::cancellation_type) {
            std::lock_guard lock(state->mutex);
            auto w = weak.lock();
            if (!w || w->done) return;
            w->done = true;
            state->waiters.remove(w);
            w->complete(Outcome::cancelled);
          });
        }
      },
      asio::use_awaitable);
}

void FirstOpenGate::release() {
  std::lock_guard lock(state_->mutex);
  while (!state_->waiters.empty()) {
    auto next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    if (next->done) continue;
    next->done = true;
    next->complete(state_->closed ? Outcome::closed : Outcome::permit);
    if (!state_->closed) return;  // the permit passed on: still held
  }
  state_->held = false;
}

void FirstOpenGate::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->held = false;
  for (auto& waiter : state_->waiters) {
    if (waiter->done) continue;
    waiter->done = true;
    waiter->complete(Outcome::closed);
  }
  state_->waiters.clear();
}

// ---- AppDatabaseCell ----

Task<Result<AppDatabase>> AppDatabaseCell::get_or_open(FirstOpen first_open) {
  if (set_.load(std::memory_order_acquire)) co_return *value_;
  switch (co_await gate_.acquire()) {
    case FirstOpenGate::Outcome::closed:
      co_return *value_;
    case FirstOpenGate::Outcome::cancelled:
      co_return fail(cancelled_error());
    case FirstOpenGate::Outcome::permit:
      break;
  }
  // Gives the permit back when the attempt fails or its task is abandoned mid-way.
  struct PermitGuard {
    FirstOpenGate& gate;
    bool armed = true;
    ~PermitGuard() {
      if (armed) gate.release();
    }
  } permit{gate_};

  Result<AppDatabase> opened = co_await first_open();
  if (!opened) co_return opened;
  value_.emplace(*opened);
  set_.store(true, std::memory_order_release);
  permit.armed = false;
  gate_.close();
  co_return opened;
}

}  // namespace tavrin::database::app
