#include "core/http_deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace tavrin::http_detail {

struct ConnectionDeadline::State {
  State(boost::asio::any_io_executor executor, std::shared_ptr<const Clock> clock, std::function<void()> expire)
      : timer(std::move(executor)), clock(std::move(clock)), expire(std::move(expire)) {}

  boost::asio::steady_timer timer;
  std::shared_ptr<const Clock> clock;
  std::function<void()> expire;
  std::function<void()> on_idle;
  std::function<void()> soft_expire;
  std::optional<TimePoint> deadline;
  bool soft = false;          // the deadline set runs soft_expire
  bool softly_expired = false;
  std::optional<TimePoint> idle_at;  // when on_idle is due
  std::optional<TimePoint> armed;  // when the pending wait ends
  // Tells the pending wait from one replaced while its completion was already on its way.
  std::uint64_t generation = 0;
  bool expired = false;
};

namespace {

void arm(const std::shared_ptr<ConnectionDeadline::State>& state, ConnectionDeadline::TimePoint at);

void on_timer(const std::weak_ptr<ConnectionDeadline::State>& weak, std::uint64_t generation,
              boost::system::error_code ec) {
  auto state = weak.lock();
  if (ec || !state || state->generation != generation) return;
  state->armed.reset();
  const ConnectionDeadline::TimePoint now = state->clock->monotonic_now();
  if (state->idle_at && now >= *state->idle_at) {
    state->idle_at.reset();
    state->on_idle();
  }
  if (state->deadline && now >= *state->deadline) {
    state->deadline.reset();
    if (state->soft) {
      state->soft = false;
      state->softly_expired = true;
      state->soft_expire();
      if (state->idle_at) arm(state, *state->idle_at);
      return;
    }
    state->expired = true;
    state->expire();
    return;
  }
  std::optional<ConnectionDeadline::TimePoint> next = state->deadline;
  if (state->idle_at && (!next || *state->idle_at < *next)) next = state->idle_at;
  if (next) arm(state, *next);
}

void arm(const std::shared_ptr<ConnectionDeadline::State>& state, ConnectionDeadline::TimePoint at) {
  state->armed = at;
  state->timer.expires_at(at);
  state->timer.async_wait([weak = std::weak_ptr(state), generation = ++state->generation](boost::system::error_code ec) {
    on_timer(weak, generation, ec);
  });
}

}  // namespace

ConnectionDeadline::ConnectionDeadline(boost::asio::any_io_executor executor, std::shared_ptr<const Clock> clock,
                                       std::function<void()> expire)
    : state_(std::make_shared<State>(std::move(executor), std::move(clock), std::move(expire))) {}

ConnectionDeadline::~ConnectionDeadline() { state_->timer.cancel(); }

void ConnectionDeadline::at(TimePoint deadline) {
  if (state_->expired) return;
  state_->soft = false;
  state_->softly_expired = false;
  state_->deadline = deadline;
  if (!state_->armed || *state_->armed > deadline) arm(state_, deadline);
}

void ConnectionDeadline::after(std::chrono::steady_clock::duration limit) { at(state_->clock->monotonic_now() + limit); }

void ConnectionDeadline::clear() {
  state_->deadline.reset();
  state_->soft = false;
}

void ConnectionDeadline::on_soft_expiry(std::function<void()> action) { state_->soft_expire = std::move(action); }

void ConnectionDeadline::after_softly(std::chrono::steady_clock::duration limit) {
  after(limit);
  state_->soft = static_cast<bool>(state_->soft_expire);
}

bool ConnectionDeadline::softly_expired() const { return state_->softly_expired; }

void ConnectionDeadline::on_idle(std::function<void()> action) { state_->on_idle = std::move(action); }

void ConnectionDeadline::idle_after(std::chrono::steady_clock::duration limit) {
  if (state_->expired) return;
  const TimePoint at = state_->clock->monotonic_now() + limit;
  state_->idle_at = at;
  // A wake already due sooner looks again then.
  if (!state_->armed || *state_->armed > at) arm(state_, at);
}

void ConnectionDeadline::busy() { state_->idle_at.reset(); }

bool ConnectionDeadline::expired() const { return state_->expired; }

boost::system::error_code ConnectionDeadline::explain(boost::system::error_code ec) const {
  if (ec && state_->expired) return boost::beast::error::timeout;
  return ec;
}

}  // namespace tavrin::http_detail
