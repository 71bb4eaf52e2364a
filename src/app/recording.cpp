#include "app/recording.hpp"

#include "app/tray.hpp"
#include "cua/recording_draft/store.hpp"

namespace tavrin::app {

cua::record::RecordSessionOptions recording_session_options() {
  cua::record::RecordSessionOptions options;
  options.capture = cua::record::idle_capture();
  return options;
}

std::shared_ptr<cua::record::RecordingServices> recording_services() {
  auto services = std::make_shared<cua::record::RecordingServices>();
  services->capture = cua::record::idle_capture();
  services->refresh_tray = [](const platform::framework::AppHandle& app) { refresh_tray_menu(app); };
  services->cue = [](cua::record::RecordingCue cue) {
    // A desktop without a bell (or without a display) simply stays silent.
    if (cue == cua::record::RecordingCue::started) (void)cua::play_start_cue();
  };
  return services;
}

}  // namespace tavrin::app
