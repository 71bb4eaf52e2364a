// What the computer tools keep of the sessions they serve: the latest observation of each window per
// session (bounded: 8 windows a session, 16 sessions), in a table the broker's state owns, and the scope of
// one call: its session, that table and the flag the broker raises when it gives the call up.
//
//   auto scope = session_scope(job.session_id, state->observations, job.abandoned);
//   if (!scope) ...;  // "invalid Computer Use session id"
//   ... latest_window_observation(*scope, window_id) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/records.hpp"

namespace tavrin::cua {

// One element of an accessibility listing; the desktop layer derives its own.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
};
using ElementRef = std::shared_ptr<AccessibleElement>;

struct WindowObservation {
  std::optional<ScreenshotFingerprint> fingerprint;
  ComputerWindow window;
  std::vector<ElementRef> elements;  // an element's position is its element index
  std::optional<ComputerScreenshot> screenshot;
  bool keyboard_ready = false;
};

inline constexpr std::size_t kMaxObservedWindowsPerSession = 8;
inline constexpr std::size_t kMaxObservedSessions = 16;

// The observations of every session, each session's windows least recently stored first.
class SessionObservations {
 public:
  // Nothing is stored once `abandoned` is set: what a given-up call saw never replaces what the agent saw.
  void store(const std::string& session, std::uint32_t window_id, WindowObservation observation,
             const std::shared_ptr<std::atomic<bool>>& abandoned = nullptr);
  std::optional<WindowObservation> latest(const std::string& session, std::uint32_t window_id) const;
  // Drops the screenshot, fingerprint and elements of the window's observation, keeping the rest.
  void invalidate(const std::string& session, std::uint32_t window_id);
  void forget(const std::string& session);
  // Every session's, when the broker gives a call up: the agent is told to observe again.
  void forget_all();

 private:
  struct SessionEntry {
    std::vector<std::uint32_t> order;  // least recently stored first
    std::map<std::uint32_t, WindowObservation> windows;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> order_;                 // creation order; guarded by mutex_
  std::map<std::string, SessionEntry> sessions_;  // guarded by mutex_
};

// "direct:<pid>": the session of the calls made outside a broker session.
std::string direct_session_key();

// One call's session.
struct SessionScope {
  std::string key = direct_session_key();
  std::shared_ptr<SessionObservations> observations = std::make_shared<SessionObservations>();
  // Set once by the broker when it gave the call up; none outside the broker.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// A broker session's scope; "invalid Computer Use session id" for an id the broker would refuse.
[[nodiscard]] Result<SessionScope> session_scope(const std::string& id, std::shared_ptr<SessionObservations> observations,
                                                 std::shared_ptr<std::atomic<bool>> abandoned = nullptr);

void store_window_observation(const SessionScope& scope, std::uint32_t window_id, WindowObservation observation);
void reset_window_observation(const SessionScope& scope, const ComputerWindow& window);
[[nodiscard]] Result<WindowObservation> latest_window_observation(const SessionScope& scope, std::uint32_t window_id);
[[nodiscard]] Result<WindowObservation> keyboard_target_observation(const SessionScope& scope, std::uint32_t window_id);
void invalidate_window_observation(const SessionScope& scope, std::uint32_t window_id);
[[nodiscard]] Result<ElementRef> observed_element(const WindowObservation& observation, std::size_t index);

// "agent error: the broker gave up on this action before it ran; observe again and repeat it if still
// needed" once `abandoned` is set.
[[nodiscard]] Status ensure_action_not_abandoned(const std::shared_ptr<std::atomic<bool>>& abandoned);

}  // namespace tavrin::cua
