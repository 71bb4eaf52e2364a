#include "analytics/analytics.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>
#include <tuple>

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

// ---- analytics.json ----

// Keys of the record in writing order; those without a member of their own live in `other`.
constexpr const char* kRecordKeys[] = {"schema_version",       "device_id",       "account_id",
                                       "outgoing_context",     "analytics_enabled", "consent_epoch",
                                       "first_open_sent",      "personal_first_cloud", "last_launched_version",
                                       "onboarding",           "session"};

// An optional member of `value`: none when missing or null, false when present with the wrong type.
template <class T, class Check>
bool read_optional(const json& value, const char* key, std::optional<T>& out, Check check) {
  auto found = value.find(key);
  if (found == value.end() || found->is_null()) return true;
  if (!check(*found)) return false;
  out = found->get<T>();
  return true;
}

template <class T, class Check>
bool read_member(const json& value, const char* key, T& out, Check check) {
  std::optional<T> read;
  if (!read_optional(value, key, read, check)) return false;
  if (read) out = std::move(*read);
  return true;
}

const auto kIsText = [](const json& v) { return v.is_string(); };
const auto kIsFlag = [](const json& v) { return v.is_boolean(); };
const auto kIsCount = [](const json& v) { return v.is_number_unsigned(); };

std::optional<SetupAttempt> read_attempt_record(const json& value) {
  if (!value.is_object()) return std::nullopt;
  // Unlike the run's own members, an attempt's three are all required.
  for (const char* key : {"attempt_number", "started_at_ms", "finished"}) {
    if (!value.contains(key)) return std::nullopt;
  }
  SetupAttempt attempt;
  std::uint64_t number = 1;
  if (!read_member(value, "attempt_number", number, kIsCount) || number > UINT32_MAX) return std::nullopt;
  attempt.attempt_number = static_cast<std::uint32_t>(number);
  if (!read_member(value, "started_at_ms", attempt.started_at_ms, kIsCount)) return std::nullopt;
  if (!read_member(value, "finished", attempt.finished, kIsFlag)) return std::nullopt;
  return attempt;
}

// Members missing from a run (one written by an older build) take a new run's values.
std::optional<OnboardingRun> read_run(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto run_id = value.find("run_id");
  auto started = value.find("started_at_ms");
  if (run_id == value.end() || !run_id->is_string()) return std::nullopt;
  if (started == value.end() || !started->is_number_unsigned()) return std::nullopt;
  OnboardingRun run{.run_id = run_id->get<std::string>(), .started_at_ms = started->get<std::uint64_t>()};
  if (!read_member(value, "is_resumed_run", run.is_resumed_run, kIsFlag)) return std::nullopt;
  if (auto variants = value.find("variants"); variants != value.end()) {
    if (!variants->is_object()) return std::nullopt;
    for (const auto& [flag, variant] : variants->items()) {
      if (!variant.is_string()) return std::nullopt;
      run.variants[flag] = variant.get<std::string>();
    }
  }
  if (auto screens = value.find("screens_seen"); screens != value.end()) {
    if (!screens->is_array()) return std::nullopt;
    for (const auto& screen : *screens) {
      if (!screen.is_string()) return std::nullopt;
      if (std::ranges::find(run.screens_seen, screen.get<std::string>()) == run.screens_seen.end()) {
        run.screens_seen.push_back(screen.get<std::string>());
      }
    }
  }
  if (!read_optional(value, "last_screen_id", run.last_screen_id, kIsText)) return std::nullopt;
  if (!read_optional(value, "persona", run.persona, kIsText)) return std::nullopt;
  std::uint64_t granted = 0;
  if (!read_member(value, "permissions_granted_count", granted, kIsCount) || granted > 255) return std::nullopt;
  run.permissions_granted_count = static_cast<std::uint8_t>(granted);
  if (!read_member(value, "extension_added", run.extension_added, kIsFlag)) return std::nullopt;
  if (!read_member(value, "abandoned_sent", run.abandoned_sent, kIsFlag)) return std::nullopt;
  if (!read_member(value, "flags_evaluated", run.flags_evaluated, kIsFlag)) return std::nullopt;
  if (auto attempt = value.find("setup_attempt"); attempt != value.end() && !attempt->is_null()) {
    run.setup_attempt = read_attempt_record(*attempt);
    if (!run.setup_attempt) return std::nullopt;
  }
  return run;
}

std::optional<SessionMarker> read_session(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto started = value.find("started_at_ms");
  auto beat = value.find("last_heartbeat_ms");
  if (started == value.end() || !started->is_number_unsigned()) return std::nullopt;
  if (beat == value.end() || !beat->is_number_unsigned()) return std::nullopt;
  SessionMarker marker{.started_at_ms = started->get<std::uint64_t>(), .last_heartbeat_ms = beat->get<std::uint64_t>()};
  if (auto environment = value.find("environment"); environment != value.end() && !environment->is_null()) {
    if (!environment->is_string()) return std::nullopt;
    const std::string name = environment->get<std::string>();
    // Another build's name for its environment is none here.
    if (name == "development" || name == "production") marker.environment = name;
  }
  return marker;
}

// {"id", "epoch", "provider", "cohort"}, also as a four-element array; none when it does not read.
std::optional<json> read_attempt(const json& value) {
  json attempt = value;
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    attempt = json{{"id", value[0]}, {"epoch", value[1]}, {"provider", value[2]}, {"cohort", value[3]}};
  }
  if (!attempt.is_object()) return std::nullopt;
  for (const char* key : {"id", "provider", "cohort"}) {
    if (!attempt.contains(key) || !attempt[key].is_string()) return std::nullopt;
  }
  if (!attempt.contains("epoch") || !attempt["epoch"].is_number_unsigned()) return std::nullopt;
  return json{{"id", attempt["id"]}, {"epoch", attempt["epoch"]}, {"provider", attempt["provider"]},
              {"cohort", attempt["cohort"]}};
}

// {"digest", "attempt"}, also as [digest, attempt]; none when it does not read.
std::optional<json> read_first_cloud(const json& value) {
  json digest;
  json attempt;
  if (value.is_array() && value.size() == 2) {
    digest = value[0];
    attempt = value[1];
  } else if (value.is_object() && value.contains("digest") && value.contains("attempt")) {
    digest = value["digest"];
    attempt = value["attempt"];
  } else {
    return std::nullopt;
  }
  if (!digest.is_string() || digest.get_ref<const std::string&>().size() != 64) return std::nullopt;
  auto read = read_attempt(attempt);
  if (!read) return std::nullopt;
  return json{{"digest", digest}, {"attempt", *read}};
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
  if (auto sent = value.find("first_open_sent"); sent != value.end()) {
    if (!sent->is_boolean()) return std::nullopt;
    record.first_open_sent = sent->get<bool>();
  }
  if (auto version = value.find("last_launched_version"); version != value.end() && !version->is_null()) {
    if (!version->is_string()) return std::nullopt;
    record.last_launched_version = version->get<std::string>();
  }
  if (auto run = value.find("onboarding"); run != value.end() && !run->is_null()) {
    record.onboarding = read_run(*run);
    if (!record.onboarding) return std::nullopt;
  }
  if (auto session = value.find("session"); session != value.end() && !session->is_null()) {
    record.session = read_session(*session);
    if (!record.session) return std::nullopt;
  }
  // The first-cloud marker is read on its own: one that does not read is none, the rest still loads.
  if (auto marker = value.find("personal_first_cloud"); marker != value.end()) {
    if (auto first_cloud = read_first_cloud(*marker)) record.other["personal_first_cloud"] = std::move(*first_cloud);
  }
  // Consent withdrawn before epochs existed still counts as a withdrawal.
  if (!record.analytics_enabled && record.consent_epoch == 0) record.consent_epoch = 1;
  // A record of another layout keeps nothing of its runs in progress.
  if (schema != 1) {
    record.onboarding.reset();
    record.session.reset();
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
    record.first_open_sent = sent->get<bool>();
  }
  if (auto enabled = value.find("analytics_enabled"); enabled != value.end() && enabled->is_boolean()) {
    record.analytics_enabled = enabled->get<bool>();
  }
  if (auto epoch = value.find("consent_epoch"); epoch != value.end() && epoch->is_number_unsigned()) {
    record.consent_epoch = epoch->get<std::uint64_t>();
  }
  return record;
}

template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json run_value(const OnboardingRun& run) {
  ordered_json value = ordered_json::object();
  value["run_id"] = run.run_id;
  value["started_at_ms"] = run.started_at_ms;
  value["is_resumed_run"] = run.is_resumed_run;
  value["variants"] = ordered_json::object();
  for (const auto& [flag, variant] : run.variants) value["variants"][flag] = variant;
  value["screens_seen"] = run.screens_seen;
  value["last_screen_id"] = optional_value(run.last_screen_id);
  value["persona"] = optional_value(run.persona);
  value["permissions_granted_count"] = run.permissions_granted_count;
  value["extension_added"] = run.extension_added;
  value["abandoned_sent"] = run.abandoned_sent;
  value["flags_evaluated"] = run.flags_evaluated;
  if (run.setup_attempt) {
    value["setup_attempt"] = ordered_json{{"attempt_number", run.setup_attempt->attempt_number},
                                          {"started_at_ms", run.setup_attempt->started_at_ms},
                                          {"finished", run.setup_attempt->finished}};
  } else {
    value["setup_attempt"] = nullptr;
  }
  return value;
}

ordered_json session_value(const SessionMarker& marker) {
  ordered_json value = ordered_json::object();
  value["started_at_ms"] = marker.started_at_ms;
  value["last_heartbeat_ms"] = marker.last_heartbeat_ms;
  value["environment"] = marker.environment ? ordered_json(*marker.environment) : ordered_json(nullptr);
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
    } else if (k == "first_open_sent") {
      value[k] = record.first_open_sent;
    } else if (k == "last_launched_version") {
      value[k] = record.last_launched_version ? ordered_json(*record.last_launched_version) : ordered_json(nullptr);
    } else if (k == "onboarding") {
      value[k] = record.onboarding ? run_value(*record.onboarding) : ordered_json(nullptr);
    } else if (k == "session") {
      value[k] = record.session ? session_value(*record.session) : ordered_json(nullptr);
    } else if (record.other.contains(k)) {
      value[k] = record.other.at(k);
    }
  }
  return value;
}

bool device_id_is_usable(const std::string& device_id) {
  return device_id.size() <= 128 && !trim_unicode_space(device_id).empty();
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
  std::optional<PersistedAnalytics> strict;
  if (auto value = parse_json_strict(*bytes); value) strict = read_record(*value);
  PersistedAnalytics record;
  if (strict) {
    record = std::move(*strict);
  } else {
    // What does not read as the record (a repeated key included) is read as plain JSON for what it keeps.
    const json loose = tavrin::parse_json_or_discarded(*bytes);
    record = salvage_record(loose.is_discarded() ? json() : loose);
  }
  // A device id no context could carry (blank, or longer than 128 bytes) would make every publication
  // of the context fail, and analytics could never be switched on again.
  if (!device_id_is_usable(record.device_id)) record.device_id = new_uuid_v4();
  return record;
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
  if (!data) return std::filesystem::path(".") / "analytics.json";
  return *data / "com.tavrin.desktop" / "analytics.json";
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

namespace {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
};

std::optional<std::uint64_t> read_number(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // No leading zeros and at most 18 digits, so that the value fits.
  if (digits == 0 || digits > 18 || (digits > 1 && text[0] == '0')) return std::nullopt;
  const std::uint64_t value = std::stoull(std::string(text.substr(0, digits)));
  text.remove_prefix(digits);
  return value;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  auto major = read_number(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  auto minor = read_number(text);
  if (!minor || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  auto patch = read_number(text);
  if (!patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  const std::size_t plus = text.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
  text = text.substr(0, plus);
  if (text.starts_with('-')) {
    version.pre_release = std::string(text.substr(1));
    if (version.pre_release.empty()) return std::nullopt;
  } else if (!text.empty()) {
    return std::nullopt;
  }
  if (plus != std::string_view::npos && build.empty()) return std::nullopt;
  return version;
}

// Pre-release identifiers compare numerically when both are numbers, a number before text.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const std::string_view left = a.substr(0, a.find('.'));
    const std::string_view right = b.substr(0, b.find('.'));
    const bool left_number = !left.empty() && std::ranges::all_of(left, [](unsigned char c) { return std::isdigit(c); });
    const bool right_number = !right.empty() && std::ranges::all_of(right, [](unsigned char c) { return std::isdigit(c); });
    int order = 0;
    if (left_number && right_number) {
      order = left.size() != right.size() ? (left.size() < right.size() ? -1 : 1) : left.compare(right);
    } else if (left_number != right_number) {
      order = left_number ? -1 : 1;
    } else {
      order = left.compare(right);
    }
    if (order != 0) return order < 0 ? -1 : 1;
    const bool left_more = left.size() < a.size();
    const bool right_more = right.size() < b.size();
    if (!left_more || !right_more) return left_more == right_more ? 0 : (left_more ? 1 : -1);
    a.remove_prefix(left.size() + 1);
    b.remove_prefix(right.size() + 1);
  }
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  const auto left = std::tie(a.major, a.minor, a.patch);
  const auto right = std::tie(b.major, b.minor, b.patch);
  if (left != right) return left < right ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::uint64_t clock_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(now_epoch_ms(), 0)); }

std::string environment_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::move(fallback);
}

// The first interface language the session asks for, as a BCP 47 tag ("fr-CA" from fr_CA.UTF-8); none
// when the messages' locale is C or POSIX.
std::string system_ui_language() {
  const std::vector<std::string> languages = platform::preferred_ui_languages();
  return languages.empty() ? std::string("unknown") : languages.front();
}

// Another account (or none after one) gets a fresh device identity; the first one takes the current.
void set_analytics_account(PersistedAnalytics& record, const std::optional<std::string>& account) {
  if (record.account_id == account) return;
  if (record.account_id) record.device_id = new_uuid_v4();
  record.account_id = account;
  record.identified_account.reset();
}

}  // namespace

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
                                                           .timestamp_ms = now_epoch_ms(),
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

}  // namespace

AnalyticsEndpoint analytics_endpoint() {
  return {.project_key = environment_or("TAVRIN_POSTHOG_PROJECT_KEY", TAVRIN_POSTHOG_PROJECT_KEY),
          .host = environment_or("TAVRIN_POSTHOG_HOST", TAVRIN_POSTHOG_HOST)};
}

std::string os_version_text() {
  utsname info{};
  if (uname(&info) != 0) return "unknown";
  std::string_view release(info.release);
  std::vector<std::string> numbers;
  while (numbers.size() < 3) {
    std::size_t digits = 0;
    while (digits < release.size() && std::isdigit(static_cast<unsigned char>(release[digits]))) ++digits;
    if (digits == 0) break;
    numbers.emplace_back(release.substr(0, digits));
    release.remove_prefix(digits);
    if (!release.starts_with('.')) break;
    release.remove_prefix(1);
  }
  if (numbers.empty()) return "unknown";
  while (numbers.size() < 3) numbers.emplace_back("0");
  return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

std::string take_update_launch(PersistedAnalytics& record, std::string_view version) {
  std::optional<std::string> previous = std::exchange(record.last_launched_version, std::string(version));
  const auto current = parse_semantic_version(version);
  const auto before = previous ? parse_semantic_version(*previous) : std::nullopt;
  if (current && before) {
    const int order = compare_versions(*current, *before);
    return order > 0 ? "upgraded" : (order < 0 ? "downgraded" : "same_version");
  }
  return record.first_open_sent ? "first_observed_existing" : "first_observed";
}

void record_analytics_heartbeat(AnalyticsState& state) {
  if (!state.client) return;
  {
    std::lock_guard lock(state.mutex);
    if (!state.persisted.session) return;
    state.persisted.session->last_heartbeat_ms = clock_ms();
  }
  persist_analytics_state(state);
}

Task<std::shared_ptr<AnalyticsState>> init_analytics(platform::framework::AppHandle app, AnalyticsServices services) {
  auto state = std::make_shared<AnalyticsState>();
  state->environment = services.environment;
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
  if (auto id = services.account_id ? services.account_id() : platform::current_account_id()) {
    account = std::move(*id);
  } else {
    account_known = id.error().what() == "Sign in before accessing personal data";
  }
  state->shared_database = services.app_database ? services.app_database : db::app_database_source_of(app);
  // Only an account has an app database; without one there is no outbox and nothing to reconcile.
  std::optional<db::AppDatabase> database;
  if (account) {
    if (auto opened = db::database_from(state->shared_database); opened) {
      database = *opened;
    } else {
      log_warn("analytics", "outbox unavailable: {}", opened.error().what());
    }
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
  const std::string key(trim_unicode_space(services.endpoint.project_key));
  if (!key.empty()) {
    auto host = check_https_endpoint(trim_unicode_space(services.endpoint.host));
    if (!host) {
      log_warn("analytics", "disabled: PostHog host must be HTTPS without credentials, query or fragment");
    } else {
      AnalyticsClientOptions options = build_client_options(key, *host, state->full_consent,
                                                            services.environment == "production", state->enabled);
      options.timings = services.timings;
      options.http.extra_ca_pem = services.extra_ca_pem;
      if (auto client = AnalyticsClient::create(std::move(options)); !client) {
        log_warn("analytics", "disabled: {}", client.error().what());
      } else {
        state->client = std::move(*client);
        state->client->start(services.executor ? *services.executor : app.executor());
      }
    }
  }

  const std::uint64_t now = clock_ms();
  std::optional<SessionMarker> previous = std::exchange(
      record.session, SessionMarker{.started_at_ms = now, .last_heartbeat_ms = now, .environment = services.environment});
  state->session_started_ms = static_cast<std::int64_t>(now);
  state->persisted = std::move(record);

  // The previous session did not end cleanly; it is reported under the identity it ran with.
  if (previous) {
    std::lock_guard lock(state->mutex);
    if (state->persisted.analytics_enabled) {
      CaptureContext context = current_capture_context(*state);
      // Under the environment it ran in, none when its marker names none.
      context.environment = previous->environment;
      const std::uint64_t duration =
          previous->last_heartbeat_ms > previous->started_at_ms ? previous->last_heartbeat_ms - previous->started_at_ms : 0;
      if (auto sent = capture_with_context(*state, "app_session_ended",
                                           {{"duration_ms", duration}, {"end_reason", "abnormal"}}, context);
          !sent) {
        log_warn("analytics", "dropped recovered session: {}", sent.error().what());
      }
    }
  }

  std::optional<std::string> launch;
  std::optional<std::uint64_t> launch_epoch;
  {
    std::lock_guard lock(state->mutex);
    state->persisted.outgoing_context.reset();
    if (account_known) set_analytics_account(state->persisted, account);
    const CaptureContext context = current_capture_context(*state);
    if (context.analytics_enabled && context.full_consent && context.consent_epoch != 0) {
      launch = take_update_launch(state->persisted, state->app_version);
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
  if (state.persisted.analytics_enabled) state.last_activity_ms = now_epoch_ms();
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
  if (state->outbox_database) co_await deliver_outbox(*state, *state->outbox_database, true);
  if (pending_exit_code != kRestartExitCode) capture_onboarding_abandoned(*state);
  const std::int64_t now = now_epoch_ms();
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

Task<void> finish_analytics_session(platform::framework::AppHandle app, std::optional<int> pending_exit_code) {
  if (auto state = app.try_state<AnalyticsState>()) co_await end_analytics_session(state, pending_exit_code);
  // Last: whatever the session wrote reaches the database file before the process ends.
  if (auto database = database::app::app_database_of(app)) {
    (void)co_await database::app::checkpoint_app_database(std::move(*database));
  }
}

}  // namespace tavrin::analytics
