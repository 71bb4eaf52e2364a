// The broker's desktop side as the program joins it: the action pipeline in front of scripted tools and
// windows, with the presentation over in-memory overlay windows, Escape shortcut and main thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "cua/broker.hpp"
#include "cua/pipeline/desktop_pipeline.hpp"
#include "cua/presentation/fakes.hpp"
#include "cua/records.hpp"
#include "cua_fixture.hpp"

namespace tavrin::cua::testing {

inline ComputerWindow desktop_window(std::uint32_t id, std::string app, std::string process, bool focused = false) {
  ComputerWindow w;
  w.id = id;
  w.app = std::move(app);
  w.process = std::move(process);
  w.title = w.app;
  w.x = 10;
  w.y = 20;
  w.width = 400;
  w.height = 300;
  w.focused = focused;
  return w;
}

// The tools run the dispatcher's script; the windows are the test's.
class FakeDesktopTools : public pipeline::DesktopTools {
 public:
  explicit FakeDesktopTools(std::shared_ptr<FakeDispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {
    windows_ = {desktop_window(100, "Notepad", "notepad", true)};
  }

  Task<ToolAnswer> computer_tool_dispatch(const ComputerToolCall& call, nlohmann::json arguments) override {
    auto running = dispatcher_->run(call, std::move(arguments));
    co_return co_await std::move(running);
  }

  Task<Result<ComputerWindow>> find_target_window(std::optional<std::uint32_t> id,
                                                  std::optional<std::string> app) override {
    std::lock_guard lock(mutex_);
    ++lookups_;
    if (lookup_error_) co_return fail(*lookup_error_);
    if (id) {
      for (const auto& w : windows_) {
        if (w.id == *id) co_return w;
      }
      co_return fail("AX error: window " + std::to_string(*id) + " is no longer available; list windows again");
    }
    if (app && !app->empty()) {
      if (auto at = find_window_by_name(windows_, *app)) co_return windows_[*at];
      co_return fail("AX error: no open window matches " + *app + "; use computer.launch or computer.list_windows");
    }
    for (const auto& w : windows_) {
      if (w.focused) co_return w;
    }
    co_return fail(std::string("AX error: no targetable desktop window is open; launch an app first"));
  }

  Result<std::vector<ComputerWindow>> matching_open_windows(const std::string& app) override {
    std::lock_guard lock(mutex_);
    std::vector<ComputerWindow> found;
    for (const auto& w : windows_) {
      if (window_matches_app_names(w, {normalize_window_name(app)})) found.push_back(w);
    }
    return found;
  }

  void set_windows(std::vector<ComputerWindow> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }
  void fail_lookups(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    lookup_error_ = std::move(error);
  }
  int lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  std::shared_ptr<FakeDispatcher> dispatcher_;
  std::mutex mutex_;
  std::vector<ComputerWindow> windows_;
  std::optional<std::string> lookup_error_;
  int lookups_ = 0;
};

// The presentation's host over in-memory overlay windows, Escape shortcut and main thread, showing `broker`'s
// sessions on `executor`.
inline presentation::PresentationHost fake_presentation_host(const std::shared_ptr<ComputerUseBrokerState>& broker,
                                                             std::shared_ptr<presentation::testing::FakeWindows> windows,
                                                             std::shared_ptr<presentation::testing::FakeShortcut> shortcut,
                                                             presentation::testing::FakeMainThread& main,
                                                             Executor executor) {
  windows->main_thread = main.id();
  presentation::PresentationHost host;
  host.broker = pipeline::broker_presentation(broker);
  host.windows = std::move(windows);
  host.shortcut = std::move(shortcut);
  host.run_on_main_thread = [&main](std::function<void()> work) { return main.post(std::move(work)); };
  host.executor = std::move(executor);
  return host;
}

struct DesktopRig {
  Runtime runtime;
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  std::shared_ptr<FakeDesktopTools> tools = std::make_shared<FakeDesktopTools>(dispatcher);
  std::shared_ptr<presentation::testing::FakeWindows> windows = std::make_shared<presentation::testing::FakeWindows>();
  std::shared_ptr<presentation::testing::FakeShortcut> shortcut =
      std::make_shared<presentation::testing::FakeShortcut>();
  presentation::testing::FakeMainThread main;
  std::mutex log_mutex;
  std::vector<std::string> log;
  presentation::OverlayStateRef overlays;

  explicit DesktopRig(const std::shared_ptr<ComputerUseBrokerState>& broker,
                      presentation::PresentationTimings timings = {}) {
    broker->input_desktop = usable_input_desktop;
    runtime.start(2);
    presentation::PresentationHost host = fake_presentation_host(broker, windows, shortcut, main, runtime.executor());
    host.timings = timings;
    host.log_line = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    overlays = std::make_shared<presentation::ComputerUseOverlayState>(std::move(host));
    pipeline::connect_desktop_pipeline(broker, overlays, tools, runtime.executor());
  }
  ~DesktopRig() {
    presentation::testing::close_overlays(overlays);
    runtime.stop();
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex);
    return log;
  }
  presentation::PresentationRecord record() {
    std::lock_guard lock(overlays->mutex);
    return overlays->record;
  }
};

}  // namespace tavrin::cua::testing
