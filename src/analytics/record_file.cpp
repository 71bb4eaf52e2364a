// analytics.json: the strict reading of the record, what is saved of one that does not read, and the
// writing in the record's key order.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/radar_properties.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_optional.hpp"
#include "core/text.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace db = database::app;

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

// A member with a default: kept when missing, false when present with the wrong type (null included,
// which only an optional member may hold).
template <class T, class Check>
bool read_member(const json& value, const char* key, T& out, Check check) {
  auto found = value.find(key);
  if (found == value.end()) return true;
  if (!check(*found)) return false;
  out = found->get<T>();
  return true;
}

// A member that must be present with the type `check` accepts: none otherwise.
template <class T, class Check>
std::optional<T> read_required(const json& value, const char* key, Check check) {
  auto found = value.find(key);
  if (found == value.end() || !check(*found)) return std::nullopt;
  return found->get<T>();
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
  auto run_id = read_required<std::string>(value, "run_id", kIsText);
  auto started = read_required<std::uint64_t>(value, "started_at_ms", kIsCount);
  if (!run_id || !started) return std::nullopt;
  OnboardingRun run{.run_id = std::move(*run_id), .started_at_ms = *started};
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
  auto started = read_required<std::uint64_t>(value, "started_at_ms", kIsCount);
  auto beat = read_required<std::uint64_t>(value, "last_heartbeat_ms", kIsCount);
  if (!started || !beat) return std::nullopt;
  SessionMarker marker{.started_at_ms = *started, .last_heartbeat_ms = *beat};
  if (auto environment = value.find("environment"); environment != value.end() && !environment->is_null()) {
    if (!environment->is_string()) return std::nullopt;
    const std::string name = environment->get<std::string>();
    // Another build's name for its environment is none here.
    if (name == "development" || name == "production") marker.environment = name;
  }
  return marker;
}

// A UUID in any of its text forms as lower-case hyphenated text; none for anything else.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (!parses_as_uuid(text)) return std::nullopt;
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  std::string digits;
  for (char c : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    digits += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

// {"id", "epoch", "provider", "cohort"}, also as a four-element array; none when it does not read, among
// others for a provider or cohort this build does not know.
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
  const std::string& provider = attempt["provider"].get_ref<const std::string&>();
  const std::string& cohort = attempt["cohort"].get_ref<const std::string&>();
  if (provider != "google" && provider != "microsoft") return std::nullopt;
  if (cohort != "returning" && cohort != "onboarding" && cohort != "unknown") return std::nullopt;
  auto id = canonical_uuid(attempt["id"].get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return json{{"id", *id}, {"epoch", attempt["epoch"]}, {"provider", provider}, {"cohort", cohort}};
}

// The marker as the file writes it: "digest" then "attempt", whose keys come in their record order.
ordered_json first_cloud_value(const json& marker) {
  if (!marker.is_object() || !marker.contains("attempt") || !marker["attempt"].is_object()) return marker;
  ordered_json value = ordered_json::object();
  value["digest"] = marker.value("digest", json());
  ordered_json attempt = ordered_json::object();
  for (const char* key : {"id", "epoch", "provider", "cohort"}) attempt[key] = marker["attempt"].value(key, json());
  value["attempt"] = std::move(attempt);
  return value;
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

ordered_json run_value(const OnboardingRun& run) {
  ordered_json value = ordered_json::object();
  value["run_id"] = run.run_id;
  value["started_at_ms"] = run.started_at_ms;
  value["is_resumed_run"] = run.is_resumed_run;
  value["variants"] = ordered_json::object();
  for (const auto& [flag, variant] : run.variants) value["variants"][flag] = variant;
  value["screens_seen"] = run.screens_seen;
  value["last_screen_id"] = value_or_null(run.last_screen_id);
  value["persona"] = value_or_null(run.persona);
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
  value["environment"] = value_or_null(marker.environment);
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
      value[k] = value_or_null(record.account_id);
    } else if (k == "outgoing_context") {
      if (record.outgoing_context) value[k] = db::capture_context_value(*record.outgoing_context);
    } else if (k == "analytics_enabled") {
      value[k] = record.analytics_enabled;
    } else if (k == "consent_epoch") {
      value[k] = record.consent_epoch;
    } else if (k == "first_open_sent") {
      value[k] = record.first_open_sent;
    } else if (k == "last_launched_version") {
      value[k] = value_or_null(record.last_launched_version);
    } else if (k == "onboarding") {
      value[k] = record.onboarding ? run_value(*record.onboarding) : ordered_json(nullptr);
    } else if (k == "session") {
      value[k] = record.session ? session_value(*record.session) : ordered_json(nullptr);
    } else if (k == "personal_first_cloud") {
      if (record.other.contains(k)) value[k] = first_cloud_value(record.other.at(k));
    } else if (record.other.contains(k)) {
      value[k] = record.other.at(k);
    }
  }
  return value;
}

// The bytes go to analytics.json.tmp beside the record, made or truncated, and are then renamed over it.
// One fixed name: a save cut short leaves a single stale file, which the next save truncates and moves
// into place, rather than one more stray file per failure.
Status write_through_temporary(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("json.tmp");
  TAVRIN_ASSIGN_OR_RETURN(int fd, open_regular_file_for_writing(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  Status written = [&]() -> Status {
    // A stale file from an older save may carry other permission bits.
    if (::fchmod(fd, 0600) != 0) return fail(std::string("chmod ") + temporary.string() + ": " + std::strerror(errno));
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("write ") + temporary.string() + ": " + std::strerror(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return fsync_file(fd);
  }();
  if (::close(fd) != 0 && written) written = fail(std::string("close ") + temporary.string() + ": " + std::strerror(errno));
  TAVRIN_RETURN_IF_ERROR(written);
  return durable_rename(temporary, path);
}

bool device_id_is_usable(const std::string& device_id) {
  return device_id.size() <= 128 && !trim_unicode_space(device_id).empty();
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
  // The application's data folder kept elsewhere through a link of its own (a dotfiles setup) is written
  // where the link leads, as the reading finds the file there.
  std::filesystem::path folder = path.parent_path();
  // The working folder (no data folder could be found) is the user's own: the file is written owner-only
  // there, the folder itself is never narrowed.
  if (folder != ".") {
    TAVRIN_ASSIGN_OR_RETURN(folder, ensure_private_dir_through_link(folder));
  }
  std::string text;
  try {
    text = record_value(record).dump(2);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return write_through_temporary(folder / path.filename(), text);
}

std::filesystem::path analytics_state_path() {
  auto data = platform::xdg_data_home();
  if (!data) return std::filesystem::path(".") / "analytics.json";
  return *data / "com.tavrin.desktop" / "analytics.json";
}

}  // namespace tavrin::analytics
