#include "app/quit.hpp"

#include <future>

#include "analytics/analytics.hpp"
#include "app/diag.hpp"
#include "app/tray.hpp"
#include "core/runtime.hpp"
#include "cua/broker.hpp"
#include "cua/overlay.hpp"
#include "cua/workflows.hpp"

namespace tavrin::app {
namespace fw = platform::framework;
namespace {

void on_exit_requested(const fw::AppHandle& app, fw::RunEvent& event, QuitState& quit) {
  const std::optional<int> code = event.code();
  if (quit.pending_exit_code == fw::kRestartExitCode) return;
  if (quit.saving->load()) {
    event.prevent_exit();
    return;
  }
  if (auto saved = cua::checkpoint_recording_draft(); !saved) {
    const bool restart = code == fw::kRestartExitCode;
    if (restart || quit.warned->exchange(true)) {
      stderr_line("recording draft not saved before exit: " + saved.error().what());
    } else {
      event.prevent_exit();
      show_desktop_notification(app, translate("Recording could not be saved"),
                                saved.error().what() + " " + translate("Quit again to close Tavrin without it."));
      return;
    }
  }
  quit.pending_exit_code = code;
}

// Runs the final exit's asynchronous steps on the runtime while the event-loop thread waits.
void run_to_completion(const fw::AppHandle& app, Task<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  spawn(app.executor(), [](Task<void> inner, std::shared_ptr<std::promise<void>> out) -> Task<void> {
    co_await std::move(inner);
    out->set_value();
  }(std::move(task), done), "exit step");
  finished.get();
}

void on_final_exit(const fw::AppHandle& app, const QuitState& quit) {
  if (auto broker = app.try_state<cua::ComputerUseBrokerState>()) cua::stop_computer_use_broker(*broker);
  cua::shutdown_computer_use_overlay(app);
  // Its last step checkpoints the app database; the database itself is never closed.
  run_to_completion(app, analytics::finish_analytics_session(app, quit.pending_exit_code));
}

}  // namespace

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
