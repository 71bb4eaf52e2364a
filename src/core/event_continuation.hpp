// For code that sets AsyncEvents from a runtime handler that ends right after and never blocks (the HTTP
// client's engine): while a scope of this kind is open on a thread, a coroutine woken by AsyncEvent::set()
// on the same runtime resumes on that thread once the current handler has returned, instead of waking
// another thread for it.
//
//   { SetEventsAsContinuation scope; curl_multi_socket_action(...); }  // readers follow on this thread
#pragma once

namespace tavrin {

class SetEventsAsContinuation {
 public:
  SetEventsAsContinuation();
  ~SetEventsAsContinuation();
  SetEventsAsContinuation(const SetEventsAsContinuation&) = delete;
  SetEventsAsContinuation& operator=(const SetEventsAsContinuation&) = delete;

 private:
  bool outer_;
};

}  // namespace tavrin
