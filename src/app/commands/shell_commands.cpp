// The shell's commands: title-bar settings, platform and languages, restart and update install,
// permissions (nothing on this platform asks for them), launch at login, and opening a file or the
// log folder with the system's handler.
#include <cmath>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/ui_locale.hpp"
#include "app/app_log.hpp"
#include "app/commands/bodies.hpp"
#include "app/file_read_policy.hpp"
#include "app/tray.hpp"
#include "app/window_zoom.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "platform/account_context.hpp"
#include "platform/desktop_session.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

CommandReply empty_reply() { return ordered_json(nullptr); }

ordered_json permission_status() {
  ordered_json out;
  out["accessibility"] = true;
  out["inputMonitoring"] = true;
  out["inputMonitoringNeedsRestart"] = false;
  out["screenRecording"] = true;
  out["screenRecordingNeedsRestart"] = false;
  out["microphone"] = true;
  out["automation"] = true;
  return out;
}

// A blocking job that ended abnormally answers the way the framework words a failed blocking task.
template <class F>
Task<CommandReply> on_blocking_pool(F work) {
  try {
    Task<ordered_json> running = run_blocking(std::move(work));
    ordered_json value = co_await std::move(running);
    co_return value;
  } catch (const std::exception& e) {
    co_return command_failure(std::string("blocking task failed: ") + e.what());
  }
}

}  // namespace

// ---- Window title bar -------------------------------------------------------------------------------------

CommandReply set_titlebar_row_inset(const CommandContext& ctx, const json& args) {
  const double inset = args.at("inset").get<double>();
  auto zoom = ctx.state<WindowZoom>();
  std::lock_guard lock(zoom->mutex);
  zoom->titlebar_row_inset = std::isfinite(inset) && inset > 0 ? inset : 0.0;
  return empty_reply();
}

CommandReply set_traffic_lights_visible(const CommandContext& ctx, const json& args) {
  auto zoom = ctx.state<WindowZoom>();
  std::lock_guard lock(zoom->mutex);
  zoom->traffic_lights_visible = args.at("visible").get<bool>();
  return empty_reply();
}

// ---- Platform, language, restart and update install ------------------------------------------------------

CommandReply get_platform(const CommandContext& /*ctx*/, const json& /*args*/) { return ordered_json("linux"); }

CommandReply get_system_languages(const CommandContext& /*ctx*/, const json& /*args*/) {
  ordered_json out = ordered_json::array();
  for (auto& tag : platform::preferred_ui_languages()) out.push_back(std::move(tag));
  return out;
}

CommandReply get_ui_locale_environment(const CommandContext& ctx, const json& /*args*/) {
  const accounts::LocaleState state = ui_locale_of(ctx.app())->state();
  ordered_json out;
  out["effectiveLocale"] = state.effective_locale;
  out["freshInstall"] = state.fresh_install;
  return out;
}

CommandReply set_ui_locale(const CommandContext& ctx, const json& args) {
  auto saved = ui_locale_of(ctx.app())->save(args.at("locale").get_ref<const std::string&>());
  if (!saved) return command_failure(saved.error().what());
  if (*saved) refresh_tray_menu(ctx.app());
  return empty_reply();
}

CommandReply relaunch_app(const CommandContext& ctx, const json& /*args*/) {
  ctx.app().restart();
  return empty_reply();
}

CommandReply prepare_update_install(const CommandContext& /*ctx*/, const json& /*args*/) {
  return null_reply(platform::begin_spawn_breakaway());
}

CommandReply finish_update_install(const CommandContext& /*ctx*/, const json& /*args*/) {
  return null_reply(platform::end_spawn_breakaway());
}

// ---- Permissions, the permission guide and desktop readiness ---------------------------------------------

CommandReply permission_granted(const CommandContext& /*ctx*/, const json& /*args*/) { return ordered_json(true); }

// Linux has no system share sheet: sharing writes the bundle and says where it is.
CommandReply share_supported(const CommandContext& /*ctx*/, const json& /*args*/) { return ordered_json(false); }

CommandReply get_cua_permission_status(const CommandContext& /*ctx*/, const json& /*args*/) {
  ordered_json out;
  for (const char* name : {"accessibility", "input_monitoring", "apple_events", "screen_recording", "microphone"}) {
    out[name] = true;
  }
  return out;
}

Task<CommandReply> get_permission_status(CommandContext /*ctx*/, json /*args*/) {
  auto check = [] { return permission_status(); };
  Task<CommandReply> checking = on_blocking_pool(std::move(check));
  co_return co_await std::move(checking);
}

Task<CommandReply> request_permission(CommandContext /*ctx*/, json /*args*/) {
  // Nothing on this platform gates these permissions: every request is granted without asking.
  auto request = [] { return ordered_json(true); };
  Task<CommandReply> requesting = on_blocking_pool(std::move(request));
  co_return co_await std::move(requesting);
}

CommandReply open_privacy_pane(const CommandContext& /*ctx*/, const json& /*args*/) {
  return command_failure("System Settings deep links are macOS-only");
}

CommandReply open_native_permission_guide(const CommandContext& /*ctx*/, const json& /*args*/) {
  return empty_reply();
}

CommandReply close_native_permission_guide(const CommandContext& /*ctx*/, const json& /*args*/) {
  return empty_reply();
}

CommandReply is_native_permission_guide_open(const CommandContext& /*ctx*/, const json& /*args*/) {
  return ordered_json(false);
}

// The broker's own probe, the one its desktop claims ask.
CommandReply desktop_readiness(const CommandContext& ctx, const json& /*args*/) {
  auto broker = ctx.app().try_state<cua::ComputerUseBrokerState>();
  return cua::desktop_state_json(cua::probe_desktop_state(broker ? broker->input_desktop : cua::InputDesktopProbe()));
}

// ---- Launch at login, opening files and the log folder ---------------------------------------------------

CommandReply get_launch_at_login_enabled(const CommandContext& ctx, const json& /*args*/) {
  auto enabled = read_launch_at_login(ctx.app());
  if (!enabled) return command_failure(enabled.error().what());
  return ordered_json(*enabled);
}

CommandReply set_launch_at_login_enabled(const CommandContext& ctx, const json& args) {
  auto manager = ctx.app().try_state<platform::framework::AutoLaunchManager>();
  if (!manager) return command_failure("launch at login is unavailable");
  const bool enable = args.at("enabled").get<bool>();
  if (auto changed = enable ? manager->enable() : manager->disable(); !changed) {
    return command_failure(changed.error().what());
  }
  refresh_tray_menu(ctx.app());
  return empty_reply();
}

CommandReply open_file(const CommandContext& ctx, const json& args) {
  // The opener is taken before the file is, as the command surface takes every state a command needs.
  auto opener = ctx.app().try_state<platform::framework::Opener>();
  if (!opener) return state_not_managed(ctx.command());
  const fs::path requested = args.at("path").get_ref<const std::string&>();
  // The read policy's extension list keeps the opener to documents: a launcher entry or a program named
  // here would otherwise be run by its default handler.
  auto file = open_file_for_read(requested);
  if (!file) return command_failure("open_file: " + file.error().what());
  // What the opener gets is where the checked file really lies, not the text the interface sent.
  auto final_path = resolve_final_path(file->get());
  if (!final_path) return command_failure("open_file: System opener requires a resolved file path");
  if (!final_path->is_absolute()) return command_failure("open_file: System opener requires an absolute file path");
  if (!is_valid_utf8(final_path->string())) return command_failure("open_file: File path is not valid Unicode");
  return null_reply(opener->open_path(*final_path));
}

CommandReply open_system_logs(const CommandContext& ctx, const json& /*args*/) {
  // Taken before the log folder is prepared: a refused call changes nothing.
  auto opener = ctx.app().try_state<platform::framework::Opener>();
  if (!opener) return state_not_managed(ctx.command());
  auto profile = platform::current_profile_dir();
  if (!profile) return command_failure(profile.error().what());
  const fs::path logs = *profile / "logs";
  if (auto prepared = archive_legacy_logs(logs); !prepared) return command_failure(prepared.error().what());
  return null_reply(opener->open_path(logs));
}

}  // namespace tavrin::app::commands
