// A one-shot cancellation flag that tasks can await: firing is idempotent, every copy shares the flag, and
// a child fires whenever its parent fires (never the reverse).
//
//   CancellationSignal shutdown;
//   CancellationSignal input_closed = shutdown.child();
//   co_await input_closed.wait();   // returns once either was fired
#pragma once

#include <memory>

#include "core/runtime.hpp"

namespace tavrin {

class CancellationSignal {
 public:
  CancellationSignal();

  // A signal of its own that also fires when this one does.
  CancellationSignal child() const;
  void fire() const;
  bool fired() const;
  // Completes once the signal fired; any number of tasks may wait at once.
  Task<void> wait() const;

  struct State;

 private:
  explicit CancellationSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavrin
