// Time machine capture control: start, stop, pause, whether capture runs, the microphone's status and the
// meeting in progress. Only a start with nothing to capture (or before memory runs) fails.
#include <nlohmann/json.hpp>

#include "app/capture_pause.hpp"
#include "app/capture_start.hpp"
#include "app/commands/bodies.hpp"
#include "app/tray.hpp"
#include "capture/timeline_capture.hpp"
#include "database/recall/timeline_db.hpp"

namespace tavrin::app::commands {

CommandReply start_recall_capture(const CommandContext& ctx, const json& /*args*/) {
  Status started = start_recall_capture_in(ctx.app());
  refresh_tray_menu(ctx.app());
  if (!started) return command_failure(started.error().what());
  return nullptr;
}

CommandReply stop_recall_capture(const CommandContext& ctx, const json& /*args*/) {
  stop_recall_capture_in(ctx.app());
  refresh_tray_menu(ctx.app());
  return nullptr;
}

CommandReply is_recall_capture_active(const CommandContext& ctx, const json& /*args*/) {
  return nlohmann::ordered_json(ctx.app().state<capture::CaptureState>()->active.load());
}

CommandReply get_audio_capture_status(const CommandContext& ctx, const json& /*args*/) {
  // A timed pause whose end has passed is over by the time the interface looks, watcher or not; the
  // interface shows it, so no notification.
  resume_capture(ctx.app(), false);
  return ctx.app().state<capture::CaptureState>()->audio_status.get().to_json();
}

CommandReply get_meeting_status(const CommandContext& ctx, const json& /*args*/) {
  const std::optional<std::string> app = ctx.app().state<capture::CaptureState>()->meetings.active_meeting_app();
  return capture::meeting_status_json(app.has_value(), app);
}

Task<CommandReply> recall_app_icon(CommandContext ctx, json args) {
  const std::string name = args.at("name").get<std::string>();
  // The lookup runs on the blocking pool: it keeps the state whose failures it records.
  std::shared_ptr<capture::CaptureState> state = ctx.app().state<capture::CaptureState>();
  capture::AppIconServices services{.db_dir = [] { return database::recall::timeline_db_dir(); },
                                    .extract = capture::extract_x11_app_icon,
                                    .failures = &state->icon_failures,
                                    .own_icon = program_icon_png};
  auto lookup = [state, services = std::move(services), name] { return capture::get_app_icon(services, name); };
  Result<std::optional<std::string>> icon = co_await run_blocking(std::move(lookup));
  if (!icon) co_return command_failure(icon.error().what());
  if (!*icon) co_return nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
  for (unsigned char byte : **icon) bytes.push_back(byte);
  co_return bytes;
}

CommandReply set_capture_paused(const CommandContext& ctx, const json& args) {
  const platform::framework::AppHandle app = ctx.app();
  const bool was_paused = capture_pause_state(app).paused;
  const bool paused = args.at("paused").get<bool>();
  // An end time that is not RFC 3339 leaves a pause without end.
  std::optional<std::int64_t> until;
  if (auto it = args.find("until"); paused && it != args.end() && it->is_string()) {
    until = parse_pause_end(it->get_ref<const std::string&>());
  }
  capture::AudioCaptureStatus status = apply_capture_pause(app, paused, until);
  if (paused) {
    if (auto end = capture_pause_state(app).pause_until) {
      spawn(app.executor(), watch_pause_expiry(app, *end), "pause expiry");
    }
  } else if (was_paused) {
    show_desktop_notification(app, kNotificationTitle, translate(app, "Time machine recording resumed."));
  }
  refresh_tray_menu(app);
  return status.to_json();
}

}  // namespace tavrin::app::commands
