#include "core/runtime_stop.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavrin {

RuntimeStop::RuntimeStop(Runtime& runtime) : RuntimeStop([&runtime] { runtime.stop(); }) {}

RuntimeStop::RuntimeStop(std::function<void()> stop) : done_(stopped_.get_future()) {
  thread_ = std::thread([this, stop = std::move(stop)] {
    stop();
    stopped_.set_value();
  });
}

RuntimeStop::~RuntimeStop() {
  if (thread_.joinable()) thread_.join();
}

bool RuntimeStop::wait_for(std::chrono::steady_clock::duration limit) {
  return done_.wait_for(limit) == std::future_status::ready;
}

void stop_or_exit(std::function<void()> stop, std::chrono::steady_clock::duration limit, int code,
                  const std::function<void()>& give_up) {
  RuntimeStop stopping(std::move(stop));
  if (stopping.wait_for(limit)) return;
  if (give_up) give_up();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tavrin
