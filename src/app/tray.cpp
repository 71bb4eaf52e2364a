#include "app/tray.hpp"

#include "cua/record/session.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "accounts/ui_locale.hpp"
#include "analytics/analytics.hpp"
#include "app/capture_pause.hpp"
#include "app/capture_start.hpp"
#include "app/diag.hpp"
#include "app/window_zoom.hpp"
#include "app/workflow_replays.hpp"
#include "capture/timeline_capture.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/infra/runtime.hpp"
#include "app/computer_use.hpp"
#include "cua/replay_flags.hpp"
#include "cua/workflows.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/routing/mod.hpp"
#include "platform/file_lock.hpp"
#include "platform/framework/plugins.hpp"
#include "platform/notifications.hpp"
#include "platform/unique_fd.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::app {

namespace {

constexpr std::string_view kReplayPrefix = "replay-workflow:";

void notify(const fw::AppHandle& app, std::string_view english_body) {
  show_desktop_notification(app, kNotificationTitle, translate(app, english_body));
}

void reveal_from_tray(const fw::AppHandle& app) {
  if (auto shown = reveal_main_window(app); !shown) {
    stderr_line("window: failed to reveal main window: " + shown.error().what());
  }
}

Status set_launch_at_login(const fw::AppHandle& app, bool enable) {
  auto manager = app.try_state<fw::AutoLaunchManager>();
  if (!manager) return fail("launch at login is unavailable");
  return enable ? manager->enable() : manager->disable();
}

bool recording_active(const fw::AppHandle& app) {
  return cua::record::recording_in_progress(app) || workflow_session_active(cua::WorkflowSessionKind::record);
}

// A replay of this process (its flags kept with the application) or of a session process.
bool replay_active(const fw::AppHandle& app) {
  auto flags = app.try_state<cua::ReplayFlags>();
  return (flags && flags->running.load()) || workflow_session_active(cua::WorkflowSessionKind::replay);
}

void start_capture(const fw::AppHandle& app) {
  if (!app.try_state<memory::MemoryRuntime>()) {
    stderr_line("tray: cannot start Timeline capture; memory state is unavailable");
    notify(app, "Time machine recording could not start.");
    refresh_tray_menu(app);
    return;
  }
  if (Status started = start_recall_capture_in(app); !started) {
    stderr_line("tray: cannot start Timeline capture: " + started.error().what());
    // The catalogued sentence stays whole so that it is translated; the reason follows it as it is.
    show_desktop_notification(app, kNotificationTitle,
                              translate(app, "Time machine recording could not start.") + " " + started.error().what());
    refresh_tray_menu(app);
    return;
  }
  // The interface's Time machine switch follows a start made from here.
  if (Status emitted = app.emit("recall-enabled-changed", true); !emitted) {
    stderr_line("tray: failed to emit Timeline preference change: " + emitted.error().what());
  }
  notify(app, "Time machine recording started.");
  refresh_tray_menu(app);
}

void pause_capture(const fw::AppHandle& app, std::optional<std::int64_t> duration_ms) {
  std::optional<std::int64_t> until;
  if (duration_ms) {
    const std::int64_t now = now_epoch_ns(capture_pause_of(app)->clock());
    std::int64_t span;
    if (!__builtin_mul_overflow(*duration_ms, std::int64_t{1'000'000}, &span)) {
      std::int64_t end;
      if (!__builtin_add_overflow(now, span, &end)) until = end;
    }
  }
  apply_capture_pause(app, true, until);
  std::string_view label = "indefinite";
  if (duration_ms == 900000) label = "15m";
  if (duration_ms == 3600000) label = "1h";
  if (duration_ms == 86400000) label = "24h";
  capture_timemachine_toggle_event(app, "pause", label);
  if (auto end = capture_pause_state(app).pause_until) {
    spawn(app.executor(), watch_pause_expiry(app, *end), "pause expiry");
  }
  notify(app, "Time machine recording paused.");
  refresh_tray_menu(app);
}

void resume_from_tray(const fw::AppHandle& app) {
  apply_capture_pause(app, false, std::nullopt);
  capture_timemachine_toggle_event(app, "resume", "none");
  notify(app, "Time machine recording resumed.");
  refresh_tray_menu(app);
}

Task<void> read_workflow_titles(fw::AppHandle app, std::shared_ptr<cua::WorkflowTitleCache> titles,
                                std::vector<std::string> names) {
  auto read = [titles, names = std::move(names)] {
    for (const std::string& name : names) (void)titles->title(name);
  };
  co_await run_blocking(std::move(read));
  titles->end_reading();
  refresh_tray_menu(app);
}

Task<void> stop_recording_task(fw::AppHandle app) {
  auto stopped = co_await cua::record::stop_recording_session(app, std::nullopt, true);
  if (!stopped) {
    stderr_line("tray: stop workflow recording failed: " + stopped.error().what());
    notify(app, "Workflow recording could not be stopped.");
  } else if (!trim_unicode_space(*stopped).empty()) {
    notify(app, "Recording stopped. Add details and review in Tavrin.");
  } else {
    notify(app, "Workflow recording cancelled.");
  }
  refresh_tray_menu(app);
}

void stop_recording(const fw::AppHandle& app) {
  if (!cua::record::recording_in_progress(app) && workflow_session_active(cua::WorkflowSessionKind::record)) {
    if (auto failed = cua::request_record_session_stop(); !failed) {
      notify(app, "Workflow recording stop requested.");
    } else {
      stderr_line("tray: stop subprocess workflow recording failed: " + *failed);
      notify(app, "Workflow recording could not be stopped.");
    }
    refresh_tray_menu(app);
    return;
  }
  spawn(app.executor(), stop_recording_task(app), "stop recording");
}

void stop_replay(const fw::AppHandle& app) {
  if (auto flags = app.try_state<cua::ReplayFlags>(); flags && flags->running.load()) {
    flags->stop.exchange(true);
    notify(app, "Workflow replay stop requested.");
  } else if (auto failed = cua::request_replay_session_stop(); !failed) {
    notify(app, "Workflow replay stop requested.");
  } else {
    stderr_line("tray: stop subprocess workflow replay failed: " + *failed);
    notify(app, "Workflow replay could not be stopped.");
  }
  refresh_tray_menu(app);
}

void toggle_launch_at_login(const fw::AppHandle& app) {
  auto enabled = read_launch_at_login(app);
  if (!enabled) {
    stderr_line("tray: cannot toggle launch-at-login; state is unknown: " + enabled.error().what());
    notify(app, "Launch at login state could not be read.");
    refresh_tray_menu(app);
    return;
  }
  if (auto changed = set_launch_at_login(app, !*enabled); !changed) {
    stderr_line("tray: failed to update launch-at-login state: " + changed.error().what());
    notify(app, "Launch at login could not be updated.");
    refresh_tray_menu(app);
    return;
  }
  notify(app, *enabled ? "Launch at login disabled." : "Launch at login enabled.");
  refresh_tray_menu(app);
}

Task<void> stop_computer_use_task(fw::AppHandle app) {
  Task<Status> stopping = stop_computer_use(app);
  if (auto stopped = co_await std::move(stopping); !stopped) {
    stderr_line("tray: stop Computer Use failed: " + stopped.error().what());
  }
}

}  // namespace

std::shared_ptr<accounts::UiLocale> ui_locale_of(const fw::AppHandle& app) {
  return app.state_or_make<accounts::UiLocale>();
}

std::string translate(const fw::AppHandle& app, std::string_view english) {
  return accounts::translate_for_locale(ui_locale_of(app)->effective(), english);
}

Result<fw::Menu> build_tray_menu(const fw::AppHandle& app) {
  using fw::MenuItem;
  fw::Menu menu;
  auto& items = menu.items;
  items.push_back(MenuItem::item("show", translate(app, "Open Tavrin")));
  items.push_back(MenuItem::separator());
  if (computer_use_active(app)) {
    items.push_back(MenuItem::item("computer-use-stop", translate(app, "Stop Computer Use")));
    items.push_back(MenuItem::separator());
  }
  if (!app.state<capture::CaptureState>()->active.load()) {
    items.push_back(MenuItem::item("timeline-start", translate(app, "Start Time machine")));
  } else if (!capture_pause_state(app).paused) {
    items.push_back(MenuItem::submenu(translate(app, "Pause Time machine"),
                                      {MenuItem::item("timeline-pause-15m", translate(app, "15 minutes")),
                                       MenuItem::item("timeline-pause-1h", translate(app, "1 hour")),
                                       MenuItem::item("timeline-pause-24h", translate(app, "24 hours")),
                                       MenuItem::item("timeline-pause-manual", translate(app, "Until I turn it back on"))}));
  } else {
    items.push_back(MenuItem::item("timeline-resume", translate(app, "Resume Time machine")));
  }
  items.push_back(MenuItem::separator());
  const bool recording = recording_active(app);
  items.push_back(recording ? MenuItem::item("record-stop", translate(app, "Stop Recording"))
                            : MenuItem::item("record-start", translate(app, "Record Workflow")));
  if (replay_active(app)) {
    items.push_back(MenuItem::item("replay-stop", translate(app, "Stop Replay")));
  } else if (!recording) {
    std::vector<MenuItem> replay;
    if (auto names = cua::recent_workflow_names(10)) {
      auto titles = app.try_state<cua::WorkflowTitleCache>();
      std::vector<std::string> unread;
      for (const std::string& name : *names) {
        std::optional<std::string> kept = titles ? titles->kept(name) : cua::workflow_display_title(name).value_or(name);
        if (!kept) unread.push_back(name);
        replay.push_back(MenuItem::item(std::string(kReplayPrefix) + name, translate(app, "Replay") + " " + kept.value_or(name)));
      }
      // Until their titles are read, off this thread, the names stand in; the menu is built again after.
      if (!unread.empty() && titles->begin_reading()) {
        spawn(app.executor(), read_workflow_titles(app, titles, std::move(unread)), "tray workflow titles");
      }
    }
    if (replay.empty()) replay.push_back(MenuItem::item("replay-no-workflows", translate(app, "No Workflows"), false));
    items.push_back(MenuItem::submenu(translate(app, "Replay Workflow"), std::move(replay)));
  }
  items.push_back(MenuItem::separator());
  auto autostart = read_launch_at_login(app);
  items.push_back(MenuItem::item("autostart-toggle", translate(app, !autostart   ? "Launch at Login Unavailable"
                                                                    : *autostart ? "Disable Launch at Login"
                                                                                 : "Enable Launch at Login")));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::item("quit", translate(app, "Exit")));
  return menu;
}

void refresh_tray_menu(const fw::AppHandle& app) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) return;
  auto menu = build_tray_menu(app);
  Status set = menu ? tray->set_menu(std::move(*menu)) : Status(std::unexpected(menu.error()));
  if (!set) stderr_line("tray: failed to refresh menu: " + set.error().what());
}

Status install_tray(const fw::AppHandle& app) {
  TAVRIN_ASSIGN_OR_RETURN(auto menu, build_tray_menu(app));
  fw::Theme theme = fw::Theme::Light;
  if (auto window = main_window(app)) {
    if (auto window_theme = window->theme()) theme = *window_theme;
  }
  TAVRIN_ASSIGN_OR_RETURN(auto icon, tray_icon_image(theme));
  fw::TrayIconConfig config;
  config.id = std::string(kTrayId);
  config.icon = std::move(icon);
  if (auto installed = install_tray_icons(); !installed) {
    // A desktop's tray then draws the icon from the pixels the tray item carries.
    stderr_line("tray: the icon could not be installed into the icon theme: " + installed.error().what());
  } else {
    config.icon_name = tray_icon_name(theme);
  }
  config.tooltip = std::string(kTrayTooltip);
  config.menu = std::move(menu);
  config.on_menu_event = handle_tray_menu_event;
  config.on_tray_icon_event = handle_tray_icon_event;
  TAVRIN_RETURN_IF_ERROR(app.create_tray(std::move(config)));
  // The workflow titles the first menu began to read may have come in before the tray was there to take
  // them; built again, the menu shows what is read by now, and a reading still running rebuilds it after.
  refresh_tray_menu(app);
  return {};
}

void handle_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "show") {
    reveal_from_tray(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "computer-use-stop") {
    spawn(app.executor(), stop_computer_use_task(app), "stop computer use");
  } else if (id == "timeline-start") {
    start_capture(app);
  } else if (id == "timeline-pause-15m") {
    pause_capture(app, 900000);
  } else if (id == "timeline-pause-1h") {
    pause_capture(app, 3600000);
  } else if (id == "timeline-pause-24h") {
    pause_capture(app, 86400000);
  } else if (id == "timeline-pause-manual") {
    pause_capture(app, std::nullopt);
  } else if (id == "timeline-resume") {
    resume_from_tray(app);
  } else if (id == "record-start") {
    reveal_from_tray(app);
    ignore_error(app.emit("workflow:recording-open", nullptr), "no listener is no fault");
  } else if (id == "record-stop") {
    stop_recording(app);
  } else if (id == "replay-stop") {
    stop_replay(app);
  } else if (id == "autostart-toggle") {
    toggle_launch_at_login(app);
  } else if (id.size() >= kReplayPrefix.size() && id.starts_with(kReplayPrefix)) {
    spawn(app.executor(), replay_workflow_from_tray(app, id.substr(kReplayPrefix.size())), "tray replay");
  }
}

void handle_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event) {
  if (event.kind == fw::TrayIconEvent::Kind::DoubleClick && event.button == fw::MouseButton::Left) {
    reveal_from_tray(app);
  }
}

void handle_window_event(const fw::Window& window, fw::WindowEvent& event) {
  const fw::AppHandle app = window.app_handle();
  switch (event.kind()) {
    case fw::WindowEventKind::ThemeChanged:
      if (auto tray = app.tray_by_id(kTrayId)) {
        auto icon = tray_icon_image(event.theme());
        // Named only when it was named at start, that is, when its files are in the icon theme.
        auto current = tray->snapshot();
        std::string name = current && !current->icon_name.empty() ? tray_icon_name(event.theme()) : std::string();
        Status set = icon ? tray->set_icon(std::move(*icon), std::move(name)) : Status(std::unexpected(icon.error()));
        if (!set) stderr_line("tray: failed to load themed icon: " + set.error().what());
      }
      break;
    case fw::WindowEventKind::CloseRequested:
      if (window.label() != kMainWindowLabel) break;
      if (app.tray_by_id(kTrayId)) {
        event.prevent_close();
        (void)window.hide();
      } else {
        spawn(app.executor(), models::routing::shutdown_routing_task(app), "routing shutdown");
      }
      break;
    case fw::WindowEventKind::ScaleFactorChanged:
      if (window.label() == kMainWindowLabel) update_zoom_scale_factor(app, event.scale_factor());
      break;
    default:
      break;
  }
}

void show_desktop_notification(const fw::AppHandle& app, std::string_view title, std::string_view body) {
  auto notifications = app.try_state<fw::Notifications>();
  if (!notifications) return;
  Status shown = notifications->show(fw::Notification{std::string(title), std::string(body)});
  if (auto notifier = app.try_state<platform::DesktopNotifier>(); shown && notifier) {
    shown = notifier->show(title, body);
  }
  if (shown) {
    status::record_status_ok("notifications");
  } else {
    status::record_status_error("notifications", shown.error());
    stderr_line("tray: failed to show notification: " + shown.error().what());
  }
}

bool main_window_is_focused(const fw::AppHandle& app) {
  auto window = main_window(app);
  return window && window->is_focused().value_or(false);
}

Result<bool> read_launch_at_login(const fw::AppHandle& app) {
  auto manager = app.try_state<fw::AutoLaunchManager>();
  Result<bool> enabled = manager ? manager->is_enabled() : Result<bool>(fail("launch at login is unavailable"));
  if (!enabled) {
    stderr_line("tray: failed to read launch-at-login state: " + enabled.error().what());
    return fail(enabled.error().what());
  }
  return enabled;
}

void resume_capture(const fw::AppHandle& app, bool notify_user) {
  const CapturePauseState pause = capture_pause_state(app);
  if (!pause.paused || !pause.pause_until) return;
  if (*pause.pause_until > now_epoch_ns(capture_pause_of(app)->clock())) return;
  apply_capture_pause(app, false, std::nullopt);
  if (notify_user) notify(app, "Time machine recording resumed.");
  refresh_tray_menu(app);
}

void capture_timemachine_toggle_event(const fw::AppHandle& app, std::string_view action,
                                      std::string_view pause_duration) {
  auto state = app.try_state<analytics::AnalyticsState>();
  if (!state) return;
  nlohmann::json properties = nlohmann::json::object();
  properties["action"] = action;
  properties["pause_duration"] = pause_duration;
  properties["outcome"] = "success";
  if (auto queued = analytics::capture_analytics_event(*state, "timemachine_capture_toggled", std::move(properties));
      !queued) {
    log_line(LogLevel::warn, "", "Time Machine tray analytics capture failed: " + queued.error().what());
  }
}

bool workflow_session_active(cua::WorkflowSessionKind kind) {
  auto dir = cua::session_control_dir();
  if (!dir) return false;
  const auto path = cua::session_lock_path(*dir, kind);
  // Opened for reading only, as a session's lock file may be read-only to us; a session holds its lock
  // exclusively, so even a shared attempt fails exactly while one runs. Closing releases what we took.
  // Anything but a regular file there (a FIFO would stop this thread on open) holds no session.
  auto fd = platform::open_lock_file(path, platform::LockOpen::read_only);
  if (!fd) return false;
  auto locked = platform::try_lock_shared(fd->get());
  return locked && !*locked;
}

}  // namespace tavrin::app
