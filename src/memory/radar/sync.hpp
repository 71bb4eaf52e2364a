// Radar's mail and calendar sync: one pass at a time keeps the Radar cache in memory.sqlite equal to the
// connected account's Gmail messages of the last 14 days (a baseline, then Gmail's history) and the
// primary calendar's events from 14 days back to 14 days ahead, records every change in the change feed
// and the raw log, and reports the pass to the interface ("radar:sync-started", "radar:sync-finished").
//
//   RadarSync sync(services);               // one per program, registered at start-up
//   auto ran = co_await sync.run_or_join(RadarSyncTrigger::manual);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "integrations/google/gmail_batch.hpp"
#include "integrations/google/helper_operations.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/tokens.hpp"
#include "memory/radar/cache_store.hpp"
#include "memory/vault/jobs/radar_timer.hpp"

namespace tavrin::memory::radar {

using integrations::google::GmailFetchEntry;
using vault::jobs::RadarSyncTrigger;

enum class RadarService { gmail, calendar };
std::string_view radar_service_text(RadarService service);

inline constexpr std::string_view kAccountChangedPrefix = "radar: Google account changed mid-sync";

// The counters of one synchroniser call.
struct RadarChangeTally {
  std::optional<std::int64_t> baseline_at = {};
  std::uint32_t added = 0;
  std::uint32_t updated = 0;
  std::uint32_t removed = 0;
  std::uint32_t remaining = 0;
  bool baseline = false;
};

struct RadarServiceResult {
  RadarService service = RadarService::gmail;
  bool ok = false;
  std::optional<std::string> error = {};
  std::uint32_t added = 0;
  std::uint32_t updated = 0;
  std::uint32_t removed = 0;
  std::uint32_t remaining = 0;
  bool baseline = false;
};
nlohmann::ordered_json radar_service_result_json(const RadarServiceResult& result);

struct RadarSyncReport {
  std::int64_t run_id = 0;
  std::string trigger = {};
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  bool ok = false;
  std::optional<std::string> error = {};
  std::vector<RadarServiceResult> services = {};
};
nlohmann::ordered_json radar_sync_report_json(const RadarSyncReport& report);
// What a pass that did not go well says to the user: "Radar could not sync", then each failed service's
// error, or the pass's own error when no service ran ("." when there is none).
std::string radar_sync_failure_text(const RadarSyncReport& report);

struct RadarSyncOutput {
  RadarSyncReport report;
  bool follow_up = false;
  std::uint64_t gmail_generation = 0;
  std::uint64_t calendar_generation = 0;
};

// What a request to sync got: the pass it ran, or a copy of the running pass's result.
struct RadarSyncRan {
  bool joined = false;
  Result<RadarSyncReport> report;
  std::optional<RadarSyncOutput> output = {};  // the pass it ran, when that pass ended with a report
};

// The pauses before the second to fifth attempt of a message fetch.
struct RadarSyncTimings {
  std::array<std::chrono::milliseconds, 4> fetch_pauses{std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                       std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
};

// Where the sync's failure lines go. The log gets every one; the terminal gets a line unless the pass before
// (or this one already) said it too, so a failure that comes back with every pass (an index that cannot be
// written, a message Gmail keeps refusing) is one line there until it changes or goes away. Thread-safe.
class RadarFailureLines {
 public:
  // A pass starts: the lines the one before said are what a repeat is told by.
  void begin_pass();
  void say(std::string_view line);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> before_;  // guarded by mutex_
  std::set<std::string, std::less<>> now_;     // guarded by mutex_
};

// One entry per id of at most 50, never an error (the Gmail batch with its own fallback).
using FetchGmailMessages =
    std::function<Task<std::vector<GmailFetchEntry>>(std::vector<std::string> ids, std::string format)>;

struct RadarSyncServices {
  std::optional<database::vault::Db> db = {};
  std::filesystem::path vault_root = {};
  std::shared_ptr<const integrations::google::GoogleAccountServices> google = {};
  integrations::google::CallGoogleMethod call_google_method = {};
  // Empty: every message fetched on its own through `call_google_method`.
  FetchGmailMessages fetch_gmail_messages = {};
  // Whether the Radar workspace enables the Gmail and the Calendar source; empty: both.
  std::function<Task<std::array<bool, 2>>()> sources_enabled = {};
  // An interface event; empty: none.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit = {};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Waits `duration`; empty: the runtime's timer.
  std::function<Task<void>(std::chrono::milliseconds duration)> pause = {};
  RadarSyncTimings timings = {};
  std::shared_ptr<RadarFailureLines> failure_lines = std::make_shared<RadarFailureLines>();

  std::int64_t now_unix_millis() const { return static_cast<std::int64_t>(unix_millis(clock->system_now())); }
};

// Parsing of fetched Gmail messages and calendar events.
struct ParsedGmailMessage {
  RadarMessageUpsert row;  // without hash and write time
};
std::optional<ParsedGmailMessage> parse_gmail_message(const nlohmann::json& message, std::string_view account);
// {"name": …, "email": …} of one address ("\"Doe, Jane\" <Jane@Example.COM>").
struct RadarAddress {
  std::optional<std::string> name = {};
  std::string email = {};
};
RadarAddress parse_mail_address(std::string_view text);
std::vector<std::string> split_address_list(std::string_view text);
std::string strip_quoted_reply(std::string_view text);
std::optional<RadarEventUpsert> parse_calendar_event(const nlohmann::json& item, std::string_view account,
                                                     std::string_view calendar_id);

// The account checks of a pass.
std::optional<std::string> account_change_error(std::string_view service, std::string_view account,
                                                const std::optional<std::string>& observed, std::uint64_t snapshot,
                                                std::uint64_t current);
std::optional<std::string> choose_history_id(const std::optional<std::string>& stored,
                                             const std::optional<std::string>& history,
                                             const std::optional<std::string>& profile, bool history_succeeded,
                                             std::uint32_t remaining);

// The stored token of `service`, read without its token lock; an unreadable token counts as none.
[[nodiscard]] Task<std::optional<integrations::google::GoogleToken>> stored_google_token_opt(
    const integrations::google::GoogleAccountServices& google, integrations::google::GoogleService service);

class RadarSync;
// Whether a Gmail token is stored, else a Calendar one (an unreadable token counts as none).
[[nodiscard]] Task<bool> radar_google_connected(const RadarSync& sync);

class RadarSync {
 public:
  explicit RadarSync(RadarSyncServices services);

  // Runs a pass, or joins the one running and gets a copy of its result. `report_pass` (not called for
  // a request that joins) hears of the pass's end before its joiners are released and the slot emptied.
  [[nodiscard]] Task<RadarSyncRan> run_or_join(
      RadarSyncTrigger trigger, std::function<void(const Result<RadarSyncOutput>& pass)> report_pass = {});
  bool radar_sync_running() const { return running_.load(); }
  const RadarSyncServices& services() const { return services_; }
  // After a Google connection change: the service's cache aligned with the account now stored.
  [[nodiscard]] Task<void> reconcile_radar_accounts(integrations::google::GoogleService service);

 private:
  struct Flight;
  [[nodiscard]] Task<Result<RadarSyncOutput>> run_radar_sync(RadarSyncTrigger trigger);
  // Publishes the pass's result to its joiners and empties the slot, once.
  void finish_flight(const std::shared_ptr<Flight>& flight);

  // Constant after construction.
  const RadarSyncServices services_;
  // Guarded by `mutex_`, held only to inspect, claim or clear the slot.
  std::mutex mutex_;
  std::shared_ptr<Flight> in_flight_;
  std::atomic<bool> running_{false};
};

}  // namespace tavrin::memory::radar
