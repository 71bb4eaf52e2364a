#include "cua/session_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "cua/broker.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua {
namespace {

struct SessionEntry {
  std::vector<std::uint32_t> order;  // least recently stored first
  std::map<std::uint32_t, WindowObservation> windows;
};

struct ObservationTable {
  std::vector<std::string> order;  // creation order
  std::map<std::string, SessionEntry> sessions;
};

thread_local std::optional<std::string> t_current_session;
thread_local ObservationTable t_table;
thread_local std::shared_ptr<std::atomic<bool>> t_abandon_flag;

SessionEntry* current_entry() {
  auto it = t_table.sessions.find(current_session_key());
  return it == t_table.sessions.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::optional<std::string>> enter_session_scope(const std::string& id) {
  if (!valid_broker_session_id(id)) return fail(std::string(kInvalidSessionIdText));
  std::optional<std::string> previous = std::move(t_current_session);
  t_current_session = id;
  return previous;
}

void restore_session_scope(std::optional<std::string> previous) { t_current_session = std::move(previous); }

std::string current_session_key() {
  if (t_current_session) return *t_current_session;
  return "direct:" + std::to_string(::getpid());
}

void store_window_observation(std::uint32_t window_id, WindowObservation observation) {
  const std::string key = current_session_key();
  auto [it, created] = t_table.sessions.try_emplace(key);
  if (created) t_table.order.push_back(key);
  SessionEntry& entry = it->second;
  std::erase(entry.order, window_id);
  entry.order.push_back(window_id);
  entry.windows.insert_or_assign(window_id, std::move(observation));
  while (entry.windows.size() > kMaxObservedWindowsPerSession && !entry.order.empty()) {
    entry.windows.erase(entry.order.front());
    entry.order.erase(entry.order.begin());
  }
  while (t_table.sessions.size() > kMaxObservedSessions && !t_table.order.empty()) {
    t_table.sessions.erase(t_table.order.front());
    t_table.order.erase(t_table.order.begin());
  }
}

void reset_window_observation(const ComputerWindow& window) {
  WindowObservation blank;
  blank.window = window;
  store_window_observation(window.id, std::move(blank));
}

Result<WindowObservation> latest_window_observation(std::uint32_t window_id) {
  if (SessionEntry* entry = current_entry()) {
    if (auto it = entry->windows.find(window_id); it != entry->windows.end()) return it->second;
  }
  return fail(ax_failure("window " + std::to_string(window_id) +
                         " has not been observed in this session; call computer.observe first"));
}

Result<WindowObservation> keyboard_target_observation(std::uint32_t window_id) {
  auto observation = latest_window_observation(window_id);
  if (!observation) return observation;
  if (!observation->keyboard_ready) {
    return fail(ax_failure("window " + std::to_string(window_id) +
                           " has not been observed since it was launched or activated; call computer.observe "
                           "before typing or pressing keys"));
  }
  return observation;
}

void invalidate_window_observation(std::uint32_t window_id) {
  SessionEntry* entry = current_entry();
  if (entry == nullptr) return;
  auto it = entry->windows.find(window_id);
  if (it == entry->windows.end()) return;
  it->second.screenshot.reset();
  it->second.fingerprint.reset();
  it->second.elements.clear();
}

Result<ElementRef> observed_element(const WindowObservation& observation, std::size_t index) {
  if (index < observation.elements.size()) return observation.elements[index];
  return fail(ax_failure("element index " + std::to_string(index) +
                         " is absent from the latest accessibility tree; observe again"));
}

void forget_session_state(const std::string& key) {
  t_table.sessions.erase(key);
  std::erase(t_table.order, key);
}

std::shared_ptr<std::atomic<bool>> install_abandon_flag(std::shared_ptr<std::atomic<bool>> flag) {
  return std::exchange(t_abandon_flag, std::move(flag));
}

void restore_abandon_flag(std::shared_ptr<std::atomic<bool>> previous) { t_abandon_flag = std::move(previous); }

Status ensure_action_not_abandoned() {
  if (t_abandon_flag && t_abandon_flag->load()) {
    return fail(
        agent_failure("the broker gave up on this action before it ran; observe again and repeat it if still needed"));
  }
  return {};
}

}  // namespace tavrin::cua
