#include "app/recording.hpp"

#include "core/log.hpp"

#include <mutex>

#include "app/tray.hpp"
#include "cua/record/live_capture.hpp"
#include "cua/replay/web/hub_page_link.hpp"
#include "cua/replay/web/web_recording.hpp"
#include "cua/agent/pipeline.hpp"
#include "cua/synth/model_calls.hpp"
#include "cua/recording_draft/store.hpp"
#include "cua/presentation/x11/stop_overlay_window.hpp"
#include "cua/startup.hpp"
#include "cua/web/hub.hpp"
#include "platform/x11/bell.hpp"

namespace tavrin::app {
namespace {

// The web side of a recording: the page driver of this process's hub when it runs one (the desktop), else a
// local client of the desktop process's hub.
cua::record::LiveCaptureOptions live_capture_options(HubOfProcess hub) {
  cua::record::LiveCaptureOptions options;
  options.browser = [hub](const cua::record::RecorderShared& shared, std::function<std::string()> foreground_app,
                          std::shared_ptr<cua::record::BrowserRecordingState> browser) {
    cua::replay::WebSessionServices services{
        // A recording is no replay: no replay stop flag ends its driver.
        .connect =
            [hub] {
              return cua::replay::connect_page_driver(
                  cua::replay::hub_page_driver_services(hub ? hub() : nullptr, cua::replay::ExtensionDriverOptions{}));
            },
        .foreground_app = std::move(foreground_app),
        // The recording goes on through the accessibility tree either way, so a page it cannot watch
        // (no extension, an app that is no browser) is detail for the log.
        .warn = [](std::string_view line) { log_line(LogLevel::info, "", line, LogReach::log_only); },
    };
    return cua::replay::record_web_session(std::move(services), shared.actions, shared.progress,
                                           std::move(browser));
  };
  return options;
}

// The page this process armed for a recording, through the desktop's own hub.
Task<void> disarm_page_of_hub(platform::framework::AppHandle app, std::chrono::milliseconds limit) {
  auto hub = app.try_state<cua::web::BrowserHub>();
  if (!hub) co_return;
  Task<void> disarming = cua::replay::disarm_recorded_page(hub->connected_hub_link(), limit);
  co_await std::move(disarming);
}

}  // namespace

cua::record::RecordSessionOptions recording_session_options(const TimingOverrides& timings,
                                                            std::shared_ptr<ExtraCaFiles> ca_files) {
  cua::record::RecordSessionOptions options;
  options.capture = cua::record::live_capture(live_capture_options({}));
  options.session = cua::workflow_session_timings(timings);
  models::routing::CompletionRoad road;
  road.routing = std::make_shared<models::routing::RouteServices>(std::move(ca_files));
  options.harness = cua::real_cua_services(std::move(road)).harness;
  return options;
}

namespace {

// The stop pill of the recording that runs. A new recording's pill replaces the last one, whose window is
// gone or going (its recording has stopped); the last is closed with the services.
struct StopOverlaySlot {
  std::mutex mutex;
  std::unique_ptr<cua::presentation::x11::StopOverlayWindow> window;  // guarded by mutex
};

}  // namespace

std::shared_ptr<cua::record::RecordingServices> recording_services(cua::HarnessServices harness, HubOfProcess hub) {
  auto services = std::make_shared<cua::record::RecordingServices>();
  services->capture = cua::record::live_capture(live_capture_options(std::move(hub)));
  services->show_stop_overlay = [slot = std::make_shared<StopOverlaySlot>(), watch = services->timings.overlay_watch](
                                    const platform::framework::AppHandle&, cua::record::SharedFlag stop_requested,
                                    cua::record::SharedFlag stopped) {
    auto window = cua::presentation::x11::open_x11_stop_overlay({.display = {}, .tick = std::chrono::milliseconds(400),
                                                                 .watch = watch},
                                                                std::move(stop_requested), std::move(stopped));
    std::unique_ptr<cua::presentation::x11::StopOverlayWindow> last;
    std::lock_guard lock(slot->mutex);
    last = std::exchange(slot->window, std::move(window));
  };
  services->refresh_tray = [](const platform::framework::AppHandle& app) { refresh_tray_menu(app); };
  services->disarm_browser = [](const platform::framework::AppHandle& app, std::chrono::milliseconds limit) {
    return disarm_page_of_hub(app, limit);
  };
  services->cue = [](cua::record::RecordingCue cue) {
    // A desktop without a bell (or without a display) simply stays silent.
    if (cue == cua::record::RecordingCue::started) {
      (void)cua::play_start_cue();
    } else {
      // The stop is told apart from the start by a louder bell.
      (void)platform::x11::ring_bell("", 100);
    }
  };
  services->synthesize = [harness = std::move(harness)](
                             cua::record::SynthesisJobInput input) -> Task<Result<cua::RecordingPreview>> {
    // Synthesis never fails as a whole: a model out of reach leaves the raw steps and a warning.
    Task<cua::RecordingPreview> made = cua::synthesize_preview(std::move(input.actions), std::move(input.context),
                                                               std::move(input.progress),
                                                               cua::default_synthesis_services(harness));
    co_return co_await std::move(made);
  };
  return services;
}

}  // namespace tavrin::app
