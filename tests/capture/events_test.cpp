// The capture signals: the bus's per-subscriber window, the app-switch source's events, the names shown
// for executables and the capture decision (throttle, focus changes, the interval's variable).
#include "capture/events.hpp"

#include <future>

#include <gtest/gtest.h>

#include "capture/timeline_capture.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::capture {
namespace events_test {

using namespace std::chrono_literals;

std::vector<std::string> drain(CaptureReceiver& receiver, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    CaptureReceive got = run_current_thread(receiver.receive());
    if (auto* e = std::get_if<CaptureEvent>(&got)) out.push_back(describe_capture_event(*e));
    if (auto* lag = std::get_if<CaptureLagged>(&got)) out.push_back("lagged " + std::to_string(lag->missed));
    if (std::holds_alternative<CaptureBusClosed>(got)) out.push_back("closed");
  }
  return out;
}

TEST(CaptureBus, ASlowSubscriberLosesTheOldestAndLearnsHowMany) {
  CaptureEventBus bus(2);
  bus.publish(Idle{5s});  // nobody listens yet: gone
  auto receiver = bus.subscribe();
  for (int i = 0; i < 3; ++i) bus.publish(AppSwitch{"app" + std::to_string(i)});
  bus.close();
  EXPECT_EQ(drain(receiver, 4), (std::vector<std::string>{"lagged 1", R"(AppSwitch { app: "app1" })",
                                                          R"(AppSwitch { app: "app2" })", "closed"}));
}

TEST(CaptureBus, EventsAreDescribedWithTheirFields) {
  EXPECT_EQ(describe_capture_event(WindowFocus{"x\"y", std::nullopt}), R"(WindowFocus { app: Some("x\"y"), window: None })");
  EXPECT_EQ(describe_capture_event(TypingPause{1500ms}), "TypingPause { idle_for: 1.5s }");
  EXPECT_EQ(describe_capture_event(Idle{500ms}), "Idle { idle_for: 500ms }");
  EXPECT_EQ(describe_capture_event(KeyDown{}), "KeyDown { key_code: None }");
}

TEST(TypingPauseSource, OnePauseFollowsTheLastOfABurstOfKeys) {
  CaptureEventBus bus;
  auto watcher = bus.subscribe();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  Runtime runtime;
  runtime.start(1);
  spawn(runtime.executor(), [](CaptureReceiver receiver, CaptureEventBus* bus, std::shared_ptr<std::promise<void>> done) -> Task<void> {
    co_await run_typing_pause_source(std::move(receiver), bus, 20ms, std::make_shared<test::ManualClock>());
    done->set_value();
  }(bus.subscribe(), &bus, done));
  for (int i = 0; i < 3; ++i) bus.publish(KeyDown{i});
  bus.publish(Idle{5s});  // other events neither arm nor disarm it
  EXPECT_EQ(drain(watcher, 5), (std::vector<std::string>{"KeyDown { key_code: Some(0) }", "KeyDown { key_code: Some(1) }",
                                                         "KeyDown { key_code: Some(2) }", "Idle { idle_for: 5s }",
                                                         "TypingPause { idle_for: 20ms }"}));
  bus.close();
  test::get_or_abandon(ended, "the typing-pause source to end with its bus");
  EXPECT_EQ(drain(watcher, 1), (std::vector<std::string>{"closed"})) << "no second pause";
  runtime.stop();
}

TEST(AppSwitchSource, PublishesOnlyWhatChanged) {
  CaptureEventBus bus;
  ForegroundApp foreground;
  auto receiver = bus.subscribe();
  AppSwitchTracker tracker;
  tracker.observe(ForegroundWindow{"xterm", "one"}, bus, foreground);
  tracker.observe(ForegroundWindow{"xterm", "one"}, bus, foreground);  // the same window: nothing
  tracker.observe(ForegroundWindow{"xterm", "two"}, bus, foreground);  // a title change: focus alone
  tracker.observe(std::nullopt, bus, foreground);                      // nothing in front: nothing, app kept
  tracker.observe(ForegroundWindow{"Firefox", std::nullopt}, bus, foreground);
  bus.close();
  EXPECT_EQ(drain(receiver, 6), (std::vector<std::string>{
                                    R"(AppSwitch { app: "xterm" })",
                                    R"(WindowFocus { app: Some("xterm"), window: Some("one") })",
                                    R"(WindowFocus { app: Some("xterm"), window: Some("two") })",
                                    R"(AppSwitch { app: "Firefox" })",
                                    R"(WindowFocus { app: Some("Firefox"), window: None })",
                                    "closed",
                                }));
  EXPECT_EQ(foreground.get(), "Firefox");
}

TEST(AppSwitchSource, TheAppIsTheExecutablesFriendlyNameElseTheTitle) {
  EXPECT_EQ(friendly_app_name("ZOOM"), "Zoom");
  EXPECT_EQ(friendly_app_name("zoom_launcher"), "Zoom");
  EXPECT_EQ(friendly_app_name("chrome"), "Google Chrome");
  EXPECT_EQ(friendly_app_name("Slack"), "Slack");
  auto info = foreground_window_info(ForegroundFacts{"  Doc — Editor \n", "/usr/bin/mousepad"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->app, "mousepad");
  EXPECT_EQ(info->title, "Doc — Editor");
  // Updated while it runs: still the same program, not "zoom (deleted)".
  EXPECT_EQ(foreground_window_info(ForegroundFacts{"Meeting", "/opt/zoom/zoom (deleted)"})->app, "Zoom");
  info = foreground_window_info(ForegroundFacts{"Only a title", std::nullopt});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->app, "Only a title");
  EXPECT_FALSE(info->title);
  EXPECT_FALSE(foreground_window_info(ForegroundFacts{"   ", std::nullopt}));
  EXPECT_FALSE(foreground_window_info(std::nullopt));
}

TEST(CaptureDecision, TheIntervalVariable) {
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  } cases[] = {{nullptr, 2000ms}, {"+1500", 1500ms}, {"1500", 1500ms}, {"-5", 2000ms}, {"1.5", 2000ms}, {"", 2000ms},
               {"+", 2000ms},     {"0", 0ms},        {"99999999999999999999999", 2000ms}, {" 5", 2000ms}};
  for (const auto& c : cases) EXPECT_EQ(parse_capture_min_interval(c.value), c.expected) << (c.value ? c.value : "unset");
}

TEST(CaptureDecision, ThrottleAndFocusChanges) {
  CaptureThrottle throttle(2000ms);
  FocusTracker focus;
  const SteadyTime t0{};
  auto decide = [&](const CaptureEvent& event, SteadyTime at) {
    auto force = capture_force(event, focus);
    return force && throttle.should_capture_now(*force, at);
  };
  EXPECT_FALSE(decide(KeyDown{}, t0)) << "never captured, even first";
  EXPECT_TRUE(decide(WindowFocus{"xterm", "a"}, t0)) << "the stored app differs";
  EXPECT_FALSE(decide(WindowFocus{"xterm", "b"}, t0 + 100ms)) << "the same app within the interval";
  EXPECT_TRUE(decide(WindowFocus{std::nullopt, "c"}, t0 + 200ms)) << "the app changed to none";
  EXPECT_FALSE(decide(Idle{5s}, t0 + 1000ms));
  EXPECT_TRUE(decide(AppSwitch{"xterm"}, t0 + 1100ms)) << "an app switch is forced";
  EXPECT_FALSE(decide(Idle{5s}, t0 + 3000ms)) << "and restarted the interval";
  EXPECT_TRUE(decide(Idle{5s}, t0 + 3100ms));
  CaptureThrottle off(0ms);
  EXPECT_TRUE(off.should_capture_now(false, t0));
  EXPECT_TRUE(off.should_capture_now(false, t0));
}

}  // namespace events_test
}  // namespace tavrin::capture
