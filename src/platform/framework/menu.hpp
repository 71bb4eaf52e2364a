// The tray as a model: an icon image, a tooltip and a menu of items that the program rebuilds whole
// whenever what it shows changes. Menu clicks and icon clicks arrive as events on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::platform::framework {

namespace detail {
class AppCore;
}
class AppHandle;

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };

  Kind kind = Kind::Item;
  std::string id;  // empty for separators and submenus
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
  std::vector<MenuItem> items;  // submenus only

  static MenuItem item(std::string id, std::string text, bool enabled = true);
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> items, bool enabled = true);

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::vector<MenuItem> items;

  // The clickable item (plain or check) with this id, searched through submenus; null when none.
  const MenuItem* find(std::string_view id) const;

  friend bool operator==(const Menu&, const Menu&) = default;
};

// A decoded icon: width x height pixels of RGBA.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  friend bool operator==(const Image&, const Image&) = default;
};

struct MenuEvent {
  std::string tray_id;
  std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick };
  std::string tray_id;
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;  // clicks only: each click is Down, then Up
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;
// Told the id of a tray icon after it was created, changed or removed; called on the thread that made the
// change, with no lock of the framework held.
using TrayWatcher = std::function<void(std::string_view tray_id)>;

struct TrayIconConfig {
  std::string id;
  std::optional<Image> icon;
  std::string tooltip;
  Menu menu;
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_tray_icon_event;
  // The icon's name in the desktop's icon theme, for a desktop that draws named icons; empty: none.
  std::string icon_name;
};

struct TraySnapshot {
  std::string id;
  std::optional<Image> icon;
  std::string tooltip;
  Menu menu;
  // How many times the menu was set; tells a rebuild apart from no change.
  std::uint64_t menu_revision = 0;
  std::string icon_name;
};

// A handle to an installed tray icon; every operation fails with "tray icon not found: <id>" once it
// has been removed.
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<detail::AppCore> core, std::string id);

  const std::string& id() const { return id_; }
  [[nodiscard]] Result<TraySnapshot> snapshot() const;
  [[nodiscard]] Status set_menu(Menu menu) const;
  // The image and, for a desktop that draws named icons, its name in the icon theme (empty: none).
  [[nodiscard]] Status set_icon(Image icon, std::string icon_name = {}) const;
  [[nodiscard]] Status set_tooltip(std::string tooltip) const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string id_;
};

// An image whose pixel buffer matches its size, or "invalid icon image".
[[nodiscard]] Status validate_image(const Image& image);

}  // namespace tavrin::platform::framework
