// The desktop claim and the in-flight actions: one session owns the desktop at a time, each desktop call is
// listed while it runs, and the overlays are told from both what to show. Lock order everywhere: the
// session registry, then the claim, then the in-flight list.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/session_state.hpp"

namespace tavrin::cua {

namespace {

using presentation::OverlayPhase;
using presentation::OverlayPresentation;

template <class A, class B>
bool same_object(const A& a, const B& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::chrono::seconds whole_seconds_since(Clock::time_point then, Clock::time_point now) {
  return now > then ? std::chrono::duration_cast<std::chrono::seconds>(now - then) : std::chrono::seconds(0);
}

bool lock_in_use(const std::vector<InflightAction>& actions, const std::shared_ptr<platform::FileLock>& lock) {
  return std::any_of(actions.begin(), actions.end(), [&](const InflightAction& a) { return same_object(a.claim_lock, lock); });
}

bool claim_in_use(const ComputerUseBrokerState& state, const DesktopClaim& claim) {
  return lock_in_use(state.inflight_actions, claim.lock);
}

// Whether a claim has ended by itself: its holder's process is gone (whatever of its calls still runs: nobody
// reads their answers), or it belongs to a session that never began and no call of it came or ran for a minute.
// With the claim and in-flight locks held.
bool claim_outlived(const ComputerUseBrokerState& state, const DesktopClaim& claim, Clock::time_point now) {
  if (claim.holder && claim.holder->ended()) return true;
  return !claim.begun && now - claim.claimed_at >= state.timings.unbegun_claim_idle && !claim_in_use(state, claim);
}

}  // namespace

std::optional<DesktopClaim> take_claim(std::optional<DesktopClaim>& slot) {
  std::optional<DesktopClaim> taken = std::exchange(slot, {});
  if (taken) taken->lock.reset();
  return taken;
}

struct ClaimWake {
  explicit ClaimWake(std::shared_ptr<platform::UniqueFd> event) : event(std::move(event)) {}
  ClaimWake(const ClaimWake&) = delete;
  ClaimWake& operator=(const ClaimWake&) = delete;
  ~ClaimWake() {
    const std::uint64_t one = 1;
    (void)!::write(event->get(), &one, sizeof one);
  }
  std::shared_ptr<platform::UniqueFd> event;
};

namespace {

// Ends the claim it watches when claim_outlived says so: it waits on the holder's end, the idle limit of a
// session that never began, and the wake of the claim's going. Leaves once the claim went or was replaced, or
// when its owner stops it (the stop request writes the same wake).
void watch_claim(std::stop_token stop, std::weak_ptr<ComputerUseBrokerState> weak_state,
                 std::weak_ptr<platform::FileLock> watched, std::shared_ptr<const platform::ProcessHandle> holder,
                 std::shared_ptr<platform::UniqueFd> wake) {
  const std::stop_callback stopping(stop, [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return;
    auto state = weak_state.lock();
    if (!state) return;
    std::optional<Clock::duration> wait;
    bool ended = false;
    {
      // Declared first, so that the claim's wake goes after the locks below.
      std::optional<DesktopClaim> dropped;
      std::lock_guard claim(state->claim_mutex);
      std::lock_guard inflight(state->inflight_mutex);
      auto& slot = state->desktop_claim;
      if (!slot || !same_object(watched, slot->lock)) return;
      const Clock::time_point now = state->clock->monotonic_now();
      if (claim_outlived(*state, *slot, now)) {
        dropped = take_claim(slot);
        ended = true;
      } else if (!slot->begun) {
        // A call still running keeps it; its end refreshes `claimed_at`, and the next look goes from there.
        wait = claim_in_use(*state, *slot) ? state->timings.unbegun_claim_idle
                                           : slot->claimed_at + state->timings.unbegun_claim_idle - now;
      }
    }
    if (ended) {
      state->ensure_overlay_presented();
      return;
    }
    state.reset();  // nothing of the broker is kept alive by a waiting watcher
    pollfd fds[2] = {{wake->get(), POLLIN, 0}, {holder ? holder->fd() : -1, POLLIN, 0}};
    int timeout = -1;
    if (wait) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::int64_t{24} * 3600 * 1000));
    }
    (void)::poll(fds, 2, timeout);
  }
}

}  // namespace

Result<std::shared_ptr<platform::FileLock>> claim_desktop_for_session(
    const std::shared_ptr<ComputerUseBrokerState>& state, const std::string& id, const AbandonFlag& flag,
    std::optional<std::uint64_t> caller_socket) {
  bool begun = false;
  bool idle_required = false;
  {
    std::lock_guard lock(state->mutex);
    begun = state->sessions.contains(id);
    idle_required = state->require_idle.contains(id);
  }
  std::lock_guard lock(state->claim_mutex);
  if (state->desktop_claim) {
    std::lock_guard inflight(state->inflight_mutex);
    // Its watcher may not have come round yet; the claim goes before anyone is refused for it. Dropped here,
    // under the lock, so that its desktop lock is free for the claim below.
    if (claim_outlived(*state, *state->desktop_claim, state->clock->monotonic_now())) state->desktop_claim.reset();
  }
  if (!state->desktop_claim) {
    if (auto refusal = check_desktop_ready(probe_desktop_state(state->input_desktop), idle_required)) {
      return fail(std::move(*refusal));
    }
    std::shared_ptr<const platform::ProcessHandle> holder;
    if (caller_socket) {
      auto owner = platform::open_socket_owner(*caller_socket);
      if (!owner) {
        print_stderr_line("[computer-use] the caller's process could not be found: " + owner.error().what());
      } else if (!*owner) {
        // Its connection is closed: nobody will act under this claim or give it back.
        return fail(std::string(kCallerEndedText));
      } else if ((*owner)->pid() != ::getpid()) {
        holder = std::make_shared<const platform::ProcessHandle>(std::move(**owner));
      }
    }
    auto taken = acquire_desktop_lock();
    if (!taken) return fail(taken.error().what());
    auto handle = std::make_shared<platform::FileLock>(std::move(*taken));
    state->observations->forget(id);
    DesktopClaim claim;
    claim.session_id = id;
    claim.claimed_at = state->clock->monotonic_now();
    claim.lock = handle;
    claim.claimant = flag;
    claim.begun = begun;
    claim.holder = holder;
    std::shared_ptr<platform::UniqueFd> wake;
    if (holder || !begun) {
      wake = std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
      if (*wake) claim.wake = std::make_shared<ClaimWake>(wake);
    }
    state->desktop_claim = std::move(claim);
    // Stored first: a watcher that cannot start fails the call, and the claim goes by the other ways.
    if (wake && *wake) {
      std::weak_ptr<ComputerUseBrokerState> weak_state(state);
      std::weak_ptr<platform::FileLock> watched(handle);
      auto started =
          state->watcher_threads.start("claim-watcher", [weak_state, watched, holder, wake](std::stop_token stop) {
            watch_claim(std::move(stop), weak_state, watched, holder, wake);
          });
      if (!started) return fail("start the desktop claim's watcher: " + started.error().what());
    }
    return handle;
  }
  if (state->desktop_claim->session_id == id) {
    state->desktop_claim->claimed_at = state->clock->monotonic_now();
    state->desktop_claim->claimant = flag;
    return state->desktop_claim->lock;
  }
  return fail(std::string(kDesktopBusyText));
}

void release_claim_if_held(ComputerUseBrokerState& state, const std::shared_ptr<platform::FileLock>& lock,
                           const AbandonFlag& flag) {
  std::optional<DesktopClaim> dropped;
  std::lock_guard claim(state.claim_mutex);
  if (state.desktop_claim && state.desktop_claim->lock == lock && same_object(state.desktop_claim->claimant, flag)) {
    dropped = take_claim(state.desktop_claim);
  }
}

InflightGuard::InflightGuard(std::shared_ptr<ComputerUseBrokerState> state, AbandonFlag flag,
                             std::weak_ptr<platform::FileLock> claim_lock, bool wake_overlays)
    : state_(std::move(state)), flag_(flag), claim_lock_(std::move(claim_lock)), wake_overlays_(wake_overlays) {}

InflightGuard::InflightGuard(InflightGuard&& other) noexcept
    : state_(std::move(other.state_)),
      flag_(std::move(other.flag_)),
      claim_lock_(std::move(other.claim_lock_)),
      wake_overlays_(other.wake_overlays_) {}

InflightGuard::~InflightGuard() {
  if (state_) end_inflight_action(*this);
}

void end_inflight_action(const InflightGuard& guard) {
  auto& state = *guard.state();
  {
    std::optional<DesktopClaim> dropped;
    const Clock::time_point now = state.clock->monotonic_now();
    std::lock_guard claim(state.claim_mutex);
    std::lock_guard inflight(state.inflight_mutex);
    const std::size_t before = state.inflight_actions.size();
    std::erase_if(state.inflight_actions, [&](const InflightAction& a) { return same_object(a.action_flag, guard.flag()); });
    if (before == state.inflight_actions.size()) return;
    const auto lock = guard.claim_lock().lock();
    if (state.desktop_claim && lock && state.desktop_claim->lock == lock) {
      state.desktop_claim->claimed_at = now;
      // An action that never started input gives the desktop back, unless another one still uses it.
      if (!state.desktop_claim->input_active && !lock_in_use(state.inflight_actions, lock)) {
        dropped = take_claim(state.desktop_claim);
      }
    }
  }
  if (guard.wakes_overlays()) state.ensure_overlay_presented();
}

Result<InflightGuard> register_inflight_action(const std::shared_ptr<ComputerUseBrokerState>& state,
                                               const std::shared_ptr<platform::FileLock>& claim_lock,
                                               const AbandonFlag& flag, bool wake_overlays) {
  const auto cancel = fail(std::string(kCancelText));
  {
    std::optional<DesktopClaim> dropped;
    std::lock_guard registry(state->mutex);
    std::lock_guard claim(state->claim_mutex);
    if (!state->desktop_claim || state->desktop_claim->lock != claim_lock ||
        state->desktop_claim->claimant.lock() != flag) {
      return cancel;
    }
    if (flag->load() || is_session_cancelled(*state, state->desktop_claim->session_id, state->clock->monotonic_now())) {
      dropped = take_claim(state->desktop_claim);
      return cancel;
    }
    std::lock_guard inflight(state->inflight_mutex);
    InflightAction action;
    action.action_flag = flag;
    action.claim_lock = claim_lock;
    state->inflight_actions.push_back(std::move(action));
  }
  if (wake_overlays) state->ensure_overlay_presented();
  return InflightGuard(state, flag, claim_lock, wake_overlays);
}

Status mark_action_started(const InflightGuard& guard, std::optional<std::pair<double, double>> point) {
  auto& state = *guard.state();
  const auto cancel = fail(std::string(kCancelText));
  {
    std::lock_guard registry(state.mutex);
    std::lock_guard claim(state.claim_mutex);
    std::lock_guard inflight(state.inflight_mutex);
    auto record = std::find_if(state.inflight_actions.begin(), state.inflight_actions.end(),
                               [&](const InflightAction& a) { return same_object(a.action_flag, guard.flag()); });
    if (record == state.inflight_actions.end() || record->stopped_at || record->abandoned_at) return cancel;
    const auto flag = guard.flag().lock();
    if (!flag || flag->load()) return cancel;
    auto& slot = state.desktop_claim;
    if (!slot || !same_object(guard.claim_lock(), slot->lock)) return cancel;
    if (is_session_cancelled(state, slot->session_id, state.clock->monotonic_now())) return cancel;
    slot->input_active = true;
    slot->input_action = flag;
    if (point) slot->point = point;
    record->input_started = true;
    record->point = slot->point;
  }
  // The overlays move to the new point at once.
  if (guard.wakes_overlays()) state.ensure_overlay_presented();
  return {};
}

OverlayPresentation overlay_snapshot(ComputerUseBrokerState& state) {
  constexpr auto kBegunClaimIdle = std::chrono::seconds(300);
  constexpr auto kInterruptedFor = std::chrono::seconds(30);

  std::optional<DesktopClaim> dropped;
  const Clock::time_point now = state.clock->monotonic_now();
  std::lock_guard claim(state.claim_mutex);
  std::lock_guard inflight(state.inflight_mutex);
  const auto& actions = state.inflight_actions;
  auto& slot = state.desktop_claim;

  // A begun session that went quiet loses the desktop.
  if (slot && slot->begun && whole_seconds_since(slot->claimed_at, now) >= kBegunClaimIdle &&
      !lock_in_use(actions, slot->lock)) {
    dropped = take_claim(slot);
  }
  const bool claim_shown =
      slot && slot->input_active && (slot->begun || now - slot->claimed_at < state.timings.unbegun_claim_shown);

  const InflightAction* running = nullptr;
  bool active = false;
  std::optional<Clock::time_point> earliest_abandoned;
  bool stopped = false;
  const InflightAction* last_with_point = nullptr;
  for (const InflightAction& a : actions) {
    const bool live = !a.stopped_at && !a.abandoned_at;
    if (live) active = true;
    if (live && a.input_started) running = &a;
    if (a.abandoned_at && (!earliest_abandoned || *a.abandoned_at < *earliest_abandoned)) earliest_abandoned = a.abandoned_at;
    if (a.stopped_at) stopped = true;
    if (a.point) last_with_point = &a;
  }

  OverlayPresentation p;
  if (earliest_abandoned) {
    p.phase = whole_seconds_since(*earliest_abandoned, now) < kInterruptedFor ? OverlayPhase::Interrupted
                                                                               : OverlayPhase::ActionPending;
  } else if (stopped) {
    p.phase = OverlayPhase::Stopping;
  } else if (claim_shown || running) {
    p.phase = OverlayPhase::InControl;
  } else if (!actions.empty()) {
    p.phase = OverlayPhase::GettingReady;
  } else {
    return p;
  }
  auto to_point = [](const std::pair<double, double>& xy) { return presentation::ScreenPoint{xy.first, xy.second}; };
  if (p.phase == OverlayPhase::GettingReady) {
    p.stop_shortcut_wanted = active;
    if (last_with_point) p.point = to_point(*last_with_point->point);
    return p;
  }
  p.desktop_owned = claim_shown || running;
  p.stop_shortcut_wanted = active || claim_shown;
  if (running && running->point) {
    p.point = to_point(*running->point);
  } else if (claim_shown && slot->point) {
    p.point = to_point(*slot->point);
  } else if (last_with_point) {
    p.point = to_point(*last_with_point->point);
  }
  return p;
}

}  // namespace tavrin::cua
