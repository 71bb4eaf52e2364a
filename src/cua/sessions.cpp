#include "cua/sessions.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing_overrides.hpp"
#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/runs/replay_run.hpp"
#include "cua/subprocess_ipc.hpp"
#include "cua/synthesis.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_store.hpp"

namespace tavrin::cua {
namespace {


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

void print_line(const std::string& text) { print_progress_line(text); }

// Ctrl-C, a kill and a closed terminal ask for the stop that the tray's Stop Replay asks for, so the replay
// ends as it would from there (its stop line, the desktop free again) rather than in the middle of a step. A
// further Ctrl-C or kill ends the process at once; a closing terminal hangs up more than once, so a repeated
// SIGHUP is no such demand.
class ReplayStopSignals {
 public:
  ReplayStopSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      // The set installs its handler without SA_RESTART; with it, a read or wait of the replay that the
      // signal interrupts resumes instead of failing with EINTR.
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) == 0) {
        action.sa_flags |= SA_RESTART;
        (void)::sigaction(signal, &action, nullptr);
      }
    }
    arm();
    thread_ = std::jthread([this] {
      (void)::pthread_setname_np(::pthread_self(), "cua-replay-sig");
      io_.run();
    });
  }
  ReplayStopSignals(const ReplayStopSignals&) = delete;
  ReplayStopSignals& operator=(const ReplayStopSignals&) = delete;
  ~ReplayStopSignals() { io_.stop(); }

 private:
  void arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (asked_ && signal != SIGHUP) {
        std::fflush(nullptr);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
      }
      asked_ = true;
      if (Status asked = request_session_stop(WorkflowSessionKind::replay); !asked) {
        print_marker_line("Could not ask the replay to stop (" + asked.error().what() +
                          "); press Ctrl-C again to end it at once");
      }
      arm();
    });
  }

  boost::asio::io_context io_;
  boost::asio::signal_set signals_{io_, SIGINT, SIGTERM, SIGHUP};
  bool asked_ = false;  // only the io thread touches it
  std::jthread thread_;  // last: joined before the members above go
};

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
  return overrides.shortened<WorkflowSessionTimings>(kSessionTimingMembers);
}

bool is_workflow_session_timing(std::string_view member) {
  return lists_timing(kSessionTimingMembers, member);
}

namespace {

// The lines carry what a workflow holds (an imported one's hints, the pages it read), which reach a
// terminal when the mode is run by hand: every control character but the line feeds is written escaped,
// so that none of it can drive the terminal. A line of that text that would begin like a marker gets a
// blank before it, so that it can never be read as the session's own outcome, failure or stop.
void print_lines(std::string_view text, bool first_is_marker) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if ((start > 0 || !first_is_marker) && line.starts_with(kMarkerPrefix)) shown += ' ';
    shown += escape_controls(line);
    if (end == std::string_view::npos) break;
    shown += '\n';
    start = end + 1;
  }
  std::lock_guard lock(output_mutex());
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
  (void)std::fflush(stdout);
}

}  // namespace

void print_marker_line(std::string_view text) { print_lines(text, true); }

void print_progress_line(std::string_view text) { print_lines(text, false); }

void run_replay_session(CuaServices services, std::string workflow, std::string context, bool away,
                        WorkflowSessionTimings timings, const ReplayRunTimings& replay_timings) {
  ::signal(SIGPIPE, SIG_IGN);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<ReplaySlot>();
  // The agents' clock measures the replay against its ceiling and grace.
  const std::shared_ptr<const tavrin::Clock> clock = services.harness.clock;
  print_marker_line("Running — pick Stop Replay from the Tavrin tray icon to stop");
  auto control = acquire_session_lock(WorkflowSessionKind::replay);
  if (!control) {
    print_marker_line(std::string(kFailedLine) + control.error().what());
    return;
  }
  std::optional<platform::FileLock> replay_control(std::move(*control));
  // A request left over from an earlier replay must not stop this one. Only once the control is ours: a
  // stop asked of the replay that still holds it is that replay's to take, not for a second start to erase.
  clear_session_stop_request(WorkflowSessionKind::replay);

  // Started first: a replay that could not be stopped is not begun.
  auto watching = ReplayStopSentinel::start(finished, services.replay_flags, timings.stop_poll);
  if (!watching) {
    print_marker_line(std::string(kFailedLine) + watching.error().what());
    return;
  }
  const std::unique_ptr<ReplayStopSentinel> stop_sentinel = std::move(*watching);
  const ReplayStopSignals stop_signals;
  // A thread that cannot be started ends the process abnormally (std::terminate).
  std::thread agent([services = std::move(services), workflow = std::move(workflow), context = std::move(context), away,
                     replay_timings, slot, finished]() mutable {
    (void)::pthread_setname_np(::pthread_self(), "cua-replay");
    run_replay_agent_thread(std::move(services), std::move(workflow), std::move(context), away, replay_timings, slot,
                            finished);
  });

  const auto started = clock->monotonic_now();
  std::optional<MonotonicTime> grace_deadline;
  while (!finished->load()) {
    const auto now = clock->monotonic_now();
    if (now - started >= timings.replay_ceiling) break;
    if (stop_sentinel->requested()) {
      if (!grace_deadline) grace_deadline = now + timings.replay_stop_grace;
      if (now >= *grace_deadline) break;
    }
    std::this_thread::sleep_for(timings.wait_poll);
  }

  if (stop_sentinel->requested()) {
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
      print_marker_line(std::string(kOutcomeLine) + write_outcome_json(*outcome));
      print_marker_line(std::string(kAnswerLine) + answer_text(outcome->summary));
      // Every outcome ends in the done line: how the run went is the outcome's to say.
      print_marker_line(kDoneLine);
    } else {
      print_marker_line(std::string(kFailedLine) + "replay ended without a result");
    }
  }
  agent.join();
  replay_control.reset();
}

}  // namespace tavrin::cua
