#include "app/window_zoom.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/diag.hpp"
#include "app/fs_util.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavrin::app {
namespace {

constexpr std::string_view kMainWindowUnavailable = "Main window is unavailable";

std::shared_ptr<WindowZoom> zoom_state(const fw::AppHandle& app) { return app.state<WindowZoom>(); }

WindowZoomSnapshot snapshot_locked(const WindowZoom& zoom) {
  return WindowZoomSnapshot{zoom.percent, zoom.revision, zoom.scale_factor};
}

Status save_zoom(const std::filesystem::path& path, std::uint16_t percent) {
  if (!path.has_parent_path()) return fail("Window preferences have no parent directory");
  // The configuration folder is ours alone, like every folder of the program; kept elsewhere through a
  // link of its own, the file goes where the link leads.
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path folder, ensure_private_dir_through_link(path.parent_path()));
  return replace_file_via_temp(folder / path.filename(), "{\"percent\":" + std::to_string(percent) + "}");
}

void emit_snapshot(const fw::AppHandle& app, const WindowZoomSnapshot& snapshot) {
  ignore_error(app.emit(kWindowZoomChangedEvent, snapshot.to_json()), "no listener is no fault");
}

Task<void> retry_startup_reveal(fw::AppHandle app, std::chrono::steady_clock::duration delay) {
  co_await sleep_for(delay);
  auto zoom = zoom_state(app);
  bool pending;
  {
    std::lock_guard lock(zoom->mutex);
    pending = !zoom->interface_ready || zoom->reveal != WindowZoom::kShown;
  }
  if (!pending) co_return;
  // The fallback of a start whose interface never said it was ready: worth the log, not the terminal.
  log_line(LogLevel::info, "window: ", "retrying the pending startup reveal", LogReach::log_only);
  if (auto shown = mark_interface_ready(app); !shown) {
    stderr_line("window: startup reveal failed: " + shown.error().what());
  }
}

}  // namespace

nlohmann::ordered_json WindowZoomSnapshot::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["percent"] = percent;
  out["revision"] = revision;
  out["titlebarHeight"] = 36.0;
  out["trafficLightInset"] = 0.0;
  out["scaleFactor"] = scale_factor;
  return out;
}

std::uint16_t read_saved_zoom(const std::filesystem::path& path) {
  auto text = read_state_file(path, 64 * 1024);
  if (!text) return 100;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return 100;
  const nlohmann::json& doc = *parsed;
  auto it = doc.find("percent");
  if (it == doc.end() || !it->is_number_unsigned()) return 100;
  const auto value = it->get<std::uint64_t>();
  if (value < 50 || value > 300 || value % 10 != 0) return 100;
  return static_cast<std::uint16_t>(value);
}

std::optional<fw::Window> main_window(const fw::AppHandle& app) {
  if (auto main = app.get_window(kMainWindowLabel)) return main;
  auto all = app.windows();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void apply_startup_window_size(const fw::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return;
  std::optional<fw::Monitor> monitor;
  if (auto current = window->current_monitor(); current && *current) monitor = **current;
  if (!monitor) {
    if (auto primary = app.primary_monitor()) monitor = *primary;
  }
  if (monitor) {
    const double width = monitor->work_area_size.width / monitor->scale_factor;
    const double height = monitor->work_area_size.height / monitor->scale_factor;
    if (std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0) {
      fw::LogicalSize size{std::max(std::min(0.85 * width, 1200.0), std::min(width, 800.0)),
                           std::max(std::min(0.85 * height, 800.0), std::min(height, 600.0))};
      if (auto resized = window->set_size(size); !resized) {
        stderr_line("window: failed to apply monitor-relative startup size: " + resized.error().what());
      }
    }
  }
  if (auto centred = window->center(); !centred) {
    stderr_line("window: failed to center main window: " + centred.error().what());
  }
}

Status init_window_zoom(const fw::AppHandle& app, std::chrono::steady_clock::duration reveal_fallback) {
  spawn(app.executor(), retry_startup_reveal(app, reveal_fallback), "startup reveal");
  TAVRIN_ASSIGN_OR_RETURN(auto config_dir, app.app_config_dir());
  auto zoom = zoom_state(app);
  std::uint16_t percent;
  {
    std::lock_guard lock(zoom->mutex);
    zoom->preferences_path = config_dir / kWindowZoomFile;
    zoom->percent = read_saved_zoom(*zoom->preferences_path);
    ++zoom->revision;
    percent = zoom->percent;
  }
  auto window = main_window(app);
  if (!window) return fail(std::string(kMainWindowUnavailable));
  if (auto scale = window->scale_factor()) update_zoom_scale_factor(app, *scale);
  if (auto applied = window->set_zoom(percent / 100.0); !applied) {
    std::lock_guard lock(zoom->mutex);
    zoom->percent = 100;
    ++zoom->revision;
    return applied;
  }
  return {};
}

WindowZoomSnapshot window_zoom_snapshot(const fw::AppHandle& app) {
  auto zoom = zoom_state(app);
  std::lock_guard lock(zoom->mutex);
  return snapshot_locked(*zoom);
}

Result<WindowZoomSnapshot> apply_zoom_action(const fw::AppHandle& app, ZoomAction action) {
  auto window = main_window(app);
  if (!window) return fail(std::string(kMainWindowUnavailable));
  auto zoom = zoom_state(app);
  WindowZoomSnapshot changed;
  {
    // Held across the web view change and the file write, so concurrent changes run one after another.
    std::unique_lock lock(zoom->mutex);
    const std::uint16_t current = zoom->percent;
    std::uint16_t target = 100;
    switch (action) {
      case ZoomAction::in:
        target = static_cast<std::uint16_t>(std::min<unsigned>(current + 10u, 300u));
        break;
      case ZoomAction::out:
        target = static_cast<std::uint16_t>(std::max<int>(current < 10 ? 0 : current - 10, 50));
        break;
      case ZoomAction::reset:
        target = 100;
        break;
    }
    if (target == current) return snapshot_locked(*zoom);
    if (!zoom->preferences_path) return fail("Could not locate window preferences");
    TAVRIN_RETURN_IF_ERROR(window->set_zoom(target / 100.0));
    if (auto saved = save_zoom(*zoom->preferences_path, target); !saved) {
      (void)window->set_zoom(current / 100.0);
      return std::unexpected(std::move(saved).error());
    }
    zoom->percent = target;
    ++zoom->revision;
    changed = snapshot_locked(*zoom);
  }
  emit_snapshot(app, changed);
  return changed;
}

void update_zoom_scale_factor(const fw::AppHandle& app, double scale_factor) {
  if (!std::isfinite(scale_factor) || scale_factor <= 0) return;
  auto zoom = zoom_state(app);
  WindowZoomSnapshot changed;
  {
    std::lock_guard lock(zoom->mutex);
    if (zoom->scale_factor == scale_factor) return;
    zoom->scale_factor = scale_factor;
    ++zoom->revision;
    changed = snapshot_locked(*zoom);
  }
  if (main_window(app)) emit_snapshot(app, changed);
}

Status reveal_main_window(const fw::AppHandle& app) {
  auto zoom = zoom_state(app);
  {
    std::lock_guard lock(zoom->mutex);
    zoom->reveal = WindowZoom::kPending;
  }
  return flush_main_window_reveal(app);
}

Status mark_interface_ready(const fw::AppHandle& app) {
  auto zoom = zoom_state(app);
  {
    std::lock_guard lock(zoom->mutex);
    zoom->interface_ready = true;
  }
  return flush_main_window_reveal(app);
}

Status flush_main_window_reveal(const fw::AppHandle& app) {
  auto zoom = zoom_state(app);
  std::uint8_t requested;
  {
    std::lock_guard lock(zoom->mutex);
    if (!zoom->interface_ready) return {};
    requested = zoom->reveal;
    zoom->reveal = WindowZoom::kShown;
  }
  if (requested == WindowZoom::kShown) return {};
  const bool explicit_request = requested == WindowZoom::kPending;
  auto perform = [&]() -> Status {
    auto window = main_window(app);
    if (!window) return fail(std::string(kMainWindowUnavailable));
    if (explicit_request) {
      if (auto restored = window->unminimize(); !restored) {
        stderr_line("window: failed to unminimize main window: " + restored.error().what());
      }
    }
    TAVRIN_RETURN_IF_ERROR(window->show());
    if (explicit_request) TAVRIN_RETURN_IF_ERROR(window->set_focus());
    return {};
  };
  Status done = perform();
  if (!done) {
    std::lock_guard lock(zoom->mutex);
    // A request that arrived meanwhile has set the state to pending itself.
    zoom->reveal = (explicit_request || zoom->reveal == WindowZoom::kPending) ? WindowZoom::kPending
                                                                              : WindowZoom::kNotRequested;
  }
  return done;
}

Result<nlohmann::ordered_json> get_window_zoom(const fw::AppHandle& app, const nlohmann::json& /*args*/) {
  return window_zoom_snapshot(app).to_json();
}

Result<nlohmann::ordered_json> change_window_zoom(const fw::AppHandle& app, const nlohmann::json& args) {
  static constexpr std::string_view kExpected = "expected one of `in`, `out`, `reset`";
  auto it = args.is_object() ? args.find("action") : args.end();
  if (!args.is_object() || it == args.end()) {
    return fail("invalid args `action` for command `change_window_zoom`: command change_window_zoom missing "
                "required key action", "invalid_args");
  }
  if (!it->is_string()) {
    return fail("invalid args `action` for command `change_window_zoom`: invalid type: " +
                    std::string(it->type_name()) + ", " + std::string(kExpected),
                "invalid_args");
  }
  const std::string text = it->get<std::string>();
  ZoomAction action;
  if (text == "in") {
    action = ZoomAction::in;
  } else if (text == "out") {
    action = ZoomAction::out;
  } else if (text == "reset") {
    action = ZoomAction::reset;
  } else {
    return fail("invalid args `action` for command `change_window_zoom`: unknown variant `" + text + "`, " +
                    std::string(kExpected),
                "invalid_args");
  }
  TAVRIN_ASSIGN_OR_RETURN(auto snapshot, apply_zoom_action(app, action));
  return snapshot.to_json();
}

Result<nlohmann::json> window_zoom_ready(const fw::AppHandle& app, const nlohmann::json& /*args*/) {
  TAVRIN_RETURN_IF_ERROR(mark_interface_ready(app));
  return nlohmann::json(nullptr);
}

}  // namespace tavrin::app
