#include "integrations/managed/attempts.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/json_optional.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kUnknownAttempt = "Unknown sign-in attempt";

}  // namespace

std::string_view to_text(AttemptPhase phase) noexcept {
  switch (phase) {
    case AttemptPhase::starting: return "starting";
    case AttemptPhase::authorizing: return "authorizing";
    case AttemptPhase::verifying: return "verifying";
    case AttemptPhase::complete: return "complete";
    case AttemptPhase::cancelled: return "cancelled";
    case AttemptPhase::error: return "error";
  }
  return "error";
}

ordered_json to_json(const AttemptSnapshot& snapshot) {
  ordered_json out;
  out["id"] = snapshot.id;
  out["phase"] = to_text(snapshot.phase);
  out["authorization_url"] = value_or_null(snapshot.authorization_url);
  out["connection_id"] = value_or_null(snapshot.connection_id);
  out["error"] = value_or_null(snapshot.error);
  return out;
}

ConnectionAttempt::ConnectionAttempt(std::string attempt_id, std::string connection_id_, std::string provider_id_,
                                     std::optional<std::string> region_, std::optional<std::string> reconnect_id_,
                                     AuthMethod auth_method_, AccessMode access_mode_)
    : connection_id(std::move(connection_id_)),
      provider_id(std::move(provider_id_)),
      region(std::move(region_)),
      reconnect_id(std::move(reconnect_id_)),
      auth_method(auth_method_),
      access_mode(access_mode_),
      snapshot_{.id = std::move(attempt_id), .phase = AttemptPhase::starting, .authorization_url = std::nullopt,
                .connection_id = connection_id, .error = std::nullopt} {}

AttemptSnapshot ConnectionAttempt::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void publish_authorization_url(ConnectionAttempt& attempt, std::string url) {
  attempt.update([&](AttemptSnapshot& snapshot) {
    snapshot.authorization_url = std::move(url);
    snapshot.phase = AttemptPhase::authorizing;
  });
}

void AttemptRegistry::add(std::string attempt_id, std::shared_ptr<ConnectionAttempt> attempt) {
  std::lock_guard lock(mutex_);
  attempts_.insert_or_assign(std::move(attempt_id), std::move(attempt));
}

Status AttemptRegistry::admit(std::string attempt_id, std::shared_ptr<ConnectionAttempt> attempt) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, other] : attempts_) {
    if (other->provider_id == attempt->provider_id && is_active(other->snapshot().phase)) {
      return fail("This app already has a sign-in in progress");
    }
  }
  // Finished attempts stay readable for the page polling them; only a full registry lets them go.
  if (attempts_.size() >= kPruneAt) {
    std::erase_if(attempts_, [](const auto& entry) { return !is_active(entry.second->snapshot().phase); });
  }
  if (count_active_attempts() >= kMaxRunningAttempts) return fail("Too many sign-ins in progress");
  attempts_.insert_or_assign(std::move(attempt_id), std::move(attempt));
  return {};
}

int AttemptRegistry::count_active_attempts() const {
  int running = 0;
  for (const auto& [id, attempt] : attempts_) {
    if (is_active(attempt->snapshot().phase)) ++running;
  }
  return running;
}

Result<ordered_json> AttemptRegistry::active_attempt_for_provider(const IntegrationCatalogue& catalogue,
                                                                 std::string_view provider_id) const {
  TAVRIN_RETURN_IF_ERROR(catalogue.provider(provider_id));
  std::lock_guard lock(mutex_);
  for (const auto& [id, attempt] : attempts_) {
    if (attempt->provider_id != provider_id) continue;
    AttemptSnapshot snapshot = attempt->snapshot();
    if (!is_active(snapshot.phase)) continue;
    ordered_json out;
    out["attempt"] = to_json(snapshot);
    out["auth_method"] = database::app::to_text(attempt->auth_method);
    out["access_mode"] = database::app::to_text(attempt->access_mode);
    out["region"] = value_or_null(attempt->region);
    out["connection_id"] = value_or_null(attempt->reconnect_id);
    return out;
  }
  return ordered_json();
}

Result<AttemptSnapshot> AttemptRegistry::attempt_snapshot(std::string_view attempt_id) const {
  std::lock_guard lock(mutex_);
  auto found = attempts_.find(attempt_id);
  if (found == attempts_.end()) return fail(std::string(kUnknownAttempt));
  return found->second->snapshot();
}

Status AttemptRegistry::cancel_attempt(std::string_view attempt_id) const {
  std::lock_guard lock(mutex_);
  auto found = attempts_.find(attempt_id);
  if (found == attempts_.end()) return fail(std::string(kUnknownAttempt));
  if (is_active(found->second->snapshot().phase)) found->second->cancelled.fire();
  return {};
}

void AttemptRegistry::cancel_connection_attempts(std::string_view connection_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, attempt] : attempts_) {
    if (attempt->connection_id == connection_id) attempt->cancelled.fire();
  }
}

void AttemptRegistry::prune_finished_attempts() {
  std::lock_guard lock(mutex_);
  std::erase_if(attempts_, [](const auto& entry) { return !is_active(entry.second->snapshot().phase); });
}

Result<std::string> random_hex_id() {
  TAVRIN_ASSIGN_OR_RETURN(Bytes bytes, random_bytes(16));
  return hex_encode(bytes);
}

bool is_connection_id(std::string_view text) noexcept { return is_hex_id(text, 32); }

}  // namespace tavrin::integrations::managed
