// The caller's half of a signed memory IPC request: seals a request body under the bridge's shared
// secret, sends it to the bridge on 127.0.0.1 over HTTPS that trusts only the bridge's CA, and opens
// the sealed reply into the route's status and body.
//
//   auto outcome = co_await call_memory_bridge(port, "POST", "/v1/memory/recall", args, ca_pem, secret);
//   if (outcome && outcome->status == 200) ... outcome->body ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_environment.hpp"
#include "core/runtime.hpp"
#include "core/wire/sealed_envelope.hpp"

namespace tavrin::mcp_memory {

// The running memory bridge's credentials, registered with the desktop application once the bridge has
// started; absent while it is not running.
struct MemoryBridge {
  std::uint32_t version = 0;
  std::uint16_t port = 0;
  std::string secret;
  std::string ca_certificate;
};

// Seals {"timestamp": now, "body": base64(body)} for `method` and `path`. Errors: "IPC request exceeds
// limit" (a body over 2 MiB), "Cannot encode IPC request", and those of parse_ipc_key and seal_envelope.
[[nodiscard]] Result<Envelope> seal_memory_request(std::string_view secret, std::string_view method,
                                                   std::string_view path, ByteView body,
                                                   const Clock& clock = real_clock());

struct MemoryBridgeOutcome {
  int status = 0;    // the route's own status, carried inside the sealed reply
  std::string body;  // the route's body, UTF-8
};

// One memory request: `body` is sent as JSON text, except for GET, whose sealed body is empty. Fails
// with the texts of the memory tools ("Could not initialize the memory connection", "could not reach
// memory: ...", "Memory response exceeds limit", "Invalid memory envelope", ...), never with the route's
// status: a 4xx or 5xx of the route is an outcome.
Task<Result<MemoryBridgeOutcome>> call_memory_bridge(std::uint16_t port, std::string method, std::string path,
                                                     nlohmann::json body, std::string ca_pem, std::string secret);

}  // namespace tavrin::mcp_memory
