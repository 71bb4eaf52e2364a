// The memory sync pass over one vault: it takes stock of the sources `sources.yaml` declares, then fills
// in the vectors the index's chunks still lack, at most a batch per pass, oldest chunks first. The
// memory timer and the bridge's sync route run it; the passes of one runtime run one at a time. A pass
// never fails: problems go to its report, its status cell or standard error.
//
//   SyncReport report = co_await run_memory_sync(runtime.state->sync_passes, runtime.db, runtime.root);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/embedder.hpp"

namespace tavrin::memory {

inline constexpr std::string_view kEmbeddingBackfillCell = "memory-embedding-backfill-job";
inline constexpr std::int64_t kSyncEmbedBatch = 50;

struct SyncReport {
  std::uint64_t sources_seen = 0;
  std::uint64_t sources_pulled = 0;
  std::uint64_t events_ingested = 0;
  std::uint64_t embeddings_filled = 0;
  std::vector<std::string> errors;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// The report's keys in field order.
nlohmann::ordered_json sync_report_json(const SyncReport& report);

struct SyncOptions {
  // The embedder to fill vectors with; none: the one the stored configuration names, in `providers`.
  std::optional<Embedder> embedder;
  EmbedderTimings timings;
  std::shared_ptr<models::providers::ProviderStore> providers = models::providers::unopened_provider_store();
};

// What the sync passes of one memory runtime share: a pass starts once the one before it has ended (two
// at once would select the same stale chunks and embed each twice), and the source ids whose Gmail or
// Calendar notice was written.
class SyncPasses {
 public:
  [[nodiscard]] Task<AsyncMutex::Lock> one_at_a_time() { return pass_mutex_.lock(); }
  // Whether the notice of `id` still has to be written; true once.
  bool first_notice(const std::string& id);

 private:
  AsyncMutex pass_mutex_;
  std::mutex mutex_;
  std::set<std::string> noticed_;  // guarded by mutex_
};

[[nodiscard]] Task<SyncReport> run_memory_sync(std::shared_ptr<SyncPasses> passes, database::vault::Db db,
                                               std::filesystem::path vault_root, SyncOptions options = {});

// The embedding stage: answers the chunks completed (vectors stored, empty chunks marked). A chunk whose
// request fails, whose vector has the wrong width or a non-finite value, or whose write fails ends the
// batch without an error (it is tried first next time); so does a re-index that re-created the table
// while the batch was embedded, which stores nothing of it. Errors: "select stale chunks: ...",
// "encode embedding: ...", "mark empty chunk: ...".
[[nodiscard]] Task<Result<std::uint64_t>> embed_stale(Embedder embedder, std::int64_t limit,
                                                      EmbedderTimings timings = {});

}  // namespace tavrin::memory
