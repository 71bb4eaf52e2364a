// One presentation step: decide on the caller's task what must change, apply it on the main thread,
// and bound the whole by the step limit.
#include <chrono>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "cua/presentation/escape_shortcut.hpp"
#include "cua/presentation/presentation.hpp"

namespace tavrin::cua::presentation {

namespace {

constexpr const char* kTimedOut =
    "Computer Use feedback did not become ready within five seconds; no action was started";

using Attempt = std::optional<std::pair<std::uint64_t, OverlayPresentation>>;

// A one-shot reply: the main-thread closure owns the sending end; dropping it unsent closes the channel.
struct ReplySlot {
  std::mutex mutex;
  std::optional<FeedbackOutcome> value;
  bool closed = false;
  AsyncEvent event;
};

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { finish(std::nullopt); }
  void send(FeedbackOutcome outcome) { finish(std::move(outcome)); }

 private:
  void finish(std::optional<FeedbackOutcome> outcome) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->value = std::move(outcome);
      slot_->closed = true;
    }
    slot_->event.set();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot> slot_;
};

void take_everything_down(const OverlayStateRef& state) {
  state->host.windows->hide_computer_use_overlay();
  {
    std::lock_guard lock(state->mutex);
    state->record.presented.reset();
  }
  release_escape_shortcut(state);
}

void apply_on_main_thread(const OverlayStateRef& state, const OverlayPresentation& wanted, std::uint64_t generation,
                          bool require_active, ReplySender& reply) {
  {
    std::lock_guard lock(state->mutex);
    if (state->record.closed || state->record.presentation_generation != generation) {
      reply.send(FeedbackOutcome::superseded());
      return;
    }
  }
  ApplyResult result = apply_overlay_presentation(state, wanted, require_active);
  FeedbackOutcome outcome = settle_presentation_result(state, generation, wanted, result);
  if (state->host.refresh_tray_menu) state->host.refresh_tray_menu();
  reply.send(std::move(outcome));
}

// The step limit ran out while this step waited for the main thread. Recorded here, with the gate still
// held, so that no other presentation can start before the failure is in the record.
FeedbackOutcome record_step_timeout(ComputerUseOverlayState& state, std::uint64_t generation,
                                    const OverlayPresentation& presentation) {
  std::lock_guard lock(state.mutex);
  auto& r = state.record;
  if (r.closed || r.presentation_generation != generation) return FeedbackOutcome::superseded();
  r.presentation_generation = generation + 1;
  r.stop_requested = true;
  r.failed = std::pair{presentation, std::string(kTimedOut)};
  return FeedbackOutcome::failed(generation + 1, kTimedOut);
}

// Set once the step limit has run out; read on the step's own strand.
using Expiry = std::shared_ptr<bool>;

Task<FeedbackOutcome> inner_step(OverlayStateRef state, bool require_active, std::shared_ptr<Attempt> attempt,
                                 Expiry expired) {
  AsyncMutex::Lock gate;
  try {
    gate = co_await state->feedback_gate.lock();
  } catch (const boost::system::system_error&) {
    co_return FeedbackOutcome::unavailable(kTimedOut);  // the time-out took over; nobody reads this
  }
  OverlayPresentation snapshot = state->host.broker->overlay_snapshot();
  std::optional<std::string> pending = state->host.windows->take_pending_overlay_error();
  OverlayPresentation wanted;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->mutex);
    auto& r = state->record;
    if (r.closed) co_return FeedbackOutcome::superseded();
    if (pending) {
      ++r.presentation_generation;
      r.failed = std::pair{snapshot, *pending};
      co_return FeedbackOutcome::failed(r.presentation_generation, *pending);
    }
    if (require_active && snapshot.phase == OverlayPhase::Hidden) {
      co_return FeedbackOutcome::unavailable("Computer Use no longer owns the desktop");
    }
    wanted = snapshot;
    if (snapshot.phase != OverlayPhase::Hidden) {
      r.idle_since.reset();
      r.stop_requested = false;
    } else if (!r.stop_requested && r.presented && r.presented->phase == OverlayPhase::InControl) {
      auto now = state->host.clock->monotonic_now();
      if (!r.idle_since) r.idle_since = now;
      if (now - *r.idle_since < state->host.timings.in_control_linger) wanted = *r.presented;
    }
    bool shortcut_needed = wanted.phase != OverlayPhase::Hidden && (require_active || wanted.stop_shortcut_wanted);
    if (r.presented == wanted && (!shortcut_needed || r.escape_registered) && !r.escape_suspension && !r.failed) {
      co_return FeedbackOutcome::presented();
    }
    if (!require_active && r.failed && r.failed->first == wanted) co_return FeedbackOutcome::presented();
    if (r.escape_suspension && shortcut_needed) {
      if (require_active) co_return FeedbackOutcome::unavailable("Computer Use stop shortcut is temporarily unavailable");
      co_return FeedbackOutcome::presented();
    }
    generation = ++r.presentation_generation;
    *attempt = std::pair{generation, wanted};
  }

  auto slot = std::make_shared<ReplySlot>();
  auto sender = std::make_shared<ReplySender>(slot);
  std::function<void()> work = [state, wanted, generation, require_active, sender] {
    apply_on_main_thread(state, wanted, generation, require_active, *sender);
  };
  Status scheduled = state->host.run_on_main_thread(std::move(work));
  if (!scheduled) {
    co_return record_presentation_outcome(*state, generation, wanted,
                                          "Could not schedule Computer Use feedback: " + scheduled.error().what());
  }
  sender.reset();  // only the closure holds the sending end now
  while (true) {
    Status woken = co_await slot->event.wait();
    if (!woken) {
      // Cancelled: by the time-out, or by the caller being dropped, whom nothing answers.
      if (!*expired) co_return FeedbackOutcome::unavailable(kTimedOut);
      co_return record_step_timeout(*state, generation, wanted);
    }
    std::lock_guard lock(slot->mutex);
    if (slot->closed) break;
  }
  std::optional<FeedbackOutcome> reply;
  {
    std::lock_guard lock(slot->mutex);
    reply = slot->value;
  }
  if (reply) co_return *reply;
  co_return record_presentation_outcome(*state, generation, wanted, "Computer Use feedback callback did not complete");
}

Task<void> store_step(OverlayStateRef state, bool require_active, std::shared_ptr<Attempt> attempt,
                      std::shared_ptr<std::optional<FeedbackOutcome>> out, Expiry expired) {
  Task<FeedbackOutcome> step = inner_step(std::move(state), require_active, std::move(attempt), std::move(expired));
  FeedbackOutcome outcome = co_await std::move(step);
  *out = std::move(outcome);
}

// The step limit. Cancelled (the step ended first, or the caller went away) it marks nothing, so that the
// step can tell its time-out from a dropped caller.
Task<void> step_deadline(std::function<Task<void>(std::chrono::milliseconds)> wait, std::chrono::milliseconds limit,
                         Expiry expired) {
  co_await wait(limit);
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return;
  *expired = true;
}

// The step against its limit; `||` cancels the loser and waits for it to wind down.
Task<void> race_step(Task<void> step, Task<void> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  (void)co_await (std::move(step) || std::move(deadline));
}

}  // namespace

FeedbackOutcome record_presentation_outcome(ComputerUseOverlayState& state, std::uint64_t generation,
                                            const OverlayPresentation& presentation, std::optional<std::string> error) {
  std::lock_guard lock(state.mutex);
  auto& r = state.record;
  if (r.closed || r.presentation_generation != generation) return FeedbackOutcome::superseded();
  if (!error) {
    r.presented = presentation;
    r.failed.reset();
    return FeedbackOutcome::presented();
  }
  r.presented.reset();
  r.failed = std::pair{presentation, *error};
  return FeedbackOutcome::failed(generation, std::move(*error));
}

Task<FeedbackOutcome> present_overlay_feedback(OverlayStateRef state, bool require_active) {
  auto attempt = std::make_shared<Attempt>();
  auto out = std::make_shared<std::optional<FeedbackOutcome>>();
  auto expired = std::make_shared<bool>(false);
  Task<void> step = store_step(state, require_active, attempt, out, expired);
  Task<void> deadline = step_deadline(state->host.timings.step_wait, state->host.timings.step_limit, expired);
  // On a strand of its own when the caller's executor is bare: both legs then read the flag in turn.
  co_await on_own_strand_when_bare(race_step(std::move(step), std::move(deadline)));
  if (*out) co_return std::move(**out);
  if (!*attempt) co_return FeedbackOutcome::unavailable(kTimedOut);
  auto [generation, presentation] = **attempt;
  co_return record_step_timeout(*state, generation, presentation);
}

ApplyResult apply_overlay_presentation(const OverlayStateRef& state, const OverlayPresentation& presentation,
                                       bool require_active) {
  if (presentation.phase == OverlayPhase::Hidden) {
    state->host.windows->hide_computer_use_overlay();
    {
      std::lock_guard lock(state->mutex);
      state->record.presented.reset();
    }
    release_escape_shortcut(state);
    return {};
  }
  if (require_active || presentation.stop_shortcut_wanted) {
    if (auto error = arm_escape_shortcut(state)) return {ApplyResult::Kind::ShortcutError, std::move(*error)};
  } else {
    release_escape_shortcut(state);
  }
  if (Status shown = state->host.windows->show_computer_use_overlay(presentation); !shown) {
    return {ApplyResult::Kind::OverlayError, shown.error().what()};
  }
  return {};
}

FeedbackOutcome settle_presentation_result(const OverlayStateRef& state, std::uint64_t generation,
                                           const OverlayPresentation& presentation, const ApplyResult& result) {
  std::optional<std::string> error;
  if (result.kind != ApplyResult::Kind::Applied) error = result.message;
  FeedbackOutcome outcome = record_presentation_outcome(*state, generation, presentation, error);
  if (outcome.kind == FeedbackOutcome::Kind::Presented) return outcome;
  if (outcome.kind == FeedbackOutcome::Kind::Failed) {
    take_everything_down(state);
    return outcome;
  }
  bool keep = false;
  {
    std::lock_guard lock(state->mutex);
    const auto& r = state->record;
    keep = result.kind != ApplyResult::Kind::OverlayError && r.escape_suspension && !r.stop_requested && !r.closed;
  }
  if (!keep) take_everything_down(state);
  return outcome;
}

}  // namespace tavrin::cua::presentation
