// The capture event bus: short interface signals inside the desktop process (which application and
// window are in front, a typing pause, an idle tick), broadcast to every subscriber, each reading at its
// own pace from a window of 256 events; a subscriber that falls further behind loses the oldest and is
// told how many. The sources that publish on it start once, with the first capture start.
//
//   auto receiver = state.bus.subscribe();   // the capture state's bus
//   CaptureReceive got = co_await receiver.receive();   // an event, a lag count or the bus closed
#pragma once

#include "core/timing_overrides.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace tavrin::capture {

struct Click {
  double x = 0;
  double y = 0;
  std::optional<std::int32_t> pid{};
};
struct KeyDown {
  std::optional<std::int64_t> key_code{};
};
struct AppSwitch {
  std::string app;
};
struct WindowFocus {
  std::optional<std::string> app{};
  std::optional<std::string> window{};
};
struct TypingPause {
  std::chrono::nanoseconds idle_for{};
};
struct ClipboardCopy {
  std::optional<std::string> text{};
};
struct Idle {
  std::chrono::nanoseconds idle_for{};
};
using CaptureEvent = std::variant<Click, KeyDown, AppSwitch, WindowFocus, TypingPause, ClipboardCopy, Idle>;

// The event's descriptive text: `WindowFocus { app: Some("xterm"), window: None }`, `Idle { idle_for: 5s }`.
std::string describe_capture_event(const CaptureEvent& event);
// "click", "key_down", "app_switch", "window_focus", "typing_pause", "clipboard_copy", "idle".
std::string_view capture_trigger_name(const CaptureEvent& event);

inline constexpr std::size_t CAPTURE_BUS_CAPACITY = 256;

struct CaptureLagged {
  std::uint64_t missed = 0;
};
struct CaptureBusClosed {};
using CaptureReceive = std::variant<CaptureEvent, CaptureLagged, CaptureBusClosed>;

namespace bus_detail {
struct Subscriber;
}

class CaptureEventBus;

// One subscriber's read position; unsubscribes when it goes.
class CaptureReceiver {
 public:
  CaptureReceiver(CaptureReceiver&&) noexcept = default;
  CaptureReceiver& operator=(CaptureReceiver&&) noexcept = default;
  ~CaptureReceiver();
  Task<CaptureReceive> receive();

 private:
  friend class CaptureEventBus;
  explicit CaptureReceiver(std::shared_ptr<bus_detail::Subscriber> subscriber) : subscriber_(std::move(subscriber)) {}
  std::shared_ptr<bus_detail::Subscriber> subscriber_;
};

class CaptureEventBus {
 public:
  CaptureEventBus() = default;
  explicit CaptureEventBus(std::size_t capacity) : capacity_(capacity) {}
  // Sees every event published after this call.
  CaptureReceiver subscribe();
  // To every current subscriber; dropped when there is none. Never waits.
  void publish(const CaptureEvent& event);
  // Subscribers read what they hold, then learn the bus closed.
  void close();

 private:
  const std::size_t capacity_ = CAPTURE_BUS_CAPACITY;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::weak_ptr<bus_detail::Subscriber>> subscribers_;
  bool closed_ = false;
};

// The app in front as the app-switch source last saw it; none before its first sighting.
class ForegroundApp {
 public:
  std::optional<std::string> get() const;
  void set(std::string app);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> app_;  // guarded by mutex_
};

struct ForegroundWindow {
  std::string app;                   // never empty
  std::optional<std::string> title;  // trimmed, none when empty
};

// What the window system says of the window in front: its title as given and its executable; none when
// no window is in front.
struct ForegroundFacts {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> executable;
};
using ForegroundLook = std::function<std::optional<ForegroundFacts>()>;

// The display name for an executable's file stem.
std::string friendly_app_name(std::string_view stem);
// A window's title as the window system gave it, as text (broken bytes repaired) and trimmed; none when
// it has none or only white space.
std::optional<std::string> window_title(const std::optional<std::string>& raw);
// The foreground window from the facts: app = friendly name of the executable's stem, else the title.
std::optional<ForegroundWindow> foreground_window_info(const std::optional<ForegroundFacts>& facts);

// The sources' waits; the timing overrides may shorten them (members "captureForegroundPollMs",
// "captureIdleTickMs", "captureTypingPauseMs").
struct CaptureSourceTimings {
  std::chrono::milliseconds foreground_poll{500};
  std::chrono::milliseconds idle_tick{5000};
  std::chrono::milliseconds typing_pause{1500};
};
CaptureSourceTimings capture_source_timings(const TimingOverrides& overrides);
// Whether `member` is one of those overrides.
bool is_capture_source_timing(std::string_view member);

// The app-switch source's memory between passes.
struct AppSwitchTracker {
  std::string last_app;
  std::string last_window_key;
  // One pass over one look: stores the foreground app and publishes what changed.
  void observe(const std::optional<ForegroundWindow>& window, CaptureEventBus& bus, ForegroundApp& foreground);
};

struct CaptureSources {
  CaptureEventBus* bus = nullptr;
  ForegroundApp* foreground = nullptr;
  ForegroundLook look{};
  CaptureSourceTimings timings;
  // The typing pause's deadline.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

// Spawns the app-switch, idle and typing-pause sources, detached, on `executor`; they run for the life of
// the runtime.
void start_capture_event_sources(const Executor& executor, CaptureSources sources);

// The typing-pause source alone (its own subscription, made before it returns), for the bus given.
Task<void> run_typing_pause_source(CaptureReceiver receiver, CaptureEventBus* bus, std::chrono::milliseconds pause,
                                   std::shared_ptr<const tavrin::Clock> clock);

}  // namespace tavrin::capture
