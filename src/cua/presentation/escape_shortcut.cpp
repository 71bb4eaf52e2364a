#include "cua/presentation/escape_shortcut.hpp"

namespace tavrin::cua::presentation {

namespace {

constexpr const char* kUnavailableSentence = "Computer use stopped: Esc shortcut unavailable";
constexpr const char* kCancelledBeforeEscape = "Computer Use was cancelled before sending Escape";

std::string unavailable_message(const Error& error) {
  // Appended in place: GCC 12 at -O1 misreads the temporaries of `string + const char*` as an overrun.
  std::string message(kUnavailableSentence);
  message.append(" (").append(error.what()).append(")");
  return message;
}

bool flag_set(const AbandonFlag& flag) { return flag && flag->load(); }

}  // namespace

void on_escape_shortcut(const OverlayStateRef& state, bool is_plain_escape, bool pressed) {
  if (!is_plain_escape || !pressed) return;
  request_computer_use_stop(state, std::nullopt);
  ensure_overlay_presented(state);
}

std::optional<std::string> arm_escape_shortcut(const OverlayStateRef& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->record.escape_suspension) return "Computer Use stop shortcut is temporarily unavailable";
    if (state->record.escape_registered) return std::nullopt;
  }
  Status registered = state->host.shortcut->register_escape();
  if (registered) {
    std::lock_guard lock(state->mutex);
    state->record.escape_registered = true;
    state->record.last_notice.reset();
    return std::nullopt;
  }
  std::string message = unavailable_message(registered.error());
  notify_escape_unavailable_once(state, message);
  return message;
}

void release_escape_shortcut(const OverlayStateRef& state) {
  {
    std::lock_guard lock(state->mutex);
    if (!state->record.escape_registered || state->record.escape_suspension) return;
  }
  Status released = state->host.shortcut->unregister_escape();
  if (!released) {
    state->log("[computer-use] could not release Escape: " + released.error().what());
    return;
  }
  std::lock_guard lock(state->mutex);
  state->record.escape_registered = false;
}

Status suspend_escape_shortcut(const OverlayStateRef& state, const AbandonFlag& abandon) {
  {
    std::lock_guard lock(state->mutex);
    auto& r = state->record;
    if (r.closed || flag_set(abandon)) return fail(kCancelledBeforeEscape);
    if (r.escape_suspension) return fail("Computer Use stop shortcut is already suspended");
    if (!r.escape_registered) return fail(kUnavailableSentence);
    r.escape_suspension = EscapeSuspension{abandon, false, false};
    ++r.presentation_generation;
  }
  Status unregistered = state->host.shortcut->unregister_escape();
  bool resume_now = false;
  {
    std::lock_guard lock(state->mutex);
    auto& r = state->record;
    if (!r.escape_suspension || !r.escape_suspension->refers_to(abandon)) {
      return fail("Computer Use Escape suspension was superseded");
    }
    r.escape_suspension->unregistered = true;
    resume_now = r.escape_suspension->resume_requested || flag_set(abandon);
    if (unregistered) {
      r.escape_registered = false;
    } else {
      r.escape_suspension.reset();
    }
  }
  if (!unregistered) {
    std::string message = "Computer Use could not suspend Escape: " + unregistered.error().what();
    request_computer_use_stop(state, message);
    return fail(message);
  }
  if (resume_now) resume_escape_shortcut(state, abandon);
  if (flag_set(abandon)) return fail(kCancelledBeforeEscape);
  return {};
}

void resume_escape_shortcut(const OverlayStateRef& state, const AbandonFlag& abandon) {
  OverlayPresentation wanted = state->host.broker->overlay_snapshot();
  bool wanted_now = wanted.stop_shortcut_wanted && wanted.phase != OverlayPhase::Hidden;
  bool register_now = false;
  {
    std::lock_guard lock(state->mutex);
    auto& r = state->record;
    if (!r.escape_suspension || !r.escape_suspension->refers_to(abandon)) return;
    if (!r.escape_suspension->unregistered) {
      r.escape_suspension->resume_requested = true;
      return;
    }
    r.escape_suspension.reset();
    if (r.closed) return;
    register_now = wanted_now && !r.escape_registered;
  }
  if (register_now) {
    Status registered = state->host.shortcut->register_escape();
    if (registered) {
      std::lock_guard lock(state->mutex);
      state->record.escape_registered = true;
      state->record.last_notice.reset();
    } else {
      std::string message = unavailable_message(registered.error());
      notify_escape_unavailable_once(state, message);
      request_computer_use_stop(state, message);
      state->log("[computer-use] " + message);
    }
  }
  ensure_overlay_presented(state);
}

void notify_escape_unavailable_once(const OverlayStateRef& state, const std::string& message) {
  bool fresh = false;
  {
    std::lock_guard lock(state->mutex);
    fresh = !state->record.last_notice || *state->record.last_notice != message;
    state->record.last_notice = message;
  }
  if (!fresh || !state->host.notify) return;
  std::string text = state->host.translate ? state->host.translate(kUnavailableSentence) : kUnavailableSentence;
  state->host.notify("Tavrin", text);
}

}  // namespace tavrin::cua::presentation
