#include "mcp_memory/bridge_client.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "local_tls/local_tls.hpp"
#include "mcp_memory/memory_ipc.hpp"

namespace tavrin::mcp_memory {

Result<Envelope> seal_memory_request(std::string_view secret, std::string_view method,
                                     std::string_view path, ByteView body, const Clock& clock) {
  if (body.size() > kMaxMemoryRequestBody) return fail("IPC request exceeds limit");
  TAVRIN_ASSIGN_OR_RETURN(IpcKey key, parse_ipc_key(secret));
  std::string payload;
  try {
    nlohmann::ordered_json value;
    value["timestamp"] = ipc_unix_seconds(clock);
    value["body"] = base64_encode(body);
    payload = value.dump();
  } catch (const std::exception&) {
    return fail("Cannot encode IPC request");
  }
  const Bytes aad = memory_ipc_aad(method, path);
  return seal_envelope(key, aad, byte_view(payload));
}

Task<Result<MemoryBridgeOutcome>> call_memory_bridge(std::uint16_t port, std::string method, std::string path,
                                                     nlohmann::json body, std::string ca_pem, std::string secret) {
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClientConfig config, local_tls::local_tls_client_builder(ca_pem));
  config.connect_timeout = std::chrono::seconds(5);
  // The descriptor's authority is the bridge's only trust anchor: no extra CA file joins it, and no fixed
  // address moves 127.0.0.1 (nor can a missing extra CA file refuse the client).
  config.environment = HttpEnvironment{};
  config.environment_addresses = false;
  auto client = HttpClient::create(std::move(config));
  if (!client) co_return fail("Could not initialize the memory connection");

  std::string request_body;
  if (method != "GET") {
    try {
      request_body = body.dump();
    } catch (const std::exception&) {
      co_return fail("Cannot encode memory request");
    }
  }
  const Clock& clock = *client->config().clock;
  TAVRIN_CO_ASSIGN_OR_RETURN(Envelope sealed, seal_memory_request(secret, method, path, byte_view(request_body), clock));
  const EnvelopeNonce request_nonce = sealed.nonce;

  HttpClientRequest request(method, "https://127.0.0.1:" + std::to_string(port) + path);
  request.set_header("Content-Type", "application/json");
  request.body = envelope_to_json(sealed);
  auto opened = co_await client->open(std::move(request));
  if (!opened) co_return fail("could not reach memory: " + opened.error().what());
  HttpBodyStream& stream = *opened;
  if (stream.status() == 429) {
    co_return fail("Memory bridge is temporarily busy. Retry after its replay-protection window clears.");
  }
  if (stream.status() != 200) co_return fail("Memory bridge authentication failed. Restart Tavrin.");

  std::string received;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return fail("Cannot read memory response");
    if (!*chunk) break;
    if ((*chunk)->size() > kMaxMemoryReplyPlaintext - received.size()) {
      co_return fail("Memory response exceeds limit");
    }
    received += **chunk;
  }

  auto reply_envelope = envelope_from_json(received);
  if (!reply_envelope) co_return fail("Invalid memory envelope");
  TAVRIN_CO_ASSIGN_OR_RETURN(IpcKey key, parse_ipc_key(secret));
  const Bytes aad = memory_ipc_aad(method, path, request_nonce);
  TAVRIN_CO_ASSIGN_OR_RETURN(SecretBytes plain,
                             open_envelope(key, aad, *reply_envelope, kMaxMemoryReplyPlaintext));
  std::optional<MemoryIpcFrame> reply = parse_memory_ipc_frame(plain.as_string_view(), "status");
  if (!reply || reply->number > 65535) co_return fail("Invalid memory response");
  const std::uint64_t status = reply->number;
  auto decoded = base64_decode(reply->body);
  if (!decoded) co_return fail("Invalid memory payload");
  if (decoded->size() > kMaxMemoryReplyBody) co_return fail("Memory response exceeds limit");
  if (status < 100 || status > 999) co_return fail("Invalid memory status");
  std::string text = to_string(*decoded);
  if (!is_valid_utf8(text)) co_return fail("Invalid memory text");
  co_return MemoryBridgeOutcome{static_cast<int>(status), std::move(text)};
}

}  // namespace tavrin::mcp_memory
