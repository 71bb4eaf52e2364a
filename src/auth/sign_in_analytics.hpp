// The analytics side of a personal sign-in: each attempt started under full consent gets a reporting
// context (`Attempt`), and every step of its life records one "personal_v2_sign_in" event with its
// outcome, only while the consent epoch the attempt started under is still in force.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::analytics {
struct AnalyticsState;
}

namespace tavrin::auth {

class AuthAnalytics;

enum class OAuthProvider { google, microsoft };

std::string_view provider_text(OAuthProvider provider) noexcept;
std::optional<OAuthProvider> parse_provider(std::string_view text) noexcept;

enum class Cohort { returning, onboarding, unknown };
std::string_view cohort_value(Cohort cohort) noexcept;

struct Attempt {
  std::string id;  // version 4 UUID, lower-case hyphenated
  std::uint64_t epoch = 0;
  OAuthProvider provider = OAuthProvider::google;
  Cohort cohort = Cohort::unknown;
  // Where its outcomes go: the analytics of the services it was started (or read back) under. Not stored
  // and not compared: none records nothing.
  std::shared_ptr<AuthAnalytics> reports_to{};

  friend bool operator==(const Attempt& a, const Attempt& b) {
    return a.id == b.id && a.epoch == b.epoch && a.provider == b.provider && a.cohort == b.cohort;
  }
};

void write_attempt_json(const Attempt& attempt, nlohmann::ordered_json& out);
// {"sign_in_id", "cohort", "provider"} of the attempt; the caller adds "outcome" or "operation".
nlohmann::json personal_sign_in_properties(const Attempt& attempt);
// Members in any order, unknown ones skipped; every member is required.
[[nodiscard]] Result<Attempt> read_attempt_json(const nlohmann::ordered_json& value);

// Full consent with analytics enabled, and the consent epoch; false and 0 without a client state in
// `analytics`.
struct ConsentSnapshot {
  bool consented = false;
  std::uint64_t epoch = 0;
};
ConsentSnapshot analytics_consent_snapshot(const AuthAnalytics& analytics);

// The returning / onboarding / unknown answer from the signed-in account and the profiles folder.
Cohort sign_in_cohort();
// The same for an account signed in or not and the application data folder (an error: not resolved).
Cohort sign_in_cohort(bool signed_in, const Result<std::filesystem::path>& data_root);

// A context reporting to `analytics`, with "started" recorded, when full consent holds with a non-zero
// epoch; else none.
std::optional<Attempt> new_sign_in_attempt(OAuthProvider provider, std::shared_ptr<AuthAnalytics> analytics);
// Records the outcome when the consent epoch still equals the attempt's; with a session id the
// first-cloud marker is set as well.
void record_personal_sign_in(analytics::AnalyticsState& state, const Attempt& attempt, std::string_view outcome,
                             const std::optional<std::string>& session_id = std::nullopt);
// Through the state the attempt reports to; false when there is none.
bool record_sign_in_outcome(const Attempt& attempt, std::string_view outcome,
                            const std::optional<std::string>& session_id = std::nullopt);
// The same for an optional context.
void record_sign_in_outcome(const std::optional<Attempt>& attempt, std::string_view outcome);

// The provider outcome of a normalised error code: "provider_denied", "provider_unavailable" or
// "provider_error".
std::string_view provider_outcome(std::string_view error_code) noexcept;

}  // namespace tavrin::auth
