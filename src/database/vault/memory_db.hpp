// The memory index memory.sqlite of a vault: one encrypted connection per process on its own thread,
// reached through copies of `Db`. It is a derived index over the vault's markdown files, so a damaged
// file is never repaired in place: its whole `.db` folder is moved aside under a time-stamped name and
// a fresh index is built.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(Db db, co_await Db::open(vault_root, health));
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto pages, co_await db.call([](Connection& c) {
//     return c.query_int64("SELECT count(*) FROM pages");
//   }));
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/vault/vector_index.hpp"

namespace tavrin::database::vault {

// Where the opening reports the index's health (the status cell of the caller's layer). Each member
// may be empty.
struct MemoryDbHealth {
  std::function<void()> heartbeat;
  std::function<void()> ok;
  std::function<void(const Error&)> error;
  // Dates the name a damaged index is moved aside to.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// The code of the error an unclean quick check gives ("integrity_check reported: <first row>"); such an
// error means the file is damaged.
inline constexpr std::string_view kVaultIntegrityCode = "vault_integrity";

inline constexpr std::string_view kOpenedTwiceText =
    "Db::open called twice in the same process; clone the existing handle instead";

// A failed call's error as callers see it: "sqlite call: ConnectionClosed" when the connection thread
// is gone, else "sqlite call: Error(\"<engine message>\")"; the SQLite code is kept.
Error map_memory_db_call_error(Error error);

class Db;
namespace memory_db_detail {
template <class F>
auto memory_call(DatabaseHandle handle, F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
  auto result = co_await handle.call(std::move(fn));
  if (!result) co_return std::unexpected(map_memory_db_call_error(std::move(result).error()));
  co_return result;
}
template <class F>
auto abandonable_memory_call(DatabaseHandle handle, F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
  auto result = co_await handle.call_abandonable(std::move(fn));
  if (!result) co_return std::unexpected(map_memory_db_call_error(std::move(result).error()));
  co_return result;
}
}  // namespace memory_db_detail

class Db {
 public:
  // `vectors` serves the nearest-neighbour searches on this connection; it attaches on first use.
  explicit Db(DatabaseHandle connection,
              std::shared_ptr<ChunkVectorIndex> vectors = std::make_shared<ChunkVectorIndex>())
      : connection_(std::move(connection)), vectors_(std::move(vectors)) {}

  // The once-per-process open of the default vault's index at `vault_root`/.db/memory.sqlite: a second
  // call fails with kOpenedTwiceText, also after a failed first one. A damaged file is quarantined and
  // opened once more; every failure is reported to `health` before it is returned.
  [[nodiscard]] static Task<Result<Db>> open(std::filesystem::path vault_root, MemoryDbHealth health);

  // Runs `fn(Connection&)` on the connection thread after every closure queued before it. A closure
  // that needs several statements seen together begins its own transaction ("BEGIN DEFERRED").
  template <class F>
  auto call(F fn) const -> Task<std::invoke_result_t<F&, Connection&>> {
    return memory_db_detail::memory_call(connection_, std::move(fn));
  }

  // The same for a read its caller may give up on (DatabaseHandle::call_abandonable): a time-out around it
  // interrupts the statement instead of leaving it to hold up every call queued behind it.
  template <class F>
  auto call_abandonable(F fn) const -> Task<std::invoke_result_t<F&, Connection&>> {
    return memory_db_detail::abandonable_memory_call(connection_, std::move(fn));
  }

  DatabaseHandle connection() const { return connection_; }
  // Shared by every copy; touched only inside calls (on the connection's thread).
  const std::shared_ptr<ChunkVectorIndex>& vector_index() const { return vectors_; }

 private:
  DatabaseHandle connection_;
  std::shared_ptr<ChunkVectorIndex> vectors_;
};

// `vault_root`/.db.
std::filesystem::path memory_db_dir(const std::filesystem::path& vault_root);

// Db::open without the once-per-process guard (the guard is the caller's): create the folder, open,
// and on damage quarantine, recreate and open once more.
[[nodiscard]] Task<Result<Db>> open_vault_index(std::filesystem::path vault_root, MemoryDbHealth health);

// Opens (creating when missing) the encrypted index at `path`: key, pragmas, quick check, migrations.
// A failure after the encrypted open closes the connection first, so the caller may move the folder.
[[nodiscard]] Task<Result<Db>> open_memory_database(std::filesystem::path path, MemoryDbHealth health);

// Moves the vault's `.db` folder aside (when present) and opens a fresh index in a new one.
[[nodiscard]] Task<Result<Db>> rebuild_memory_index(std::filesystem::path vault_root, MemoryDbHealth health);

// "PRAGMA wal_checkpoint(TRUNCATE)"; every outcome, a gone connection included, is ignored.
[[nodiscard]] Task<void> checkpoint_memory_db(Db db);

// Renames `folder` to the sibling ".db.corrupt-<UTC %Y%m%dT%H%M%SZ>"; a missing folder is success.
[[nodiscard]] Status quarantine_corrupt_db(const std::filesystem::path& folder, const Clock& clock);
// The quarantine name for a time: ".db.corrupt-20250314T081502Z".
std::string quarantine_name(std::chrono::system_clock::time_point now);

// Whether an open or scan failure means a damaged file: the plaintext migration's "legacy file is
// corrupt" does; any key or encryption error does not, whatever its text; an unclean quick check does;
// otherwise a page that failed authentication, or a message in the chain that mentions a malformed
// image or schema.
bool is_corrupt_database_error(const Error& error);
// The text test: "database disk image is malformed" or "malformed database schema" in any message.
bool chain_mentions_corruption(const Error& error);

// The outermost message of an error's chain alone.
std::string outer_text(const Error& error);

}  // namespace tavrin::database::vault
