// The desktop process's integration bridge: HTTPS on 127.0.0.1 at a port the system picks, under the
// local authority's certificate, where the MCP server mode (and the desktop itself) runs the agent's
// `integrations.*` tools in this process. Bodies are sealed under a key made at every start and stored
// with the port in the `integrations.bridge` secret; the seal is the caller's only proof.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto bridge, start_integration_bridge(executor, std::move(services)));
//   ... bridge->descriptor().port ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "integrations/bridge_protocol.hpp"
#include "platform/socket_peer.hpp"

namespace tavrin::database::app {
class SecretStore;
}

namespace tavrin::integrations {

inline constexpr std::size_t kBridgeRegistryCapacity = 256;
inline constexpr std::size_t kBridgeConcurrentCalls = 32;

// Request ids seen recently: started calls (while they run and for `retention` after), and ids cancelled
// before their call arrived. Never more than 256 entries; the mutex is held for the map work only.
class BridgeRequestRegistry {
 public:
  BridgeRequestRegistry(std::shared_ptr<const Clock> clock, std::chrono::seconds retention);

  // The entry's token, or the refusal's status: 400 (not a request id), 409 (already started), 429 (full
  // of entries that are not finished). With `start` cleared the token is cancelled.
  std::variant<CancelToken, int> register_request(std::string_view id, bool start);
  // The call under `id` ended: finished and restamped (a pruned entry is left alone).
  void finish(std::string_view id);
  std::size_t size() const;

 private:
  struct Entry {
    MonotonicTime stamp;
    CancelToken token;
    bool started = false;
    bool finished = false;
  };

  // Constant after construction.
  std::shared_ptr<const Clock> clock_;
  std::chrono::seconds retention_;

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

// One call of an integrations tool in this process: its JSON result or its error text.
using BridgeToolRunner =
    std::function<Task<Result<nlohmann::ordered_json>>(std::string name, nlohmann::json arguments)>;

struct BridgeTimings {
  std::chrono::milliseconds call_deadline{125'000};
  std::chrono::seconds retention{180};
};

struct IntegrationBridgeServices {
  BridgeToolRunner run_tool;
  // Where `integrations.bridge` is written.
  std::shared_ptr<const database::app::SecretStore> secrets;
  TlsServerIdentity tls;
  std::string ca_certificate_pem;
  std::shared_ptr<const Clock> clock = shared_real_clock();
  BridgeTimings timings{};
  // The account holding the other end of an accepted connection: one of another account than this process's
  // is closed before TLS or any read, as the program's other loopback servers do.
  std::function<Result<std::uint32_t>(int socket)> peer_uid = platform::peer_uid;
};

// The guard's 403 checks: an `Origin`, a "sec-fetch-" header, or a `Host` other than "127.0.0.1:<port>".
bool check_bridge_headers(const HttpHeaders& headers, std::uint16_t port);

class IntegrationBridge {
 public:
  struct State;
  IntegrationBridge(std::unique_ptr<HttpServer> server, std::shared_ptr<State> state);
  ~IntegrationBridge();
  IntegrationBridge(const IntegrationBridge&) = delete;
  IntegrationBridge& operator=(const IntegrationBridge&) = delete;

  const IntegrationBridgeDescriptor& descriptor() const;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

// Binds, makes the key, stores the descriptor and serves until the bridge is dropped. Errors: the bind's
// text, "Cannot secure integration bridge", the secret store's text.
[[nodiscard]] Task<Result<std::shared_ptr<IntegrationBridge>>> start_integration_bridge(
    Executor executor, IntegrationBridgeServices services);

}  // namespace tavrin::integrations
