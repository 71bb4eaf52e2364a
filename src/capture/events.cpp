#include "capture/events.hpp"

#include <fmt/format.h>

#include <array>

#include "core/ascii.hpp"
#include "core/timing_overrides.hpp"
#include "core/text.hpp"

namespace tavrin::capture {

namespace bus_detail {

struct Subscriber {
  std::mutex mutex;
  // Guarded by mutex.
  std::deque<CaptureEvent> events;
  std::uint64_t missed = 0;
  bool closed = false;
  AsyncEvent wake;
};

}  // namespace bus_detail

namespace {

std::string event_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string event_optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + event_quoted(*value) + ")" : "None";
}

template <class T>
std::string event_optional_number(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// 5s, 1.5s, 500ms, 0ns.
std::string short_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

}  // namespace

std::string describe_capture_event(const CaptureEvent& event) {
  struct Describe {
    std::string operator()(const Click& e) const {
      return fmt::format("Click {{ x: {}, y: {}, pid: {} }}", e.x, e.y, event_optional_number(e.pid));
    }
    std::string operator()(const KeyDown& e) const {
      return "KeyDown { key_code: " + event_optional_number(e.key_code) + " }";
    }
    std::string operator()(const AppSwitch& e) const { return "AppSwitch { app: " + event_quoted(e.app) + " }"; }
    std::string operator()(const WindowFocus& e) const {
      return "WindowFocus { app: " + event_optional_text(e.app) + ", window: " + event_optional_text(e.window) + " }";
    }
    std::string operator()(const TypingPause& e) const {
      return "TypingPause { idle_for: " + short_duration(e.idle_for) + " }";
    }
    std::string operator()(const ClipboardCopy& e) const {
      return "ClipboardCopy { text: " + event_optional_text(e.text) + " }";
    }
    std::string operator()(const Idle& e) const { return "Idle { idle_for: " + short_duration(e.idle_for) + " }"; }
  };
  return std::visit(Describe{}, event);
}

std::string_view capture_trigger_name(const CaptureEvent& event) {
  static constexpr std::array<std::string_view, 7> kNames = {"click",        "key_down",       "app_switch", "window_focus",
                                                             "typing_pause", "clipboard_copy", "idle"};
  return kNames[event.index()];
}

CaptureReceiver::~CaptureReceiver() = default;

Task<CaptureReceive> CaptureReceiver::receive() {
  auto subscriber = subscriber_;
  for (;;) {
    {
      std::lock_guard lock(subscriber->mutex);
      if (subscriber->missed > 0) co_return CaptureLagged{std::exchange(subscriber->missed, 0)};
      if (!subscriber->events.empty()) {
        CaptureEvent event = std::move(subscriber->events.front());
        subscriber->events.pop_front();
        co_return event;
      }
      if (subscriber->closed) co_return CaptureBusClosed{};
    }
    Status woken = co_await subscriber->wake.wait();
    // Cancelled (a time-out around the wait): whatever is returned then is dropped by the canceller.
    if (!woken) co_return CaptureLagged{0};
  }
}

CaptureReceiver CaptureEventBus::subscribe() {
  auto subscriber = std::make_shared<bus_detail::Subscriber>();
  std::lock_guard lock(mutex_);
  subscriber->closed = closed_;
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(subscriber);
  return CaptureReceiver(std::move(subscriber));
}

void CaptureEventBus::publish(const CaptureEvent& event) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const auto& weak : subscribers_) {
    auto subscriber = weak.lock();
    if (!subscriber) continue;
    {
      std::lock_guard inner(subscriber->mutex);
      subscriber->events.push_back(event);
      while (subscriber->events.size() > capacity_) {
        subscriber->events.pop_front();
        ++subscriber->missed;
      }
    }
    subscriber->wake.set();
  }
}

void CaptureEventBus::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& weak : subscribers_) {
    if (auto subscriber = weak.lock()) {
      {
        std::lock_guard inner(subscriber->mutex);
        subscriber->closed = true;
      }
      subscriber->wake.set();
    }
  }
}

std::optional<std::string> ForegroundApp::get() const {
  std::shared_lock lock(mutex_);
  return app_;
}

void ForegroundApp::set(std::string app) {
  std::unique_lock lock(mutex_);
  app_ = std::move(app);
}

std::string friendly_app_name(std::string_view stem) {
  const std::string lower = ascii_lower(stem);
  if (lower == "zoom" || lower == "zoom_launcher") return "Zoom";
  if (lower == "brave") return "Brave Browser";
  if (lower == "teams" || lower == "msteams") return "Microsoft Teams";
  if (lower == "chrome") return "Google Chrome";
  if (lower == "msedge") return "Microsoft Edge";
  if (lower == "firefox") return "Firefox";
  return std::string(stem);
}

std::optional<std::string> window_title(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string trimmed(trim_unicode_space(lossy_utf8(*raw)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<ForegroundWindow> foreground_window_info(const std::optional<ForegroundFacts>& facts) {
  if (!facts) return std::nullopt;
  std::optional<std::string> title = window_title(facts->title);
  if (facts->executable) {
    // A program replaced while it runs (updated in place) reads "<path> (deleted)": still the same program.
    std::string name = facts->executable->filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    std::string stem = lossy_utf8(std::filesystem::path(name).stem().string());
    if (!stem.empty()) return ForegroundWindow{friendly_app_name(stem), std::move(title)};
  }
  if (title) return ForegroundWindow{std::move(*title), std::nullopt};
  return std::nullopt;
}

namespace {

constexpr TimingMember<CaptureSourceTimings> kCaptureSourceMembers[] = {
    {"captureForegroundPollMs", &CaptureSourceTimings::foreground_poll},
    {"captureIdleTickMs", &CaptureSourceTimings::idle_tick},
    {"captureTypingPauseMs", &CaptureSourceTimings::typing_pause}};

}  // namespace

CaptureSourceTimings capture_source_timings(const TimingOverrides& overrides) {
  return overrides.shortened<CaptureSourceTimings>(kCaptureSourceMembers);
}

bool is_capture_source_timing(std::string_view member) { return lists_timing(kCaptureSourceMembers, member); }

void AppSwitchTracker::observe(const std::optional<ForegroundWindow>& window, CaptureEventBus& bus,
                               ForegroundApp& foreground) {
  if (!window) return;
  foreground.set(window->app);
  std::string key = window->app + "\n" + window->title.value_or("");
  if (window->app != last_app) {
    bus.publish(AppSwitch{window->app});
    last_app = window->app;
  }
  if (key != last_window_key) {
    bus.publish(WindowFocus{window->app, window->title});
    last_window_key = std::move(key);
  }
}

namespace {

Task<void> run_app_switch_source(CaptureEventBus* bus, ForegroundApp* foreground, ForegroundLook look,
                                 std::chrono::milliseconds poll) {
  AppSwitchTracker tracker;
  for (;;) {
    tracker.observe(foreground_window_info(look ? look() : std::nullopt), *bus, *foreground);
    co_await sleep_for(poll);
  }
}

Task<void> run_idle_source(CaptureEventBus* bus, std::chrono::milliseconds tick) {
  for (;;) {
    co_await sleep_for(tick);
    bus->publish(Idle{tick});
  }
}

}  // namespace

Task<void> run_typing_pause_source(CaptureReceiver receiver, CaptureEventBus* bus, std::chrono::milliseconds pause,
                                   std::shared_ptr<const tavrin::Clock> clock) {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set while armed
  for (;;) {
    std::optional<CaptureReceive> got;
    if (deadline) {
      const auto left = *deadline - clock->monotonic_now();
      if (left > std::chrono::steady_clock::duration::zero()) {
        auto waited = co_await with_timeout(receiver.receive(), left);
        if (waited) got = std::move(*waited);
      }
      if (!got) {
        bus->publish(TypingPause{pause});
        deadline.reset();
        continue;
      }
    } else {
      got = co_await receiver.receive();
    }
    if (std::holds_alternative<CaptureBusClosed>(*got)) co_return;
    if (auto* event = std::get_if<CaptureEvent>(&*got); event && std::holds_alternative<KeyDown>(*event)) {
      deadline = clock->monotonic_now() + pause;
    }
  }
}

void start_capture_event_sources(const Executor& executor, CaptureSources sources) {
  spawn(executor, run_app_switch_source(sources.bus, sources.foreground, std::move(sources.look), sources.timings.foreground_poll),
        "capture app-switch source");
  spawn(executor, run_idle_source(sources.bus, sources.timings.idle_tick), "capture idle source");
  spawn(executor, run_typing_pause_source(sources.bus->subscribe(), sources.bus, sources.timings.typing_pause, sources.clock),
        "capture typing-pause source");
}

}  // namespace tavrin::capture
