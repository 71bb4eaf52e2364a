#include "cua/sessions.hpp"

#include <pthread.h>
#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "core/timing_overrides.hpp"
#include "core/runtime.hpp"
#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/recorder.hpp"
#include "cua/replay_run.hpp"
#include "cua/subprocess_ipc.hpp"
#include "cua/synthesis.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_store.hpp"

namespace tavrin::cua {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr TimingMember<WorkflowSessionTimings> kSessionTimingMembers[] = {
    {"cua_record_ceiling_ms", &WorkflowSessionTimings::record_ceiling},
    {"cua_replay_ceiling_ms", &WorkflowSessionTimings::replay_ceiling},
    {"cua_replay_stop_grace_ms", &WorkflowSessionTimings::replay_stop_grace},
    {"cua_session_stop_poll_ms", &WorkflowSessionTimings::stop_poll},
};

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

void print_line(const std::string& text) { print_marker_line(text); }

// Runs `task` on `runtime` and blocks the calling thread until it completes.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  spawn(runtime.executor(), [](Task<T> inner, std::promise<T>& out) -> Task<void> {
    out.set_value(co_await std::move(inner));
  }(std::move(task), done), "workflow session");
  return future.get();
}

void block_on(Runtime& runtime, Task<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  spawn(runtime.executor(), [](Task<void> inner, std::promise<void>& out) -> Task<void> {
    co_await std::move(inner);
    out.set_value();
  }(std::move(task), done), "workflow session");
  future.get();
}

// Ends the process at once with status 0, leaving a replay thread that did not finish behind.
[[noreturn]] void end_process_now() {
  std::fflush(nullptr);
  std::_Exit(0);
}

using ReplayResult = std::variant<std::monostate, std::string, WorkflowReplayOutcome>;

struct ReplaySlot {
  std::mutex mutex;
  ReplayResult result;  // guarded by mutex
};

void run_replay_agent_thread(CuaServices services, std::string workflow, std::string context, bool away,
                             ReplayRunTimings timings, std::shared_ptr<ReplaySlot> slot,
                             std::shared_ptr<std::atomic<bool>> finished) {
  ReplayResult result;
  try {
    auto replayed = run_current_thread(run_saved_workflow_replay(std::move(services), std::move(workflow),
                                                                 std::move(context), away, print_line, timings));
    if (replayed) {
      result = std::move(*replayed);
    } else {
      result = computer_use_error_text(replayed.error());
    }
  } catch (const std::exception& e) {
    result = std::string("replay failed unexpectedly: ") + e.what();
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
  }
  finished->store(true);
}

std::string answer_text(std::string summary) {
  for (char& c : summary) {
    if (c == '\n') c = ' ';
  }
  return summary;
}

}  // namespace

WorkflowSessionTimings workflow_session_timings(const TimingOverrides& overrides) {
  WorkflowSessionTimings timings;
  overrides.shorten(timings, kSessionTimingMembers);
  return timings;
}

bool is_workflow_session_timing(std::string_view member) {
  return lists_timing(kSessionTimingMembers, member);
}

void print_marker_line(std::string_view text) {
  std::lock_guard lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  (void)std::fflush(stdout);
}

void run_record_session(CuaServices services, std::optional<std::string> name, std::string context,
                        WorkflowSessionTimings timings) {
  // A reader that went away must not end the recording: lines it can no longer read are dropped.
  ::signal(SIGPIPE, SIG_IGN);
  auto desktop = acquire_desktop_lock();
  if (!desktop) {
    print_marker_line(std::string(kFailedLine) + desktop.error().what());
    return;
  }
  std::optional<platform::FileLock> desktop_lock(std::move(*desktop));

  Runtime runtime;
  runtime.start(Runtime::default_threads());
  std::unique_ptr<RecordingSession> session = new_recording_session();
  session->progress = print_line;
  start_recording(*session, timings.stop_poll);

  auto control = acquire_session_lock(WorkflowSessionKind::record);
  if (!control) {
    // The recording is discarded: nothing is synthesised from it.
    block_on(runtime, finish_recording(*session));
    print_marker_line(std::string(kFailedLine) + control.error().what());
    session.reset();
    runtime.stop();
    return;
  }
  std::optional<platform::FileLock> recording_control(std::move(*control));
  print_marker_line(
      "Recording — perform actions, then press the record hotkey or pick Stop Recording from the Tavrin tray icon "
      "to stop");

  // This process owns no windows, so the waiting loop has no messages to dispatch.
  const auto started = SteadyClock::now();
  while (!recording_stop_requested(*session) && SteadyClock::now() - started < timings.record_ceiling) {
    std::this_thread::sleep_for(timings.wait_poll);
  }
  recording_control.reset();
  print_marker_line("Stop requested — processing recording…");

  RecordingSession& recorder = *session;
  RecordSessionParts parts;
  parts.stop_recorder = [&recorder] { return finish_recording(recorder); };
  parts.take_actions = [&recorder] { return take_recorded_actions(recorder); };
  const HarnessServices harness = services.harness;
  parts.synthesize = [harness](std::vector<nlohmann::json> actions, std::string context, HarnessAgentState seed,
                               ProgressSink progress) {
    return synthesize_recording(harness, std::move(actions), std::move(context), std::move(seed), std::move(progress));
  };
  auto saved = block_on(runtime, finish_recorded_workflow(std::move(desktop_lock), std::move(parts), std::move(name),
                                                          std::move(context), print_line));
  if (saved) {
    print_marker_line(std::string(kWorkflowNameLine) + *saved);
    print_marker_line("--- Workflow ---");
    print_marker_line("Name: " + *saved);
    print_marker_line("--- End Workflow ---");
    print_marker_line(kDoneLine);
  } else {
    print_marker_line(std::string(kFailedLine) + saved.error());
  }
  session.reset();
  runtime.stop();
}

void run_replay_session(CuaServices services, std::string workflow, std::string context, bool away,
                        WorkflowSessionTimings timings, const ReplayRunTimings& replay_timings) {
  ::signal(SIGPIPE, SIG_IGN);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<ReplaySlot>();
  print_marker_line("Running — pick Stop Replay from the Tavrin tray icon to stop");
  // A request left over from an earlier replay must not stop this one.
  clear_session_stop_request(WorkflowSessionKind::replay);
  auto control = acquire_session_lock(WorkflowSessionKind::replay);
  if (!control) {
    print_marker_line(std::string(kFailedLine) + control.error().what());
    return;
  }
  std::optional<platform::FileLock> replay_control(std::move(*control));

  // A thread that cannot be started ends the process abnormally (std::terminate).
  std::thread agent([services = std::move(services), workflow = std::move(workflow), context = std::move(context), away,
                     replay_timings, slot, finished]() mutable {
    (void)::pthread_setname_np(::pthread_self(), "cua-replay");
    run_replay_agent_thread(std::move(services), std::move(workflow), std::move(context), away, replay_timings, slot,
                            finished);
  });
  const ReplayStopSentinel stop_sentinel(finished, timings.stop_poll);

  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> grace_deadline;
  while (!finished->load()) {
    const auto now = SteadyClock::now();
    if (now - started >= timings.replay_ceiling) break;
    if (stop_sentinel.requested()) {
      if (!grace_deadline) grace_deadline = now + timings.replay_stop_grace;
      if (now >= *grace_deadline) break;
    }
    std::this_thread::sleep_for(timings.wait_poll);
  }

  if (stop_sentinel.requested()) {
    // A stop wins over a result that arrived during the grace period.
    print_marker_line(kStoppedLine);
    if (!finished->load()) end_process_now();
  } else if (!finished->load()) {
    print_marker_line(std::string(kFailedLine) + "replay exceeded the 30-minute ceiling");
    end_process_now();
  } else {
    ReplayResult result;
    {
      std::lock_guard lock(slot->mutex);
      result = std::exchange(slot->result, std::monostate{});
    }
    if (auto* error = std::get_if<std::string>(&result)) {
      print_marker_line(std::string(kFailedLine) + *error);
    } else if (auto* outcome = std::get_if<WorkflowReplayOutcome>(&result)) {
      print_marker_line(std::string(kOutcomeLine) + serialize_replay_outcome(*outcome).value_or(""));
      print_marker_line(std::string(kAnswerLine) + answer_text(outcome->summary));
      print_marker_line(kDoneLine);
    } else {
      print_marker_line(std::string(kFailedLine) + "replay ended without a result");
    }
  }
  agent.join();
  replay_control.reset();
}

}  // namespace tavrin::cua
