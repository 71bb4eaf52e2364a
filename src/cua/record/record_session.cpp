#include "cua/record/record_session.hpp"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/subprocess_ipc.hpp"
#include "cua/synthesis.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_store.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua::record {
namespace {

// The first signal asks for the stop; a further Ctrl-C or kill while the recording is processed ends the
// session at once, as it would have without this watch. A closing terminal hangs up more than once, so a
// repeated SIGHUP is no such demand.
void watch_stop_signals(boost::asio::signal_set& signals, SharedFlag stop_requested) {
  signals.async_wait([&signals, stop_requested](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (stop_requested->exchange(true) && signal != SIGHUP) {
      std::fflush(nullptr);
      std::signal(signal, SIG_DFL);
      std::raise(signal);
      return;
    }
    watch_stop_signals(signals, stop_requested);
  });
}

}  // namespace

void run_record_session(std::optional<std::string> name, std::string context, RecordSessionOptions options) {
  // A reader that went away must not end the recording: lines it can no longer read are dropped.
  ::signal(SIGPIPE, SIG_IGN);
  // The name is what the save takes at the end: one it would refuse is refused before the user demonstrates
  // anything, not after the whole recording and its synthesis.
  if (name) {
    if (Status valid = validate_workflow_name(*name); !valid) {
      print_marker_line(std::string(kFailedLine) + computer_use_error_text(agent_failure(valid.error().what())));
      return;
    }
  }
  if (!options.capture) {
    print_marker_line(std::string(kFailedLine) + "Recording is not available on this desktop");
    return;
  }
  auto desktop = acquire_desktop_lock();
  if (!desktop) {
    print_marker_line(std::string(kFailedLine) + desktop.error().what());
    return;
  }
  std::optional<platform::FileLock> desktop_lock(std::move(*desktop));

  Runtime runtime;
  runtime.start(Runtime::default_threads());
  auto recorder = std::make_unique<Recorder>(options.capture, options.recorder);
  recorder->progress = std::make_shared<std::function<void(std::string)>>([](std::string line) { print_progress_line(line); });
  if (Status started = recorder->start(runtime.executor()); !started) {
    print_marker_line(std::string(kFailedLine) + started.error().what());
    recorder.reset();
    runtime.stop();
    return;
  }
  // Only now may the tray offer Stop: the start has cleared any stale stop request, so a stop asked for
  // from here on is this recording's.
  auto control = acquire_session_lock(WorkflowSessionKind::record);
  if (!control) {
    block_on(runtime.executor(), recorder->stop(), "discard recording");
    print_marker_line(std::string(kFailedLine) + control.error().what());
    recorder.reset();
    runtime.stop();
    return;
  }
  std::optional<platform::FileLock> recording_control(std::move(*control));
  // Ctrl-C, a kill and a closed terminal stop the recording as the tray's Stop does, so the demonstration is
  // processed and kept rather than lost with the process.
  boost::asio::signal_set stop_signals(runtime.executor(), SIGINT, SIGTERM, SIGHUP);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // The set installs its handler without SA_RESTART; with it, a read or wait of the capture that the
    // signal interrupts resumes instead of failing with EINTR.
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0) {
      action.sa_flags |= SA_RESTART;
      (void)::sigaction(signal, &action, nullptr);
    }
  }
  watch_stop_signals(stop_signals, recorder->stop_requested);
  print_marker_line(
      "Recording — perform actions, then press the record hotkey or pick Stop Recording from the Tavrin tray icon "
      "to stop");
  const tavrin::Clock& clock = *options.harness.clock;
  const auto began = clock.monotonic_now();
  while (!recorder->stop_requested->load() && clock.monotonic_now() - began < options.session.record_ceiling) {
    std::this_thread::sleep_for(options.session.wait_poll);
  }
  recording_control.reset();
  print_marker_line("Stop requested — processing recording…");

  Recorder& running = *recorder;
  RecordSessionParts parts;
  parts.stop_recorder = [&running] { return running.stop(); };
  parts.take_actions = [&running] { return running.snapshot_actions(); };
  parts.synthesize = [harness = options.harness](std::vector<RecordedAction> actions, std::string context,
                                                 HarnessAgentState seed, cua::ProgressSink progress) {
    return synthesize_recording(harness, std::move(actions), std::move(context), std::move(seed), std::move(progress));
  };
  auto saved = block_on(runtime.executor(),
                        finish_recorded_workflow(std::move(desktop_lock), std::move(parts), std::move(name),
                                                 std::move(context), print_marker_line),
                        "record session");
  if (saved) {
    print_marker_line(std::string(kWorkflowNameLine) + *saved);
    print_marker_line("--- Workflow ---");
    print_marker_line("Name: " + *saved);
    print_marker_line("--- End Workflow ---");
    print_marker_line(kDoneLine);
  } else {
    print_marker_line(std::string(kFailedLine) + computer_use_error_text(saved.error()));
  }
  recorder.reset();
  runtime.stop();
}

}  // namespace tavrin::cua::record
