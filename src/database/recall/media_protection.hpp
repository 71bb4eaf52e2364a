// The one-time sealing of timeline media written before captures were stored sealed. The first pass on a
// database queues every screenshot and audio chunk path it records; every pass (one per open) then seals
// the queued files in place, 64 at a time, drops the finished ones and leaves the rest for the next open.
// Each pass reports "storage_encryption_result" with the store "media".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"
#include "database/encrypted/outcome_events.hpp"

namespace tavrin::database::recall {

inline constexpr std::size_t kMediaProtectionBatch = 64;

struct PendingMedia {
  std::int64_t id = 0;
  std::string path;  // as the source table stores it
};

struct MediaBatchOutcome {
  std::vector<std::int64_t> finished;  // in batch order
  std::int32_t pending = 0;
};

// Creates the two tables and fills the queue once per database, in one transaction.
[[nodiscard]] Status prepare_media_protection(Connection& conn);
[[nodiscard]] Result<std::vector<PendingMedia>> select_pending_media_batch(Connection& conn, std::int64_t cursor);
[[nodiscard]] Status delete_pending_media(Connection& conn, const std::vector<std::int64_t>& ids);

// Seals each entry's file that lies inside `data_dir` (canonical) but not in its database folder; a missing
// file is finished, one outside the folder, in the database's or failing to seal stays pending. Blocking
// file work.
MediaBatchOutcome protect_media_batch(const std::vector<PendingMedia>& batch, const std::filesystem::path& data_dir);

// One whole pass over the queue; its outcome shows only in the event to `outcomes` and, on failure, one
// "[timeline]" line. `clock` times the pass.
Task<void> protect_timeline_media(DatabaseHandle db, std::filesystem::path data_dir, std::shared_ptr<const Clock> clock,
                                  std::shared_ptr<const encrypted::StorageOutcomes> outcomes);

}  // namespace tavrin::database::recall
