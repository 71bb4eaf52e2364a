// The timeline database, timeline.sqlite in <profile>/timeline/data/.db: where it lives, the one open
// procedure (earlier file name, encrypted open, connection settings, schema, media protection) and the
// shared handle the desktop commands use. Each open gives a connection of its own; WAL lets the shared
// handle, the memory start-up and each recorded meeting use the file side by side.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(DatabaseHandle db, co_await shared.get());  // SharedTimelineDb shared
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"

namespace tavrin::database::recall {

inline constexpr std::string_view kTimelineDbFolder = ".db";
inline constexpr std::string_view kTimelineDbFile = "timeline.sqlite";
inline constexpr std::string_view kLegacyTimelineDbFile = "recall.sqlite";
// Set after the encrypted open's own settings; its 10 s busy timeout stays.
inline constexpr std::string_view kTimelinePragmas =
    "PRAGMA journal_mode=WAL;\n             PRAGMA synchronous=NORMAL;\n             PRAGMA foreign_keys=ON;\n"
    "             PRAGMA wal_autocheckpoint=1000;";

// <profile>/timeline/data/.db of the signed-in account, or the account layer's error unchanged.
[[nodiscard]] Result<std::filesystem::path> timeline_db_dir();

// Whether the resolved `path` lies in the database folder of the resolved data folder `data_dir` (also
// where that folder's link leads). Nothing there is a capture, whatever a row records: reading or sealing
// such a file as one would hand out the database's key or destroy the database.
[[nodiscard]] bool is_in_timeline_db_dir(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// Moves recall.sqlite (with its -wal, -shm and marker files; its key sealed again) to timeline.sqlite once, after folding its log into the
// file; an existing timeline.sqlite always wins and the earlier file is then left alone.
[[nodiscard]] Status rename_legacy_timeline_database(const std::filesystem::path& db_dir);

// The read connections a handle that serves the timeline search carries: one per source, so that the
// six statements of one question run at once.
inline constexpr std::size_t kTimelineSearchReaders = 6;

// Opens timeline.sqlite in `db_dir` (created with its parents) and migrates it, then attaches `readers`
// read-only connections to the handle; a successful open starts one media protection pass over the
// folder's parent, not awaited.
[[nodiscard]] Task<Result<DatabaseHandle>> open_timeline_database_in(std::filesystem::path db_dir,
                                                                     std::size_t readers = 0);
// The same for the account signed in now.
[[nodiscard]] Task<Result<DatabaseHandle>> open_timeline_database(std::size_t readers = 0);

// The error of a failed call on a timeline handle: "recall sqlite call: " and the cause.
Error timeline_call_error(const Error& cause);

// The handle the desktop commands, the timeline search and the audio ingest share: opened on first use,
// kept until close() at quit (a later account change keeps the first account's file). A failed open
// leaves it empty, and the next caller tries again; concurrent first callers wait for one open.
class SharedTimelineDb {
 public:
  using Opener = std::function<Task<Result<DatabaseHandle>>()>;

  // None: open_timeline_database with the search's readers. `clock` dates what its users write.
  explicit SharedTimelineDb(Opener opener = {}, std::shared_ptr<const Clock> clock = shared_real_clock());

  [[nodiscard]] Task<Result<DatabaseHandle>> get();
  const Clock& clock() const noexcept { return *state_->clock; }

  // At quit: closes the handle (its readers first, so that the last connection folds the log into the
  // file and removes it) and opens none again; later callers get connection_closed_error(), and an open
  // under way closes what it opened. Success when nothing was open.
  [[nodiscard]] Status close();
  // The same, waiting at most `limit` for the queued calls (DatabaseHandle::close).
  [[nodiscard]] Status close(std::chrono::steady_clock::duration limit);

 private:
  Status close_within(std::optional<std::chrono::steady_clock::duration> limit);

  struct State {
    Opener opener;
    std::shared_ptr<const Clock> clock;
    AsyncMutex turn;  // one opener at a time
    std::mutex mutex;
    std::optional<DatabaseHandle> handle;  // guarded by mutex; set once
    bool closed = false;                    // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::database::recall
