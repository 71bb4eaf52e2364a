// The status probes that ask over HTTP: the cached endpoint probe (one request per key at a time, each
// answer kept 20 s), the custom provider checks on it, the update feed, the local servers' health and the
// memory bridge's live check.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/http_environment.hpp"
#include "core/runtime.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/strategy.hpp"
#include "status/builders.hpp"

namespace tavrin::status {

// The HTTP clients the probes share, each made on its first use from what the extra CA file's record
// trusts then, and kept for the owner's life: the report's state makes one for its probes.
class ProbeClients {
 public:
  explicit ProbeClients(std::shared_ptr<ExtraCaFiles> ca_files = nullptr);
  ~ProbeClients();
  ProbeClients(const ProbeClients&) = delete;
  ProbeClients& operator=(const ProbeClients&) = delete;

  // TLS 1.2 or newer, no redirects, the environment's proxy; each request sets its limit.
  const Result<HttpClient>& endpoint_client();
  // The local servers' client, which also trusts the local CA and never goes through a proxy.
  const Result<HttpClient>& health_client();

 private:
  struct Clients;
  const std::shared_ptr<ExtraCaFiles> ca_files_;
  const std::unique_ptr<Clients> clients_;
};

struct EndpointProbeRequest {
  std::string key{};
  std::string url{};
  std::optional<std::string> bearer{};  // secret: sent, never logged
  bool head = false;
  bool provider = false;
  // Asked with in place of the probes' own client: a peer that is reached through a client of its own
  // (the maker cloud's) is checked the way it is used.
  std::optional<HttpClient> client{};
  // When another probe of the key is running and no earlier answer is kept, send a request of its own
  // rather than answer `timed_out` at once: for a caller that shows a time-out to the user as one.
  bool own_request_when_busy = false;
};

struct EndpointProbeOutcome {
  enum class Kind : std::uint8_t { response, model_list, failed, timed_out, too_large };
  Kind kind = Kind::failed;
  bool models_ok = false;
  std::uint16_t status = 0;
  bool operator==(const EndpointProbeOutcome&) const = default;
};

inline constexpr std::size_t kEndpointCacheKeys = 64;
inline constexpr std::size_t kModelListLimit = 262'144;

// The answers of the cached endpoint probe by key, aged by the cache's clock; kept by the report's state.
class EndpointCache {
 public:
  struct Entry {
    std::mutex mutex;
    std::optional<std::pair<EndpointProbeOutcome, MonotonicTime>> stored;  // guarded by mutex
    std::atomic<bool> in_flight{false};
  };

  // `clients`: whose client the probes ask with, the report state's.
  explicit EndpointCache(std::shared_ptr<const Clock> clock = shared_real_clock(),
                         std::shared_ptr<ProbeClients> clients = std::make_shared<ProbeClients>())
      : clock_(std::move(clock)), clients_(std::move(clients)) {}
  const Clock& clock() const { return *clock_; }
  ProbeClients& clients() const { return *clients_; }
  // The key's entry, made when missing; the whole map is emptied first when a 65th key comes.
  std::shared_ptr<Entry> entry(const std::string& key);

 private:
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<ProbeClients> clients_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;  // guarded by mutex_
};

[[nodiscard]] Task<EndpointProbeOutcome> probe_endpoint_cached(EndpointCache& cache, EndpointProbeRequest request);
[[nodiscard]] Result<std::vector<std::string>> parse_model_list(const nlohmann::json& answer);

// --- custom providers ------------------------------------------------------------------------------

// A chat's routing target as its saved model selection names it.
struct ChatRoutingTarget {
  enum class Kind { strategy, model };
  Kind kind = Kind::model;
  std::string id{};  // strategy id or provider id
};

void add_active_provider(const std::vector<models::providers::Provider>& providers, std::string_view id,
                         std::vector<models::providers::Provider>& list);
std::vector<models::providers::Provider> select_active_providers(
    const models::providers::ProvidersFile& settings, const std::vector<models::routing::ComplexityStrategy>& strategies,
    const std::vector<ChatRoutingTarget>& chat_targets);
[[nodiscard]] Task<ProviderCheckResult> probe_custom_provider(EndpointCache& cache,
                                                              models::providers::Provider provider);

// --- update feed, local servers, memory bridge -----------------------------------------------------

[[nodiscard]] Task<UpdateFeedOutcome> update_feed_probe(EndpointCache& cache, std::optional<std::string> endpoint);

// The combined error text of one server's health request, the earlier error and its log's error lines.
[[nodiscard]] Task<std::optional<std::string>> server_health_probe(std::shared_ptr<ProbeClients> clients, bool expected,
                                                                   std::string base_url, std::string path,
                                                                   std::optional<std::string> log_name,
                                                                   std::optional<std::string> earlier_error);
// The newest (at most 4) error lines of the last 16 KiB of a log, newest first, joined and cut.
std::optional<std::string> log_error_excerpt(const std::string& path);
std::optional<std::string> profile_log_path(std::string_view name);

// Trusts the local authority alone, whatever the environment's extra CA file holds.
[[nodiscard]] Task<BridgeLiveOutcome> memory_bridge_health_probe(bool memory_running, std::optional<std::uint16_t> port);

}  // namespace tavrin::status
