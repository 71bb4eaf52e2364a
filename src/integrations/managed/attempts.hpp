// Sign-in attempts of managed connections: the record the start command registers and the runner drives,
// the snapshot the settings page polls, and the registry that answers polls, the active-attempt question
// and cancellation.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "integrations/managed_providers.hpp"

namespace tavrin::integrations::managed {

enum class AttemptPhase { starting, authorizing, verifying, complete, cancelled, error };
std::string_view to_text(AttemptPhase phase) noexcept;
inline bool is_active(AttemptPhase phase) noexcept { return phase <= AttemptPhase::verifying; }

struct AttemptSnapshot {
  std::string id;
  AttemptPhase phase = AttemptPhase::starting;
  std::optional<std::string> authorization_url = {};
  std::optional<std::string> connection_id = {};
  std::optional<std::string> error = {};
};
nlohmann::ordered_json to_json(const AttemptSnapshot& snapshot);

class ConnectionAttempt {
 public:
  ConnectionAttempt(std::string attempt_id, std::string connection_id, std::string provider_id,
                    std::optional<std::string> region, std::optional<std::string> reconnect_id, AuthMethod auth_method,
                    AccessMode access_mode);

  // Constant after construction.
  const std::string connection_id;
  const std::string provider_id;
  const std::optional<std::string> region;
  const std::optional<std::string> reconnect_id;
  const AuthMethod auth_method;
  const AccessMode access_mode;
  // Raised to ask the runner to stop; never lowered.
  const CancellationSignal cancelled;

  AttemptSnapshot snapshot() const;
  // Changes the snapshot under its lock; `change` must not wait.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(snapshot_);
  }

 private:
  mutable std::mutex mutex_;
  AttemptSnapshot snapshot_;  // guarded by mutex_
};

// The URL to open and the authorizing phase, in one step.
void publish_authorization_url(ConnectionAttempt& attempt, std::string url);

class AttemptRegistry {
 public:
  void add(std::string attempt_id, std::shared_ptr<ConnectionAttempt> attempt);
  // Registers a start unless its provider already has a running attempt or 8 run over all providers; the
  // finished attempts are removed first once 64 are held.
  [[nodiscard]] Status admit(std::string attempt_id, std::shared_ptr<ConnectionAttempt> attempt);
  static constexpr int kMaxRunningAttempts = 8;
  static constexpr std::size_t kPruneAt = 64;
  // The first active attempt of the provider ({"attempt", "auth_method", "access_mode", "region",
  // "connection_id"}), null when none; an unknown provider fails first.
  [[nodiscard]] Result<nlohmann::ordered_json> active_attempt_for_provider(const IntegrationCatalogue& catalogue,
                                                                          std::string_view provider_id) const;
  [[nodiscard]] Result<AttemptSnapshot> attempt_snapshot(std::string_view attempt_id) const;
  // Raises the signal of an active attempt; a finished one is left as it is.
  [[nodiscard]] Status cancel_attempt(std::string_view attempt_id) const;
  void cancel_connection_attempts(std::string_view connection_id) const;
  void prune_finished_attempts();

 private:
  // The attempts still starting, authorizing or verifying; the caller holds mutex_.
  int count_active_attempts() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ConnectionAttempt>, std::less<>> attempts_;  // guarded by mutex_
};

// 32 lower-case hexadecimal characters of a random 128-bit value.
[[nodiscard]] Result<std::string> random_hex_id();
// Exactly 32 ASCII hexadecimal digits, either case.
bool is_connection_id(std::string_view text) noexcept;

}  // namespace tavrin::integrations::managed
