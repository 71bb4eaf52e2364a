#include "app/quit.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "app/diag.hpp"
#include "app/timeline_export.hpp"
#include "app/timings.hpp"
#include "app/tray.hpp"
#include "auth/codex_login.hpp"
#include "capture/timeline_capture.hpp"
#include "channels/conversations/supervisor.hpp"
#include "channels/inbound/mod.hpp"
#include "codex/app_server/launch.hpp"
#include "core/owned_threads.hpp"
#include "cua/broker.hpp"
#include "app/computer_use.hpp"
#include "cua/record/session.hpp"
#include "cua/replay_flags.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/workflows.hpp"
#include "integrations/managed/service.hpp"
#include "database/recall/timeline_db.hpp"
#include "memory/infra/runtime.hpp"
#include "models/routing/local_runtime.hpp"
#include "scheduler/startup.hpp"

namespace tavrin::app {
namespace fw = platform::framework;
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

std::string with_error(const fw::AppHandle& app, std::string_view english_template, std::string_view error) {
  std::string text = translate(app, english_template);
  if (auto at = text.find("{error}"); at != std::string::npos) text.replace(at, 7, error);
  return text;
}

void notify_not_saved(const fw::AppHandle& app, std::string_view error) {
  show_desktop_notification(app, translate(app, "Recording could not be saved"),
                            with_error(app, "{error} Quit again to close Tavrin without it.", error));
}

void show_exit_save_delay_notice(const fw::AppHandle& app) {
  show_desktop_notification(
      app, translate(app, "Recording is still being saved"),
      translate(app,
                "Saving is taking longer than expected. Tavrin will stay open while recording cleanup finishes. "
                "To close immediately, force quit Tavrin using your operating system; unsaved actions may be "
                "lost."));
}

// Main thread: the wind-up has ended.
void complete_exit_save(const Status& outcome, bool timed_out, std::optional<int> code, const Flag& saving,
                        const Flag& warned, const fw::AppHandle& app) {
  if (!outcome) {
    warned->store(true);
    notify_not_saved(app, outcome.error().what());
    saving->store(false);
    return;
  }
  if (timed_out) {
    show_desktop_notification(app, translate(app, "Recording saved"),
                              translate(app, "Your recording is saved. Choose Quit or Restart again when you are ready."));
    saving->store(false);
    return;
  }
  saving->store(false);
  // The recording is safe now, so this request normally goes through.
  app.exit(code.value_or(0));
}

// The wind-up as a task of its own, so that the exit gate can stop waiting for it without stopping it.
Task<void> run_wind_up(ExitRecordingHooks hooks, fw::AppHandle app, std::shared_ptr<Status> outcome,
                       std::shared_ptr<std::atomic<bool>> finished, AsyncEvent done) {
  try {
    *outcome = co_await hooks.finish_recording(std::move(app));
  } catch (const std::exception& e) {
    *outcome = fail(std::string("Recording save task failed: ") + e.what());
  } catch (...) {
    *outcome = fail("Recording save task failed: unknown error");
  }
  finished->store(true, std::memory_order_release);
  done.set();
}

Task<void> save_recording_before_exit(fw::AppHandle app, Flag saving, Flag warned, std::optional<int> code,
                                      ExitRecordingHooks hooks) {
  auto outcome = std::make_shared<Status>(fail("Recording save task failed: the task did not finish"));
  // What the second wait goes by: a wind-up that ends just as the notice time does wakes the timed wait,
  // which keeps its time-out and drops the wake-up, so a further wait on `done` would never end.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  AsyncEvent done;
  spawn(app.executor(), run_wind_up(hooks, app, outcome, finished, done), "recording wind-up");

  Task<Status> first_wait = with_timeout(done.wait(), hooks.notice_after);
  const Status in_time = co_await std::move(first_wait);
  const bool timed_out = !in_time;
  if (timed_out) {
    auto notice = [app] { show_exit_save_delay_notice(app); };
    if (auto posted = app.run_on_main_thread(notice); !posted) {
      stderr_line("could not report the recording checkpoint timeout: " + posted.error().what());
      show_exit_save_delay_notice(app);
    }
    if (!finished->load(std::memory_order_acquire)) {
      Task<Status> rest = done.wait();
      (void)co_await std::move(rest);
    }
  }

  const Status result = *outcome;
  auto complete = [result, timed_out, code, saving, warned, app] {
    complete_exit_save(result, timed_out, code, saving, warned, app);
  };
  if (auto posted = app.run_on_main_thread(complete); !posted) {
    show_desktop_notification(app, translate(app, "Tavrin could not close"),
                              translate(app, "Tavrin could not finish the quit request. Choose Quit or Restart again."));
    saving->store(false);
    stderr_line("could not finish the recording checkpoint exit decision: " + posted.error().what());
  }
}

void on_exit_requested(const fw::AppHandle& app, fw::RunEvent& event, QuitState& quit) {
  const std::optional<int> code = event.code();
  // A restart under way is never held up again.
  if (quit.pending_exit_code == fw::kRestartExitCode) return;
  if (quit.saving->load()) {
    // The running save decides.
    event.prevent_exit();
    return;
  }
  if (quit.recording.in_progress(app)) {
    event.prevent_exit();
    if (quit.saving->exchange(true)) return;
    show_desktop_notification(app, translate(app, "Saving recording"),
                              translate(app, "Tavrin will close when your recording is saved."));
    spawn(app.executor(), save_recording_before_exit(app, quit.saving, quit.warned, code, quit.recording),
          "save recording before exit");
    return;
  }
  if (auto saved = quit.recording.checkpoint_draft(app); !saved) {
    const std::string& error = saved.error().what();
    if (code == fw::kRestartExitCode || quit.warned->exchange(true)) {
      stderr_line("recording draft not saved before exit: " + error);
    } else {
      event.prevent_exit();
      notify_not_saved(app, error);
      return;
    }
  }
  quit.pending_exit_code = code;
}

// Runs one asynchronous exit step on the runtime while the event-loop thread waits for it. A step that
// throws has ended too: the exit goes on.
void run_to_completion(const fw::AppHandle& app, Task<void> step, std::string_view name) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  spawn(app.executor(),
        [](Task<void> inner, std::shared_ptr<std::promise<void>> out, std::string name) -> Task<void> {
          try {
            co_await std::move(inner);
          } catch (const std::exception& e) {
            stderr_line("exit step " + name + " failed: " + e.what());
          }
          out->set_value();
        }(std::move(step), done, std::string(name)),
        std::string(name));
  finished.get();
}

void on_final_exit(const fw::AppHandle& app, const QuitState& quit) {
  // An automation run that the steps below stop is left running, for the next start to record as
  // interrupted by the closing app rather than as failing.
  if (auto automations = app.try_state<scheduler::AutomationServices>()) automations->exiting->store(true);
  // A replay of this process would go on driving the desktop through the whole exit, and its worker is
  // waited for only briefly at the end: it is told to stop first, so it winds down while the rest closes.
  if (auto flags = app.try_state<cua::ReplayFlags>()) flags->stop.store(true);
  if (auto replays = app.try_state<cua::InProcessReplayQueue>()) cua::cancel_every_replay_run_in(*replays);
  // A running export is told to stop and removes its partial file before anything it reads goes away.
  run_to_completion(app, close_and_wait_timeline_exports(app), "timeline export");
  // Capture ends before memory closes the write queue its frames and audio are stored through: a frame
  // stored after that would leave its picture without a row. The audio threads read the capture's switches
  // and hand buffers to the memory runtime's work.
  if (auto state = app.try_state<capture::CaptureState>()) capture::end_timeline_capture(*state);
  // The adapters stop first (each waited for at most 10 s, then aborted), so the conversation workers see no
  // new message.
  if (auto supervisor = app.try_state<channels::ChannelSupervisor>()) {
    run_to_completion(app, supervisor->stop_all(), "channel adapters");
  }
  run_to_completion(app, channels::shutdown_channel_conversations(app), "channel conversations");
  if (auto broker = app.try_state<cua::ComputerUseBrokerState>()) cua::shutdown_computer_use_broker(*broker);
  shutdown_computer_use_overlay(app);
  if (auto runtime = app.try_state<codex::CodexRuntimeState>()) {
    run_to_completion(app, codex::stop_codex_runtime_at_exit(std::move(runtime)), "agent runtime");
  }
  // A ChatGPT sign-in under way lets go of its listener while the runtime still runs.
  if (auto login = app.try_state<auth::ChatgptLogin>()) run_to_completion(app, login->stop(), "ChatGPT sign-in");
  // Once the agent can call no more tools, each provider is told its session has ended.
  if (auto managed = app.try_state<integrations::managed::ManagedIntegrationService>()) {
    run_to_completion(app, managed->close_provider_sessions(), "integration sessions");
  }
  // A database call that never returns, or a long queue, holds each close no longer than its limit.
  const std::chrono::milliseconds database_limit = program_timings(app).app.exit_database_close_limit;
  memory::shutdown_memory(app, database_limit, program_timings(app).app.exit_database_drain_limit);
  // The commands' and the audio ingest's timeline connection, once nothing that writes it is left.
  if (auto timeline = app.try_state<database::recall::SharedTimelineDb>()) {
    if (Status closed = timeline->close(database_limit); !closed) {
      stderr_line("the timeline database did not close: " + closed.error().what());
    }
  }
  // The analytics session ends before the local model servers stop: the outbox, the clean end and the
  // client's last delivery.
  if (auto analytics_state = app.try_state<analytics::AnalyticsState>()) {
    run_to_completion(app, analytics::end_analytics_session(analytics_state, quit.pending_exit_code),
                      "analytics session");
  }
  run_to_completion(app, models::routing::shutdown_routing_task(app), "routing");
  // The session has ended already; last, the app database is checkpointed (it is never closed).
  run_to_completion(app, analytics::finish_analytics_session(app, quit.pending_exit_code, database_limit),
                    "app database checkpoint");
  // Last, the threads that outlived their own owner, each ending already.
  if (auto threads = app.try_state<OwnedThreads>()) threads->stop_all();
}

}  // namespace

ExitRecordingHooks recorder_exit_hooks() {
  ExitRecordingHooks hooks;
  hooks.finish_recording = cua::record::finish_active_recording;
  hooks.checkpoint_draft = [](const fw::AppHandle& app) -> Status {
    auto drafts = app.try_state<cua::RecordingDraftState>();
    return drafts ? cua::persist_open_draft(*drafts) : Status{};
  };
  hooks.in_progress = cua::record::recording_in_progress;
  return hooks;
}

void handle_run_event(const fw::AppHandle& app, fw::RunEvent& event, QuitState& quit) {
  switch (event.kind()) {
    case fw::RunEventKind::ExitRequested:
      on_exit_requested(app, event, quit);
      break;
    case fw::RunEventKind::Exit:
      on_final_exit(app, quit);
      break;
    default:
      break;
  }
}

}  // namespace tavrin::app
