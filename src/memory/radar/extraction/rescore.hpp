// Re-scoring of the open suggestions after every to-do action: each suggestion's score and hints are
// recomputed from a fresh learning profile, those falling under the threshold expire with an "expire"
// review, the expiries go to analytics and the interface hears that the list changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/todos/effects.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::radar::extraction {

struct RescoreCounts {
  std::uint32_t updated = 0;  // rows rewritten, the expired ones included
  std::uint32_t expired = 0;
  friend bool operator==(const RescoreCounts&, const RescoreCounts&) = default;
};

// One transaction over every suggestion; any failure rolls it back whole and is answered.
[[nodiscard]] Result<RescoreCounts> apply_todo_rescore(database::Connection& conn, const LearningProfile& profile,
                                                       std::int64_t now_ms);

struct RescoreServices {
  database::vault::Db db;
  // Where "radar:todos-changed" goes; none before the desktop registered itself.
  std::optional<platform::framework::AppHandle> app;
  todos::AnalyticsSink analytics;
  // Empty: the system's.
  std::shared_ptr<const tavrin::Clock> clock;
};

// Re-scores, then emits "radar:todos-changed" {added, updated + the rescored count}; a failure is logged and the
// event carries the caller's counts. Never fails.
Task<void> rescore_todo_suggestions(const RescoreServices& services, std::uint32_t added, std::uint32_t updated);

}  // namespace tavrin::memory::radar::extraction
