// The support diagnostics of failed agent runs: the redacted failure text with its support code, kept
// in memory for a day (at most the 128 newest) under the account it happened under, so that a feedback
// report about the failure can carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/personal_credential.hpp"
#include "status/clock.hpp"

namespace tavrin::status {

inline constexpr std::size_t kMaxSupportErrors = 128;
inline constexpr std::chrono::seconds kSupportDiagnosticLife{86'400};

struct SupportDiagnostic {
  std::string thread_id;
  std::string occurred_at;
  std::string message;
  std::string code;
  auth::personal::Uuid error_id;
  bool truncated = false;
  MonotonicTime created{};  // for expiry only

  bool operator==(const SupportDiagnostic&) const = default;
};

// Keeps the record under the signed-in account (its `created` set to now); nothing when nobody is
// signed in. Records a day old go first, then the oldest until there is room.
void record_support_error(SupportDiagnostic record);

// A copy of the oldest record of the signed-in account with that thread and error id.
std::optional<SupportDiagnostic> find_support_diagnostic(std::string_view thread_id,
                                                         const auth::personal::Uuid& error_id);

}  // namespace tavrin::status
