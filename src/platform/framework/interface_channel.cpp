#include "platform/framework/interface_channel.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::platform::framework {

std::string ChannelRoutes::add(ChannelRoute route) {
  std::lock_guard lock(mutex_);
  // A caller cannot name another caller's route: the bridge overwrites the route of every channel argument.
  std::string key = std::to_string(next_++);
  routes_.emplace(key, std::make_shared<const ChannelRoute>(std::move(route)));
  return key;
}

void ChannelRoutes::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  routes_.erase(key);
}

std::shared_ptr<const ChannelRoute> ChannelRoutes::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : it->second;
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

std::optional<InterfaceChannel> InterfaceChannel::from_argument(std::shared_ptr<const ChannelRoutes> routes,
                                                                const nlohmann::json& argument) {
  if (routes == nullptr || !argument.is_object()) return std::nullopt;
  auto id = argument.find(kChannelKey);
  auto route = argument.find(kChannelRouteKey);
  if (id == argument.end() || !id->is_number_integer() || route == argument.end() || !route->is_string()) {
    return std::nullopt;
  }
  return InterfaceChannel(std::move(routes), id->get<std::int64_t>(), route->get<std::string>());
}

bool InterfaceChannel::post(const nlohmann::ordered_json& message) const {
  std::shared_ptr<const ChannelRoute> route = routes_->find(route_);
  return route != nullptr && (*route)(id_, message);
}

}  // namespace tavrin::platform::framework
