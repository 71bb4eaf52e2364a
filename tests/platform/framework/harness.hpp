// Test harness for the desktop framework: a private runtime folder per test and an application whose
// event loop runs on a thread of its own, standing in for the program's main thread.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/framework/app.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform::framework::testing {

using test::ScopedEnv;

// Builds `builder`'s application, with no bridge of its own, into `app`: the registered application that
// events go to in a test.
inline Status build_without_bridge(AppBuilder& builder, std::optional<Application>& app) {
  builder.bridge(false);
  auto built = std::move(builder).build();
  if (!built) return fail(built.error());
  app.emplace(std::move(*built));
  return {};
}

// Framework folders are named for the framework tests.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("tavrin-fw") {}
};

inline AppConfig main_window_config() {
  AppConfig config;
  config.version = "0.0.0-test";
  WindowConfig main;
  main.label = "main";
  main.title = "Tavrin";
  main.size = {1100, 700};
  main.min_size = LogicalSize{800, 600};
  main.visible = false;
  config.windows.push_back(main);
  return config;
}

// Runs a built application's event loop on its own thread until it exits.
class RunningApp {
 public:
  explicit RunningApp(Application app, RunEventHandler handler = {})
      : handle_(app.handle()), app_(std::move(app)) {
    thread_ = std::thread([this, handler = std::move(handler)]() mutable {
      outcome_.set_value(app_.run_until_exit(std::move(handler)));
    });
    done_ = outcome_.get_future();
  }
  ~RunningApp() {
    if (thread_.joinable()) {
      handle_.exit(0);
      thread_.join();
    }
  }

  const AppHandle& handle() const { return handle_; }

  // Waits for the loop to end; nullopt when it has not ended within `wait`.
  std::optional<RunOutcome> wait_exit(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (done_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    thread_.join();
    return done_.get();
  }

  // Runs `work` on the event loop and waits for it, so everything queued before it has been handled.
  template <class F>
  auto on_main(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    if (!handle_.run_on_main_thread([&task] { task(); })) {
      ADD_FAILURE() << "the event loop has ended";
      task();  // nothing else runs on the loop any more
    }
    return result.get();
  }

 private:
  AppHandle handle_;
  Application app_;
  std::promise<RunOutcome> outcome_;
  std::future<RunOutcome> done_;
  std::thread thread_;
};

using ::tavrin::test::eventually;

}  // namespace tavrin::platform::framework::testing
