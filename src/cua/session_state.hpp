// What the computer-use worker thread keeps for itself: the session of the call it serves, the latest
// observation of each window per session (bounded: 8 windows a session, 16 sessions), and the abandon
// flag of the current call. Everything here is per thread and needs no lock; only the worker thread
// uses it.
//
//   auto previous = enter_session_scope(job.session_id);   // "invalid Computer Use session id"
//   ... latest_window_observation(window_id) ...
//   restore_session_scope(*previous);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

[[nodiscard]] Result<std::optional<std::string>> enter_session_scope(const std::string& id);
void restore_session_scope(std::optional<std::string> previous);
// The current session id, or "direct:<pid>".
std::string current_session_key();

void store_window_observation(std::uint32_t window_id, WindowObservation observation);
void reset_window_observation(const ComputerWindow& window);
[[nodiscard]] Result<WindowObservation> latest_window_observation(std::uint32_t window_id);
[[nodiscard]] Result<WindowObservation> keyboard_target_observation(std::uint32_t window_id);
void invalidate_window_observation(std::uint32_t window_id);
[[nodiscard]] Result<ElementRef> observed_element(const WindowObservation& observation, std::size_t index);
void forget_session_state(const std::string& key);

std::shared_ptr<std::atomic<bool>> install_abandon_flag(std::shared_ptr<std::atomic<bool>> flag);
void restore_abandon_flag(std::shared_ptr<std::atomic<bool>> previous);
// "agent error: the broker gave up on this action before it ran; observe again and repeat it if still
// needed" once the installed flag is set.
[[nodiscard]] Status ensure_action_not_abandoned();

}  // namespace tavrin::cua
