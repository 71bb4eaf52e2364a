// The MCP client of one managed connection: an authenticated session with the provider's remote MCP
// endpoint over streamable HTTP (the API key, or the connection's OAuth token source, as bearer), the
// tool listing, and the shutdown; with the failure words of each step. Start-up hands
// open_mcp_provider_session to the managed integrations as the way they reach their providers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "integrations/managed/credentials.hpp"
#include "integrations/managed/provider_client.hpp"
#include "integrations/managed/provider_session.hpp"
#include "mcp/client/client_session.hpp"

namespace tavrin::mcp::client {

integrations::managed::IntegrationRequestError classify_provider_failure(const RequestFailure& failure);
integrations::managed::IntegrationRequestError tool_discovery_error(const RequestFailure& failure);

class ProviderClient {
 public:
  explicit ProviderClient(std::shared_ptr<ClientSession> session) : session_(std::move(session)) {}
  // Holds a session that is neither being closed nor cancelled (nor ended by its transport).
  bool usable() const { return session_ != nullptr && session_->open(); }
  ClientSession* session() const { return session_.get(); }

 private:
  friend Task<Status> close_provider_session(ProviderClient& client,
                                             const integrations::managed::ProviderClientTimings& timings);
  std::shared_ptr<ClientSession> session_;
  // The session being shut down; it stays here while a wait for it timed out, so the next close waits again.
  std::shared_ptr<ClientSession> closing_;
  // Set once a shutdown failed; every later close fails with it.
  std::optional<std::string> cleanup_failure_;
};

// Initialize at "2026-07-28" as "Tavrin" 0.2.26 with no capabilities; the failure texts of a connect.
[[nodiscard]] Task<Result<std::unique_ptr<ProviderClient>>> connect_integration_client(
    std::string endpoint, integrations::managed::Credential credential,
    integrations::managed::ProviderConnectOptions options);
// Every page of tools/list within one limit, each tool as the provider described it.
[[nodiscard]] Task<std::expected<std::vector<nlohmann::json>, integrations::managed::IntegrationRequestError>>
list_provider_tools(ProviderClient& client, const integrations::managed::ProviderClientTimings& timings);
// Closes the running connection within `shutdown_wait`: "Integration session is still closing. Try again
// shortly." past it, "Integration session cleanup failed. Restart Tavrin before reconnecting." when closing fails.
[[nodiscard]] Task<Status> close_provider_session(ProviderClient& client,
                                                  const integrations::managed::ProviderClientTimings& timings);

// A connected client as the managed integrations' provider session.
[[nodiscard]] Task<Result<std::unique_ptr<integrations::managed::ProviderSession>>> open_mcp_provider_session(
    std::string endpoint, integrations::managed::Credential credential,
    integrations::managed::ProviderConnectOptions options);

}  // namespace tavrin::mcp::client
