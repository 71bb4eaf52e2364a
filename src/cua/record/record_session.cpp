#include "cua/record/record_session.hpp"

#include <csignal>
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

// SIGINT raises `stop_requested`. Its handler is installed with SA_RESTART, so that a system call the
// signal interrupts on another thread resumes instead of failing with EINTR. A set that cannot take
// the signal leaves Ctrl-C ending the process, as before.
void watch_interrupt(boost::asio::signal_set& interrupts, SharedFlag stop_requested) {
  boost::system::error_code ec;
  interrupts.add(SIGINT, ec);
  if (ec) return;
  struct sigaction action {};
  if (::sigaction(SIGINT, nullptr, &action) == 0) {
    action.sa_flags |= SA_RESTART;
    (void)::sigaction(SIGINT, &action, nullptr);
  }
  interrupts.async_wait([stop_requested = std::move(stop_requested)](const boost::system::error_code& error, int) {
    if (!error) stop_requested->store(true);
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
      print_marker_line(std::string(kFailedLine) + computer_use_error_text(valid.error()));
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
  recorder->progress = std::make_shared<std::function<void(std::string)>>([](std::string line) { print_marker_line(line); });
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
  // Ctrl-C on the terminal that started the mode stops the recording as the tray's Stop does, so the
  // demonstration is still saved; once it is being processed, Ctrl-C ends the process as usual.
  boost::asio::signal_set interrupts(runtime.executor());
  watch_interrupt(interrupts, recorder->stop_requested);
  print_marker_line(
      "Recording — perform actions, then press the record hotkey or pick Stop Recording from the Tavrin tray icon "
      "to stop");
  const tavrin::Clock& clock = *options.harness.clock;
  const auto began = clock.monotonic_now();
  while (!recorder->stop_requested->load() && clock.monotonic_now() - began < options.session.record_ceiling) {
    std::this_thread::sleep_for(options.session.wait_poll);
  }
  boost::system::error_code ignored;
  interrupts.clear(ignored);
  interrupts.cancel(ignored);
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
