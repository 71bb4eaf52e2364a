#include "cua/presentation/presentation.hpp"

#include <array>
#include <cstdio>

#include "core/timing_overrides.hpp"
#include "core/log.hpp"
#include "cua/presentation/escape_shortcut.hpp"

namespace tavrin::cua::presentation {

namespace {

constexpr TimingMember<PresentationTimings> kTimingMembers[] = {
    {"cua_presentation_step_ms", &PresentationTimings::step_limit},
    {"cua_presenter_period_ms", &PresentationTimings::presenter_period},
    {"cua_in_control_linger_ms", &PresentationTimings::in_control_linger},
};

std::string failure_stop_text(const std::string& reason) {
  return "Computer Use stopped because Tavrin could not keep its on-screen indicator or Esc-to-stop shortcut "
         "working (" +
         reason +
         "). The user did not cancel. Do not call computer.* again in this turn. Continue without desktop "
         "control if possible; otherwise tell the user Computer Use stopped for this reason.";
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The code points of UTF-8 text; a malformed byte stands for itself, so it is never taken for a
// control character it is not.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    f(c);
    i += len;
  }
}

}  // namespace

PresentationTimings presentation_timings(const TimingOverrides& overrides) {
  return overrides.shortened<PresentationTimings>(kTimingMembers);
}

bool is_presentation_timing(std::string_view member) {
  return lists_timing(kTimingMembers, member);
}

ComputerUseOverlayState::ComputerUseOverlayState(PresentationHost host_in) : host(std::move(host_in)) {}

void ComputerUseOverlayState::log(const std::string& line) const {
  if (host.log_line) {
    host.log_line(line);
  } else {
    print_stderr_line(line);
  }
}

void ensure_overlay_presented(const OverlayStateRef& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->record.closed) return;
    if (state->record.presenter_running) {
      state->wake.set();
      return;
    }
    state->record.presenter_running = true;
  }
  spawn(state->host.executor, run_overlay_presenter(state), "computer-use presenter");
}

void request_computer_use_stop(const OverlayStateRef& state, std::optional<std::string> reason) {
  std::optional<std::string> agent_text;
  if (reason) agent_text = failure_stop_text(*reason);
  state->host.broker->stop_all_sessions(state->host.clock->monotonic_now(), std::move(agent_text));
  std::lock_guard lock(state->mutex);
  state->record.stop_requested = true;
  ++state->record.presentation_generation;
  state->wake.set();
}

Task<void> handle_feedback_failure(OverlayStateRef state, std::uint64_t generation, std::string message, bool stop) {
  AsyncMutex::Lock gate = co_await state->feedback_gate.lock();
  bool due = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->record.presentation_generation == generation && !state->record.closed) {
      state->record.presentation_generation = generation + 1;
      state->record.stop_requested = true;
      due = true;
    }
  }
  if (due) {
    if (stop) request_computer_use_stop(state, message);
    state->log("[computer-use] feedback unavailable: " + message);
  }
}

Task<Status> stop_overlay_presentation(OverlayStateRef state) {
  request_computer_use_stop(state, std::nullopt);
  ensure_overlay_presented(state);
  Task<FeedbackOutcome> step = present_overlay_feedback(state, false);
  FeedbackOutcome outcome = co_await std::move(step);
  switch (outcome.kind) {
    case FeedbackOutcome::Kind::Presented:
      co_return Status{};
    case FeedbackOutcome::Kind::Superseded:
      co_return fail("Computer Use presentation was superseded");
    default:
      co_return fail(outcome.message);
  }
}

Task<void> run_overlay_presenter(OverlayStateRef state) {
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      if (state->record.closed) {
        state->record.presenter_running = false;
        co_return;
      }
    }
    Task<FeedbackOutcome> step = present_overlay_feedback(state, false);
    FeedbackOutcome outcome = co_await std::move(step);
    if (outcome.kind == FeedbackOutcome::Kind::Failed) {
      Task<void> failure = handle_feedback_failure(state, outcome.generation, outcome.message, true);
      co_await std::move(failure);
    }
    OverlayPresentation wanted = state->host.broker->overlay_snapshot();
    bool exiting = false;
    {
      std::lock_guard lock(state->mutex);
      const auto& presented = state->record.presented;
      if (wanted.phase == OverlayPhase::Hidden && (!presented || presented->phase == OverlayPhase::Hidden)) {
        state->record.presenter_running = false;
        exiting = true;
      }
    }
    if (exiting) {
      // A session may have begun between the read above and clearing the flag; nobody else would start
      // a presenter for it.
      if (state->host.broker->overlay_snapshot().phase != OverlayPhase::Hidden) ensure_overlay_presented(state);
      co_return;
    }
    Task<Status> wait = state->wake.wait();
    Status woken = co_await with_timeout(std::move(wait), state->host.timings.presenter_period);
    (void)woken;
  }
}

void close_overlay_state(const OverlayStateRef& state) {
  request_computer_use_stop(state, std::nullopt);
  {
    std::lock_guard lock(state->mutex);
    state->record.closed = true;
    ++state->record.presentation_generation;
    state->wake.set();
  }
  state->host.windows->hide_computer_use_overlay();
  {
    std::lock_guard lock(state->mutex);
    state->record.presented.reset();
  }
  release_escape_shortcut(state);
}

bool computer_use_visibly_active(const OverlayStateRef& state) {
  if (state->host.broker->overlay_snapshot().phase != OverlayPhase::Hidden) return true;
  std::lock_guard lock(state->mutex);
  return state->record.presented && state->record.presented->phase != OverlayPhase::Hidden;
}

Status validate_computer_use_session_id(std::string_view id) {
  bool blank = true;
  bool control = false;
  for_each_code_point(id, [&](char32_t c) {
    if (is_control(c)) control = true;
    if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
          c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)) {
      blank = false;
    }
  });
  if (blank || control) return fail("invalid computer-use session id");
  return {};
}

}  // namespace tavrin::cua::presentation
