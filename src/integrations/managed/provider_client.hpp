// The MCP client of one managed connection: an authenticated session with the provider's remote MCP
// endpoint over streamable HTTP (the API key, or the connection's OAuth token source, as bearer), the
// tool listing, and the shutdown; with the failure words of each step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "integrations/managed/credentials.hpp"
#include "mcp/client/client_session.hpp"
#include "mcp/client/http_transport.hpp"

namespace tavrin::integrations::managed {

// Every wait of a managed connection's client.
struct ProviderClientTimings {
  std::chrono::milliseconds connect{45'000};
  std::chrono::milliseconds listing{45'000};
  std::chrono::milliseconds shutdown_wait{35'000};
  // One tool call's own limit, within the operation's.
  std::chrono::milliseconds call{90'000};
  // How long the notice of an abandoned tool call may take.
  std::chrono::milliseconds cancel_notice{2'000};
  std::chrono::milliseconds http_connect{15'000};
  std::chrono::milliseconds authorization_request{30'000};
};

// How the integration and authorization HTTP clients trust servers: the system's roots and these
// certificates besides (tests give their own authority).
struct IntegrationHttpTrust {
  std::string extra_ca_pem;
  bool system_roots = true;
  // What the clients trust of the extra CA file: the process's record; none: read for each client.
  std::shared_ptr<ExtraCaFiles> ca_files{};
};

// HTTPS only, TLS 1.2 at least, no redirect, no retry, no proxy, 15 s to connect; `total`: none for the
// MCP traffic, 30 s for authorization requests.
[[nodiscard]] Result<HttpClient> build_integration_http_client(const IntegrationHttpTrust& trust,
                                                               const ProviderClientTimings& timings,
                                                               std::optional<std::chrono::milliseconds> total);

// An absolute https URL with a host, no user name, password or fragment.
[[nodiscard]] Status check_integration_endpoint(std::string_view url);

enum class RequestErrorKind { provider, refused, failed };
struct IntegrationRequestError {
  RequestErrorKind kind = RequestErrorKind::failed;
  std::string text;                     // refused, failed
  nlohmann::json rpc_error = {};        // provider: code, message, optional data
  // What the agent and the status message see.
  std::string error_text() const;
};

// "Integration provider returned HTTP <status>." with a bounded Retry-After note.
std::string http_status_text(int status, const std::optional<std::string>& retry_after);
IntegrationRequestError classify_provider_failure(const mcp::client::RequestFailure& failure);
IntegrationRequestError tool_discovery_error(const mcp::client::RequestFailure& failure);
// A provider's JSON-RPC error to a tool call as the tool result the agent reads.
nlohmann::json provider_error_tool_result(const nlohmann::json& rpc_error);

class ProviderClient {
 public:
  explicit ProviderClient(std::shared_ptr<mcp::client::ClientSession> session) : session_(std::move(session)) {}
  // Holds a session that is neither being closed nor cancelled (nor ended by its transport).
  bool usable() const { return session_ != nullptr && session_->open(); }
  mcp::client::ClientSession* session() const { return session_.get(); }

 private:
  friend Task<Status> close_provider_session(ProviderClient& client, const ProviderClientTimings& timings);
  std::shared_ptr<mcp::client::ClientSession> session_;
  // The session being shut down; it stays here while a wait for it timed out, so the next close waits again.
  std::shared_ptr<mcp::client::ClientSession> closing_;
  // Set once a shutdown failed; every later close fails with it.
  std::optional<std::string> cleanup_failure_;
};

struct ProviderConnectOptions {
  IntegrationHttpTrust trust;
  ProviderClientTimings timings;
  // The OAuth connection's token source; unused for an API key.
  std::shared_ptr<mcp::client::BearerSource> oauth_bearer;
  // Without one: finds the stored grant's authorization server again (within the connect's limit) and
  // gives the token source over that grant.
  std::function<Task<Result<std::shared_ptr<mcp::client::BearerSource>>>()> find_oauth_bearer = {};
};

// Initialize at "2026-07-28" as "Tavrin" 0.2.26 with no capabilities; the failure texts of a connect.
[[nodiscard]] Task<Result<std::unique_ptr<ProviderClient>>> connect_integration_client(std::string endpoint,
                                                                                      Credential credential,
                                                                                      ProviderConnectOptions options);
// Every page of tools/list within one limit, each tool as the provider described it.
[[nodiscard]] Task<std::expected<std::vector<nlohmann::json>, IntegrationRequestError>> list_provider_tools(
    ProviderClient& client, const ProviderClientTimings& timings);
// Closes the running connection within `shutdown_wait`: "Integration session is still closing. Try again
// shortly." past it, "Integration session cleanup failed. Restart Tavrin before reconnecting." when closing fails.
[[nodiscard]] Task<Status> close_provider_session(ProviderClient& client, const ProviderClientTimings& timings);

}  // namespace tavrin::integrations::managed
