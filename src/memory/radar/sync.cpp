#include "memory/radar/sync.hpp"

#include <tuple>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "database/record_fields.hpp"
#include "database/vault/radar_sync_runs.hpp"
#include "integrations/google/tokens.hpp"
#include "memory/radar/sync_call.hpp"
#include "memory/radar/todos/actions.hpp"
#include "memory/vault/raw_log.hpp"

namespace tavrin::memory::radar {
namespace {

using integrations::google::GoogleService;
using nlohmann::json;
using nlohmann::ordered_json;
using sync_detail::generation;
using sync_detail::google_service;
using sync_detail::log_line;
using sync_detail::SyncCall;

struct AccountSnapshot {
  std::optional<std::string> email;
  std::uint64_t generation = 0;
};

Task<AccountSnapshot> radar_account_snapshot(const RadarSyncServices& services, RadarService service) {
  auto lock = co_await services.google->google_token_lock(google_service(service)).lock();
  auto token = co_await integrations::google::load_google_token(*services.google, google_service(service));
  AccountSnapshot snapshot{.email = std::nullopt, .generation = generation(services, service)};
  if (token && *token) snapshot.email = (*token)->email;
  co_return snapshot;
}

Task<std::optional<std::string>> verify_radar_account(const RadarSyncServices& services, RadarService service,
                                                      const std::string& account, std::uint64_t snapshot) {
  auto lock = co_await services.google->google_token_lock(google_service(service)).lock();
  auto token = co_await integrations::google::load_google_token(*services.google, google_service(service));
  if (!token) co_return token.error().what();
  std::optional<std::string> observed;
  if (*token) observed = (*token)->email;
  co_return account_change_error(radar_service_text(service), account, observed, snapshot, generation(services, service));
}

// One service's step: its synchroniser, the final account check and the saved account state.
Task<std::optional<RadarServiceResult>> sync_service(const RadarSyncServices& services, RadarService service,
                                                     const AccountSnapshot& snapshot, bool enabled, std::int64_t run_id) {
  if (!snapshot.email || !enabled) co_return std::nullopt;
  const std::string account = *snapshot.email;
  const std::string name(radar_service_text(service));
  const bool gmail = service == RadarService::gmail;
  SyncCall sync{.services = services, .account = account, .run_id = run_id, .snapshot = snapshot.generation};
  std::optional<std::string> failure;
  std::optional<std::string> history_point;
  bool backfill_done = true;
  if (gmail) {
    auto outcome = co_await sync.sync_gmail_mailbox();
    if (!outcome) failure = outcome.error().what();
    else history_point = outcome->history_point, backfill_done = outcome->backfill_done;
  } else if (auto done = co_await sync.sync_calendar_window(); !done) {
    failure = done.error().what();
  }
  if (!failure) failure = co_await verify_radar_account(services, service, account, snapshot.generation);
  const database::vault::Db& db = *services.db;
  if (!failure) {
    RadarServiceResult result{.service = service, .ok = true, .error = std::nullopt, .added = sync.tally.added,
                              .updated = sync.tally.updated, .removed = sync.tally.removed,
                              .remaining = sync.tally.remaining, .baseline = sync.tally.baseline};
    RadarAccountState state{.account = account, .service = name,
                            .calendar_id = gmail ? std::nullopt : std::optional<std::string>("primary"),
                            .gmail_history_id = history_point, .backfill_done = backfill_done,
                            .last_sync_at = services.now_unix_millis(), .last_ok = true};
    auto saved = co_await save_radar_account_state(db, std::move(state));
    if (!saved) {
      result.ok = false;
      result.error = "radar upsert account: " + saved.error().what();
    }
    co_return result;
  }
  auto stored = co_await get_radar_account_state(db, account, name);
  std::optional<RadarAccountState> state = stored ? std::move(*stored) : std::nullopt;
  RadarServiceResult result{.service = service, .ok = false, .error = failure, .baseline = true};
  if (failure->starts_with(kAccountChangedPrefix)) co_return result;
  RadarAccountState failed_state{.account = account, .service = name,
                                 .calendar_id = gmail ? std::nullopt : std::optional<std::string>("primary"),
                                 .gmail_history_id = gmail && state ? state->gmail_history_id : std::nullopt,
                                 .backfill_done = state && state->backfill_done,
                                 .last_sync_at = services.now_unix_millis(), .last_ok = false, .last_error = failure};
  auto saved = co_await save_radar_account_state(db, std::move(failed_state));
  if (!saved) log_line(services, "radar upsert account: " + saved.error().what());
  result.baseline = !state || !state->baseline_at;
  co_return result;
}

Task<Status> reconcile_radar_service(const RadarSyncServices& services, const std::string& name,
                                     const std::optional<std::string>& account, bool wipe_first) {
  if (wipe_first) {
    if (auto wiped = co_await wipe_radar_service(*services.db, name); !wiped) {
      co_return std::unexpected(Error("radar wipe " + name + " state: " + wiped.error().what()));
    }
  }
  if (!account) {
    if (auto wiped = co_await wipe_radar_service(*services.db, name); !wiped) {
      co_return std::unexpected(Error("radar clear " + name + " state: " + wiped.error().what()));
    }
    co_return Status{};
  }
  if (auto claimed = co_await claim_radar_account(*services.db, *account, name); !claimed) {
    co_return std::unexpected(Error("radar prepare " + name + " account: " + claimed.error().what()));
  }
  co_return Status{};
}

// The two services share only the database, so their steps run side by side (on one strand, so that
// both branches end before the caller goes on).
Task<std::tuple<std::optional<RadarServiceResult>, std::optional<RadarServiceResult>>> both_service_steps(
    const RadarSyncServices& services, const AccountSnapshot& gmail, const AccountSnapshot& calendar,
    std::array<bool, 2> enabled, std::int64_t run_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (sync_service(services, RadarService::gmail, gmail, enabled[0], run_id) &&
                      sync_service(services, RadarService::calendar, calendar, enabled[1], run_id));
}

}  // namespace

std::string_view radar_service_text(RadarService service) { return service == RadarService::gmail ? "gmail" : "calendar"; }

ordered_json radar_service_result_json(const RadarServiceResult& r) {
  constexpr auto kFields = TAVRIN_RECORD_FIELDS(ok, error, added, updated, removed, remaining, baseline);
  ordered_json out = {{"service", radar_service_text(r.service)}};
  out.update(database::record_json(r, kFields));
  return out;
}

ordered_json radar_sync_report_json(const RadarSyncReport& report) {
  constexpr auto kFields = TAVRIN_RECORD_FIELDS(run_id, trigger, started_at, finished_at, ok, error);
  ordered_json out = database::record_json(report, kFields);
  out["services"] = ordered_json::array();
  for (const RadarServiceResult& r : report.services) out["services"].push_back(radar_service_result_json(r));
  return out;
}

std::string radar_sync_failure_text(const RadarSyncReport& report) {
  // The pass's error is its first failed service's: named once, with the others after it.
  std::string why;
  for (const RadarServiceResult& service : report.services) {
    if (service.ok || !service.error) continue;
    if (!why.empty()) why += "; ";
    why += *service.error;
  }
  if (why.empty()) why = report.error.value_or("");
  return "Radar could not sync" + (why.empty() ? std::string(".") : ": " + why);
}

std::optional<std::string> account_change_error(std::string_view service, std::string_view account,
                                                const std::optional<std::string>& observed, std::uint64_t snapshot,
                                                std::uint64_t current) {
  const std::string head = std::string(kAccountChangedPrefix) + ": " + std::string(service);
  if (snapshot != current) return head + " account changed while syncing " + std::string(account);
  if (!observed) return head + " was disconnected while syncing " + std::string(account);
  if (*observed == account) return std::nullopt;
  return head + " switched from " + std::string(account) + " to " + *observed;
}

std::optional<std::string> choose_history_id(const std::optional<std::string>& stored,
                                             const std::optional<std::string>& history,
                                             const std::optional<std::string>& profile, bool history_succeeded,
                                             std::uint32_t remaining) {
  if (remaining > 0) return stored ? stored : profile;
  if (history_succeeded) return history ? history : stored ? stored : profile;
  return profile ? profile : history;
}

struct RadarSync::Flight {
  // Both guarded by the slot's mutex: a joiner registers its own wake-up while the pass is unfinished.
  bool finished = false;
  std::vector<AsyncEvent> joiners;
  // Set once, before `finished`.
  std::optional<Result<RadarSyncReport>> result;
};

void RadarFailureLines::begin_pass() {
  std::lock_guard lock(mutex_);
  before_ = std::exchange(now_, {});
}

void RadarFailureLines::say(std::string_view line) {
  bool repeat;
  {
    std::lock_guard lock(mutex_);
    repeat = before_.contains(line) || now_.contains(line);
    now_.emplace(line);
  }
  tavrin::log_line(LogLevel::warn, "", line, repeat ? LogReach::log_only : LogReach::everywhere);
}

RadarSync::RadarSync(RadarSyncServices services) : services_(std::move(services)) {}

void RadarSync::finish_flight(const std::shared_ptr<Flight>& flight) {
  std::vector<AsyncEvent> joiners;
  {
    std::lock_guard lock(mutex_);
    if (flight->finished) return;
    flight->finished = true;
    joiners = std::move(flight->joiners);
    if (in_flight_ == flight) {
      in_flight_.reset();
      running_ = false;
    }
  }
  for (const AsyncEvent& joiner : joiners) joiner.set();
}

Task<RadarSyncRan> RadarSync::run_or_join(RadarSyncTrigger trigger,
                                          std::function<void(const Result<RadarSyncOutput>& pass)> report_pass) {
  std::shared_ptr<Flight> flight;
  std::optional<AsyncEvent> woken;
  bool join = false;
  {
    std::lock_guard lock(mutex_);
    if (in_flight_) {
      flight = in_flight_;
      join = true;
      if (!flight->finished) flight->joiners.push_back(woken.emplace());
    } else {
      flight = in_flight_ = std::make_shared<Flight>();
      running_ = true;
    }
  }
  if (join) {
    if (woken) (void)co_await woken->wait();
    RadarSyncRan ran{.joined = true,
                     .report = flight->result ? *flight->result
                                              : Result<RadarSyncReport>(std::unexpected(Error("radar sync cancelled")))};
    co_return ran;
  }
  // Clears the slot and wakes the joiners also when this request is abandoned mid-pass.
  struct Guard {
    RadarSync* sync;
    std::shared_ptr<Flight> flight;
    ~Guard() { sync->finish_flight(flight); }
  } guard{this, flight};
  auto output = co_await run_radar_sync(trigger);
  flight->result = output ? Result<RadarSyncReport>(output->report) : Result<RadarSyncReport>(std::unexpected(output.error()));
  if (report_pass) report_pass(output);
  // Every joiner has the result and the slot is empty before the interface hears of the end.
  finish_flight(flight);
  RadarSyncRan ran{.joined = false, .report = *flight->result, .output = std::nullopt};
  if (output) {
    ran.output = *output;
    if (services_.emit) services_.emit("radar:sync-finished", radar_sync_report_json(output->report));
  }
  co_return ran;
}

Task<Result<RadarSyncOutput>> RadarSync::run_radar_sync(RadarSyncTrigger trigger) {
  if (services_.failure_lines) services_.failure_lines->begin_pass();
  const database::vault::Db& db = *services_.db;
  const std::string trigger_text(vault::jobs::radar_sync_trigger_text(trigger));
  RadarSyncReport report{.trigger = trigger_text, .started_at = services_.now_unix_millis()};
  auto unit7 = [&](database::Connection& c) { return start_sync_run(c, report.started_at, trigger_text); };
  auto run_id = co_await db.call(std::move(unit7));
  if (!run_id) co_return std::unexpected(Error("radar insert run: " + run_id.error().what()));
  report.run_id = *run_id;
  if (services_.emit) {
    ordered_json started;
    started["runId"] = report.run_id;
    started["trigger"] = trigger_text;
    services_.emit("radar:sync-started", started);
  }
  auto retention = [&]() -> Task<void> {
    if (auto kept = co_await apply_radar_retention(db, services_.now_unix_millis()); !kept) {
      log_line(services_, "radar::retention failed: " + kept.error().what());
    }
  };
  co_await retention();
  const AccountSnapshot gmail = co_await radar_account_snapshot(services_, RadarService::gmail);
  const AccountSnapshot calendar = co_await radar_account_snapshot(services_, RadarService::calendar);
  std::array<bool, 2> enabled{true, true};
  if (services_.sources_enabled) enabled = co_await services_.sources_enabled();
  auto [gmail_result, calendar_result] =
      co_await on_own_strand_when_bare(both_service_steps(services_, gmail, calendar, enabled, report.run_id));
  if (gmail_result) report.services.push_back(std::move(*gmail_result));
  if (calendar_result) report.services.push_back(std::move(*calendar_result));
  co_await retention();
  std::vector<RadarService> changed;
  for (RadarServiceResult& r : report.services) {
    const std::uint64_t snap = r.service == RadarService::gmail ? gmail.generation : calendar.generation;
    if (snap != generation(services_, r.service) || (r.error && r.error->starts_with(kAccountChangedPrefix))) {
      changed.push_back(r.service);
      r = RadarServiceResult{.service = r.service, .ok = false,
                             .error = std::string(kAccountChangedPrefix) + ": " + std::string(radar_service_text(r.service)),
                             .baseline = true};
    }
  }
  if (!changed.empty()) {
    bool failed = false;
    for (RadarService service : {RadarService::gmail, RadarService::calendar}) {
      if (std::ranges::find(changed, service) == changed.end()) continue;
      auto lock = co_await services_.google->google_token_lock(google_service(service)).lock();
      auto token = co_await integrations::google::load_google_token(*services_.google, google_service(service));
      if (!token) {
        log_line(services_, "radar: cannot read " + std::string(radar_service_text(service)) +
                 " token, leaving cache alone: " + token.error().what());
        continue;
      }
      services_.google->state->generations.bump(google_service(service));
      std::optional<std::string> account;
      if (*token) account = (*token)->email;
      const std::string name(radar_service_text(service));
      if (auto done = co_await reconcile_radar_service(services_, name, account, true);
          !done) {
        log_line(services_, "radar: account reconcile after switch failed: " + done.error().what());
        failed = true;
        break;
      }
    }
    if (!failed && services_.emit) services_.emit("radar:accounts-changed", ordered_json::object());
  }
  report.finished_at = services_.now_unix_millis();
  if (report.services.empty()) {
    report.ok = gmail.email || calendar.email;
    if (!report.ok) report.error = "No Google service connected";
  } else {
    report.ok = true;
    for (const RadarServiceResult& r : report.services) {
      if (!r.ok) {
        report.ok = false;
        report.error = r.error;
        break;
      }
    }
  }
  std::string report_json = "{}";
  try {
    report_json = radar_sync_report_json(report).dump();
  } catch (const nlohmann::json::exception&) {
  }
  database::vault::SyncRunCompletion completion{.run_id = report.run_id, .finished_at = report.finished_at,
                                                .trigger = trigger_text, .ok = report.ok, .error = report.error,
                                                .report_json = std::move(report_json)};
  auto finish = [completion = std::move(completion)](database::Connection& c) {
    return database::vault::finish_sync_run(c, completion);
  };
  auto finished = co_await db.call(std::move(finish));
  if (!finished) log_line(services_, "radar::finish_sync_run failed: " + finished.error().what());
  co_return RadarSyncOutput{.report = report, .follow_up = changed.empty() && !report.services.empty(),
                            .gmail_generation = gmail.generation, .calendar_generation = calendar.generation};
}

Task<std::optional<integrations::google::GoogleToken>> stored_google_token_opt(
    const integrations::google::GoogleAccountServices& google, GoogleService service) {
  auto token = co_await integrations::google::load_google_token(google, service);
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

Task<bool> radar_google_connected(const RadarSync& sync) {
  for (GoogleService service : {GoogleService::gmail, GoogleService::calendar}) {
    if (co_await stored_google_token_opt(*sync.services().google, service)) co_return true;
  }
  co_return false;
}

Task<void> RadarSync::reconcile_radar_accounts(GoogleService google) {
  if (google == GoogleService::drive) co_return;
  const RadarService service = google == GoogleService::gmail ? RadarService::gmail : RadarService::calendar;
  const std::string name(radar_service_text(service));
  // The caller holds the service's token lock.
  auto token = co_await integrations::google::load_google_token(*services_.google, google);
  if (!token) {
    log_line(services_, "radar: cannot reconcile " + name + ": " + token.error().what());
    co_return;
  }
  std::optional<std::string> account;
  if (*token) account = (*token)->email;
  // The interface reloads the accounts either way: a failed wipe or claim left them as they were.
  if (auto done = co_await reconcile_radar_service(services_, name, account, false); !done) {
    log_line(services_, "radar: account reconcile failed: " + done.error().what());
  }
  if (services_.emit) {
    ordered_json payload;
    payload["service"] = name;
    services_.emit("radar:accounts-changed", payload);
  }
}

}  // namespace tavrin::memory::radar
