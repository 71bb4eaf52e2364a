// What the client of one managed connection's provider is given and how its failures read: its waits, the
// trust of its HTTP clients, the endpoint check and the request errors the service and the agent see.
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
std::string provider_status_error_text(int status, const std::optional<std::string>& retry_after);
// "The integration request timed out." with its unknown outcome: a tool call left unanswered in its limit.
IntegrationRequestError request_timed_out_error();
// A provider's JSON-RPC error to a tool call as the tool result the agent reads.
nlohmann::json provider_error_tool_result(const nlohmann::json& rpc_error);

}  // namespace tavrin::integrations::managed
