// The integration tools' side of a tool call: `integrations.list`, `integrations.schema` and
// `integrations.call` run in the desktop process, reached through its integration bridge (HTTPS on
// 127.0.0.1 that trusts only the bridge's own authority, with request and reply bodies sealed under the
// bridge key from the `integrations.bridge` descriptor). A call abandoned or failed once its request may
// have left is cancelled on the bridge in the background.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.hpp"
#include "core/runtime.hpp"
#include "core/sealed_envelope.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::database::app {
class AppDatabase;
class SecretStore;
}

namespace tavrin::mcp {

// The `integrations.bridge` descriptor.
struct BridgeRendezvous {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string ca_certificate;
  std::string secret;  // standard base64 of the 32-byte key
};

inline constexpr std::size_t kBridgeRequestLimit = 1024 * 1024;
inline constexpr std::size_t kBridgeReplyPlaintextLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kBridgeReplyBodyLimit = 22'369'900;

// "tavrin-integration-bridge-v2", NUL, path, NUL, "request" or "response", NUL, then for a reply the
// request's nonce.
Bytes bridge_aad(std::string_view path, const std::optional<EnvelopeNonce>& request_nonce = std::nullopt);

// One integration tool call on the secret store of `database` (without one: "could not open the app
// database: " and its error).
Task<ToolOutcome> call_integration_bridge(std::string name, nlohmann::json arguments,
                                          Result<database::app::AppDatabase> database);
// The same with the secret store given.
Task<ToolOutcome> call_integration_bridge(std::string name, nlohmann::json arguments,
                                          const database::app::SecretStore& store);

}  // namespace tavrin::mcp
