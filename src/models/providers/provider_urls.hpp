// Where a model provider's API is reached: one rule set that accepts and normalises every provider base
// URL, the two process-wide clients that carry every provider call (HTTPS, and plain HTTP to this
// machine), and the key that requests to the app's own on-device servers carry.
//
//   TAVRIN_ASSIGN_OR_RETURN(ProviderClient chosen, provider_client_for_url(record.base_url.value_or("")));
//   HttpClientRequest request("GET", chosen.base_url + "/models");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_client.hpp"

namespace tavrin::models::providers {

inline constexpr std::string_view kProviderUrlQuery = "Provider URLs cannot contain a query or fragment";
inline constexpr std::string_view kProviderClientFailed = "Cannot create provider connection";

// The shared URL rules, then no query or fragment (not even a lone '?' or '#'), then every trailing '/'
// removed.
[[nodiscard]] Result<std::string> normalize_provider_base_url(std::string_view base_url);

struct ProviderClient {
  std::string base_url;  // normalised
  HttpClient client;     // shared by every caller of its class
};

// The two clients of one set: the loopback client for "http://" and the HTTPS client for anything else.
// Each is built once, by `build`; a failed build answers "Cannot create provider connection" for the
// rest of the set's life.
class ProviderClients {
 public:
  using Builder = std::function<Result<HttpClient>(HttpClientConfig config)>;
  ProviderClients();  // builds with HttpClient::create
  // Builds with HttpClient::create, trusting the extra CA file as `ca_files` keeps it.
  explicit ProviderClients(std::shared_ptr<ExtraCaFiles> ca_files);
  explicit ProviderClients(Builder build);
  ~ProviderClients();
  ProviderClients(const ProviderClients&) = delete;
  ProviderClients& operator=(const ProviderClients&) = delete;

  // The normalised URL with the client of its class.
  [[nodiscard]] Result<ProviderClient> for_url(std::string_view base_url);

 private:
  struct Slots;
  Builder build_;
  std::unique_ptr<Slots> slots_;
};

// The process's own set, which carries every provider call, made by the first call with its `ca_files`: the
// desktop's start-up makes that call with the process's record, before any provider call.
ProviderClients& process_provider_clients(const std::shared_ptr<ExtraCaFiles>& ca_files = nullptr);
[[nodiscard]] Result<ProviderClient> provider_client_for_url(std::string_view base_url);

// The configuration of a provider client for the class of `normalized_base_url`: TLS 1.2 or newer, no
// redirects; no proxy at all for plain HTTP, HTTPS only (system proxy) for the rest.
HttpClientConfig provider_client_builder(std::string_view normalized_base_url, HttpClientConfig config);

// The key of the app's local model server at exactly "https://127.0.0.1:<port>", when one runs with TLS.
std::optional<std::string> local_server_api_key(std::string_view origin);

// Adds "Authorization: Bearer <key>" (sensitive) when `base_url` is one of the app's TLS local servers.
HttpClientRequest& authorize_local_request(HttpClientRequest& request, std::string_view base_url);

}  // namespace tavrin::models::providers
