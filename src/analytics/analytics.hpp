// Product analytics as the rest of the program sees it: the client state registered at start-up with its
// record `analytics.json`, the activity heartbeat, event capture, the drain of the app database's outbox
// and the end of the session at exit, which checkpoints the app database as its very last step. Captured
// events go to the analytics client (analytics/client.hpp), which delivers them to the analytics service;
// a state without a client delivers nothing. The emitters outside analytics reach it through the sink the
// application owns (analytics/hand_over.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/client.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "integrations/google/service_generation.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::analytics {

using database::app::CaptureContext;

// The latest setup attempt of an onboarding run.
struct SetupAttempt {
  std::uint32_t attempt_number = 1;
  std::uint64_t started_at_ms = 0;
  bool finished = false;

  friend bool operator==(const SetupAttempt&, const SetupAttempt&) = default;
};

// One pass of the user through the onboarding window, kept across restarts until it is completed.
struct OnboardingRun {
  std::string run_id{};
  std::uint64_t started_at_ms = 0;
  bool is_resumed_run = false;
  std::map<std::string, std::string> variants{};  // flag key to variant
  std::vector<std::string> screens_seen{};        // distinct, in the order first seen
  std::optional<std::string> last_screen_id{};
  std::optional<std::string> persona{};
  std::uint8_t permissions_granted_count = 0;
  bool extension_added = false;
  // onboarding_abandoned was reported for the current stretch of the run.
  bool abandoned_sent = false;
  bool flags_evaluated = false;
  std::optional<SetupAttempt> setup_attempt{};

  friend bool operator==(const OnboardingRun&, const OnboardingRun&) = default;
};

// The app session in progress; one still in the file at start means the last one did not end cleanly.
struct SessionMarker {
  std::uint64_t started_at_ms = 0;
  std::uint64_t last_heartbeat_ms = 0;
  std::optional<std::string> environment{};  // "development" or "production"

  friend bool operator==(const SessionMarker&, const SessionMarker&) = default;
};

// The record kept in analytics.json. Members this build does not use yet are kept in `other` as read and
// written back in their places.
struct PersistedAnalytics {
  std::string device_id{};
  std::optional<std::string> account_id{};
  // The context in effect before a sign-out reset; while present, events carry its identity.
  std::optional<CaptureContext> outgoing_context{};
  bool analytics_enabled = true;
  std::uint64_t consent_epoch = 0;
  // Set (and saved) just before "first_open" is sent.
  bool first_open_sent = false;
  std::optional<std::string> last_launched_version{};
  std::optional<OnboardingRun> onboarding{};
  std::optional<SessionMarker> session{};
  nlohmann::json other = nlohmann::json::object();
  // Never written: the account identified with the service in this process.
  std::optional<std::string> identified_account{};
};

// A new record: a fresh random device id, analytics on, epoch 0.
PersistedAnalytics new_persisted_analytics();
// Never fails: a missing or unreadable file gives a new record, a damaged one what can be saved of it.
PersistedAnalytics load_analytics_state(const std::filesystem::path& path);
// Pretty JSON in the record's key order, written to analytics.json.tmp beside it and renamed over it; the
// folder is made owner-only.
[[nodiscard]] Status save_analytics_state(const std::filesystem::path& path, const PersistedAnalytics& record);
// ${XDG_DATA_HOME}/com.tavrin.desktop/analytics.json, or ./analytics.json in the working folder when the
// data folder cannot be resolved.
std::filesystem::path analytics_state_path();

struct AnalyticsState {
  std::mutex mutex;
  // Guarded by mutex.
  PersistedAnalytics persisted = new_persisted_analytics();
  std::int64_t session_started_ms = 0;
  std::optional<std::int64_t> last_activity_ms;
  // Fixed at start-up. Without a client nothing is delivered.
  std::shared_ptr<AnalyticsClient> client;
  std::filesystem::path path = analytics_state_path();
  bool full_consent = true;
  std::optional<std::string> environment;
  std::optional<database::app::AppDatabase> outbox_database;
  // The process's app database, asked at each use, where the context is published while the start-up
  // opened no outbox; none: "the app database is not open".
  database::app::AppDatabaseSource shared_database{};
  // The Google account counters the scope id takes; none: 0 and 0.
  std::shared_ptr<const integrations::google::GoogleServiceGenerations> google_accounts;
  // The interface language events are stamped with when they name none; "en" when empty.
  database::app::UiLocaleCode ui_locale;
  std::string os_version = "Unknown";
  std::string locale = "unknown";
  std::string distribution_channel = "direct";
  std::string app_version = kAppVersion;
  // What sessions, heartbeats, activity and events are dated on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // Mirrors persisted.analytics_enabled for the client's send filter, which reads it as events leave.
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  // Always taken in this order: the consent lock (consent changes, the onboarding flag query, the drain's
  // context update and the session end), the shutdown lock, the state's mutex.
  AsyncMutex consent_lock;
  AsyncMutex shutdown_lock;
  bool shut_down = false;  // guarded by shutdown_lock
};

// Where the client comes from: the build's project key and ingestion host, each replaceable by the
// environment variable of the same name (TAVRIN_POSTHOG_PROJECT_KEY, TAVRIN_POSTHOG_HOST).
struct AnalyticsEndpoint {
  std::string project_key{};
  std::string host{};
};
AnalyticsEndpoint analytics_endpoint();

struct AnalyticsServices {
  AnalyticsEndpoint endpoint = analytics_endpoint();
  AnalyticsTimings timings{};
  std::string app_version{};
  std::string environment = "production";
  // Certificates (PEM) the ingestion host may chain to besides the system's roots; the program has none.
  std::string extra_ca_pem{};
  // The delivery worker's executor; none: the application's.
  std::optional<Executor> executor{};
  // How the stored personal sign-in is looked up for a state file made now; none: the app database's.
  std::function<Task<Result<bool>>()> personal_sign_in_stored{};
  // The signed-in account, as the process's account context answers it; none: that context.
  std::function<Result<std::string>()> account_id{};
  // The process's app database, for the outbox and the context published without one; none: the
  // application's (the one its start-up opened).
  database::app::AppDatabaseSource app_database{};
  // The application's Google account counters, which scope the analytics identity; none: 0 and 0.
  std::shared_ptr<const integrations::google::GoogleServiceGenerations> google_accounts{};
  // The application's interface language, asked at each event; none: "en".
  database::app::UiLocaleCode ui_locale{};
  // What the ingestion client trusts of the extra CA file: the process's record.
  std::shared_ptr<ExtraCaFiles> ca_files{};
};

// The running kernel's release as three numbers ("6.1.0"); "Unknown" when it has none.
std::string os_version_text();

// The database the outbox and the published context live in: a clone of the handle the start-up opened,
// or, when it opened none, the process's app database as it is now (its error when it is not open).
[[nodiscard]] Result<database::app::AppDatabase> outbox_database(const AnalyticsState& state);
// The context events are stamped with now. Called with the state's lock held.
CaptureContext current_capture_context(const AnalyticsState& state);
// SHA-256 (64 lower-case hex digits) of the compact JSON array [device id, account id or null, consent
// epoch, session start, Gmail generation, Calendar generation]. Called with the state's lock held.
std::string analytics_scope_id(const AnalyticsState& state);
// Writes the record under the state's lock; a failure is logged only.
void persist_analytics_state(AnalyticsState& state);
// Binds the record to `account`: another account (or none after one) gets a fresh device identity, so
// that one account's anonymous history never reaches the next; the first account takes the current one.
// Called with the state's lock held.
void set_analytics_account(PersistedAnalytics& record, const std::optional<std::string>& account);
// Links the device to the signed-in account with the service once per account and process, with analytics
// on and full consent; the lock not held.
[[nodiscard]] Status identify_analytics_account(AnalyticsState& state);

// The client state for this process: loads analytics.json, reconciles its consent with the app
// database's published context, starts the client when the build (or the environment) names a project
// key and an HTTPS host, opens a new session (reporting a previous one left open as ended "abnormal"),
// links the record to the signed-in account, publishes the current context and sends "first_open" once
// per state file and "app_session_started". Failures are logged; never fails.
Task<std::shared_ptr<AnalyticsState>> start_analytics(platform::framework::AppHandle app, AnalyticsServices services);
// The start-up's launch classification: "upgraded", "same_version", "downgraded", or, without a previous
// version that reads, "first_observed_existing" / "first_observed"; stores `version`.
std::string update_launch_category(PersistedAnalytics& record, std::string_view version);
// With a client and a session marker, refreshes its heartbeat and saves.
void record_analytics_heartbeat(AnalyticsState& state);
// With analytics enabled, records now as the last activity.
void stamp_analytics_activity(AnalyticsState& state);
// A native event of the tray or a component: refused ("personal_v2_..." events, or by the allowlist) with
// the text, otherwise recorded (record_analytics_event, analytics/capture.hpp).
[[nodiscard]] Status capture_analytics_event(AnalyticsState& state, std::string_view name,
                                             nlohmann::json properties);
// Hands one event to the client stamped with `context` instead of the current one (lock not held).
[[nodiscard]] Status capture_with_context(AnalyticsState& state, std::string_view name, nlohmann::json properties,
                                          const CaptureContext& context);
// An event queued in the outbox, checked by the allowlist: sent from the background under the context it
// was queued with, only while that context is still current (otherwise dropped without an error).
[[nodiscard]] Status capture_background_event(AnalyticsState& state, database::app::QueuedAnalyticsEvent event);
// The personal-cloud events ("personal_v2_..."), with the state's lock held: kept only while analytics is on
// with full consent and a consent epoch that is not 0 and still `epoch` (the snapshot taken when the work
// began); dropped otherwise, without a message.
void capture_personal_event(AnalyticsState& state, std::uint64_t epoch, std::string_view name,
                            nlohmann::json properties);
// The first clean cloud answer after a sign-in: when analytics.json holds the sign-in's marker
// (`personal_first_cloud`) and its digest is the SHA-256 of `session_id`, the marker is taken and the
// record saved; only when that save worked "personal_v2_first_cloud_success" is captured under the sign-in's
// epoch, with its properties and `operation`. So it is sent at most once per sign-in.
void capture_first_cloud_success(AnalyticsState& state, std::span<const std::uint8_t, 16> session_id,
                                 std::string_view operation);

// The consent snapshot of background work about to use the personal cloud: the consent epoch while
// analytics is on with full consent and the epoch is not 0; none otherwise, and while no analytics state is
// registered. Taken before the work begins, so that work outliving a consent change reports nothing.
std::optional<std::uint64_t> capture_context_from_app(const platform::framework::AppHandle& app);
// "personal_v2_unattended_result" of background work begun under the snapshot `epoch` (kind "channel",
// "timeline_recap" or "timeline_activities"), sent only while that snapshot still holds.
void report_unattended_result(const platform::framework::AppHandle& app, std::uint64_t epoch, std::string_view kind,
                              bool sign_in_required);

// Through the application: queued when the analytics state is registered, dropped otherwise.
[[nodiscard]] Status capture_event_via_app(const platform::framework::AppHandle& app, std::string_view name,
                                           nlohmann::json properties);
// Takes the events queued in the caller's `database` and captures each; refused events and a failed drain
// are logged. Without an outbox of its own the state first publishes its context there, and delivers
// nothing while a sign-out is pending. Nothing once the session ended.
Task<void> drain_analytics_outbox(std::shared_ptr<AnalyticsState> state, database::app::AppDatabase database);
// Once per process: delivers the outbox, records "app_session_ended" ("clean"), shuts the client down
// (its queue gets the shutdown delivery time) and saves analytics.json without its session marker.
Task<void> end_analytics_session(std::shared_ptr<AnalyticsState> state, std::optional<int> pending_exit_code);
// The session end, then, last, the app database's checkpoint. `pending_exit_code` tells a restart from a quit.
Task<void> finish_analytics_session(platform::framework::AppHandle app, std::optional<int> pending_exit_code,
                                    std::chrono::milliseconds checkpoint_limit = std::chrono::seconds(5));

}  // namespace tavrin::analytics
