// Reads of the Radar cache (the synced Gmail messages and Calendar events in the memory index) that the
// memory bridge's Radar routes answer with, each record already in its JSON form. Everything here runs
// on the memory database's connection thread and only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "database/connection.hpp"
#include "memory/infra/bridge/time_windows.hpp"

namespace tavrin::memory::radar {

struct RadarSearchResult {
  std::vector<nlohmann::json> messages;  // newest first, without bodies
  std::vector<nlohmann::json> events;    // earliest start first
};

// Up to `limit` messages and up to `limit` events matching the full-text expression `match`.
[[nodiscard]] Result<RadarSearchResult> search_radar_cache(database::Connection& conn, std::string_view match,
                                                         std::int64_t limit);

// Every cached message of the thread, oldest first, with bodies.
[[nodiscard]] Result<std::vector<nlohmann::json>> get_radar_thread(database::Connection& conn,
                                                                   std::string_view thread_id);

// The thread's newest message (without body), none when the thread is not cached.
[[nodiscard]] Result<std::optional<nlohmann::json>> latest_thread_message(database::Connection& conn,
                                                                          std::string_view thread_id);

// Up to five distinct correspondents of the thread, newest message first (emails compared in ASCII
// lower case; the first spelling is kept).
[[nodiscard]] Result<std::vector<nlohmann::json>> thread_participants(database::Connection& conn,
                                                                      std::string_view thread_id);

// One cached message by id as a RadarMessage.
[[nodiscard]] Result<std::optional<nlohmann::json>> read_radar_message(database::Connection& conn, std::string_view id,
                                                                       bool with_body);

using infra::bridge::RadarPageCursor;

struct RadarThreadPage {
  std::vector<nlohmann::json> threads;
  std::optional<std::string> next_cursor;
};

// A page of thread summaries by last activity then thread id, both descending, strictly after `before`.
[[nodiscard]] Result<RadarThreadPage> list_radar_threads(database::Connection& conn,
                                                         std::optional<std::string_view> match,
                                                         std::optional<RadarPageCursor> before,
                                                         std::int64_t limit, bool unread_only,
                                                         bool hide_list_mail);

}  // namespace tavrin::memory::radar

namespace tavrin::memory::radar {

// Every row of a statement over the eighteen event columns as RadarEvent records.
[[nodiscard]] Result<std::vector<nlohmann::json>> radar_events_of(database::Statement& statement);

struct RadarChangePage {
  std::vector<nlohmann::json> changes;  // newest first
  std::optional<std::string> next_cursor;
};

// A page of the change feed from `since` on, strictly after (`observed_at`, `id`) of `before`, of `kind`
// when given, each change with its current cached entity (null when removed or gone).
[[nodiscard]] Result<RadarChangePage> list_radar_changes(database::Connection& conn, std::optional<std::int64_t> since,
                                                         std::optional<std::pair<std::int64_t, std::int64_t>> before,
                                                         std::optional<std::string_view> kind,
                                                         std::int64_t page_size);

}  // namespace tavrin::memory::radar
