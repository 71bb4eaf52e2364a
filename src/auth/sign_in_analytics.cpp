#include "auth/sign_in_analytics.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "auth/auth_analytics.hpp"
#include "auth/personal_credential.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json_record.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;

bool consent_holds(const analytics::CaptureContext& context) {
  return context.full_consent && context.analytics_enabled && context.consent_epoch != 0;
}

// A UUID in any of its textual forms (hyphenated, 32 digits, braced, "urn:uuid:") as lower-case hyphenated
// text; none for anything else.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    digits += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  if (digits.size() != 32) return std::nullopt;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace

std::string_view provider_text(OAuthProvider provider) noexcept {
  return provider == OAuthProvider::google ? "google" : "microsoft";
}

std::optional<OAuthProvider> parse_provider(std::string_view text) noexcept {
  if (text == "google") return OAuthProvider::google;
  if (text == "microsoft") return OAuthProvider::microsoft;
  return std::nullopt;
}

std::string_view cohort_value(Cohort cohort) noexcept {
  switch (cohort) {
    case Cohort::returning: return "returning";
    case Cohort::onboarding: return "onboarding";
    case Cohort::unknown: break;
  }
  return "unknown";
}

void write_attempt_json(const Attempt& attempt, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  out["id"] = attempt.id;
  out["epoch"] = attempt.epoch;
  out["provider"] = provider_text(attempt.provider);
  out["cohort"] = cohort_value(attempt.cohort);
}

nlohmann::json personal_sign_in_properties(const Attempt& attempt) {
  return {{"sign_in_id", attempt.id}, {"cohort", cohort_value(attempt.cohort)}, {"provider", provider_text(attempt.provider)}};
}

Result<Attempt> read_attempt_json(const nlohmann::ordered_json& given) {
  static constexpr JsonField kFields[] = {{"id", JsonFieldType::string, true},
                                          {"epoch", JsonFieldType::u64, true},
                                          {"provider", JsonFieldType::string, true},
                                          {"cohort", JsonFieldType::string, true}};
  // The record is also read as its four values in order.
  nlohmann::ordered_json value = given;
  if (given.is_array()) {
    if (given.size() != 4) return fail(fmt::format("invalid length {}, expected struct Attempt with 4 elements", given.size()));
    value = nlohmann::ordered_json{{"id", given[0]}, {"epoch", given[1]}, {"provider", given[2]}, {"cohort", given[3]}};
  }
  TAVRIN_RETURN_IF_ERROR(check_json_record(value, "struct Attempt", kFields));
  Attempt attempt;
  auto id = canonical_uuid(value["id"].get_ref<const std::string&>());
  if (!id) return fail("invalid UUID in struct Attempt");
  attempt.id = std::move(*id);
  attempt.epoch = value["epoch"].get<std::uint64_t>();
  auto provider = parse_provider(value["provider"].get_ref<const std::string&>());
  if (!provider) return fail("unknown variant, expected one of `google`, `microsoft`");
  attempt.provider = *provider;
  const std::string& cohort = value["cohort"].get_ref<const std::string&>();
  if (cohort == "returning") {
    attempt.cohort = Cohort::returning;
  } else if (cohort == "onboarding") {
    attempt.cohort = Cohort::onboarding;
  } else if (cohort == "unknown") {
    attempt.cohort = Cohort::unknown;
  } else {
    return fail("unknown variant, expected one of `returning`, `onboarding`, `unknown`");
  }
  return attempt;
}

ConsentSnapshot analytics_consent_snapshot(const AuthAnalytics& analytics) {
  auto state = analytics.sign_in_state();
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  const auto context = analytics::current_capture_context(*state);
  return {context.full_consent && context.analytics_enabled, context.consent_epoch};
}

Cohort sign_in_cohort() {
  if (platform::current_account_id()) return Cohort::returning;
  return sign_in_cohort(false, platform::app_data_root());
}

Cohort sign_in_cohort(bool signed_in, const Result<fs::path>& root) {
  if (signed_in) return Cohort::returning;
  if (!root) return Cohort::unknown;
  std::error_code ec;
  fs::directory_iterator it(*root / "profiles", ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Cohort::onboarding : Cohort::unknown;
  bool scan_error = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      scan_error = true;
      break;
    }
    std::error_code kind_ec;
    const auto status = it->symlink_status(kind_ec);
    if (kind_ec) {
      scan_error = true;
      continue;
    }
    // A link to a profile elsewhere is not one of this machine's profiles.
    if (!fs::is_directory(status)) continue;
    std::error_code exists_ec;
    const bool has_database = fs::exists(it->path() / "data" / "app.sqlite", exists_ec);
    if (exists_ec) {
      scan_error = true;
    } else if (has_database) {
      return Cohort::returning;
    }
  }
  if (ec) scan_error = true;
  return scan_error ? Cohort::unknown : Cohort::onboarding;
}

std::optional<Attempt> new_sign_in_attempt(OAuthProvider provider, std::shared_ptr<AuthAnalytics> analytics) {
  auto state = analytics ? analytics->sign_in_state() : nullptr;
  if (!state) return std::nullopt;
  analytics::CaptureContext context;
  {
    std::lock_guard lock(state->mutex);
    context = analytics::current_capture_context(*state);
  }
  if (!consent_holds(context)) return std::nullopt;
  Attempt attempt{new_uuid_v4(), context.consent_epoch, provider, sign_in_cohort(), std::move(analytics)};
  record_personal_sign_in(*state, attempt, "started");
  return attempt;
}

void record_personal_sign_in(analytics::AnalyticsState& state, const Attempt& attempt, std::string_view outcome,
                             const std::optional<std::string>& session_id) {
  std::lock_guard lock(state.mutex);
  const auto context = analytics::current_capture_context(state);
  if (!consent_holds(context) || context.consent_epoch != attempt.epoch) return;
  nlohmann::json attempt_json = {{"id", attempt.id},
                                 {"epoch", attempt.epoch},
                                 {"provider", provider_text(attempt.provider)},
                                 {"cohort", cohort_value(attempt.cohort)}};
  if (session_id) {
    if (auto uuid = personal::Uuid::parse(*session_id)) {
      state.persisted.other["personal_first_cloud"] = {
          {"digest", sha256_hex(ByteView(uuid->bytes.data(), uuid->bytes.size()))}, {"attempt", attempt_json}};
      (void)analytics::save_analytics_state(state.path, state.persisted);
    }
  }
  nlohmann::json properties = personal_sign_in_properties(attempt);
  properties["outcome"] = outcome;
  // Called with the state's lock held, so the consent seen above is the one the event is queued under.
  analytics::capture_personal_event(state, attempt.epoch, "personal_v2_sign_in", std::move(properties));
}

bool record_sign_in_outcome(const Attempt& attempt, std::string_view outcome,
                            const std::optional<std::string>& session_id) {
  auto state = attempt.reports_to ? attempt.reports_to->sign_in_state() : nullptr;
  if (!state) return false;
  record_personal_sign_in(*state, attempt, outcome, session_id);
  return true;
}

void record_sign_in_outcome(const std::optional<Attempt>& attempt, std::string_view outcome) {
  if (attempt) (void)record_sign_in_outcome(*attempt, outcome);
}

std::string_view provider_outcome(std::string_view error_code) noexcept {
  if (error_code == "access_denied") return "provider_denied";
  if (error_code == "temporarily_unavailable") return "provider_unavailable";
  return "provider_error";
}

}  // namespace tavrin::auth
