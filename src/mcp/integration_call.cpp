#include "mcp/integration_call.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "database/app/secret_store.hpp"
#include "local_tls/local_tls.hpp"
#include "mcp/server_bridge_drain.hpp"
#include "mcp_memory/memory_call.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kUnavailable = "Integration bridge is unavailable. Open or restart Tavrin.";
constexpr std::string_view kUnreachable =
    "Integration bridge is unavailable. Open or restart Tavrin; check the provider before retrying an action.";
constexpr std::string_view kUnauthenticated =
    "Cannot authenticate the integration bridge response. Restart Tavrin; check the provider before retrying an "
    "action.";
constexpr std::string_view kToolsPath = "/v2/tools";
constexpr std::string_view kCancelPath = "/v2/cancel";
constexpr auto kCallTimeout = 135s;
constexpr auto kCancelTimeout = 5s;

template <class T>
using Outcome = Result<T>;

std::string text(std::string_view value) { return std::string(value); }

std::optional<BridgeRendezvous> parse_rendezvous(std::string_view stored) {
  auto parsed = parse_json(stored);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& value = *parsed;
  auto version = mcp_memory::descriptor_number(value, "version", 255);
  auto port = mcp_memory::descriptor_number(value, "port", 65535);
  auto ca = mcp_memory::descriptor_text(value, "ca_certificate");
  auto secret = mcp_memory::descriptor_text(value, "secret");
  if (!version || !port || !ca || !secret) return std::nullopt;
  return BridgeRendezvous{static_cast<std::uint32_t>(*version), static_cast<std::uint16_t>(*port), std::move(*ca),
                          std::move(*secret)};
}

Outcome<IpcKey> bridge_cipher_key(const BridgeRendezvous& rendezvous) {
  if (rendezvous.version != 3 || rendezvous.port == 0) return fail(text(kUnavailable));
  auto decoded = base64_decode(rendezvous.secret);
  if (!decoded || decoded->size() != 32) return fail(text(kUnavailable));
  SecretBytes key(*decoded);
  return IpcKey(std::move(key));
}

struct SealedRequest {
  Envelope envelope;
  EnvelopeNonce nonce;
};

Outcome<SealedRequest> seal_bridge_request(const BridgeRendezvous& rendezvous, std::string_view path,
                                           const nlohmann::ordered_json& request) {
  std::string plaintext;
  try {
    plaintext = request.dump();
  } catch (const json::exception&) {
    return fail(text("Invalid integration bridge message"));
  }
  if (plaintext.size() > kBridgeRequestLimit) {
    return fail(text("Integration bridge message exceeds its size limit"));
  }
  auto key = bridge_cipher_key(rendezvous);
  if (!key) return fail(std::move(key).error());
  auto sealed = seal_envelope(*key, bridge_aad(path), byte_view(plaintext));
  if (!sealed) return fail(text("Cannot secure integration bridge message"));
  EnvelopeNonce nonce = sealed->nonce;
  return SealedRequest{std::move(*sealed), nonce};
}

Outcome<json> open_bridge_reply(const BridgeRendezvous& rendezvous, std::string_view path,
                                const EnvelopeNonce& request_nonce, const Envelope& envelope) {
  // The size check in front of the envelope's own gives the sealer's base64 a little slack.
  const std::size_t longest = 4 * ((kBridgeReplyPlaintextLimit + 16 + 2) / 3) + 256;
  if (envelope.ciphertext.size() > longest) return fail(text(kUnauthenticated));
  auto key = bridge_cipher_key(rendezvous);
  if (!key) return fail(std::move(key).error());
  auto opened = open_envelope(*key, bridge_aad(path, request_nonce), envelope, kBridgeReplyPlaintextLimit);
  if (!opened) return fail(text(kUnauthenticated));
  auto reply = parse_json(opened->as_string_view());
  if (!reply) return fail(text(kUnauthenticated));
  return std::move(*reply);
}

Outcome<std::string> random_request_id() {
  auto bytes = random_bytes(16);
  if (!bytes) return fail(text("Cannot secure integration bridge message"));
  return hex_encode(*bytes);
}

// Posts one sealed body and opens the sealed answer; the failure texts of a tool call.
Task<Outcome<json>> post_sealed(const HttpClient& client, const BridgeRendezvous& rendezvous, std::string_view path,
                                const SealedRequest& sealed, std::chrono::milliseconds timeout) {
  HttpClientRequest request("POST", "https://127.0.0.1:" + std::to_string(rendezvous.port) + std::string(path));
  request.set_header("Content-Type", "application/json");
  request.body = envelope_to_json(sealed.envelope);
  request.timeout = timeout;
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(text(kUnreachable));
  HttpBodyStream& stream = *opened;
  if (stream.status() < 200 || stream.status() > 299) {
    co_return fail("Integration bridge rejected the request (" + std::to_string(stream.status()) +
                              "). Check the provider before retrying an action.");
  }
  if (auto length = stream.headers().get("content-length")) {
    std::uint64_t announced = 0;
    for (char c : *length) {
      if (c < '0' || c > '9' || announced > kBridgeReplyBodyLimit) {
        announced = kBridgeReplyBodyLimit + 1;
        break;
      }
      announced = announced * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (announced > kBridgeReplyBodyLimit) co_return fail(text(kUnauthenticated));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return fail(text(kUnauthenticated));
    if (!*chunk) break;
    if ((*chunk)->size() > kBridgeReplyBodyLimit - body.size()) co_return fail(text(kUnauthenticated));
    body += **chunk;
  }
  auto envelope = envelope_from_json(body);
  if (!envelope) co_return fail(text(kUnauthenticated));
  co_return open_bridge_reply(rendezvous, path, sealed.nonce, *envelope);
}

Task<void> send_bridge_cancel(BridgeRendezvous rendezvous, HttpClient client, std::string request_id,
                              CancellationSignal finished) {
  nlohmann::ordered_json cancel;
  cancel["request_id"] = request_id;
  if (auto sealed = seal_bridge_request(rendezvous, kCancelPath, cancel)) {
    (void)co_await post_sealed(client, rendezvous, kCancelPath, *sealed, kCancelTimeout);
  }
  finished.fire();
}

// Armed from the moment the request may leave until a reply has been opened; dropped armed, it asks the
// bridge to cancel the request, in the background on the runtime the call ran on.
class BridgeCancelGuard {
 public:
  BridgeCancelGuard(Executor executor, BridgeRendezvous rendezvous, HttpClient client, std::string request_id)
      : executor_(std::move(executor)),
        rendezvous_(std::move(rendezvous)),
        client_(std::move(client)),
        request_id_(std::move(request_id)) {}
  BridgeCancelGuard(const BridgeCancelGuard&) = delete;
  BridgeCancelGuard& operator=(const BridgeCancelGuard&) = delete;
  ~BridgeCancelGuard() {
    if (!armed_) return;
    CancellationSignal finished;
    record_bridge_background_task(finished);
    spawn(executor_, send_bridge_cancel(std::move(rendezvous_), std::move(client_), std::move(request_id_), finished),
          "integration bridge cancel");
  }
  void disarm() { armed_ = false; }

 private:
  Executor executor_;
  BridgeRendezvous rendezvous_;
  HttpClient client_;
  std::string request_id_;
  bool armed_ = true;
};

Task<ToolOutcome> call_with_store(std::string name, json arguments, const database::app::SecretStore& store) {
  auto stored = co_await store.read_secret("integrations.bridge");
  if (!stored) co_return fail(stored.error().what());
  if (!*stored) co_return fail(text(kUnavailable));
  std::optional<BridgeRendezvous> rendezvous = parse_rendezvous(**stored);
  if (!rendezvous) co_return fail(text(kUnavailable));

  auto config = local_tls::local_tls_client_builder(rendezvous->ca_certificate);
  if (!config) co_return fail(config.error().what());
  config->total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  auto client = HttpClient::create(std::move(*config));
  if (!client) co_return fail(text("Cannot initialize integration bridge client"));

  auto request_id = random_request_id();
  if (!request_id) co_return fail(std::move(request_id).error());
  nlohmann::ordered_json request;
  request["request_id"] = *request_id;
  request["name"] = name;
  try {
    request["arguments"] = nlohmann::ordered_json::parse(arguments.dump());
  } catch (const json::exception&) {
    co_return fail(text("Invalid integration bridge message"));
  }
  auto sealed = seal_bridge_request(*rendezvous, kToolsPath, request);
  if (!sealed) co_return fail(std::move(sealed).error());

  BridgeCancelGuard guard(co_await boost::asio::this_coro::executor, *rendezvous, *client, *request_id);
  auto reply = co_await post_sealed(*client, *rendezvous, kToolsPath, *sealed,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout));
  if (!reply) co_return fail(std::move(reply).error());
  const json& response = *reply;
  auto status = response.is_object() ? response.find("status") : response.end();
  auto data = response.is_object() ? response.find("data") : response.end();
  if (status == response.end() || data == response.end() || !status->is_string()) {
    co_return fail(text(kUnauthenticated));
  }
  if (*status == "success") {
    guard.disarm();
    co_return *data;
  }
  if (*status == "error" && data->is_string()) {
    guard.disarm();
    co_return fail(data->get<std::string>());
  }
  co_return fail(text(kUnauthenticated));
}

}  // namespace

Bytes bridge_aad(std::string_view path, const std::optional<EnvelopeNonce>& request_nonce) {
  static constexpr std::string_view kLabel = "tavrin-integration-bridge-v2";
  const std::string_view direction = request_nonce ? "response" : "request";
  Bytes out;
  out.insert(out.end(), kLabel.begin(), kLabel.end());
  out.push_back(0);
  out.insert(out.end(), path.begin(), path.end());
  out.push_back(0);
  out.insert(out.end(), direction.begin(), direction.end());
  out.push_back(0);
  if (request_nonce) out.insert(out.end(), request_nonce->begin(), request_nonce->end());
  return out;
}

Task<ToolOutcome> call_integration_bridge(std::string name, json arguments, const database::app::SecretStore& store) {
  co_return co_await call_with_store(std::move(name), std::move(arguments), store);
}

Task<ToolOutcome> call_integration_bridge(std::string name, json arguments,
                                          Result<database::app::AppDatabase> database) {
  if (!database) co_return fail("could not open the app database: " + database.error().what());
  const database::app::AppSecretStore store(std::move(*database));
  co_return co_await call_with_store(std::move(name), std::move(arguments), store);
}

}  // namespace tavrin::mcp
