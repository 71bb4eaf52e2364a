// The write side of the Radar cache in memory.sqlite and its small reads: message and event upserts with
// what changed, label changes, deletions, the change feed's rows, the per-account sync state, claiming a
// service for one account (wiping another's data), the run log, retention and the status counts.
//
// Each operation exists twice: a unit of work on the connection (`Connection&`), and the asynchronous
// store operation on the memory database handle (`Db`), which runs that unit on the connection thread and
// answers "sqlite call: …" when it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/radar/diff.hpp"

namespace tavrin::memory::radar {

inline constexpr std::int64_t kRadarWindowMs = 1'209'600'000;  // 14 days
inline constexpr std::int64_t kRadarRunsKept = 100;

enum class RadarWriteKind { added, updated, unchanged };
enum class EntityKind { message, event };
enum class ChangeType { added, updated, removed };
std::string_view entity_kind_text(EntityKind kind);
std::string_view change_type_text(ChangeType change);

struct RadarWriteOutcome {
  RadarWriteKind kind = RadarWriteKind::unchanged;
  std::optional<std::string> thread_id = {};
  std::string title = {};
  std::string summary = {};
  std::vector<ChangedField> changed_fields = {};
};

// What a deletion removed, for its change row.
struct RadarRemoval {
  std::string title = {};
  std::string summary = {};
  std::optional<std::string> thread_id = {};
};

struct RadarMessageUpsert {
  std::string id = {};
  std::string thread_id = {};
  std::string account = {};
  std::optional<std::string> from_name = {};
  std::string from_email = {};
  std::string to_json = "[]";
  std::string cc_json = "[]";
  std::string subject = {};
  std::string snippet = {};
  std::string body_text = {};
  std::int64_t internal_date = 0;
  std::vector<std::string> label_ids = {};
  bool is_unread = false;
  bool is_from_me = false;
  bool is_list_mail = false;
  std::optional<std::string> calendar_method = {};
  std::string content_hash = {};
  std::int64_t write_time = 0;
};

struct RadarEventUpsert {
  std::string id = {};
  std::string calendar_id = {};
  std::string account = {};
  std::string title = {};
  std::optional<std::string> description = {};
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  std::optional<std::string> organizer_json = {};
  std::string attendees_json = "[]";
  std::optional<std::string> my_response = {};
  std::optional<std::string> location = {};
  std::optional<std::string> hangout_link = {};
  std::optional<std::string> html_link = {};
  std::string status = "confirmed";
  std::optional<std::int64_t> google_updated_at = {};
  std::string content_hash = {};
  std::int64_t write_time = 0;
};

struct RadarAccountState {
  std::string account = {};
  std::string service = {};
  std::optional<std::string> calendar_id = {};
  std::optional<std::string> gmail_history_id = {};
  bool backfill_done = false;
  std::optional<std::int64_t> last_sync_at = {};
  std::optional<bool> last_ok = {};
  std::optional<std::string> last_error = {};
  std::optional<std::int64_t> baseline_at = {};
};

struct RadarChangeRecord {
  std::int64_t run_id = 0;
  std::int64_t observed_at = 0;
  EntityKind kind = EntityKind::message;
  ChangeType change = ChangeType::added;
  std::string entity_id = {};
  std::optional<std::string> thread_id = {};
  std::string title = {};
  std::string summary = {};
  std::vector<ChangedField> changed_fields = {};
};

struct RadarLastSync {
  std::optional<std::int64_t> finished_at = {};
  std::optional<bool> ok = {};
  std::optional<std::string> error = {};
};

struct RadarCacheCounts {
  std::int64_t messages = 0;
  std::int64_t threads = 0;
  std::int64_t events = 0;
  std::int64_t changes_24h = 0;
};

// The four bounds of an agenda window: timed events by their own times, all-day events by day starts.
struct AgendaBounds {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t from_day = 0;
  std::int64_t to_day = 0;
};

// Timed events by `from` and `to` themselves; all-day events, stored at UTC midnight of their dates, by
// the UTC midnight of the local dates of `from` and `to`.
AgendaBounds agenda_bounds(const infra::bridge::TimeSource& time, std::int64_t from, std::int64_t to);

// The texts of a change row.
RadarRemoval message_change_text(ChangeType change, std::string_view subject, std::string_view from_email,
                                 const std::vector<ChangedField>& fields);
RadarRemoval event_change_text(ChangeType change, std::string_view title, const std::vector<ChangedField>& fields);
// "%a %I:%M %p" in local time, the C locale; the decimal milliseconds when out of range.
std::string format_change_time(std::int64_t unix_ms);

// Units of work on the memory database's connection.
[[nodiscard]] Result<RadarWriteOutcome> upsert_radar_message(database::Connection& conn, const RadarMessageUpsert& message);
[[nodiscard]] Result<std::optional<RadarWriteOutcome>> apply_radar_message_labels(database::Connection& conn,
                                                                                  std::string_view account,
                                                                                  std::string_view id,
                                                                                  const std::vector<std::string>& labels,
                                                                                  std::int64_t write_time);
[[nodiscard]] Result<std::optional<RadarRemoval>> delete_radar_message(database::Connection& conn, std::string_view id);
// The cached message as a RadarMessage without body.
[[nodiscard]] Result<std::optional<nlohmann::json>> get_radar_message(database::Connection& conn, std::string_view id);
[[nodiscard]] Result<std::optional<std::vector<std::string>>> get_radar_message_labels(database::Connection& conn,
                                                                                       std::string_view account,
                                                                                       std::string_view id);
[[nodiscard]] Result<std::vector<std::string>> list_recent_message_ids(database::Connection& conn,
                                                                       std::string_view account, std::int64_t since);
[[nodiscard]] Result<std::int64_t> insert_radar_changes(database::Connection& conn, const RadarChangeRecord& change);
[[nodiscard]] Result<RadarWriteOutcome> upsert_radar_event(database::Connection& conn, const RadarEventUpsert& event);
[[nodiscard]] Result<std::optional<RadarRemoval>> delete_radar_event(database::Connection& conn, std::string_view id);
[[nodiscard]] Result<std::vector<std::string>> list_radar_event_ids(database::Connection& conn,
                                                                    std::string_view account,
                                                                    std::string_view calendar_id);
[[nodiscard]] Result<bool> claim_radar_account(database::Connection& conn, std::string_view service,
                                               std::string_view account, bool messages);
[[nodiscard]] Status wipe_radar_service(database::Connection& conn, std::string_view service);
[[nodiscard]] Result<std::optional<RadarAccountState>> get_radar_account_state(database::Connection& conn,
                                                                               std::string_view account,
                                                                               std::string_view service);
[[nodiscard]] Status save_radar_account_state(database::Connection& conn, const RadarAccountState& state);
[[nodiscard]] Result<std::int64_t> start_sync_run(database::Connection& conn, std::int64_t started_at,
                                                  std::string_view trigger);
[[nodiscard]] Result<std::optional<std::int64_t>> last_successful_sync_at(database::Connection& conn);
[[nodiscard]] Status apply_radar_retention(database::Connection& conn, std::int64_t cutoff);
[[nodiscard]] Result<RadarLastSync> read_last_sync_run(database::Connection& conn);
[[nodiscard]] Result<RadarCacheCounts> count_radar_cache(database::Connection& conn, std::int64_t since);
// RadarEvent records, earliest start first; `match` is a phrase expression already built.
[[nodiscard]] Result<std::vector<nlohmann::json>> list_agenda_events(database::Connection& conn,
                                                                     std::optional<std::string_view> match,
                                                                     const AgendaBounds& bounds);

// The store operations. A service other than exactly "gmail" or "calendar" is refused before the
// database is touched: "unknown radar service: <name>".
using database::vault::Db;
[[nodiscard]] Task<Result<std::optional<RadarAccountState>>> get_radar_account_state(Db db, std::string account,
                                                                                     std::string service);
[[nodiscard]] Task<Status> save_radar_account_state(Db db, RadarAccountState state);
[[nodiscard]] Task<Result<bool>> claim_radar_account(Db db, std::string account, std::string service);
[[nodiscard]] Task<Status> wipe_radar_service(Db db, std::string service);
[[nodiscard]] Task<Result<std::vector<std::string>>> list_recent_message_ids(Db db, std::string account,
                                                                             std::int64_t since);
[[nodiscard]] Task<Result<std::optional<RadarRemoval>>> delete_radar_message(Db db, std::string id);
[[nodiscard]] Task<Result<std::optional<RadarRemoval>>> delete_radar_event(Db db, std::string id);
[[nodiscard]] Task<Result<std::int64_t>> insert_radar_changes(Db db, RadarChangeRecord change);
// Cuts at `now_ms` − 14 days and keeps the newest 100 runs.
[[nodiscard]] Task<Status> apply_radar_retention(Db db, std::int64_t now_ms);

}  // namespace tavrin::memory::radar
