// The main window after creation: its start-up size and centring, the reveal once the interface is
// ready (or after an 8-second fallback), and the interface zoom (50 to 300 % in steps of 10) that is
// kept in window-zoom.json in the configuration folder and announced as "window-zoom-changed".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

namespace fw = platform::framework;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowZoomFile = "window-zoom.json";
inline constexpr std::string_view kWindowZoomChangedEvent = "window-zoom-changed";
inline constexpr std::chrono::seconds kStartupRevealFallback{8};

// The shared zoom and reveal state, one per process. Every field is guarded by `mutex`.
struct WindowZoom {
  enum Reveal : std::uint8_t { kNotRequested = 0, kPending = 1, kShown = 2 };

  std::mutex mutex;
  std::optional<std::filesystem::path> preferences_path;
  std::uint64_t revision = 0;
  double scale_factor = 1.0;
  std::uint16_t percent = 100;
  // The interface's title-bar settings: kept, though nothing on this platform draws with them.
  double titlebar_row_inset = 0.0;
  bool traffic_lights_visible = true;
  bool interface_ready = false;
  std::uint8_t reveal = kNotRequested;
};

struct WindowZoomSnapshot {
  std::uint16_t percent = 100;
  std::uint64_t revision = 0;
  double scale_factor = 1.0;

  // Members in the snapshot's own order: percent, revision, titlebarHeight, trafficLightInset, scaleFactor.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const WindowZoomSnapshot&, const WindowZoomSnapshot&) = default;
};

enum class ZoomAction { in, out, reset };

// The saved percent when it is 50 to 300 and a multiple of 10; otherwise (missing, unreadable,
// malformed) 100.
std::uint16_t read_saved_zoom(const std::filesystem::path& path);

// The window labelled "main", else any window; none when there is no window.
std::optional<fw::Window> main_window(const fw::AppHandle& app);

// Gives the main window its start-up size relative to its monitor and centres it.
void apply_startup_window_size(const fw::AppHandle& app);

// Starts the reveal fallback, loads the saved zoom and applies it to the main window.
[[nodiscard]] Status init_window_zoom(const fw::AppHandle& app,
                                      std::chrono::steady_clock::duration reveal_fallback = kStartupRevealFallback);

WindowZoomSnapshot window_zoom_snapshot(const fw::AppHandle& app);
[[nodiscard]] Result<WindowZoomSnapshot> apply_zoom_action(const fw::AppHandle& app, ZoomAction action);
void update_zoom_scale_factor(const fw::AppHandle& app, double scale_factor);

[[nodiscard]] Status reveal_main_window(const fw::AppHandle& app);
[[nodiscard]] Status mark_interface_ready(const fw::AppHandle& app);
[[nodiscard]] Status flush_main_window_reveal(const fw::AppHandle& app);

// The three desktop commands: decoded arguments in, the command's answer or failure text out.
[[nodiscard]] Result<nlohmann::ordered_json> get_window_zoom(const fw::AppHandle& app, const nlohmann::json& args);
[[nodiscard]] Result<nlohmann::ordered_json> change_window_zoom(const fw::AppHandle& app, const nlohmann::json& args);
[[nodiscard]] Result<nlohmann::json> window_zoom_ready(const fw::AppHandle& app, const nlohmann::json& args);

}  // namespace tavrin::app
