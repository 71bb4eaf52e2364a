#include "platform/framework/interface_channel.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>


namespace tavrin::platform::framework {

namespace {

struct ChannelRoutes {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const ChannelRoute>> routes;  // guarded by mutex
  std::uint64_t next = 1;                                              // guarded by mutex
};

ChannelRoutes& channel_routes() {
  static ChannelRoutes routes;
  return routes;
}

}  // namespace

std::string register_channel_route(ChannelRoute route) {
  ChannelRoutes& routes = channel_routes();
  std::lock_guard lock(routes.mutex);
  // A caller cannot name another caller's route: the bridge overwrites the route of every channel argument.
  std::string key = std::to_string(routes.next++);
  routes.routes.emplace(key, std::make_shared<const ChannelRoute>(std::move(route)));
  return key;
}

void remove_channel_route(const std::string& key) {
  ChannelRoutes& routes = channel_routes();
  std::lock_guard lock(routes.mutex);
  routes.routes.erase(key);
}

bool attach_channel_route(nlohmann::json& args, const std::string& key) {
  if (!args.is_object()) return false;
  bool any = false;
  for (auto& [name, value] : args.items()) {
    if (!value.is_object()) continue;
    auto id = value.find(kChannelKey);
    if (id == value.end() || !id->is_number_integer()) continue;
    value[std::string(kChannelRouteKey)] = key;
    any = true;
  }
  return any;
}

std::optional<InterfaceChannel> InterfaceChannel::from_argument(const nlohmann::json& argument) {
  if (!argument.is_object()) return std::nullopt;
  auto id = argument.find(kChannelKey);
  auto route = argument.find(kChannelRouteKey);
  if (id == argument.end() || !id->is_number_integer() || route == argument.end() || !route->is_string()) {
    return std::nullopt;
  }
  return InterfaceChannel(id->get<std::int64_t>(), route->get<std::string>());
}

bool InterfaceChannel::post(const nlohmann::ordered_json& message) const {
  std::shared_ptr<const ChannelRoute> route;
  {
    ChannelRoutes& routes = channel_routes();
    std::lock_guard lock(routes.mutex);
    auto it = routes.routes.find(route_);
    if (it == routes.routes.end()) return false;
    route = it->second;
  }
  return (*route)(id_, message);
}

}  // namespace tavrin::platform::framework
