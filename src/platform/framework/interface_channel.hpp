// Channels a command's caller opens to receive a stream of messages while the command runs (the chunks
// of a chat turn, say). The caller puts {"__channel": <n>} in the command's arguments; the bridge routes
// that argument to its connection, and the command posts on it until it answers:
//
//   auto chunks = InterfaceChannel::from_argument(app.channel_routes(), args["onChunk"]);
//   if (chunks) chunks->post(chunk);   // reaches the caller as {"channel": n, "message": chunk}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::platform::framework {

inline constexpr std::string_view kChannelKey = "__channel";
inline constexpr std::string_view kChannelRouteKey = "__route";

// Delivers one message on channel `n` of one caller; false once the caller is gone.
using ChannelRoute = std::function<bool(std::int64_t channel, const nlohmann::ordered_json& message)>;

// The routes of one application's callers that wait on a command, each under a key of its own.
class ChannelRoutes {
 public:
  // Registers a caller's route and answers its key; the key stays valid until removed.
  std::string add(ChannelRoute route);
  void remove(const std::string& key);
  // Null once removed.
  std::shared_ptr<const ChannelRoute> find(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const ChannelRoute>> routes_;  // guarded by mutex_
  std::uint64_t next_ = 1;                                               // guarded by mutex_
};

// Adds the route key to every top-level argument of the form {"__channel": <integer>}; true when any.
bool attach_channel_route(nlohmann::json& args, const std::string& key);

class InterfaceChannel {
 public:
  // None unless the argument is a routed channel.
  static std::optional<InterfaceChannel> from_argument(std::shared_ptr<const ChannelRoutes> routes,
                                                       const nlohmann::json& argument);
  std::int64_t id() const { return id_; }
  // False when the caller is gone or the command has answered; the message is then dropped.
  bool post(const nlohmann::ordered_json& message) const;

 private:
  InterfaceChannel(std::shared_ptr<const ChannelRoutes> routes, std::int64_t id, std::string route)
      : routes_(std::move(routes)), id_(id), route_(std::move(route)) {}
  std::shared_ptr<const ChannelRoutes> routes_;
  std::int64_t id_ = 0;
  std::string route_;
};

}  // namespace tavrin::platform::framework
