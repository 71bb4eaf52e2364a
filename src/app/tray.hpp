// The tray icon "tavrin": its menu, rebuilt whole from the current state whenever that state may have
// changed, the actions behind each entry, the themed icon, desktop notifications, and the main
// window's events (close hides it while the tray exists).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/ui_locale.hpp"
#include "core/error.hpp"
#include "cua/broker.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/menu.hpp"

namespace tavrin::app {

namespace fw = platform::framework;

inline constexpr std::string_view kTrayId = "tavrin";
inline constexpr std::string_view kTrayTooltip = "Tavrin";
inline constexpr std::string_view kNotificationTitle = "Tavrin";

// Decodes the embedded icon for a desktop theme.
[[nodiscard]] Result<fw::Image> tray_icon_image(fw::Theme theme);
// The program's icon (the light theme's glyph) as a 128 x 128 PNG, as the Time machine shows it beside
// the program's own name; none when the embedded image does not decode.
std::optional<std::string> program_icon_png();
// The icon's name in the desktop's icon theme: "tavrin", the program's icon, and "tavrin-dark".
std::string tray_icon_name(fw::Theme theme);
// Installs both icons into the user's hicolor theme, where desktop entries and the desktop's tray
// find them by name.
[[nodiscard]] Status install_tray_icons();

[[nodiscard]] Result<fw::Menu> build_tray_menu(const fw::AppHandle& app);
void refresh_tray_menu(const fw::AppHandle& app);
// Builds the menu, picks the icon for the main window's theme and installs the tray icon; the icon is
// named for the desktop's icon theme when its files could be installed there.
[[nodiscard]] Status install_tray(const fw::AppHandle& app);

void handle_tray_menu_event(const fw::AppHandle& app, const fw::MenuEvent& event);
void handle_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);
void handle_window_event(const fw::Window& window, fw::WindowEvent& event);

// Shows one notification: recorded with the framework (what `--ui inspect` lists) and, when the program
// has a desktop notifier, on the desktop. Failures go to the "notifications" status cell and standard
// error only.
void show_desktop_notification(const fw::AppHandle& app, std::string_view title, std::string_view body);
// Whether the main window has the input focus; no main window, or a focus that cannot be read, is not.
bool main_window_is_focused(const fw::AppHandle& app);
[[nodiscard]] Result<bool> read_launch_at_login(const fw::AppHandle& app);
// Ends a pause whose end time has passed.
void resume_capture(const fw::AppHandle& app, bool notify);
void capture_timemachine_toggle_event(const fw::AppHandle& app, std::string_view action,
                                      std::string_view pause_duration);
// Whether a workflow session of that kind runs in another process (it holds the kind's lock file).
bool workflow_session_active(cua::WorkflowSessionKind kind);

// The application's interface language, made on first use (start-up loads it); every native text the
// application shows is in it.
std::shared_ptr<accounts::UiLocale> ui_locale_of(const fw::AppHandle& app);
// English text in, the application's interface language's text out.
std::string translate(const fw::AppHandle& app, std::string_view english);

}  // namespace tavrin::app
