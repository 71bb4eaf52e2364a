#include "cua/session_state.hpp"

#include <unistd.h>

#include <algorithm>

#include "cua/broker.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua {

void SessionObservations::store(const std::string& session, std::uint32_t window_id, WindowObservation observation,
                                const std::shared_ptr<std::atomic<bool>>& abandoned) {
  std::lock_guard lock(mutex_);
  // Read under the lock: a give-up sets the flag before it forgets everything under the same lock.
  if (abandoned && abandoned->load()) return;
  auto [it, created] = sessions_.try_emplace(session);
  if (created) order_.push_back(session);
  SessionEntry& entry = it->second;
  std::erase(entry.order, window_id);
  entry.order.push_back(window_id);
  entry.windows.insert_or_assign(window_id, std::move(observation));
  while (entry.windows.size() > kMaxObservedWindowsPerSession && !entry.order.empty()) {
    entry.windows.erase(entry.order.front());
    entry.order.erase(entry.order.begin());
  }
  while (sessions_.size() > kMaxObservedSessions && !order_.empty()) {
    sessions_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

std::optional<WindowObservation> SessionObservations::latest(const std::string& session,
                                                             std::uint32_t window_id) const {
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(session);
  if (entry == sessions_.end()) return std::nullopt;
  auto it = entry->second.windows.find(window_id);
  if (it == entry->second.windows.end()) return std::nullopt;
  return it->second;
}

void SessionObservations::invalidate(const std::string& session, std::uint32_t window_id) {
  std::lock_guard lock(mutex_);
  auto entry = sessions_.find(session);
  if (entry == sessions_.end()) return;
  auto it = entry->second.windows.find(window_id);
  if (it == entry->second.windows.end()) return;
  it->second.screenshot.reset();
  it->second.fingerprint.reset();
  it->second.elements.clear();
}

void SessionObservations::forget(const std::string& session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
  std::erase(order_, session);
}

void SessionObservations::forget_all() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
  order_.clear();
}

std::string direct_session_key() { return "direct:" + std::to_string(::getpid()); }

Result<SessionScope> session_scope(const std::string& id, std::shared_ptr<SessionObservations> observations,
                                   std::shared_ptr<std::atomic<bool>> abandoned) {
  if (!valid_broker_session_id(id)) return fail(std::string(kInvalidSessionIdText));
  if (observations == nullptr) observations = std::make_shared<SessionObservations>();
  return SessionScope{.key = id, .observations = std::move(observations), .abandoned = std::move(abandoned)};
}

void store_window_observation(const SessionScope& scope, std::uint32_t window_id, WindowObservation observation) {
  scope.observations->store(scope.key, window_id, std::move(observation), scope.abandoned);
}

void reset_window_observation(const SessionScope& scope, const ComputerWindow& window) {
  WindowObservation blank;
  blank.window = window;
  store_window_observation(scope, window.id, std::move(blank));
}

Result<WindowObservation> latest_window_observation(const SessionScope& scope, std::uint32_t window_id) {
  if (auto observation = scope.observations->latest(scope.key, window_id)) return std::move(*observation);
  return fail(ax_failure("window " + std::to_string(window_id) +
                         " has not been observed in this session; call computer.observe first"));
}

Result<WindowObservation> keyboard_target_observation(const SessionScope& scope, std::uint32_t window_id) {
  auto observation = latest_window_observation(scope, window_id);
  if (!observation) return observation;
  if (!observation->keyboard_ready) {
    return fail(ax_failure("window " + std::to_string(window_id) +
                           " has not been observed since it was launched or activated; call computer.observe "
                           "before typing or pressing keys"));
  }
  return observation;
}

void invalidate_window_observation(const SessionScope& scope, std::uint32_t window_id) {
  scope.observations->invalidate(scope.key, window_id);
}

Result<ElementRef> observed_element(const WindowObservation& observation, std::size_t index) {
  if (index < observation.elements.size()) return observation.elements[index];
  return fail(ax_failure("element index " + std::to_string(index) +
                         " is absent from the latest accessibility tree; observe again"));
}

Status ensure_action_not_abandoned(const std::shared_ptr<std::atomic<bool>>& abandoned) {
  if (abandoned && abandoned->load()) {
    return fail(
        agent_failure("the broker gave up on this action before it ran; observe again and repeat it if still needed"));
  }
  return {};
}

}  // namespace tavrin::cua
