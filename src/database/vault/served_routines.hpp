// Two statements run on the memory database for its neighbours: the completion of a Radar sync run
// and, for vault retrieval, the kind and backlink count of candidate pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::vault {

struct SyncRunCompletion {
  std::int64_t run_id = 0;       // the row the run inserted when it started
  std::int64_t finished_at = 0;  // epoch ms
  std::string trigger;
  bool ok = false;
  std::optional<std::string> error;
  std::string report_json;
};

// Rows changed: 1, or 0 (no error) when no run has the id.
[[nodiscard]] Result<std::int64_t> finish_sync_run(Connection& conn, const SyncRunCompletion& run);
[[nodiscard]] Task<Result<std::int64_t>> finish_sync_run(DatabaseHandle memory, SyncRunCompletion run);

struct PageKindAndInbound {
  std::int64_t id = 0;
  std::string kind;
  std::int64_t inbound = 0;  // links whose target is the page
  friend bool operator==(const PageKindAndInbound&, const PageKindAndInbound&) = default;
};

// The statement for `count` page ids: one "?" per id.
std::string page_kinds_and_inbound_counts_sql(std::size_t count);

// Runs `sql` (built by the function above) with the ids bound in order; one row per existing page, in
// no particular order. A parameter count that differs from the ids fails before any row is read.
[[nodiscard]] Result<std::vector<PageKindAndInbound>> fetch_page_kinds_and_inbound_counts(
    Connection& conn, std::string_view sql, const std::vector<std::int64_t>& ids);
[[nodiscard]] Task<Result<std::vector<PageKindAndInbound>>> fetch_page_kinds_and_inbound_counts(
    DatabaseHandle memory, std::string sql, std::vector<std::int64_t> ids);

}  // namespace tavrin::database::vault
