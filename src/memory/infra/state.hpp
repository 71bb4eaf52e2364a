// What one memory runtime keeps while it runs, shared by every copy of its `MemoryRuntime`: the records
// its page writes, sync passes and recap runs share, and the watchers its shutdown stops.
#pragma once

#include <memory>
#include <stop_token>

#include "memory/infra/backfill.hpp"
#include "memory/infra/watch_task.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/vault/recent_writes.hpp"

namespace tavrin::memory {

struct MemoryState {
  std::shared_ptr<vault::RecentWrites> own_writes = std::make_shared<vault::RecentWrites>();
  std::shared_ptr<SyncPasses> sync_passes = std::make_shared<SyncPasses>();
  vault::jobs::RecapRuns recap_runs;
  MemoryWatchers watchers;
  // Requested first at shutdown: the parses and scans of the runtime's handles end early.
  std::stop_source stopping;
};

}  // namespace tavrin::memory
