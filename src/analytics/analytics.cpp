#include "analytics/analytics.hpp"

#include <deque>
#include <span>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "integrations/google/service_generation.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace db = database::app;

constexpr std::size_t kMaxBufferedEvents = 64;

struct HandOverSlot {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<platform::framework::AppHandle> app;
  std::vector<AnalyticsEvent> buffered;
};

HandOverSlot& slot() {
  static HandOverSlot* instance = new HandOverSlot;
  return *instance;
}

void send_through(const platform::framework::AppHandle& app, AnalyticsEvent event) {
  (void)capture_event_via_app(app, event.name, std::move(event.properties));
}

// ---- analytics.json ----

// Keys of the record in writing order; those without a member of their own live in `other`.
constexpr const char* kRecordKeys[] = {"schema_version",       "device_id",       "account_id",
                                       "outgoing_context",     "analytics_enabled", "consent_epoch",
                                       "first_open_sent",      "personal_first_cloud", "last_launched_version",
                                       "onboarding",           "session"};
constexpr const char* kRunKeys[] = {"run_id",        "started_at_ms",         "is_resumed_run",
                                    "variants",      "screens_seen",          "last_screen_id",
                                    "persona",       "permissions_granted_count", "extension_added",
                                    "abandoned_sent", "flags_evaluated",      "setup_attempt"};

bool is_one_of(const std::string& key, std::span<const char* const> keys) {
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

std::optional<OnboardingRun> read_run(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto run_id = value.find("run_id");
  auto started = value.find("started_at_ms");
  if (run_id == value.end() || !run_id->is_string()) return std::nullopt;
  if (started == value.end() || !started->is_number_unsigned()) return std::nullopt;
  OnboardingRun run{.run_id = run_id->get<std::string>(), .started_at_ms = started->get<std::uint64_t>()};
  if (auto resumed = value.find("is_resumed_run"); resumed != value.end()) {
    if (!resumed->is_boolean()) return std::nullopt;
    run.is_resumed_run = resumed->get<bool>();
  }
  if (auto variants = value.find("variants"); variants != value.end()) {
    if (!variants->is_object()) return std::nullopt;
    for (const auto& [flag, variant] : variants->items()) {
      if (!variant.is_string()) return std::nullopt;
      run.variants[flag] = variant.get<std::string>();
    }
  }
  for (const auto& [key, member] : value.items()) {
    if (key != "run_id" && key != "started_at_ms" && key != "is_resumed_run" && key != "variants") {
      run.other[key] = member;
    }
  }
  return run;
}

// The strict reading; none when any key it knows has the wrong type.
std::optional<PersistedAnalytics> read_record(const json& value) {
  if (!value.is_object()) return std::nullopt;
  PersistedAnalytics record;
  auto device = value.find("device_id");
  if (device == value.end() || !device->is_string()) return std::nullopt;
  record.device_id = device->get<std::string>();
  std::uint64_t schema = 1;
  if (auto version = value.find("schema_version"); version != value.end()) {
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) return std::nullopt;
    schema = version->get<std::uint64_t>();
  }
  if (auto account = value.find("account_id"); account != value.end() && !account->is_null()) {
    if (!account->is_string()) return std::nullopt;
    record.account_id = account->get<std::string>();
  }
  if (auto outgoing = value.find("outgoing_context"); outgoing != value.end() && !outgoing->is_null()) {
    record.outgoing_context = db::capture_context_from_value(*outgoing);
    if (!record.outgoing_context) return std::nullopt;
  }
  if (auto enabled = value.find("analytics_enabled"); enabled != value.end()) {
    if (!enabled->is_boolean()) return std::nullopt;
    record.analytics_enabled = enabled->get<bool>();
  }
  if (auto epoch = value.find("consent_epoch"); epoch != value.end()) {
    if (!epoch->is_number_unsigned()) return std::nullopt;
    record.consent_epoch = epoch->get<std::uint64_t>();
  }
  if (auto run = value.find("onboarding"); run != value.end() && !run->is_null()) {
    record.onboarding = read_run(*run);
    if (!record.onboarding) return std::nullopt;
  }
  for (const auto& [key, member] : value.items()) {
    if (is_one_of(key, kRecordKeys) && key != "schema_version" && key != "device_id" && key != "account_id" &&
        key != "outgoing_context" && key != "analytics_enabled" && key != "consent_epoch" && key != "onboarding") {
      record.other[key] = member;
    }
  }
  // Consent withdrawn before epochs existed still counts as a withdrawal.
  if (!record.analytics_enabled && record.consent_epoch == 0) record.consent_epoch = 1;
  // A record of another layout keeps nothing of its runs in progress.
  if (schema != 1) {
    record.onboarding.reset();
    record.other.erase("session");
  }
  return record;
}

// What can be saved of a record that does not read strictly.
PersistedAnalytics salvage_record(const json& value) {
  PersistedAnalytics record = new_persisted_analytics();
  if (!value.is_object()) return record;
  if (auto device = value.find("device_id"); device != value.end() && device->is_string()) {
    record.device_id = device->get<std::string>();
  }
  if (auto sent = value.find("first_open_sent"); sent != value.end() && sent->is_boolean()) {
    record.other["first_open_sent"] = *sent;
  }
  if (auto enabled = value.find("analytics_enabled"); enabled != value.end() && enabled->is_boolean()) {
    record.analytics_enabled = enabled->get<bool>();
  }
  if (auto epoch = value.find("consent_epoch"); epoch != value.end() && epoch->is_number_unsigned()) {
    record.consent_epoch = epoch->get<std::uint64_t>();
  }
  return record;
}

ordered_json run_value(const OnboardingRun& run) {
  ordered_json value = ordered_json::object();
  for (const char* key : kRunKeys) {
    const std::string k(key);
    if (k == "run_id") {
      value[k] = run.run_id;
    } else if (k == "started_at_ms") {
      value[k] = run.started_at_ms;
    } else if (k == "is_resumed_run") {
      value[k] = run.is_resumed_run;
    } else if (k == "variants") {
      value[k] = ordered_json::object();
      for (const auto& [flag, variant] : run.variants) value[k][flag] = variant;
    } else if (run.other.contains(k)) {
      value[k] = run.other.at(k);
    }
  }
  for (const auto& [key, member] : run.other.items()) {
    if (!value.contains(key)) value[key] = member;
  }
  return value;
}

ordered_json record_value(const PersistedAnalytics& record) {
  ordered_json value = ordered_json::object();
  for (const char* key : kRecordKeys) {
    const std::string k(key);
    if (k == "schema_version") {
      value[k] = 1;
    } else if (k == "device_id") {
      value[k] = record.device_id;
    } else if (k == "account_id") {
      value[k] = record.account_id ? ordered_json(*record.account_id) : ordered_json(nullptr);
    } else if (k == "outgoing_context") {
      if (record.outgoing_context) value[k] = db::capture_context_value(*record.outgoing_context);
    } else if (k == "analytics_enabled") {
      value[k] = record.analytics_enabled;
    } else if (k == "consent_epoch") {
      value[k] = record.consent_epoch;
    } else if (k == "onboarding") {
      value[k] = record.onboarding ? run_value(*record.onboarding) : ordered_json(nullptr);
    } else if (record.other.contains(k)) {
      value[k] = record.other.at(k);
    } else if (k == "first_open_sent") {
      value[k] = false;
    } else if (k != "personal_first_cloud") {
      value[k] = nullptr;
    }
  }
  return value;
}

// ---- helper processes: storage outcome events through the outbox ----

struct HelperRoute {
  std::mutex mutex;
  // Guarded by mutex.
  std::deque<db::QueuedAnalyticsEvent> pending;
  bool flushing = false;
  bool helper = false;
  HelperOutbox outbox;
};

HelperRoute& helper_route() {
  static HelperRoute* instance = new HelperRoute;
  return *instance;
}

Task<void> flush_helper_events() {
  HelperRoute& route = helper_route();
  while (true) {
    std::deque<db::QueuedAnalyticsEvent> batch;
    {
      std::lock_guard lock(route.mutex);
      batch.swap(route.pending);
      if (batch.empty()) {
        route.flushing = false;
        co_return;
      }
    }
    // The first event may come from the open of this very database: the outbox's open waits for it.
    std::function<Task<Result<db::AppDatabase>>()> open;
    {
      std::lock_guard lock(route.mutex);
      open = route.outbox.database;
    }
    Result<db::AppDatabase> database = db::app_database_not_open();
    if (open) database = co_await open();
    if (!database) {
      // A failed open reports itself as a storage event too: drop it with the rest rather than retrying
      // the open for it, over and over.
      std::lock_guard lock(route.mutex);
      route.pending.clear();
      route.flushing = false;
      co_return;
    }
    auto published = co_await db::load_analytics_context(*database);
    if (!published || !*published) continue;
    for (auto& event : batch) {
      event.context = **published;
      if (auto queued = co_await db::queue_analytics_event(*database, std::move(event)); !queued) {
        log_warn("analytics", "could not queue a storage event: {}", queued.error().what());
      }
    }
  }
}

void route_helper_event(std::string name, nlohmann::json properties) {
  HelperRoute& route = helper_route();
  std::optional<Executor> executor;
  {
    std::lock_guard lock(route.mutex);
    route.pending.push_back(db::QueuedAnalyticsEvent{.event = std::move(name),
                                                     .properties = std::move(properties),
                                                     .created_at = now_epoch_ms()});
    if (route.flushing) return;
    route.flushing = true;
    executor = route.outbox.executor;
  }
  spawn(executor ? *executor : Runtime::global().executor(), flush_helper_events(), "analytics outbox queueing");
}

void log_drain_failure(const Error& error) {
  log_line(LogLevel::warn, "", "scheduler: analytics outbox drain failed: " + error.what());
}

}  // namespace

PersistedAnalytics new_persisted_analytics() {
  PersistedAnalytics record;
  record.device_id = new_uuid_v4();
  return record;
}

PersistedAnalytics load_analytics_state(const std::filesystem::path& path) {
  auto bytes = read_state_file(path, std::size_t{1} << 20);
  if (!bytes) return new_persisted_analytics();
  auto value = parse_json_strict(*bytes);
  if (!value) return new_persisted_analytics();
  if (auto record = read_record(*value)) return std::move(*record);
  return salvage_record(*value);
}

Status save_analytics_state(const std::filesystem::path& path, const PersistedAnalytics& record) {
  if (!path.has_parent_path()) return fail("analytics path has no parent");
  TAVRIN_RETURN_IF_ERROR(ensure_private_dir(path.parent_path()));
  std::string text;
  try {
    text = record_value(record).dump(2);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return atomic_write_file(path, text);
}

std::filesystem::path analytics_state_path() {
  auto data = platform::xdg_data_home();
  if (!data) return "analytics.json";
  return *data / "com.tavrin.desktop" / "analytics.json";
}

CaptureContext current_capture_context(const AnalyticsState& state) {
  const PersistedAnalytics& record = state.persisted;
  CaptureContext context{.analytics_enabled = record.analytics_enabled, .consent_epoch = record.consent_epoch};
  if (record.outgoing_context) {
    context.device_id = record.outgoing_context->device_id;
    context.environment = record.outgoing_context->environment;
    if (state.full_consent) {
      context.account_id = record.outgoing_context->account_id;
      context.full_consent = record.outgoing_context->full_consent;
    }
    return context;
  }
  context.device_id = record.device_id;
  if (state.full_consent) context.account_id = record.account_id;
  context.full_consent = state.full_consent;
  context.environment = state.environment;
  return context;
}

std::string analytics_scope_id(const AnalyticsState& state) {
  using integrations::google::GoogleService;
  const PersistedAnalytics& record = state.persisted;
  json scope = json::array({record.device_id, record.account_id ? json(*record.account_id) : json(nullptr),
                            record.consent_epoch, state.session_started_ms,
                            integrations::google::google_service_generation(GoogleService::gmail),
                            integrations::google::google_service_generation(GoogleService::calendar)});
  const std::string text = scope.dump(-1, ' ', false, json::error_handler_t::replace);
  return sha256_hex(byte_view(text));
}

void persist_analytics_state(AnalyticsState& state) {
  std::lock_guard lock(state.mutex);
  if (auto saved = save_analytics_state(state.path, state.persisted); !saved) {
    log_warn("analytics", "failed to persist state: {}", saved.error().what());
  }
}

Task<std::shared_ptr<AnalyticsState>> init_analytics(platform::framework::AppHandle app, std::string environment) {
  auto state = std::make_shared<AnalyticsState>();
  state->session_started_ms = now_epoch_ms();
  state->environment = std::move(environment);
  state->persisted = load_analytics_state(state->path);
  PersistedAnalytics& record = state->persisted;
  // Linked to the signed-in account: another account (or none after one) gets a fresh identity.
  std::optional<std::string> account;
  if (auto id = platform::current_account_id()) account = std::move(*id);
  if (record.account_id != account) {
    if (record.account_id) record.device_id = new_uuid_v4();
    record.account_id = account;
  }
  record.outgoing_context.reset();

  // Only an account has an app database; without one analytics keeps to memory.
  if (account) {
    auto database = db::app_database_of(app);
    if (!database) {
      log_warn("analytics", "app database unavailable: {}", database.error().what());
    } else {
      state->outbox_database = *database;
      // A consent change published by an earlier run that did not reach the file wins.
      if (auto published = co_await db::load_analytics_context(*database);
          published && *published && (*published)->consent_epoch > record.consent_epoch) {
        record.analytics_enabled = (*published)->analytics_enabled;
        record.consent_epoch = (*published)->consent_epoch;
      }
    }
  }
  persist_analytics_state(*state);
  if (state->outbox_database) {
    CaptureContext context;
    {
      std::lock_guard lock(state->mutex);
      context = current_capture_context(*state);
    }
    if (auto published = co_await db::replace_analytics_context(*state->outbox_database, context); !published) {
      log_warn("analytics", "could not publish the analytics context: {}", published.error().what());
    }
  }
  co_return state;
}

void attach_analytics_app(const platform::framework::AppHandle& app) {
  std::vector<AnalyticsEvent> buffered;
  {
    HandOverSlot& s = slot();
    std::lock_guard lock(s.mutex);
    s.app = app;
    buffered.swap(s.buffered);
  }
  for (auto& event : buffered) send_through(app, std::move(event));
}

void queue_analytics_event(std::string name, nlohmann::json properties) {
  std::optional<platform::framework::AppHandle> app;
  {
    HandOverSlot& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.app) {
      // Bounded, so that events raised in a loop before the client runs cannot grow without end.
      if (s.buffered.size() < kMaxBufferedEvents) {
        s.buffered.push_back(AnalyticsEvent{std::move(name), std::move(properties)});
      }
      return;
    }
    app = s.app;
  }
  send_through(*app, AnalyticsEvent{std::move(name), std::move(properties)});
}

void capture_or_buffer_analytics_event(std::string name, nlohmann::json properties) {
  bool helper = false;
  {
    HelperRoute& route = helper_route();
    std::lock_guard lock(route.mutex);
    helper = route.helper;
  }
  if (helper) {
    route_helper_event(std::move(name), std::move(properties));
    return;
  }
  queue_analytics_event(std::move(name), std::move(properties));
}

void install_storage_encryption_events() {
  database::encrypted::set_storage_outcome_sink([](std::string_view name, const nlohmann::json& properties) {
    capture_or_buffer_analytics_event(std::string(name), properties);
  });
}

void install_helper_storage_encryption_events(HelperOutbox outbox) {
  {
    HelperRoute& route = helper_route();
    std::lock_guard lock(route.mutex);
    route.helper = true;
    route.outbox = std::move(outbox);
  }
  install_storage_encryption_events();
}

void stamp_analytics_activity(AnalyticsState& state) {
  std::lock_guard lock(state.mutex);
  if (state.persisted.analytics_enabled) state.last_activity_ms = now_epoch_ms();
}

Status capture_analytics_event(AnalyticsState& state, std::string_view name, nlohmann::json properties) {
  if (name.starts_with("personal_v2_")) return fail("Personal session outcomes require the native consent snapshot");
  if (name.empty()) return fail("analytics event name is empty");
  if (!properties.is_object()) return fail("analytics event properties must be an object");
  if (!properties.contains("ui_session_id")) properties["ui_session_id"] = db::ui_session_id();
  if (!properties.contains("effective_locale")) properties["effective_locale"] = db::effective_ui_locale_code();
  std::lock_guard lock(state.mutex);
  // Switched off: nothing is kept.
  if (!state.persisted.analytics_enabled) return {};
  state.outbox.push_back(AnalyticsEvent{std::string(name), std::move(properties)});
  return {};
}

void capture_personal_event(AnalyticsState& state, std::uint64_t epoch, std::string_view name,
                            nlohmann::json properties) {
  const CaptureContext context = current_capture_context(state);
  if (!context.analytics_enabled || !context.full_consent || context.consent_epoch == 0 ||
      context.consent_epoch != epoch || !properties.is_object() || !name.starts_with("personal_v2_")) {
    return;
  }
  if (!properties.contains("ui_session_id")) properties["ui_session_id"] = db::ui_session_id();
  if (!properties.contains("effective_locale")) properties["effective_locale"] = db::effective_ui_locale_code();
  state.outbox.push_back(AnalyticsEvent{std::string(name), std::move(properties)});
}

void claim_first_cloud_success(AnalyticsState& state, std::span<const std::uint8_t, 16> session_id,
                               std::string_view operation) {
  std::lock_guard lock(state.mutex);
  auto marker = state.persisted.other.find("personal_first_cloud");
  if (marker == state.persisted.other.end() || !marker->is_object()) return;
  const auto digest = marker->find("digest");
  if (digest == marker->end() || !digest->is_string() ||
      digest->get<std::string>() != sha256_hex(ByteView(session_id.data(), session_id.size()))) {
    return;
  }
  const nlohmann::json attempt = marker->value("attempt", nlohmann::json::object());
  state.persisted.other.erase(marker);
  if (!save_analytics_state(state.path, state.persisted)) return;
  if (!attempt.is_object()) return;
  const auto text = [&](const char* key) {
    auto it = attempt.find(key);
    return it != attempt.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto epoch = attempt.find("epoch");
  if (epoch == attempt.end() || !epoch->is_number_unsigned()) return;
  capture_personal_event(state, epoch->get<std::uint64_t>(), "personal_v2_first_cloud_success",
                         nlohmann::json{{"sign_in_id", text("id")},
                                        {"cohort", text("cohort")},
                                        {"provider", text("provider")},
                                        {"operation", std::string(operation)}});
}

Status capture_event_via_app(const platform::framework::AppHandle& app, std::string_view name,
                             nlohmann::json properties) {
  auto state = app.try_state<AnalyticsState>();
  if (!state) return {};
  return capture_analytics_event(*state, name, std::move(properties));
}

Task<void> drain_analytics_outbox(std::shared_ptr<AnalyticsState> state) {
  if (!state->outbox_database) co_return;
  db::AppDatabase database = *state->outbox_database;
  CaptureContext context;
  {
    std::lock_guard lock(state->mutex);
    context = current_capture_context(*state);
  }
  if (auto published = co_await db::replace_analytics_context(database, context); !published) {
    log_drain_failure(published.error());
    co_return;
  }
  auto taken = co_await db::take_queued_analytics_events(database);
  if (!taken) {
    log_drain_failure(taken.error());
    co_return;
  }
  for (auto& event : *taken) {
    if (auto captured = capture_analytics_event(*state, event.event, std::move(event.properties)); !captured) {
      log_warn("analytics", "dropped queued event: {}", captured.error().what());
    }
  }
}

Task<void> run_analytics_outbox_drain(platform::framework::AppHandle app, std::chrono::milliseconds interval) {
  while (true) {
    if (auto state = app.try_state<AnalyticsState>()) co_await drain_analytics_outbox(state);
    co_await sleep_for(interval);
  }
}

Task<void> finish_analytics_session(platform::framework::AppHandle app, std::optional<int> /*pending_exit_code*/) {
  if (auto state = app.try_state<AnalyticsState>()) {
    co_await drain_analytics_outbox(state);
    std::int64_t started;
    {
      std::lock_guard lock(state->mutex);
      started = state->session_started_ms;
    }
    nlohmann::json properties = nlohmann::json::object();
    properties["duration_ms"] = std::max<std::int64_t>(now_epoch_ms() - started, 0);
    properties["end_reason"] = "clean";
    (void)capture_analytics_event(*state, "app_session_ended", std::move(properties));
  }
  // Last: whatever the session wrote reaches the database file before the process ends.
  if (auto database = database::app::app_database_of(app)) {
    (void)co_await database::app::checkpoint_app_database(std::move(*database));
  }
}

}  // namespace tavrin::analytics
