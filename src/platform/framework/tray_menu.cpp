#include "platform/framework/tray_menu.hpp"

#include <algorithm>
#include <string_view>

namespace tavrin::platform::framework::sni_impl {
namespace {

// The icon sizes offered as pixels, for hosts that draw no named icon.
constexpr std::uint32_t kPixmapSizes[] = {16, 22, 24, 32, 48, 64, 128};

// An underscore marks the access key in a menu label; a label's own underscores are doubled.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

MenuModel::Change MenuModel::replace(const Menu& menu, std::vector<std::int32_t>& changed) {
  std::map<std::int32_t, MenuNode> nodes;
  nodes[0] = MenuNode{};
  add(menu.items, 0, "", nodes);
  changed.clear();
  Change change = Change::none;
  if (nodes.size() != nodes_.size()) change = Change::layout;
  for (const auto& [id, node] : nodes) {
    if (change == Change::layout) break;
    auto old = nodes_.find(id);
    if (old == nodes_.end() || !old->second.same_place(node)) {
      change = Change::layout;
    } else if (!(old->second == node)) {
      change = Change::properties;
      changed.push_back(id);
    }
  }
  nodes_ = std::move(nodes);
  if (change != Change::none) ++revision_;
  if (change == Change::layout) changed.clear();
  return change;
}

std::int32_t MenuModel::id_for(const std::string& key, const std::map<std::int32_t, MenuNode>& taken) {
  auto [it, fresh] = ids_.emplace(key, next_id_);
  if (fresh) ++next_id_;
  // Two entries of one menu under the same id: the second is placed by position instead.
  if (taken.contains(it->second)) return id_for(key + "#", taken);
  return it->second;
}

void MenuModel::add(const std::vector<MenuItem>& items, std::int32_t parent, const std::string& parent_key,
         std::map<std::int32_t, MenuNode>& nodes) {
  int separators = 0, submenus = 0;
  for (const MenuItem& item : items) {
    std::string key;
    switch (item.kind) {
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Check: key = "item:" + item.id; break;
      case MenuItem::Kind::Separator: key = parent_key + "/separator" + std::to_string(separators++); break;
      case MenuItem::Kind::Submenu: key = parent_key + "/submenu" + std::to_string(submenus++); break;
    }
    const std::int32_t id = id_for(key, nodes);
    MenuNode node;
    node.kind = item.kind;
    node.item_id = item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check ? item.id : "";
    node.label = item.text;
    node.enabled = item.enabled;
    node.checked = item.kind == MenuItem::Kind::Check && item.checked;
    nodes[id] = std::move(node);
    nodes[parent].children.push_back(id);
    if (item.kind == MenuItem::Kind::Submenu) add(item.items, id, key, nodes);
  }
}

GVariant* node_properties(std::int32_t id, const MenuNode& node, const std::vector<std::string>& names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto put = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    put("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  if (node.kind == MenuItem::Kind::Separator) {
    put("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  put("label", g_variant_new_string(menu_label(node.label).c_str()));
  put("enabled", g_variant_new_boolean(node.enabled));
  put("visible", g_variant_new_boolean(TRUE));
  if (node.kind == MenuItem::Kind::Check) {
    put("toggle-type", g_variant_new_string("checkmark"));
    put("toggle-state", g_variant_new_int32(node.checked ? 1 : 0));
  }
  if (node.kind == MenuItem::Kind::Submenu) put("children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

std::vector<std::string> string_list(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
  return out;
}

std::vector<Pixmap> pixmaps_of(const std::optional<Image>& icon) {
  std::vector<Pixmap> out;
  if (!icon || !validate_image(*icon)) return out;
  for (std::uint32_t size : kPixmapSizes) {
    if (size > std::max(icon->width, icon->height)) break;
    std::vector<std::uint8_t> rgba = scale_rgba(icon->width, icon->height, icon->rgba, size);
    Pixmap pixmap{static_cast<std::int32_t>(size), std::vector<std::uint8_t>(rgba.size())};
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      pixmap.argb[i] = rgba[i + 3];
      pixmap.argb[i + 1] = rgba[i];
      pixmap.argb[i + 2] = rgba[i + 1];
      pixmap.argb[i + 3] = rgba[i + 2];
    }
    out.push_back(std::move(pixmap));
  }
  return out;
}

GVariant* pixmap_array(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder array;
  g_variant_builder_init(&array, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& pixmap : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&array, "(ii@ay)", pixmap.size, pixmap.size, bytes);
  }
  return g_variant_builder_end(&array);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace tavrin::platform::framework::sni_impl
