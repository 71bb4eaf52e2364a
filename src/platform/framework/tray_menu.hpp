// The tray's published menu under the numeric ids of the menu protocol, and the icon pixels offered to
// hosts that draw no named icon, as GVariant values of the bus.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_icon.hpp"
#include "platform/framework/menu.hpp"

namespace tavrin::platform::framework::sni_impl {

// One entry of the published menu; 0 is the root.
struct MenuNode {
  MenuItem::Kind kind = MenuItem::Kind::Submenu;
  std::string item_id;  // what a click names, for plain and check items
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<std::int32_t> children;

  bool same_place(const MenuNode& other) const { return kind == other.kind && children == other.children; }
  bool operator==(const MenuNode&) const = default;
};

// The menu under the numeric ids the protocol uses. A host may click an id of a menu it read before the
// last rebuild, so an id is never given to another entry: clickable items keep theirs by their own id,
// the others by their place.
class MenuModel {
 public:
  enum class Change { none, properties, layout };

  Change replace(const Menu& menu, std::vector<std::int32_t>& changed);

  const MenuNode* node(std::int32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  std::uint32_t revision() const { return revision_; }
  const std::map<std::int32_t, MenuNode>& nodes() const { return nodes_; }

 private:
  std::int32_t id_for(const std::string& key, const std::map<std::int32_t, MenuNode>& taken);

  void add(const std::vector<MenuItem>& items, std::int32_t parent, const std::string& parent_key,
           std::map<std::int32_t, MenuNode>& nodes);

  std::map<std::string, std::int32_t> ids_;
  std::int32_t next_id_ = 1;
  std::map<std::int32_t, MenuNode> nodes_{{0, MenuNode{}}};
  std::uint32_t revision_ = 1;
};

GVariant* node_properties(std::int32_t id, const MenuNode& node, const std::vector<std::string>& names);
std::vector<std::string> string_list(GVariant* array);

struct Pixmap {
  std::int32_t size = 0;
  std::vector<std::uint8_t> argb;  // network byte order, as the protocol has it
};

std::vector<Pixmap> pixmaps_of(const std::optional<Image>& icon);
GVariant* pixmap_array(const std::vector<Pixmap>& pixmaps);
GVariant* empty_pixmaps();

}  // namespace tavrin::platform::framework::sni_impl
