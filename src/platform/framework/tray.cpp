#include "platform/framework/menu.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/framework/app_core.hpp"

namespace tavrin::platform::framework {

namespace tray_impl {

Error missing_tray(std::string_view id) {
  return Error("tray icon not found: " + short_excerpt(id, kQuotedInputBytes));
}

const MenuItem* find_item(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if ((item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) && item.id == id) return &item;
    if (item.kind == MenuItem::Kind::Submenu) {
      if (const MenuItem* found = find_item(item.items, id)) return found;
    }
  }
  return nullptr;
}

// Whether the item can be reached: a disabled submenu hides everything in it.
bool reachable_enabled(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if ((item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) && item.id == id) return item.enabled;
    if (item.kind == MenuItem::Kind::Submenu && item.enabled && reachable_enabled(item.items, id)) return true;
  }
  return false;
}

// The items a click can reach, each by its id and its text, for an answer to an id that names none.
void list_reachable(const std::vector<MenuItem>& items, std::vector<std::string>& out) {
  for (const auto& item : items) {
    if ((item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) && item.enabled) {
      out.push_back(item.id + " (" + short_excerpt(item.text, kQuotedInputBytes) + ")");
    }
    if (item.kind == MenuItem::Kind::Submenu && item.enabled) list_reachable(item.items, out);
  }
}

// "no menu item <id>" and the ids that would have worked: the user typed an item's text, or a slip.
Error missing_item(const Menu& menu, std::string_view item) {
  constexpr std::size_t kNamed = 12;
  std::vector<std::string> reachable;
  list_reachable(menu.items, reachable);
  std::string text = "no menu item " + short_excerpt(item, kQuotedInputBytes);
  if (reachable.empty()) return Error(text);
  text += "; the items are ";
  for (std::size_t i = 0; i < reachable.size() && i < kNamed; ++i) text += (i == 0 ? "" : ", ") + reachable[i];
  if (reachable.size() > kNamed) {
    text += " and " + std::to_string(reachable.size() - kNamed) + " more (tavrin-bridge --ui inspect lists them)";
  }
  return Error(text);
}

template <class Change>
Status change_tray(detail::AppCore& core, const std::string& id, Change change) {
  {
    std::lock_guard lock(core.ui_mutex);
    auto it = core.trays.find(id);
    if (it == core.trays.end()) return fail(missing_tray(id));
    TAVRIN_RETURN_IF_ERROR(change(it->second.snapshot));
  }
  core.tray_changed(id);
  return {};
}

// The tray a bridge action means: the named one, or the first when no name is given.
detail::TrayState* pick_tray(detail::AppCore& core, std::string_view tray_id) {
  if (tray_id.empty()) return core.trays.empty() ? nullptr : &core.trays.begin()->second;
  auto it = core.trays.find(tray_id);
  return it == core.trays.end() ? nullptr : &it->second;
}

}  // namespace tray_impl

MenuItem MenuItem::item(std::string id, std::string text, bool enabled) {
  return MenuItem{Kind::Item, std::move(id), std::move(text), enabled, false, {}};
}
MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
  return MenuItem{Kind::Check, std::move(id), std::move(text), enabled, checked, {}};
}
MenuItem MenuItem::separator() { return MenuItem{Kind::Separator, {}, {}, true, false, {}}; }
MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items, bool enabled) {
  return MenuItem{Kind::Submenu, {}, std::move(text), enabled, false, std::move(items)};
}

const MenuItem* Menu::find(std::string_view id) const { return tray_impl::find_item(items, id); }

Status validate_image(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail("invalid icon image", "invalid_input");
  }
  return {};
}

TrayIcon::TrayIcon(std::shared_ptr<detail::AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

Result<TraySnapshot> TrayIcon::snapshot() const {
  std::lock_guard lock(core_->ui_mutex);
  auto it = core_->trays.find(id_);
  if (it == core_->trays.end()) return fail(tray_impl::missing_tray(id_));
  return it->second.snapshot;
}

Status TrayIcon::set_menu(Menu menu) const {
  return tray_impl::change_tray(*core_, id_, [&](TraySnapshot& tray) -> Status {
    tray.menu = std::move(menu);
    ++tray.menu_revision;
    return {};
  });
}

Status TrayIcon::set_icon(Image icon, std::string icon_name) const {
  TAVRIN_RETURN_IF_ERROR(validate_image(icon));
  return tray_impl::change_tray(*core_, id_, [&](TraySnapshot& tray) -> Status {
    tray.icon = std::move(icon);
    tray.icon_name = std::move(icon_name);
    return {};
  });
}

Status TrayIcon::set_tooltip(std::string tooltip) const {
  return tray_impl::change_tray(*core_, id_, [&](TraySnapshot& tray) -> Status {
    tray.tooltip = std::move(tooltip);
    return {};
  });
}

// ---------------------------------------------------------------------------------------------------------------
// The tray side of AppHandle.

Result<TrayIcon> AppHandle::create_tray(TrayIconConfig config) const {
  if (config.id.empty()) return fail("a tray icon needs an id", "invalid_input");
  if (config.icon) TAVRIN_RETURN_IF_ERROR(validate_image(*config.icon));
  std::unique_lock lock(core_->ui_mutex);
  if (core_->trays.contains(config.id)) return fail("a tray icon with id " + config.id + " already exists");
  detail::TrayState state;
  state.snapshot = TraySnapshot{config.id, std::move(config.icon), std::move(config.tooltip), std::move(config.menu), 1,
                                std::move(config.icon_name)};
  state.on_menu_event = std::move(config.on_menu_event);
  state.on_tray_icon_event = std::move(config.on_tray_icon_event);
  core_->trays.emplace(config.id, std::move(state));
  lock.unlock();
  core_->tray_changed(config.id);
  return TrayIcon(core_, config.id);
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->ui_mutex);
  if (!core_->trays.contains(id)) return std::nullopt;
  return TrayIcon(core_, std::string(id));
}

std::vector<TrayIcon> AppHandle::trays() const {
  std::lock_guard lock(core_->ui_mutex);
  std::vector<TrayIcon> out;
  for (const auto& [id, state] : core_->trays) out.emplace_back(core_, id);
  return out;
}

Status AppHandle::remove_tray(std::string_view id) const {
  {
    std::lock_guard lock(core_->ui_mutex);
    auto it = core_->trays.find(id);
    if (it == core_->trays.end()) return fail(tray_impl::missing_tray(id));
    core_->trays.erase(it);
  }
  core_->tray_changed(id);
  return {};
}

std::uint64_t AppHandle::watch_trays(TrayWatcher watcher) const {
  std::lock_guard lock(core_->tray_watch_mutex);
  const std::uint64_t id = core_->next_tray_watch_id++;
  core_->tray_watchers.emplace(id, std::make_shared<TrayWatcher>(std::move(watcher)));
  return id;
}

void AppHandle::unwatch_trays(std::uint64_t id) const {
  std::lock_guard lock(core_->tray_watch_mutex);
  core_->tray_watchers.erase(id);
}

// ---------------------------------------------------------------------------------------------------------------
// User actions on the tray.

namespace detail {

void AppCore::tray_changed(std::string_view id) {
  std::vector<std::shared_ptr<TrayWatcher>> targets;
  {
    std::lock_guard lock(tray_watch_mutex);
    for (const auto& [key, watcher] : tray_watchers) targets.push_back(watcher);
  }
  for (const auto& watcher : targets) (*watcher)(id);
}

Status click_tray_menu(AppCore& core, std::string_view tray_id, std::string_view item) {
  MenuEventHandler handler;
  MenuEvent event;
  {
    std::lock_guard lock(core.ui_mutex);
    TrayState* tray = tray_impl::pick_tray(core, tray_id);
    if (!tray) return fail(tray_id.empty() ? Error("no tray icon") : tray_impl::missing_tray(tray_id));
    if (!tray->snapshot.menu.find(item)) return fail(tray_impl::missing_item(tray->snapshot.menu, item));
    if (!tray_impl::reachable_enabled(tray->snapshot.menu.items, item)) {
      return fail("menu item " + short_excerpt(item, kQuotedInputBytes) + " is disabled");
    }
    handler = tray->on_menu_event;
    event = MenuEvent{tray->snapshot.id, std::string(item)};
  }
  if (!handler) return {};
  auto self = core.shared_from_this();
  return core.post([self, handler = std::move(handler), event = std::move(event)] { handler(AppHandle(self), event); });
}

Status click_tray_icon(AppCore& core, std::string_view tray_id, MouseButton button, bool double_click) {
  TrayIconEventHandler handler;
  std::string id;
  {
    std::lock_guard lock(core.ui_mutex);
    TrayState* tray = tray_impl::pick_tray(core, tray_id);
    if (!tray) return fail(tray_id.empty() ? Error("no tray icon") : tray_impl::missing_tray(tray_id));
    handler = tray->on_tray_icon_event;
    id = tray->snapshot.id;
  }
  if (!handler) return {};
  auto self = core.shared_from_this();
  return core.post([self, handler = std::move(handler), id = std::move(id), button, double_click] {
    AppHandle app(self);
    if (double_click) {
      handler(app, TrayIconEvent{id, TrayIconEvent::Kind::DoubleClick, button, MouseButtonState::Up});
      return;
    }
    handler(app, TrayIconEvent{id, TrayIconEvent::Kind::Click, button, MouseButtonState::Down});
    handler(app, TrayIconEvent{id, TrayIconEvent::Kind::Click, button, MouseButtonState::Up});
  });
}

}  // namespace detail

}  // namespace tavrin::platform::framework
