// The first step of every extraction pass: suggestions left a week unreviewed expire, and decided
// to-dos (30 days), review rows (90 days) and the bookkeeping rows of sources gone from the cache are
// pruned. Runs inside the caller's transaction on the memory database's connection thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::memory::radar::extraction {

struct ExpiredSuggestion {
  std::string id;
  std::string title;
};

// The suggestions it expired, in the order read.
[[nodiscard]] Result<std::vector<ExpiredSuggestion>> expire_and_prune_todos(database::Connection& conn,
                                                                            std::int64_t now_ms);
// Source rows whose thread has no cached message or whose event is gone; answers how many.
[[nodiscard]] Result<std::int64_t> delete_orphan_todo_sources(database::Connection& conn);

}  // namespace tavrin::memory::radar::extraction
