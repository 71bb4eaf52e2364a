#include "core/cancellation.hpp"

#include <optional>
#include <stop_token>

namespace tavrin {

struct CancellationSignal::State {
  std::stop_source source;
  // Keeps the parent's link alive as long as the child: it fires the child when the parent fires.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

CancellationSignal::CancellationSignal() : state_(std::make_shared<State>()) {}

CancellationSignal CancellationSignal::child() const {
  auto child = std::make_shared<State>();
  std::stop_source child_source = child->source;
  child->parent_link.emplace(state_->source.get_token(),
                             std::function<void()>([child_source]() mutable { child_source.request_stop(); }));
  return CancellationSignal(std::move(child));
}

void CancellationSignal::fire() const { state_->source.request_stop(); }

bool CancellationSignal::fired() const { return state_->source.stop_requested(); }

Task<void> CancellationSignal::wait() const {
  if (fired()) co_return;
  AsyncEvent fired_event;
  std::stop_callback<std::function<void()>> on_fire(state_->source.get_token(),
                                                    std::function<void()>([fired_event] { fired_event.set(); }));
  (void)co_await fired_event.wait();
}

}  // namespace tavrin
