// One synchroniser call of the radar sync: the Gmail mailbox and history, the calendar window, and the
// raw-log and change records they write; with the service helpers the sync itself shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "memory/radar/sync.hpp"
#include "memory/vault/raw_log.hpp"

namespace tavrin::memory::radar::sync_detail {

using integrations::google::GoogleService;
using nlohmann::json;

inline GoogleService google_service(RadarService service) {
  return service == RadarService::gmail ? GoogleService::gmail : GoogleService::calendar;
}

// A failure the pass goes on after.
inline void log_line(const RadarSyncServices& services, const std::string& line) {
  if (services.failure_lines) {
    services.failure_lines->say(line);
  } else {
    tavrin::log_line(LogLevel::warn, "", line);
  }
}

inline std::uint64_t generation(const RadarSyncServices& services, RadarService service) {
  return services.google ? services.google->state->generations.current(google_service(service)) : 0;
}

// One synchroniser call's context.
struct SyncCall {
  const RadarSyncServices& services;
  std::string account;
  std::int64_t run_id = 0;
  std::uint64_t snapshot = 0;
  RadarChangeTally tally{};

  const database::vault::Db& db() const { return *services.db; }
  std::filesystem::path raw_logs() const { return raw_logs_dir(services.vault_root); }

  Task<Status> flush_radar_changes(EntityKind kind, std::string entity_id, RadarRemoval removal);

  Task<Status> log_radar_changes(EntityKind kind, const RadarWriteOutcome& outcome, std::string entity_id,
                                 LogEvent event, std::int64_t item_time);

  Task<Status> cache_gmail_message(RadarMessageUpsert row);

  // The cached message brought in line with its current labels.
  Task<Status> store_gmail_message(std::string id, std::vector<std::string> labels);

  // `path` names the resources joined by dots ("users.messages"): no braced lists in a coroutine's call.
  Task<Result<json>> call(const char* service, std::string path, const char* method, json params);

  Task<std::vector<GmailFetchEntry>> fetch_gmail_chunk(std::vector<std::string> ids, const char* format);

  struct ChunkQueue {
    std::vector<std::vector<std::string>> chunks;
    std::size_t next = 0;
    std::vector<GmailFetchEntry> gathered;
  };

  // A lane fetches one chunk after another; two lanes keep at most two chunks in flight, the next one
  // starting as soon as either ends.
  Task<void> chunk_lane(ChunkQueue& queue, const char* format);

  Task<void> chunk_lanes(ChunkQueue& queue, const char* format);

  Task<Result<std::vector<GmailFetchEntry>>> fetch_gmail_messages(std::vector<std::string> ids, const char* format);

  Task<Result<std::uint32_t>> fetch_new_gmail_messages(const std::vector<std::string>& listing,
                                                       const std::unordered_set<std::string>& cached);

  Task<Result<std::optional<std::string>>> sync_gmail_history(std::string start);

  struct GmailOutcome {
    bool backfill_done = false;
    std::optional<std::string> history_point;
  };

  Task<Result<GmailOutcome>> sync_gmail_mailbox();

  Task<Status> sync_calendar_window();

  Task<Status> store_calendar_event(RadarEventUpsert event);
};

}  // namespace tavrin::memory::radar::sync_detail
