// What the computer-use overlays show, kept in step with the broker's sessions, and the ways to stop
// computer use from the user's side. One ComputerUseOverlayState exists per desktop process; the
// presenter task, the presentation steps (presentation_step.cpp) and the Escape shortcut
// (escape_shortcut.hpp) all work on it.
//
//   auto state = std::make_shared<ComputerUseOverlayState>(std::move(host));
//   ensure_overlay_presented(state);                       // the broker wants something shown
//   FeedbackOutcome o = co_await present_overlay_feedback(state, /*require_active=*/true);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"

namespace tavrin::cua::presentation {

enum class OverlayPhase : std::uint8_t {
  Hidden = 0,
  GettingReady = 1,
  InControl = 2,
  Stopping = 3,
  Interrupted = 4,
  ActionPending = 5,
};

struct ScreenPoint {
  double x = 0;
  double y = 0;
};

struct OverlayPresentation {
  std::optional<ScreenPoint> point;
  bool desktop_owned = false;
  bool stop_shortcut_wanted = false;
  OverlayPhase phase = OverlayPhase::Hidden;

  // Points compare as floating-point numbers, so a NaN coordinate never equals anything.
  friend bool operator==(const OverlayPresentation& a, const OverlayPresentation& b) {
    if (a.desktop_owned != b.desktop_owned || a.stop_shortcut_wanted != b.stop_shortcut_wanted || a.phase != b.phase) {
      return false;
    }
    if (a.point.has_value() != b.point.has_value()) return false;
    return !a.point || (a.point->x == b.point->x && a.point->y == b.point->y);
  }
};

struct FeedbackOutcome {
  enum class Kind { Unavailable, Failed, Superseded, Presented };
  Kind kind = Kind::Presented;
  std::uint64_t generation = 0;  // Failed only
  std::string message;           // Unavailable and Failed

  static FeedbackOutcome unavailable(std::string message) { return {Kind::Unavailable, 0, std::move(message)}; }
  static FeedbackOutcome failed(std::uint64_t generation, std::string message) {
    return {Kind::Failed, generation, std::move(message)};
  }
  static FeedbackOutcome superseded() { return {Kind::Superseded, 0, {}}; }
  static FeedbackOutcome presented() { return {Kind::Presented, 0, {}}; }
  friend bool operator==(const FeedbackOutcome&, const FeedbackOutcome&) = default;
};

// The shared boolean the broker sets when it gives a call up.
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

struct EscapeSuspension {
  std::weak_ptr<std::atomic<bool>> suspension_flag;
  bool unregistered = false;
  bool resume_requested = false;

  bool refers_to(const AbandonFlag& flag) const {
    return !suspension_flag.owner_before(flag) && !flag.owner_before(suspension_flag);
  }
};

// ---- What the presentation needs of its neighbours --------------------------------------------------------------

// The broker's side: the presentation it wants shown now, and the stop of every active session.
class PresentationBroker {
 public:
  virtual ~PresentationBroker() = default;
  virtual OverlayPresentation overlay_snapshot() = 0;
  // No agent text: the user cancelled. A text: what the agent is told instead.
  virtual void stop_all_sessions(std::chrono::steady_clock::time_point now, std::optional<std::string> agent_text) = 0;
};

// The overlay windows (frame, banner, agent cursor). show and hide run on the main thread only;
// take_pending_overlay_error takes out the message a timer-driven redraw left, from any thread.
class OverlayWindows {
 public:
  virtual ~OverlayWindows() = default;
  [[nodiscard]] virtual Status show_computer_use_overlay(const OverlayPresentation& presentation) = 0;
  virtual void hide_computer_use_overlay() = 0;
  virtual std::optional<std::string> take_pending_overlay_error() = 0;
};

// The system-wide Escape shortcut as the global-shortcut facility offers it.
class StopShortcutFacility {
 public:
  virtual ~StopShortcutFacility() = default;
  [[nodiscard]] virtual Status register_escape() = 0;
  [[nodiscard]] virtual Status unregister_escape() = 0;
};

// The waits of the presentation, shortened by tests (and the start-up's timing overrides) only.
struct PresentationTimings {
  std::chrono::milliseconds step_limit{5000};        // "cua_presentation_step_ms"
  std::chrono::milliseconds presenter_period{75};    // "cua_presenter_period_ms"
  std::chrono::milliseconds in_control_linger{1000};  // "cua_in_control_linger_ms"
  // Waits out a step's limit: a timer. A test ends it on a signal instead; a cancelled wait is no
  // time-out, however it ends.
  std::function<Task<void>(std::chrono::milliseconds)> step_wait = [](std::chrono::milliseconds limit) {
    return sleep_for(limit);
  };
};
PresentationTimings presentation_timings(const TimingOverrides& overrides);
bool is_presentation_timing(std::string_view member);

// Everything the presentation reaches outside itself: the "application handle" of its operations.
struct PresentationHost {
  std::shared_ptr<PresentationBroker> broker;
  std::shared_ptr<OverlayWindows> windows;
  std::shared_ptr<StopShortcutFacility> shortcut;
  // Queues work for the framework's main thread; fails when the main thread cannot take it.
  std::function<Status(std::function<void()>)> run_on_main_thread;
  // A desktop notification; its failure is of no concern here.
  std::function<void(const std::string& title, const std::string& text)> notify;
  // The sentence in the user's interface language.
  std::function<std::string(std::string_view)> translate;
  std::function<void()> refresh_tray_menu;
  // Where the presenter task runs.
  Executor executor;
  PresentationTimings timings = {};
  // Ages of the presentation (how long the in-control look lingers); the real clocks unless a test moves time.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // One diagnostic line, without its newline (standard error by default).
  std::function<void(const std::string&)> log_line;
};

struct PresentationRecord {
  std::optional<OverlayPresentation> presented;
  std::optional<std::pair<OverlayPresentation, std::string>> failed;
  std::optional<std::string> last_notice;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  std::optional<EscapeSuspension> escape_suspension;
  std::uint64_t presentation_generation = 0;
  bool stop_requested = false;
  bool escape_registered = false;
  bool presenter_running = false;
  bool closed = false;
};

class ComputerUseOverlayState {
 public:
  explicit ComputerUseOverlayState(PresentationHost host);

  // Constant after construction.
  const PresentationHost host;

  // The presenter's wake-up: a wake-up given while nobody waits makes the next wait return at once.
  AsyncEvent wake;

  // A leaf lock: held only around short updates of `record`, never across a wait or a call out.
  std::mutex mutex;
  PresentationRecord record;  // guarded by mutex

  // Serialises presentation steps and handle_feedback_failure; always taken before `mutex`.
  AsyncMutex feedback_gate;

  void log(const std::string& line) const;
};

using OverlayStateRef = std::shared_ptr<ComputerUseOverlayState>;

// ---- The presenter and the stop paths -----------------------------------------------------------------------------

// Makes sure one presenter task runs (or wakes the running one).
void ensure_overlay_presented(const OverlayStateRef& state);
// No reason: the user stopped computer use. A reason: the indicator or the stop shortcut failed.
void request_computer_use_stop(const OverlayStateRef& state, std::optional<std::string> reason);
// Turns a Failed outcome that is still current into a stop (when `stop` is set) and reports it once.
Task<void> handle_feedback_failure(OverlayStateRef state, std::uint64_t generation, std::string message, bool stop);
// The user stop of the web interface and the tray: a stop, then one step; its outcome as a status.
Task<Status> stop_overlay_presentation(OverlayStateRef state);
// The presenter task's body; started by ensure_overlay_presented.
Task<void> run_overlay_presenter(OverlayStateRef state);
// The exit path, on the main thread: a user stop, closing, the overlays down and Escape released.
void close_overlay_state(const OverlayStateRef& state);
// The tray's question: is computer use visibly active?
bool computer_use_visibly_active(const OverlayStateRef& state);

// The check of the session-id argument of start_computer_use_overlay and finish_computer_use_overlay.
[[nodiscard]] Status validate_computer_use_session_id(std::string_view id);

// ---- One presentation step (presentation_step.cpp) ------------------------------------------------------------------

struct ApplyResult {
  enum class Kind { ShortcutError, OverlayError, Applied };
  Kind kind = Kind::Applied;
  std::string message;
};

// One step, bounded by the step limit.
Task<FeedbackOutcome> present_overlay_feedback(OverlayStateRef state, bool require_active);
FeedbackOutcome record_presentation_outcome(ComputerUseOverlayState& state, std::uint64_t generation,
                                            const OverlayPresentation& presentation, std::optional<std::string> error);
// Main thread only.
ApplyResult apply_overlay_presentation(const OverlayStateRef& state, const OverlayPresentation& presentation,
                                       bool require_active);
FeedbackOutcome settle_presentation_result(const OverlayStateRef& state, std::uint64_t generation,
                                           const OverlayPresentation& presentation, const ApplyResult& result);

}  // namespace tavrin::cua::presentation
