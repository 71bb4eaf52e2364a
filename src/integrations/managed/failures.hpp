// What a managed connection's operations fail with: the three kinds a provider failure becomes (its
// JSON-RPC error, a rate limit, a sentence), their one-line text, and the small readers the tool paths
// share (a tool's read-only hint, the `connection_id` argument, a Linear tool result's payload).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "integrations/managed/provider_client.hpp"

namespace tavrin::integrations::managed {

inline constexpr std::string_view kAuthorizationRequiredText =
    "Integration authorization is required. Reconnect this integration.";
inline constexpr std::string_view kConnectionChangedText = "Connection changed; the request was cancelled";
inline constexpr std::string_view kSessionClosedText = "Integration session is closed. Reconnect before using its tools.";

struct ManagedIntegrationFailure {
  enum class Kind { json_rpc, rate_limited, message };
  Kind kind = Kind::message;
  std::string text;           // rate_limited, message
  nlohmann::json rpc_error;   // json_rpc: code, message, optional data

  // "Integration provider returned JSON-RPC error <code>: <message>[ (data: <json>)]" or the text.
  std::string error_text() const;
};
ManagedIntegrationFailure service_message_error(std::string text);
ManagedIntegrationFailure provider_error_to_service_error(const IntegrationRequestError& error);

// At most 512 characters (not bytes): a longer text keeps 511 and gains "…".
std::string truncate_status_text(std::string_view text);

// True only when `annotations.readOnlyHint` is the boolean true.
bool tool_is_read_only(const nlohmann::json& tool);
// The `connection_id` member when it is a string, else "connection_id is required".
[[nodiscard]] Result<std::string> require_connection_id(const nlohmann::json& arguments);
// The JSON a Linear tool answered with: `structuredContent`, else the first `content` text that parses,
// else the result itself when it has no `content` array.
[[nodiscard]] Result<nlohmann::json> parse_linear_tool_result(const nlohmann::json& result);

}  // namespace tavrin::integrations::managed
