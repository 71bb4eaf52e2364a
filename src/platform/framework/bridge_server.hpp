// Private to the framework: the running program's side of the interface bridge.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/framework/bridge.hpp"

namespace tavrin {
class HttpServer;
}

namespace tavrin::platform::framework::detail {

class AppCore;
struct BridgeState;

class BridgeServer {
 public:
  // Listens on 127.0.0.1 with a system-chosen port and writes bridge.json owner-only into the runtime
  // folder. Messages are handed to the event loop, so nothing is handled before it runs.
  [[nodiscard]] static Result<std::shared_ptr<BridgeServer>> start(const std::shared_ptr<AppCore>& core);
  ~BridgeServer();

  BridgeInfo info() const;
  // Connections that have shown the token.
  std::size_t clients() const;
  // Upgraded connections that have not shown the token yet.
  std::size_t waiting_for_token() const;
  void broadcast_event(std::string_view event, const nlohmann::ordered_json& payload);
  // Lets queued answers go out, closes every connection, stops listening and removes bridge.json. Before a
  // restart the file is left saying so instead, for the clients that come meanwhile.
  void stop(bool restarting = false);

 private:
  BridgeServer() = default;

  std::shared_ptr<BridgeState> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tavrin::platform::framework::detail
