#include "database/vault/memory_db.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/log.hpp"
#include "database/app/db.hpp"
#include "database/encrypted/encrypted_database_error.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/vault/chunk_vectors.hpp"
#include "database/vault/migrations.hpp"
#include "database/vec.hpp"
#include "platform/owner_only.hpp"

namespace tavrin::database::vault {

namespace fs = std::filesystem;

namespace memory_db_impl {

constexpr std::string_view kPragmaBatch =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA foreign_keys = ON;PRAGMA temp_store = MEMORY;"
    "PRAGMA cell_size_check = ON;";

std::atomic<bool> g_memory_index_opened{false};

// The connection layer's display of a failed call, without the "sqlite call" context.
Error connection_error(Error error) {
  std::string code = error.code();
  if (code == connection_closed_error().code()) return Error("ConnectionClosed", code);
  return Error(failed_call_text(error.what()), code);
}

void report_error(const MemoryDbHealth& health, const Error& error) {
  if (health.error) health.error(error);
}

void print_line(const std::string& line) {
  print_stderr_line(line);
}

Error os_error(const std::error_code& ec) { return Error(ec.message(), "errno:" + std::to_string(ec.value())); }

// Owner-only, as every store's: the folder holds the index, its key file and the engine's journals.
Status create_dir(const fs::path& folder, std::string_view context) {
  if (Status made = platform::make_private_dir(folder); !made) {
    return fail(std::move(made).error().add_context(std::string(context) + folder.string()));
  }
  return {};
}

// Everything after the encrypted open; the caller closes the connection when it fails.
Task<Status> prepare_connection(DatabaseHandle handle, MemoryDbHealth health) {
  auto configure = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec(kPragmaBatch));
    return c.set_busy_timeout(std::chrono::milliseconds(5000));
  };
  if (Status configured = co_await handle.call(std::move(configure)); !configured) {
    co_return fail(connection_error(std::move(configured).error()).add_context("configure pragmas"));
  }
  if (health.heartbeat) health.heartbeat();

  auto quick_check = [](Connection& c) { return c.query_text("PRAGMA quick_check"); };
  Result<std::string> verdict = co_await handle.call(std::move(quick_check));
  if (!verdict) {
    Error error = connection_error(std::move(verdict).error());
    report_error(health, error);
    co_return fail(std::move(error).add_context("integrity_check"));
  }
  if (*verdict != "ok") {
    Error error("integrity_check reported: " + *verdict, std::string(kVaultIntegrityCode));
    report_error(health, error);
    co_return fail(std::move(error));
  }
  if (health.ok) health.ok();

  auto migrate = [](Connection& c) { return run_migrations(c, MEMORY_MIGRATIONS); };
  if (Status migrated = co_await handle.call(std::move(migrate)); !migrated) {
    co_return fail(connection_error(std::move(migrated).error()).add_context("run migrations"));
  }
  auto size_cache = [](Connection& c) { return size_vector_page_cache(c); };
  if (Status sized = co_await handle.call(std::move(size_cache)); !sized) {
    co_return fail(connection_error(std::move(sized).error()).add_context("size page cache"));
  }
  co_return Status{};
}

bool chain_has(const Error& error, auto&& test) {
  if (test(std::string_view(error.message()))) return true;
  for (const std::string& context : error.context()) {
    if (test(std::string_view(context))) return true;
  }
  return false;
}

}  // namespace memory_db_impl

using namespace memory_db_impl;

Error map_memory_db_call_error(Error error) { return connection_error(std::move(error)).add_context("sqlite call"); }

fs::path memory_db_dir(const fs::path& vault_root) { return vault_root / ".db"; }

std::string outer_text(const Error& error) {
  return error.context().empty() ? error.message() : error.context().back();
}

Task<Result<Db>> open_memory_database(fs::path path, MemoryDbHealth health) {
  if (Status created = app::create_private_database_file(path); !created) {
    co_return fail(std::move(created).error().add_context("open sqlite at " + path.string()));
  }
  auto opened = co_await encrypted::open_encrypted_connection(path, storage::user_device_file_key());
  if (!opened) co_return fail(std::move(opened).error().add_context("open sqlite at " + path.string()));
  DatabaseHandle handle = std::move(*opened);

  Status prepared = co_await prepare_connection(handle, health);
  // Again now that the engine has made its "-wal" and "-shm" files.
  if (prepared) prepared = app::protect_database_files(path);
  if (prepared) {
    // The vectors are read into memory now rather than on the first recall a user waits for.
    auto vectors = std::make_shared<ChunkVectorIndex>();
    auto attach = [vectors](Connection& c) { return vectors->attach(c); };
    Status loaded = co_await handle.call(std::move(attach));
    if (loaded) co_return Db(std::move(handle), std::move(vectors));
    prepared = fail(connection_error(std::move(loaded).error()).add_context("load chunk vectors"));
  }
  // Closed before the error goes up, so the caller's recovery can move the folder.
  if (Status closed = handle.close(); !closed) {
    co_return fail(std::move(closed).error().add_context("close failed vault database before recovery"));
  }
  co_return fail(std::move(prepared).error());
}

namespace memory_db_impl {

// Open, and on damage quarantine, recreate and open once more; there is no third attempt.
Task<Result<Db>> open_or_recover(fs::path vault_root, MemoryDbHealth health) {
  // The registration's answer is not needed here: without vec0 the first migration says so itself.
  ignore_error(register_vec_extension(), "without vec0 the first migration says so itself");
  fs::path folder = memory_db_dir(vault_root);
  TAVRIN_CO_RETURN_IF_ERROR(create_dir(folder, "create db dir "));
  fs::path path = folder / "memory.sqlite";
  Result<Db> opened = co_await open_memory_database(path, health);
  if (opened || !is_corrupt_database_error(opened.error())) co_return opened;

  print_line("memory db at " + path.string() + " unusable (" + opened.error().what() +
             "); quarantining and rebuilding");
  if (Status moved = quarantine_corrupt_db(folder, *health.clock); !moved) {
    co_return fail(std::move(moved).error().add_context("quarantine corrupt db dir " + folder.string()));
  }
  TAVRIN_CO_RETURN_IF_ERROR(create_dir(folder, "recreate db dir "));
  co_return co_await open_memory_database(path, std::move(health));
}

}  // namespace memory_db_impl

Task<Result<Db>> open_vault_index(fs::path vault_root, MemoryDbHealth health) {
  Result<Db> result = co_await open_or_recover(std::move(vault_root), health);
  if (!result) report_error(health, result.error());
  co_return result;
}

Task<Result<Db>> Db::open(fs::path vault_root, MemoryDbHealth health) {
  if (g_memory_index_opened.exchange(true)) {
    Error refused{std::string(kOpenedTwiceText)};
    report_error(health, refused);
    co_return fail(std::move(refused));
  }
  co_return co_await open_vault_index(std::move(vault_root), std::move(health));
}

Task<Result<Db>> rebuild_memory_index(fs::path vault_root, MemoryDbHealth health) {
  fs::path folder = memory_db_dir(vault_root);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    if (Status moved = quarantine_corrupt_db(folder, *health.clock); !moved) {
      co_return fail(std::move(moved).error().add_context("quarantine corrupt db dir " + folder.string()));
    }
  }
  TAVRIN_CO_RETURN_IF_ERROR(create_dir(folder, "recreate db dir "));
  co_return co_await open_memory_database(folder / "memory.sqlite", std::move(health));
}

Task<void> checkpoint_memory_db(Db db) {
  auto checkpoint = [](Connection& c) -> Status {
    ignore_error(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"),
                 "a busy or locked database keeps its log; the next checkpoint takes it");
    return {};
  };
  (void)co_await db.call(std::move(checkpoint));
}

std::string quarantine_name(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(".db.corrupt-") + stamp;
}

Status quarantine_corrupt_db(const fs::path& folder, const Clock& clock) {
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec) return {};  // missing or unreadable: nothing to move
  fs::path parent = folder.parent_path();
  if (parent.empty()) return fail("db dir has no parent: " + folder.string());
  // A second quarantine within the same second (a rebuild that fails again) takes the next free suffix
  // rather than failing on the first one's folder.
  const std::string name = quarantine_name(clock.system_now());
  fs::path target = parent / name;
  for (int suffix = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++suffix) {
    if (ec) return fail(os_error(ec).add_context("inspect " + target.string()));
    if (suffix > 1000) return fail("no free quarantine name beside " + target.string());
    target = parent / (name + "-" + std::to_string(suffix));
  }
  fs::rename(folder, target, ec);
  if (ec) {
    return fail(os_error(ec).add_context("rename " + folder.string() + " -> " + target.string()));
  }
  return {};
}

bool chain_mentions_corruption(const Error& error) {
  return chain_has(error, [](std::string_view text) {
    return text.find("database disk image is malformed") != std::string_view::npos ||
           text.find("malformed database schema") != std::string_view::npos;
  });
}

bool is_corrupt_database_error(const Error& error) {
  const std::string_view legacy = encrypted::migration_check_error_text(encrypted::MigrationCheckError::Legacy);
  // The plaintext migration found the old file damaged; it is wrapped in the migration's kind, so it is
  // looked for before the encryption kinds.
  if (chain_has(error, [&](std::string_view text) { return text == legacy; })) return true;
  if (encrypted::encrypted_database_error_kind(error)) return false;
  if (error.code() == kVaultIntegrityCode) return true;
  // Our codec reports a page that fails authentication (other than page 1, which reads as "not a
  // database", as a wrong key does) as SQLITE_IOERR_DATA.
  if (sqlite_result_code(error) == SQLITE_IOERR_DATA) return true;
  return chain_mentions_corruption(error);
}

}  // namespace tavrin::database::vault
