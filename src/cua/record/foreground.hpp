// The application in front while a recording runs, followed in the background: a click whose window
// cannot be read falls back to the last application seen with a usable window.
//
//   auto slot = std::make_shared<ForegroundSlot>();
//   spawn(executor, track_foreground_app(shutdown, slot, probe, std::chrono::milliseconds(200)));
//   if (auto front = slot->get()) ...;
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/runtime.hpp"
#include "cua/record/flags.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::record {

// The foreground application's name and the accessible element of its main window.
using ForegroundApp = std::pair<std::string, platform::AccessibleRef>;

// Written by the tracker, read by the processor.
class ForegroundSlot {
 public:
  std::optional<ForegroundApp> get() const {
    std::lock_guard lock(mutex_);
    return app_;
  }
  void put(ForegroundApp app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ForegroundApp> app_;
};

// Asks the desktop for the application in front and its main window; none when either is unknown.
// Blocking: it runs off the runtime's threads.
using ForegroundProbe = std::function<std::optional<ForegroundApp>()>;

// Until `stop` is raised, every `period` puts what `probe` finds into `slot`. A probe that finds nothing
// leaves the slot as it was.
Task<void> track_foreground_app(SharedFlag stop, std::shared_ptr<ForegroundSlot> slot, ForegroundProbe probe,
                                std::chrono::milliseconds period);

}  // namespace tavrin::cua::record
