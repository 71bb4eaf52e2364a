#include "core/runtime_stop.hpp"

namespace tavrin {

RuntimeStop::RuntimeStop(Runtime& runtime) : done_(stopped_.get_future()) {
  thread_ = std::thread([this, &runtime] {
    runtime.stop();
    stopped_.set_value();
  });
}

RuntimeStop::~RuntimeStop() {
  if (thread_.joinable()) thread_.join();
}

bool RuntimeStop::wait_for(std::chrono::steady_clock::duration limit) {
  return done_.wait_for(limit) == std::future_status::ready;
}

}  // namespace tavrin
