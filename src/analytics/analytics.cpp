#include "analytics/analytics.hpp"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "analytics/allowlist.hpp"
#include "analytics/capture.hpp"
#include "analytics/onboarding.hpp"
#include "analytics/super_properties.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/version.hpp"
#include "database/app/secret_store.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "integrations/google/service_generation.hpp"
#include "platform/account_context.hpp"
#include "platform/desktop_session.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace db = database::app;

void log_drain_failure(const Error& error) {
  log_line(LogLevel::warn, "", "scheduler: analytics outbox drain failed: " + error.what());
}

}  // namespace

Result<db::AppDatabase> outbox_database(const AnalyticsState& state) {
  if (state.outbox_database) return *state.outbox_database;
  return db::database_from(state.shared_database);
}

CaptureContext current_capture_context(const AnalyticsState& state) {
  const PersistedAnalytics& record = state.persisted;
  CaptureContext context{.analytics_enabled = record.analytics_enabled, .consent_epoch = record.consent_epoch};
  if (record.outgoing_context) {
    context.device_id = record.outgoing_context->device_id;
    context.environment = record.outgoing_context->environment;
    if (state.full_consent) context.full_consent = record.outgoing_context->full_consent;
    // The account only travels under full consent on both sides.
    if (context.full_consent) context.account_id = record.outgoing_context->account_id;
    return context;
  }
  context.device_id = record.device_id;
  if (state.full_consent) context.account_id = record.account_id;
  context.full_consent = state.full_consent;
  context.environment = state.environment;
  return context;
}

namespace {

std::uint64_t google_generation(const AnalyticsState& state, integrations::google::GoogleService service) {
  return state.google_accounts ? state.google_accounts->current(service) : 0;
}

}  // namespace

std::string analytics_scope_id(const AnalyticsState& state) {
  using integrations::google::GoogleService;
  const PersistedAnalytics& record = state.persisted;
  json scope = json::array({record.device_id, record.account_id ? json(*record.account_id) : json(nullptr),
                            record.consent_epoch, state.session_started_ms,
                            google_generation(state, GoogleService::gmail),
                            google_generation(state, GoogleService::calendar)});
  const std::string text = scope.dump(-1, ' ', false, json::error_handler_t::replace);
  return sha256_hex(byte_view(text));
}

void persist_analytics_state(AnalyticsState& state) {
  std::lock_guard lock(state.mutex);
  if (auto saved = save_analytics_state(state.path, state.persisted); !saved) {
    log_warn("analytics", "failed to persist state: {}", saved.error().what());
  }
}

namespace {

std::uint64_t clock_ms(const AnalyticsState& state) { return unix_millis(state.clock->system_now()); }

// The first interface language the session asks for, as a BCP 47 tag ("fr-CA" from fr_CA.UTF-8); none
// when the messages' locale is C or POSIX.
std::string system_ui_language() {
  const std::vector<std::string> languages = platform::preferred_ui_languages();
  return languages.empty() ? std::string("unknown") : languages.front();
}

}  // namespace

void set_analytics_account(PersistedAnalytics& record, const std::optional<std::string>& account) {
  if (record.account_id == account) return;
  if (record.account_id) record.device_id = new_uuid_v4();
  record.account_id = account;
  record.identified_account.reset();
}

Status identify_analytics_account(AnalyticsState& state) {
  if (!state.client) return {};
  // Held across the check, the queueing and the save: two callers at once (start-up, a sign-in, the
  // switch turned on) link the account once.
  std::lock_guard lock(state.mutex);
  PersistedAnalytics& record = state.persisted;
  if (!record.account_id || !state.full_consent || !record.analytics_enabled) return {};
  if (record.identified_account == record.account_id || *record.account_id == record.device_id) return {};
  TAVRIN_RETURN_IF_ERROR(state.client->capture(ClientEvent{.name = "$identify",
                                                           .distinct_id = *record.account_id,
                                                           .properties = {{"$anon_distinct_id", record.device_id}},
                                                           .timestamp_ms = now_epoch_ms(*state.clock),
                                                           .uuid = new_uuid_v4()}));
  record.identified_account = record.account_id;
  return save_analytics_state(state.path, record);
}

namespace {

// Once per state file, whatever the switch says: the mark is saved before the event is handed on.
void capture_first_open(AnalyticsState& state) {
  if (!state.client) return;
  {
    std::lock_guard lock(state.mutex);
    if (state.persisted.first_open_sent) return;
    state.persisted.first_open_sent = true;
  }
  persist_analytics_state(state);
  record_analytics_event(state, "first_open", json::object());
}

// Whether the state file lies where the lookup can see it; a failed lookup counts as missing.
bool state_file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

// The client, when the endpoint names a project key and an HTTPS host; a refused endpoint is logged.
void start_client(AnalyticsState& state, const AnalyticsServices& services, const Executor& executor) {
  const std::string key(trim_unicode_space(services.endpoint.project_key));
  if (key.empty()) return;
  auto host = check_https_endpoint(services.endpoint.host);
  if (!host) {
    log_warn("analytics", "disabled: PostHog host must be HTTPS without credentials, query or fragment");
    return;
  }
  AnalyticsClientOptions options =
      build_analytics_client_options(key, *host, state.full_consent, services.environment == "production",
                                     state.enabled);
  options.timings = services.timings;
  options.http.extra_ca_pem = services.extra_ca_pem;
  options.http.environment = read_http_environment(services.ca_files);
  auto client = AnalyticsClient::create(std::move(options));
  if (!client) {
    log_warn("analytics", "disabled: {}", client.error().what());
    return;
  }
  state.client = std::move(*client);
  state.client->start(executor);
}

// The previous session did not end cleanly; it is reported under the identity it ran with.
void report_unclean_session(AnalyticsState& state, const SessionMarker& previous) {
  std::lock_guard lock(state.mutex);
  if (!state.persisted.analytics_enabled) return;
  CaptureContext context = current_capture_context(state);
  // Under the environment it ran in, none when its marker names none.
  context.environment = previous.environment;
  const std::uint64_t duration =
      previous.last_heartbeat_ms > previous.started_at_ms ? previous.last_heartbeat_ms - previous.started_at_ms : 0;
  if (auto sent = capture_with_context(state, "app_session_ended",
                                       {{"duration_ms", duration}, {"end_reason", "abnormal"}}, context);
      !sent) {
    log_warn("analytics", "dropped recovered session: {}", sent.error().what());
  }
}

}  // namespace

void record_analytics_heartbeat(AnalyticsState& state) {
  if (!state.client) return;
  {
    std::lock_guard lock(state.mutex);
    if (!state.persisted.session) return;
    state.persisted.session->last_heartbeat_ms = clock_ms(state);
  }
  persist_analytics_state(state);
}

Task<std::shared_ptr<AnalyticsState>> start_analytics(platform::framework::AppHandle app, AnalyticsServices services) {
  auto state = std::make_shared<AnalyticsState>();
  state->environment = services.environment;
  state->google_accounts = std::move(services.google_accounts);
  state->ui_locale = std::move(services.ui_locale);
  state->app_version = services.app_version.empty() ? std::string(kAppVersion) : services.app_version;
  state->os_version = os_version_text();
  state->locale = system_ui_language();
  const bool existed = state_file_exists(state->path);
  PersistedAnalytics record = load_analytics_state(state->path);
  if (record.onboarding) record.onboarding->is_resumed_run = true;

  std::optional<std::string> account;
  // Nobody signed in is an account outcome of its own; an account context that is not set up or failed
  // says nothing about the account, so the record keeps its binding and nobody is identified.
  bool account_known = true;
  std::string no_account;
  if (auto id = services.account_id ? services.account_id() : platform::current_account_id()) {
    account = std::move(*id);
  } else {
    no_account = id.error().what();
    account_known = no_account == "Sign in before accessing personal data";
  }
  state->shared_database = services.app_database ? services.app_database : db::app_database_source_of(app);
  // Only an account has an app database; without one there is no outbox and nothing to reconcile.
  std::optional<db::AppDatabase> database;
  if (!account) {
    log_warn("analytics", "outbox unavailable: {}", no_account);
  } else if (auto opened = db::database_from(state->shared_database); opened) {
    database = *opened;
  } else {
    log_warn("analytics", "outbox unavailable: {}", opened.error().what());
  }
  // A state file made now on an installation that already holds a personal sign-in never sends first_open.
  if (!existed) {
    Result<bool> stored = false;
    if (services.personal_sign_in_stored) {
      stored = co_await services.personal_sign_in_stored();
    } else if (database) {
      db::AppSecretStore secrets(*database);
      stored = co_await secrets.has_secret("auth.tavrin");
    }
    if (stored) record.first_open_sent = *stored;
  }
  if (database) {
    state->outbox_database = *database;
    // A consent change published by an earlier run that did not reach the file wins.
    if (auto published = co_await db::load_analytics_context(*database);
        published && *published && (*published)->consent_epoch > record.consent_epoch) {
      record.analytics_enabled = (*published)->analytics_enabled;
      record.consent_epoch = (*published)->consent_epoch;
      record.last_launched_version.reset();
    }
  }

  state->enabled->store(record.analytics_enabled);
  start_client(*state, services, services.executor ? *services.executor : app.executor());

  const std::uint64_t now = clock_ms(*state);
  std::optional<SessionMarker> previous = std::exchange(
      record.session, SessionMarker{.started_at_ms = now, .last_heartbeat_ms = now, .environment = services.environment});
  state->session_started_ms = static_cast<std::int64_t>(now);
  state->persisted = std::move(record);

  if (previous) report_unclean_session(*state, *previous);

  std::optional<std::string> launch;
  std::optional<std::uint64_t> launch_epoch;
  {
    std::lock_guard lock(state->mutex);
    state->persisted.outgoing_context.reset();
    if (account_known) set_analytics_account(state->persisted, account);
    const CaptureContext context = current_capture_context(*state);
    if (context.analytics_enabled && context.full_consent && context.consent_epoch != 0) {
      launch = update_launch_category(state->persisted, state->app_version);
      launch_epoch = context.consent_epoch;
    } else {
      state->persisted.last_launched_version.reset();
    }
  }
  persist_analytics_state(*state);
  if (account_known) {
    if (auto identified = identify_analytics_account(*state); !identified) {
      log_warn("analytics", "startup identification failed: {}", identified.error().what());
    }
  }

  if (state->outbox_database) {
    CaptureContext context;
    {
      std::lock_guard lock(state->mutex);
      context = current_capture_context(*state);
    }
    if (auto published = co_await db::replace_analytics_context(*state->outbox_database, context); !published) {
      log_warn("analytics", "failed to publish identity: {}", published.error().what());
    }
  }
  capture_first_open(*state);
  json started = json::object();
  if (launch) started["update_launch"] = *launch;
  record_analytics_event(*state, "app_session_started", std::move(started), RecordOptions{.expected_epoch = launch_epoch});
  co_return state;
}

void stamp_analytics_activity(AnalyticsState& state) {
  std::lock_guard lock(state.mutex);
  if (state.persisted.analytics_enabled) state.last_activity_ms = now_epoch_ms(*state.clock);
}

namespace {

// Hands an event to the client under `context`, with the super-properties; without a client nothing is
// delivered.
Status hand_to_client(AnalyticsState& state, std::string_view name, json properties, const CaptureContext& context,
                      std::optional<std::int64_t> occurred_ms = std::nullopt) {
  std::optional<std::uint64_t> time;
  if (occurred_ms) time = static_cast<std::uint64_t>(std::max<std::int64_t>(*occurred_ms, 0));
  return build_super_properties(state, name, std::move(properties), context, std::nullopt, time);
}

}  // namespace

Status capture_analytics_event(AnalyticsState& state, std::string_view name, nlohmann::json properties) {
  if (name.starts_with("personal_v2_")) return fail("Personal session outcomes require the native consent snapshot");
  TAVRIN_RETURN_IF_ERROR(validate_analytics_event(name, properties));
  record_analytics_event(state, name, std::move(properties));
  return {};
}

Status capture_with_context(AnalyticsState& state, std::string_view name, nlohmann::json properties,
                            const CaptureContext& context) {
  if (name.empty()) return fail("analytics event name is empty");
  return hand_to_client(state, name, std::move(properties), context);
}

Status capture_background_event(AnalyticsState& state, db::QueuedAnalyticsEvent event) {
  std::lock_guard lock(state.mutex);
  if (!state.persisted.analytics_enabled) return {};
  TAVRIN_RETURN_IF_ERROR(validate_analytics_event(event.event, event.properties));
  if (!db::capture_context_is_well_formed(event.context)) return fail("invalid analytics context");
  const CaptureContext current = current_capture_context(state);
  // Recorded in another consent period: never delivered.
  if (!db::capture_context_is_current(current, event.context)) return {};
  if (event.event == "scheduled_run_completed") {
    const bool sign_in = event.properties.value("failure_type", json()) == "personal_sign_in_required";
    const CaptureContext& run = event.context;
    if (run.analytics_enabled && run.full_consent && run.consent_epoch != 0 && current.analytics_enabled &&
        current.full_consent && run.consent_epoch == current.consent_epoch) {
      // The run began under full consent that still holds: its personal outcome goes first.
      TAVRIN_RETURN_IF_ERROR(hand_to_client(state, "personal_v2_unattended_result",
                                            {{"kind", "scheduled"}, {"outcome", sign_in ? "sign_in_required" : "other"}},
                                            run, event.created_at));
    } else if (sign_in) {
      event.properties["failure_type"] = "unknown";
    }
  }
  event.properties["ui_surface"] = "background";
  return hand_to_client(state, event.event, std::move(event.properties), event.context, event.created_at);
}

void capture_personal_event(AnalyticsState& state, std::uint64_t epoch, std::string_view name,
                            nlohmann::json properties) {
  const CaptureContext context = current_capture_context(state);
  if (!context.analytics_enabled || !context.full_consent || context.consent_epoch == 0 ||
      context.consent_epoch != epoch || !properties.is_object() || !name.starts_with("personal_v2_")) {
    return;
  }
  if (!validate_analytics_event(name, properties)) return;
  (void)hand_to_client(state, name, std::move(properties), context);
}

void capture_first_cloud_success(AnalyticsState& state, std::span<const std::uint8_t, 16> session_id,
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

std::optional<std::uint64_t> capture_context_from_app(const platform::framework::AppHandle& app) {
  auto state = app.try_state<AnalyticsState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  const CaptureContext context = current_capture_context(*state);
  if (!context.analytics_enabled || !context.full_consent || context.consent_epoch == 0) return std::nullopt;
  return context.consent_epoch;
}

void report_unattended_result(const platform::framework::AppHandle& app, std::uint64_t epoch, std::string_view kind,
                              bool sign_in_required) {
  auto state = app.try_state<AnalyticsState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  capture_personal_event(*state, epoch, "personal_v2_unattended_result",
                         {{"kind", std::string(kind)}, {"outcome", sign_in_required ? "sign_in_required" : "other"}});
}

Status capture_event_via_app(const platform::framework::AppHandle& app, std::string_view name,
                             nlohmann::json properties) {
  auto state = app.try_state<AnalyticsState>();
  if (!state) return {};
  return capture_analytics_event(*state, name, std::move(properties));
}

namespace {

// Hands every deliverable queued event to the client; the rows are gone from the outbox either way.
Task<void> deliver_outbox(AnalyticsState& state, db::AppDatabase database, bool at_shutdown) {
  auto taken = co_await db::take_queued_analytics_events(std::move(database));
  if (!taken) {
    if (at_shutdown) {
      log_warn("analytics", "shutdown outbox drain failed: {}", taken.error().what());
    } else {
      log_drain_failure(taken.error());
    }
    co_return;
  }
  for (auto& event : *taken) {
    if (auto captured = capture_background_event(state, std::move(event)); !captured) {
      log_warn("analytics", "dropped queued event: {}", captured.error().what());
    }
  }
}

constexpr int kRestartExitCode = 2147483647;

}  // namespace

Task<void> drain_analytics_outbox(std::shared_ptr<AnalyticsState> state, db::AppDatabase database) {
  // With an outbox of its own the state keeps the published context current at every consent change;
  // without one only this publication does.
  if (!state->outbox_database) {
    auto consent = co_await state->consent_lock.lock();
    {
      auto flag = co_await state->shutdown_lock.lock();
      if (state->shut_down) co_return;
    }
    CaptureContext context;
    {
      std::lock_guard lock(state->mutex);
      // A sign-out is pending: the rows wait for the identity that follows it.
      if (state->persisted.outgoing_context) co_return;
      context = current_capture_context(*state);
    }
    if (auto published = co_await db::replace_analytics_context(database, context); !published) {
      log_drain_failure(published.error());
      co_return;
    }
  }
  // The session end waits for this delivery, or this finds the session ended and leaves the rows queued.
  auto flag = co_await state->shutdown_lock.lock();
  if (state->shut_down) co_return;
  co_await deliver_outbox(*state, std::move(database), false);
}

Task<void> end_analytics_session(std::shared_ptr<AnalyticsState> state, std::optional<int> pending_exit_code) {
  auto drain = co_await state->consent_lock.lock();
  auto flag = co_await state->shutdown_lock.lock();
  if (state->shut_down) co_return;
  state->shut_down = true;
  // A start-up that could not open the outbox still leaves the helpers' rows in the process's database,
  // which may have opened since; a database that cannot be had is no failure of the session end.
  Result<db::AppDatabase> outbox = outbox_database(*state);
  if (outbox) co_await deliver_outbox(*state, std::move(*outbox), true);
  if (pending_exit_code != kRestartExitCode) capture_onboarding_abandoned(*state);
  const std::int64_t now = now_epoch_ms(*state->clock);
  std::int64_t started = 0;
  {
    std::lock_guard lock(state->mutex);
    started = state->session_started_ms;
  }
  json properties = json::object();
  properties["duration_ms"] = static_cast<std::uint64_t>(now > started ? now - started : 0);
  properties["end_reason"] = "clean";
  record_analytics_event(*state, "app_session_ended", std::move(properties));
  if (state->client) co_await state->client->shutdown();
  {
    std::lock_guard lock(state->mutex);
    state->persisted.session.reset();
    state->persisted.outgoing_context.reset();
  }
  persist_analytics_state(*state);
}

Task<void> finish_analytics_session(platform::framework::AppHandle app, std::optional<int> pending_exit_code,
                                    std::chrono::milliseconds checkpoint_limit) {
  if (auto state = app.try_state<AnalyticsState>()) co_await end_analytics_session(state, pending_exit_code);
  // Last: whatever the session wrote reaches the database file before the process ends. A call that never
  // returns, or a long queue, must not keep the process alive: past the limit the exit goes on, and what
  // was still queued is said not to be written.
  if (auto database = database::app::app_database_of(app)) {
    Task<Status> checkpointing = database::app::checkpoint_app_database(std::move(*database), checkpoint_limit);
    Status checkpointed = co_await std::move(checkpointing);
    if (!checkpointed && checkpointed.error().code() == "timeout") {
      print_stderr_line("the app database checkpoint did not finish: " + checkpointed.error().what());
    }
  }
}

}  // namespace tavrin::analytics
