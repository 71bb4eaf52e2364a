// The computer-use broker of the desktop process: its shared state (session registry, desktop claim,
// in-flight actions), the loopback server that agent processes reach through `broker.json`, the worker
// that runs each call, the per-account policy switch, and the control files through which the desktop
// asks a workflow record or replay session process to stop.
//
//   auto state = new_computer_use_broker_state(app_threads);
//   (void)init_computer_use_policy(*state);
//   if (auto started = start_computer_use_broker(state, app); !started) log(started.error());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/owned_threads.hpp"
#include "core/runtime.hpp"
#include "cua/computer_dispatcher.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/presentation/presentation.hpp"
#include "cua/session_state.hpp"
#include "platform/file_lock.hpp"
#include "platform/framework/app.hpp"
#include "platform/socket_peer.hpp"

namespace tavrin::cua {

using Clock = std::chrono::steady_clock;
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kCancelText =
    "The user cancelled Computer Use. Do not call computer.* again in this turn. Continue without desktop "
    "control if possible; otherwise tell the user Computer Use was cancelled and ask how they want to proceed.";
inline constexpr std::string_view kActionTimeoutText =
    "The Computer Use action did not finish in time; the target window may be unresponsive. It may or may not "
    "have been applied, and earlier observations were discarded: call computer.observe again and verify before "
    "repeating it.";
inline constexpr std::string_view kRequestFailedText = "Computer Use broker request failed unexpectedly";
inline constexpr std::string_view kInvalidSessionIdText = "invalid Computer Use session id";
inline constexpr std::string_view kPolicyOffText = "Computer Use is disabled in Tavrin Settings";
inline constexpr std::string_view kCallerEndedText = "The Computer Use caller ended before the desktop was claimed";

struct ComputerUsePolicy {
  std::uint32_t version = 1;
  bool enabled = true;
  friend bool operator==(const ComputerUsePolicy&, const ComputerUsePolicy&) = default;
};

// Wakes the watcher of a claim when the last copy of the claim goes, so that it does not wait on.
struct ClaimWake;

// The desktop held for the session whose action currently uses it.
struct DesktopClaim {
  std::optional<std::pair<double, double>> point;
  std::string session_id;
  Clock::time_point claimed_at;
  // Dropping the last handle releases the desktop ownership lock.
  std::shared_ptr<platform::FileLock> lock;
  std::weak_ptr<std::atomic<bool>> input_action;
  std::weak_ptr<std::atomic<bool>> claimant;
  bool begun = false;
  bool input_active = false;
  // The process whose call took the claim, when that is not this one: the claim ends when it ends.
  std::shared_ptr<const platform::ProcessHandle> holder;
  std::shared_ptr<ClaimWake> wake;
};

// Takes the claim out of `slot`, with the claim lock held. Its desktop lock goes at once, under that lock,
// so that whoever takes the claim lock next and finds no claim finds the lock file free as well (unless a
// call still holds it); the rest, and the wake of its watcher, go with the returned value.
std::optional<DesktopClaim> take_claim(std::optional<DesktopClaim>& slot);

struct InflightAction {
  std::optional<std::pair<double, double>> point;
  std::optional<Clock::time_point> stopped_at;
  std::optional<Clock::time_point> abandoned_at;
  std::weak_ptr<std::atomic<bool>> action_flag;
  std::weak_ptr<platform::FileLock> claim_lock;
  bool input_started = false;
};

// How long the broker waits for each step. Fixed in the program; tests shorten them.
struct BrokerTimings {
  // For the whole request line, counted from the accept: a trickle of bytes does not extend it.
  std::chrono::milliseconds read_deadline = std::chrono::seconds(2);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds answer_poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds cancel_grace = std::chrono::seconds(2);
  std::chrono::milliseconds answer_limit = std::chrono::seconds(45);
  std::chrono::milliseconds cancel_check = std::chrono::milliseconds(50);
  // How long the banner shows a claim of a session that never began after its last call.
  std::chrono::milliseconds unbegun_claim_shown = std::chrono::seconds(10);
  // How long such a claim holds the desktop while no call of it runs: long enough for its agent to think
  // between calls, since claiming anew forgets what the session observed.
  std::chrono::milliseconds unbegun_claim_idle = std::chrono::seconds(60);
};

// What the broker tells the overlays: that the presentation it wants may have changed, and that an Escape
// key press it gave up on no longer borrows the stop shortcut. Empty where no overlays exist (tests).
struct BrokerOverlayHooks {
  std::function<void()> ensure_presented;
  std::function<void(const AbandonFlag&)> resume_escape;
};

// Created once at start-up and registered as application state. Lock order: mutex, then claim_mutex,
// then inflight_mutex; each held only around short map and record updates, never across a wait.
struct ComputerUseBrokerState {
  ComputerUseBrokerState() = default;
  // `heir` joins a broker thread on which the state's last holder let go (a claim's watcher, a worker).
  explicit ComputerUseBrokerState(const std::shared_ptr<OwnedThreads>& heir)
      : watcher_threads(heir), server_threads(heir) {}

  // Threads of the broker's own, each joined, never let go. First, so that they go last: the claim
  // watchers end once the claim below has gone.
  OwnedThreads watcher_threads;
  // The accept thread and its workers.
  OwnedThreads server_threads;

  std::mutex claim_mutex;
  std::optional<DesktopClaim> desktop_claim;  // guarded by claim_mutex

  // What the desktop tools saw of each session's windows; dropped with the session.
  const std::shared_ptr<SessionObservations> observations = std::make_shared<SessionObservations>();

  std::mutex inflight_mutex;
  std::vector<InflightAction> inflight_actions;  // guarded by inflight_mutex

  // The session registry.
  std::mutex mutex;
  ComputerUsePolicy policy;                                       // guarded by mutex
  std::map<std::string, std::uint64_t> sessions;                  // begun sessions and their generation
  std::set<std::string> require_idle;                             // guarded by mutex
  std::map<std::string, std::string> desktop_denials;             // guarded by mutex
  std::map<std::string, Clock::time_point> unbegun_sessions;      // last call of a never-begun session
  std::map<std::string, Clock::time_point> cancelled_sessions;    // guarded by mutex
  std::map<std::string, std::string> cancel_messages;             // guarded by mutex
  std::optional<std::uint16_t> listen_port;                       // guarded by mutex
  std::shared_ptr<ComputerToolDispatcher> dispatcher;             // guarded by mutex

  std::atomic<bool> shutting_down{false};

  // Constant once the broker started.
  BrokerTimings timings;
  // The sessions' and claims' ages and the requests' deadlines.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Asked before a desktop is claimed; none: the session's own.
  InputDesktopProbe input_desktop;

  void set_dispatcher(std::shared_ptr<ComputerToolDispatcher> tools) {
    std::lock_guard lock(mutex);
    dispatcher = std::move(tools);
  }

  void set_overlay_hooks(BrokerOverlayHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    overlay_hooks = std::move(hooks);
  }
  // Called with none of the other locks held.
  void ensure_overlay_presented() {
    std::function<void()> hook;
    {
      std::lock_guard lock(hooks_mutex);
      hook = overlay_hooks.ensure_presented;
    }
    if (hook) hook();
  }
  void resume_escape_shortcut(const AbandonFlag& flag) {
    std::function<void(const AbandonFlag&)> hook;
    {
      std::lock_guard lock(hooks_mutex);
      hook = overlay_hooks.resume_escape;
    }
    if (hook) hook(flag);
  }

 private:
  // A leaf lock, apart from the three above: the hooks are read from under none of them.
  std::mutex hooks_mutex;
  BrokerOverlayHooks overlay_hooks;  // guarded by hooks_mutex
};

// `threads`: the application's owner of threads, the heir of the broker's own.
std::shared_ptr<ComputerUseBrokerState> new_computer_use_broker_state(std::shared_ptr<OwnedThreads> threads);

// <profile>/data/computer-use of the signed-in account; "Tavrin home is unavailable" without one.
[[nodiscard]] Result<std::filesystem::path> computer_use_dir();

// The broker's discovery file, broker.json in computer_use_dir; its failure without an account.
[[nodiscard]] Result<std::filesystem::path> broker_config_path();

// computer-use/captures/<first 16 bytes of SHA-256 of the session key, hex>, created owner-only (0700,
// like every folder above it that this creates); screenshots go in it as 0600 files.
[[nodiscard]] Result<std::filesystem::path> captures_session_dir(std::string_view session_key);

// ---- Policy --------------------------------------------------------------------------------------------

// {1, true} only when the file does not exist; any other failure to read its metadata or its text is an
// error; "invalid Computer Use policy <path>: <error>" when it is not a policy (an object with `version`
// and `enabled`, or an array of the two). A stored version is read as 1.
[[nodiscard]] Result<ComputerUsePolicy> read_computer_use_policy_file(const std::filesystem::path& path);
// Reads the account's policy into the state ({1, false} after any error), prunes screenshots older than
// 30 days and answers the read's error.
[[nodiscard]] Status init_computer_use_policy(ComputerUseBrokerState& state);
[[nodiscard]] Status write_computer_use_policy(const ComputerUsePolicy& policy);
std::string computer_use_policy_json(std::uint32_t version, bool enabled);
// Removes `captures` folders and *.jpg files in the profile's computer-use folder last written before
// `cutoff`; nothing when a folder on the way from the profile folder is a link.
void prune_computer_use_captures(const std::filesystem::path& profile, std::filesystem::file_time_type cutoff);
// The command: writes the policy under the registry mutex, then, when `enabled` changed, runs `reload`
// (the agent runtime's MCP reload; its failure is only logged). Answers the policy JSON text.
Task<Result<std::string>> set_computer_use_enabled(std::shared_ptr<ComputerUseBrokerState> state, bool enabled,
                                                   std::function<Task<Status>()> reload);
std::string get_computer_use_policy(ComputerUseBrokerState& state);

// ---- Start-up and exit ---------------------------------------------------------------------------------

// Binds 127.0.0.1:0, writes `broker.json` (version 2, port, fresh 64-hex token, pid) owner-only and starts
// the accept thread "tavrin-computer-broker". Only this account's programs are served: another account's
// connection is closed unread.
[[nodiscard]] Status start_computer_use_broker(const std::shared_ptr<ComputerUseBrokerState>& state,
                                               const platform::framework::AppHandle& app);
// The same with the discovery file at `discovery` (tests).
[[nodiscard]] Status start_computer_use_broker_at(const std::shared_ptr<ComputerUseBrokerState>& state,
                                                  std::optional<std::filesystem::path> discovery);
// Sets the shutdown flag, wakes the accept thread with one connection, removes `broker.json`, stops every
// session as the user's stop does and waits for the broker's threads: the accept thread once the call it
// serves has stopped, its workers (one given up on ends when its call returns), then, with the desktop
// claim let go, the claim's watcher.
void shutdown_computer_use_broker(ComputerUseBrokerState& state);

// ---- Session registry ----------------------------------------------------------------------------------

// Not blank after trimming, and no control character (U+0000–U+001F, U+007F–U+009F) anywhere.
[[nodiscard]] bool valid_broker_session_id(std::string_view id);
// With `mutex` held.
bool is_session_cancelled(ComputerUseBrokerState& state, const std::string& id, Clock::time_point now);
void release_claim_for_session(ComputerUseBrokerState& state, const std::string& id);
void record_desktop_result(ComputerUseBrokerState& state, const std::string& id, std::optional<std::string> text);
// Records an unbegun session's call and forgets unbegun sessions idle for more than 3600 s.
[[nodiscard]] Status touch_broker_session(ComputerUseBrokerState& state, const std::string& id, Clock::time_point now);
// Cancels every begun and unbegun session (keeping `message` as its answer when given), stamps every
// in-flight action and empties the desktop claim.
void stop_all_sessions(ComputerUseBrokerState& state, Clock::time_point now, std::optional<std::string> message);

// ---- Desktop claim and in-flight actions ---------------------------------------------------------------

// The claim lock, or the refusal: "Desktop busy: …", the readiness texts, or the lock's own error. A claim
// ends by itself when the process that took it ends (the one holding `caller_socket`, the caller's end of its
// broker connection; none for calls made without one), and a claim of a session that never began when the
// banner stops showing it. Both are watched, and looked at again before a claim is refused.
[[nodiscard]] Result<std::shared_ptr<platform::FileLock>> claim_desktop_for_session(
    const std::shared_ptr<ComputerUseBrokerState>& state, const std::string& id, const AbandonFlag& flag,
    std::optional<std::uint64_t> caller_socket = std::nullopt);
// Empties the claim when it is still the one `lock` holds and `flag`'s call made it last.
void release_claim_if_held(ComputerUseBrokerState& state, const std::shared_ptr<platform::FileLock>& lock,
                           const AbandonFlag& flag);

// One desktop call's entry in the in-flight list; its end of life is the action's end
// (end_inflight_action).
class InflightGuard {
 public:
  InflightGuard(std::shared_ptr<ComputerUseBrokerState> state, AbandonFlag flag,
                std::weak_ptr<platform::FileLock> claim_lock, bool wake_overlays);
  ~InflightGuard();
  InflightGuard(InflightGuard&& other) noexcept;
  InflightGuard& operator=(InflightGuard&&) = delete;
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

  const std::shared_ptr<ComputerUseBrokerState>& state() const { return state_; }
  const std::weak_ptr<std::atomic<bool>>& flag() const { return flag_; }
  const std::weak_ptr<platform::FileLock>& claim_lock() const { return claim_lock_; }
  bool wakes_overlays() const { return wake_overlays_; }

 private:
  std::shared_ptr<ComputerUseBrokerState> state_;  // none once moved from
  std::weak_ptr<std::atomic<bool>> flag_;
  std::weak_ptr<platform::FileLock> claim_lock_;
  bool wake_overlays_ = false;
};

// `wake_overlays`: the desktop pipeline's calls, which the overlays follow.
[[nodiscard]] Result<InflightGuard> register_inflight_action(const std::shared_ptr<ComputerUseBrokerState>& state,
                                                             const std::shared_ptr<platform::FileLock>& claim_lock,
                                                             const AbandonFlag& flag, bool wake_overlays = false);
// The action now drives input (at `point` when given): the claim shows it. The cancel text once the
// session was stopped, the claim lost or the call given up.
[[nodiscard]] Status mark_action_started(const InflightGuard& guard, std::optional<std::pair<double, double>> point);
// Removes the guard's action; a claim whose actions never drove input is given back. Run by the guard.
void end_inflight_action(const InflightGuard& guard);

// What the overlays should show for the claim and the in-flight actions now. Not a pure read: a begun
// session's claim unused for five minutes is given up here.
presentation::OverlayPresentation overlay_snapshot(ComputerUseBrokerState& state);

// ---- Worker side ---------------------------------------------------------------------------------------

struct BrokerJob {
  std::string session_id;
  std::string tool_name;
  std::shared_ptr<const nlohmann::json> arguments;
  std::uint64_t generation = 0;
  AbandonFlag abandoned;
  // The caller's end of the connection that brought the job (its socket inode); none in-process.
  std::optional<std::uint64_t> caller_socket;
};

// One job as the worker answers it: the internal `__tavrin.` session tools, else the desktop call under
// the user's cancellation. Runs on the worker thread.
Task<ToolAnswer> broker_handle_request(std::shared_ptr<ComputerUseBrokerState> state, BrokerJob job);
// The desktop call: policy switch, desktop claim, in-flight registration, then the dispatcher, watched
// every `cancel_check` for a cancellation of the session.
Task<ToolAnswer> run_tool_with_cancellation(std::shared_ptr<ComputerUseBrokerState> state, BrokerJob job);

// "generation" of the arguments when a non-negative integer, else 0.
std::uint64_t job_generation(const nlohmann::json& arguments);
// Trimmed, lower-cased and without spaces: "esc" or "escape".
bool is_escape_key(std::string_view key);

// ---- Record and replay session control -----------------------------------------------------------------

enum class WorkflowSessionKind { record, replay };
std::string_view session_kind_name(WorkflowSessionKind kind);

// <profile>/cache/ipc of the signed-in account; none without one.
std::optional<std::filesystem::path> session_control_dir();
// "tavrin-<kind>-active.lock" and "tavrin-<kind>-stop" in the session control folder.
std::filesystem::path session_lock_path(const std::filesystem::path& control_dir, WorkflowSessionKind kind);
std::filesystem::path session_stop_path(const std::filesystem::path& control_dir, WorkflowSessionKind kind);
// Writes "stop" (owner-only, replaced atomically) to the kind's stop-request file.
[[nodiscard]] Status request_session_stop(WorkflowSessionKind kind);
// The same for one kind: nothing once written, else the failure text.
std::optional<std::string> request_replay_session_stop();
std::optional<std::string> request_record_session_stop();

}  // namespace tavrin::cua
