// The support diagnostics of failed agent runs: the redacted failure text with its support code, kept
// in memory for a day (at most the 128 newest) under the account it happened under, so that a feedback
// report about the failure can carry it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/personal_credential.hpp"
#include "core/clock.hpp"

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

// The kept records, oldest first, aged by the store's monotonic clock. In memory only. The program's is
// managed by the application: failed runs of any chat record into it and a feedback report reads it.
class SupportDiagnosticStore {
 public:
  explicit SupportDiagnosticStore(std::shared_ptr<const Clock> clock = shared_real_clock())
      : clock_(std::move(clock)) {}

  // Keeps the record under the signed-in account (its `created` set to now); nothing when nobody is
  // signed in. Records a day old go first, then the oldest until there is room.
  void record(SupportDiagnostic record);
  // The same under the given account: the one the caller found signed in when it gave out the error id.
  void record(std::string account_id, SupportDiagnostic record);
  // A copy of the oldest record of the signed-in account with that thread and error id.
  std::optional<SupportDiagnostic> find(std::string_view thread_id, const auth::personal::Uuid& error_id);
  const Clock& clock() const noexcept { return *clock_; }

 private:
  struct AccountSupportError {
    std::string account_id;
    SupportDiagnostic record;
  };
  void drop_expired_locked(MonotonicTime now);

  const std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::deque<AccountSupportError> kept_;  // oldest first, guarded by mutex_
};

}  // namespace tavrin::status
