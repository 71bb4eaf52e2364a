#include "app/computer_use.hpp"

#include "accounts/ui_locale.hpp"
#include "app/tray.hpp"
#include "cua/overlay.hpp"
#include "cua/presentation/app_host.hpp"
#include "cua/presentation/x11/x11_overlay.hpp"

namespace tavrin::app {

namespace fw = platform::framework;
namespace presentation = cua::presentation;

std::shared_ptr<presentation::ComputerUseOverlayState> new_computer_use_overlay_state(
    const fw::AppHandle& app, const std::shared_ptr<cua::ComputerUseBrokerState>& broker,
    std::shared_ptr<OwnedThreads> app_threads, presentation::PresentationTimings timings, std::shared_ptr<cua::pipeline::DesktopTools> tools) {
  cua::presentation::x11::OverlayOptions options;
  options.run_on_main_thread = presentation::main_thread_runner(app);
  options.app_threads = std::move(app_threads);
  auto windows = cua::presentation::x11::make_x11_overlay_windows({}, std::move(options), cua::cursor_swap_marker_path);
  presentation::PresentationHost host =
      presentation::framework_presentation_host(app, cua::pipeline::broker_presentation(broker), std::move(windows));
  std::weak_ptr<fw::detail::AppCore> core = app.core();
  host.notify = [core](const std::string& title, const std::string& text) {
    if (auto alive = core.lock()) show_desktop_notification(fw::AppHandle(alive), title, text);
  };
  host.translate = [locale = ui_locale_of(app)](std::string_view english) {
    return accounts::translate_for_locale(locale->effective(), english);
  };
  host.refresh_tray_menu = [core] {
    if (auto alive = core.lock()) refresh_tray_menu(fw::AppHandle(alive));
  };
  // Made before the application is built, which is when the framework settles on the process-wide
  // runtime unless given another.
  const Executor executor = app.executor() ? app.executor() : Runtime::global().executor();
  host.executor = executor;
  host.timings = timings;
  auto state = std::make_shared<presentation::ComputerUseOverlayState>(std::move(host));
  cua::pipeline::connect_desktop_pipeline(broker, state, std::move(tools), executor);
  return state;
}

Task<Status> stop_computer_use(fw::AppHandle app) {
  auto state = app.try_state<presentation::ComputerUseOverlayState>();
  if (!state) co_return fail("Computer Use is unavailable");
  Task<Status> stopping = presentation::stop_overlay_presentation(std::move(state));
  co_return co_await std::move(stopping);
}

bool computer_use_active(const fw::AppHandle& app) {
  auto state = app.try_state<presentation::ComputerUseOverlayState>();
  return state && presentation::computer_use_visibly_active(state);
}

void shutdown_computer_use_overlay(const fw::AppHandle& app) {
  if (auto state = app.try_state<presentation::ComputerUseOverlayState>()) presentation::close_overlay_state(state);
}

void repair_agent_cursor_at_start() {
  (void)cua::presentation::x11::repair_agent_cursor({}, cua::cursor_swap_marker_path);
}

}  // namespace tavrin::app
