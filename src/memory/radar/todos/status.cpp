#include "memory/radar/todos/status.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "memory/radar/extraction/pending.hpp"
#include "memory/radar/sync.hpp"

namespace tavrin::memory::radar::todos {
namespace {

using database::Connection;
using nlohmann::ordered_json;

constexpr std::int64_t kChangesWindowMs = 86'400'000;  // the changes of the last 24 hours
constexpr std::int64_t kReviewDecisionWindowMs = 7'776'000'000;  // 90 days

struct ReviewCounts {
  std::int64_t for_review = 0;
  std::int64_t due_today = 0;
  std::int64_t decisions = 0;
};

Result<ReviewCounts> todo_review_counts(Connection& c, std::int64_t day_end, std::int64_t now) {
  ReviewCounts counts;
  TAVRIN_ASSIGN_OR_RETURN(counts.for_review, c.query_int64("SELECT COUNT(*) FROM radar_todos WHERE status = 'suggested'"));
  TAVRIN_ASSIGN_OR_RETURN(auto due, c.prepare("SELECT COUNT(*) FROM radar_todos WHERE status = 'accepted' AND due_at < ?1 "
                                              "AND (snoozed_until IS NULL OR snoozed_until <= ?2)"));
  TAVRIN_RETURN_IF_ERROR(due.bind(1, day_end));
  TAVRIN_RETURN_IF_ERROR(due.bind(2, now));
  TAVRIN_ASSIGN_OR_RETURN(counts.due_today, due.query_int64());
  TAVRIN_ASSIGN_OR_RETURN(auto decided,
                          c.prepare("SELECT COUNT(*) FROM radar_todo_feedback f LEFT JOIN radar_todos t ON t.id = "
                                    "f.todo_id WHERE f.at >= ?1 AND f.action IN ('accept', 'edit_accept', 'dismiss') "
                                    "AND COALESCE(f.title, t.title) IS NOT NULL AND COALESCE(f.kind, t.kind) IS NOT NULL"));
  TAVRIN_RETURN_IF_ERROR(decided.bind(1, now - kReviewDecisionWindowMs));
  TAVRIN_ASSIGN_OR_RETURN(counts.decisions, decided.query_int64());
  return counts;
}

// The `radar_meta` value under `key`: none without a row (a NULL value reads as none too).
Result<std::optional<std::string>> meta_value(Connection& c, const char* key) {
  TAVRIN_ASSIGN_OR_RETURN(auto read, c.prepare("SELECT value FROM radar_meta WHERE key = ?1"));
  TAVRIN_RETURN_IF_ERROR(read.bind(1, key));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::optional<std::string>();
  return read.get_optional_text(0);
}

Result<std::optional<PendingCounts>> read_cached_pending_counts(Connection& c) {
  TAVRIN_ASSIGN_OR_RETURN(auto text, meta_value(c, "todos.pending_sources"));
  if (!text) return std::optional<PendingCounts>();
  return parse_pending_counts(*text);
}

struct LastExtract {
  std::optional<std::int64_t> at;
  std::optional<std::string> error;
};

Result<LastExtract> read_last_extract(Connection& c) {
  LastExtract last;
  TAVRIN_ASSIGN_OR_RETURN(auto at, meta_value(c, "todos.last_extract_at"));
  if (at) last.at = parse_stored_millis(*at);
  TAVRIN_ASSIGN_OR_RETURN(last.error, meta_value(c, "todos.last_extract_error"));
  return last;
}

Task<std::array<bool, 2>> radar_google_sources_enabled(const RadarStatusServices& services) {
  if (!services.sync || !services.sync->services().sources_enabled) co_return std::array<bool, 2>{true, true};
  co_return co_await services.sync->services().sources_enabled();
}

Task<std::optional<std::string>> stored_token_email(const RadarStatusServices& services,
                                                    integrations::google::GoogleService service) {
  if (!services.google) co_return std::nullopt;
  auto token = co_await stored_google_token_opt(*services.google, service);
  if (!token) co_return std::nullopt;
  co_return token->email;
}

Task<Result<std::optional<RadarAccountState>>> account_state(const RadarStatusServices& services,
                                                             const std::optional<std::string>& email,
                                                             std::string service) {
  if (!email) co_return std::optional<RadarAccountState>();
  std::string account = *email;
  co_return co_await get_radar_account_state(services.db, std::move(account), std::move(service));
}

RadarServiceStatus service_status(const std::optional<std::string>& email, const std::optional<RadarAccountState>& state) {
  RadarServiceStatus status{.connected = email.has_value(), .email = email};
  if (state) {
    status.backfill_done = state->backfill_done;
    status.last_sync_at = state->last_sync_at;
    status.last_error = state->last_error;
    status.baseline_at = state->baseline_at;
  }
  return status;
}

Task<Result<RadarTodoSummary>> radar_todo_summary(const RadarStatusServices& services) {
  const std::int64_t now = services.time->now_ms();
  const std::int64_t day_end = radar_day_end(*services.time, now);
  const std::array<bool, 2> enabled = co_await radar_google_sources_enabled(services);
  // Each closure is named before its call: GCC 12 destroys a lambda inside a co_await expression twice.
  auto read_cached = [](Connection& c) { return read_cached_pending_counts(c); };
  auto cached = co_await services.db.call(std::move(read_cached));
  if (!cached) co_return std::unexpected(cached.error());
  PendingCounts pending;
  if (*cached) {
    pending = **cached;
  } else {  // nothing usable cached: counted from the sources as they stand
    auto compute = [now](Connection& c) { return extraction::compute_pending_sources(c, now); };
    auto sources = co_await services.db.call(std::move(compute));
    if (!sources) co_return std::unexpected(sources.error());
    for (const auto& source : *sources) ++(source.kind == "thread" ? pending.threads : pending.events);
  }
  RadarTodoSummary summary;
  summary.pending_sources =
      static_cast<std::int64_t>((enabled[0] ? pending.threads : 0) + (enabled[1] ? pending.events : 0));
  auto review = [day_end, now](Connection& c) { return todo_review_counts(c, day_end, now); };
  auto counts = co_await services.db.call(std::move(review));
  if (!counts) co_return std::unexpected(counts.error());
  summary.for_review = counts->for_review;
  summary.due_today = counts->due_today;
  summary.decisions = counts->decisions;
  auto extract = [](Connection& c) { return read_last_extract(c); };
  auto last = co_await services.db.call(std::move(extract));
  if (!last) co_return std::unexpected(last.error());
  summary.last_extract_at = last->at;
  summary.last_extract_error = std::move(last->error);
  co_return summary;
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json service_json(const RadarServiceStatus& service) {
  ordered_json out;
  out["connected"] = service.connected;
  out["email"] = or_null(service.email);
  out["backfillDone"] = service.backfill_done;
  out["lastSyncAt"] = or_null(service.last_sync_at);
  out["lastError"] = or_null(service.last_error);
  out["baselineAt"] = or_null(service.baseline_at);
  return out;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// "%Y-%m-%d" naming a day of the calendar ("2027-02-30" does not).
bool is_date_text(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const auto digits = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day day{std::chrono::year(digits(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(digits(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(digits(8, 2)))};
  return day.ok();
}

}  // namespace

std::optional<PendingCounts> parse_pending_counts(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  std::optional<std::uint64_t> threads, events;
  if (parsed->is_object()) {
    if (!parsed->contains("threads") || !parsed->contains("events")) return std::nullopt;
    threads = unsigned_member((*parsed)["threads"]);
    events = unsigned_member((*parsed)["events"]);
  } else if (parsed->is_array() && parsed->size() == 2) {
    threads = unsigned_member((*parsed)[0]);
    events = unsigned_member((*parsed)[1]);
  }
  if (!threads || !events) return std::nullopt;
  return PendingCounts{*threads, *events};
}

std::optional<std::int64_t> parse_stored_millis(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t radar_day_end(const infra::bridge::TimeSource& time, std::int64_t now_ms) {
  const infra::bridge::LocalDate tomorrow = infra::bridge::add_days(infra::bridge::local_date_of(time, now_ms), 1);
  return infra::bridge::local_midnight(time, tomorrow).value_or(now_ms + 86'400'000);
}

Task<Result<RadarStatus>> radar_status_snapshot(RadarStatusServices services) {
  using integrations::google::GoogleService;
  const std::optional<std::string> gmail_email = co_await stored_token_email(services, GoogleService::gmail);
  const std::optional<std::string> calendar_email = co_await stored_token_email(services, GoogleService::calendar);
  std::string gmail_service = "gmail", calendar_service = "calendar";
  auto gmail = co_await account_state(services, gmail_email, std::move(gmail_service));
  if (!gmail) co_return std::unexpected(gmail.error());
  auto calendar = co_await account_state(services, calendar_email, std::move(calendar_service));
  if (!calendar) co_return std::unexpected(calendar.error());
  const std::int64_t since = services.time->now_ms() - kChangesWindowMs;
  auto cache = [since](Connection& c) { return count_radar_cache(c, since); };
  auto counts = co_await services.db.call(std::move(cache));
  if (!counts) co_return std::unexpected(counts.error());
  auto run = [](Connection& c) { return read_last_sync_run(c); };
  auto last = co_await services.db.call(std::move(run));
  if (!last) co_return std::unexpected(last.error());
  auto todos = co_await radar_todo_summary(services);
  if (!todos) co_return std::unexpected(todos.error());
  const std::array<bool, 2> listed = co_await radar_google_sources_enabled(services);

  RadarStatus status;
  if (listed[0]) status.enabled_sources.emplace_back("gmail");
  if (listed[1]) status.enabled_sources.emplace_back("calendar");
  status.gmail = service_status(gmail_email, *gmail);
  status.calendar = service_status(calendar_email, *calendar);
  status.syncing = services.sync && services.sync->radar_sync_running();
  status.last_sync_at = last->finished_at;
  status.last_sync_ok = last->ok;
  status.last_error = std::move(last->error);
  status.counts = *counts;
  status.todos = std::move(*todos);
  co_return status;
}

ordered_json radar_status_json(const RadarStatus& status) {
  ordered_json out;
  out["enabledSources"] = status.enabled_sources;
  out["services"] = ordered_json::object();
  out["services"]["gmail"] = service_json(status.gmail);
  out["services"]["calendar"] = service_json(status.calendar);
  out["syncing"] = status.syncing;
  out["lastSyncAt"] = or_null(status.last_sync_at);
  out["lastSyncOk"] = or_null(status.last_sync_ok);
  out["lastError"] = or_null(status.last_error);
  out["counts"] = ordered_json::object();
  out["counts"]["messages"] = status.counts.messages;
  out["counts"]["threads"] = status.counts.threads;
  out["counts"]["events"] = status.counts.events;
  out["counts"]["changes24h"] = status.counts.changes_24h;
  out["todos"] = ordered_json::object();
  out["todos"]["forReview"] = status.todos.for_review;
  out["todos"]["dueToday"] = status.todos.due_today;
  out["todos"]["pendingSources"] = status.todos.pending_sources;
  out["todos"]["lastExtractAt"] = or_null(status.todos.last_extract_at);
  out["todos"]["lastExtractError"] = or_null(status.todos.last_extract_error);
  out["todos"]["decisions"] = status.todos.decisions;
  out["windowDays"] = status.window_days;
  return out;
}

Result<std::int64_t> count_due_external_tasks(const nlohmann::json& saved, std::string_view today) {
  if (!saved.is_array()) return std::unexpected(Error("Invalid saved tasks"));
  std::int64_t due = 0;
  for (const nlohmann::json& task : saved) {
    if (!task.is_object()) continue;
    auto status = task.find("status");
    auto date = task.find("dueDate");
    if (status == task.end() || *status != "accepted" || date == task.end() || !date->is_string()) continue;
    std::string_view text = date->get_ref<const std::string&>();
    if (text.size() < 10 || !is_date_text(text.substr(0, 10))) continue;
    if (text.substr(0, 10) <= today) ++due;
  }
  return due;
}

}  // namespace tavrin::memory::radar::todos
