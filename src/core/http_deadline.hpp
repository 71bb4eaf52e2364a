// Internal to the HTTP server: one deadline for whatever a connection is waiting on (its handshake, a request's
// head or body, a write), in place of a timer per read and write.
//
// The timer goes off no later than the deadline. A deadline moved later costs nothing until then: the timer, on
// going off early, waits again for the deadline now set. Only a deadline moved earlier than the wait under way
// re-arms it. A kept-alive connection whose requests come in time thus arms its timer about once per limit, not
// once per read and write, and its reads and writes take no timer of their own.
//
// The same timer tells when the connection has idled a while (idle_after()): it is armed for that only when it
// would otherwise wake later, so a connection whose requests follow closely arms it about once per idle limit.
//
//   ConnectionDeadline deadline(executor, options.clock, [&stream] { stream.close(); });
//   deadline.after(limits.head);  // ...read the head...
//   deadline.clear();              // nothing pending: no limit
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "core/clock.hpp"

namespace tavrin::http_detail {

class ConnectionDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `expire` runs on `executor` once a deadline passes, and ends whatever waits (closing the socket, say).
  ConnectionDeadline(boost::asio::any_io_executor executor, std::shared_ptr<const Clock> clock,
                     std::function<void()> expire);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void at(TimePoint deadline);
  void after(std::chrono::steady_clock::duration limit);
  // As after(), but a deadline that passes runs `action` (given once, before any after_softly()) in place of
  // `expire`, so that the connection can still answer; later deadlines hold as before.
  void on_soft_expiry(std::function<void()> action);
  void after_softly(std::chrono::steady_clock::duration limit);
  // The last deadline set by after_softly() has passed (and its action has run).
  bool softly_expired() const;
  // Nothing is waited on: no limit, until the next at().
  void clear();
  // Runs `on_idle` (given once, before any idle_after()) once `limit` has passed from now with no busy() in
  // between; it runs on the timer's executor, no sooner than the limit and possibly a little later.
  void on_idle(std::function<void()> action);
  void idle_after(std::chrono::steady_clock::duration limit);
  void busy();
  // A deadline has passed (and `expire` has run).
  bool expired() const;
  // What an operation that ended with `ec` ended by: the time-out when the deadline had passed, else `ec`.
  boost::system::error_code explain(boost::system::error_code ec) const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::http_detail
