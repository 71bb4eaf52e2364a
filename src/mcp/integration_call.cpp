#include "mcp/integration_call.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/http_environment.hpp"
#include "core/json.hpp"
#include "database/app/secret_store.hpp"
#include "local_tls/local_tls.hpp"
#include "mcp/server_bridge_drain.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using integrations::IntegrationBridgeDescriptor;
using integrations::kBridgeCancelPath;
using integrations::kBridgeReplyLimit;
using integrations::kBridgeReplyUnauthenticated;
using integrations::kBridgeToolsPath;
using integrations::kBridgeUnavailable;

constexpr std::string_view kUnreachable =
    "Integration bridge is unavailable. Open or restart Tavrin; check the provider before retrying an action.";
constexpr auto kCallTimeout = 135s;
constexpr auto kCancelTimeout = 5s;

std::string text(std::string_view value) { return std::string(value); }

// Posts one sealed body and opens the sealed answer; the failure texts of a tool call.
Task<Result<json>> post_sealed(const HttpClient& client, const IntegrationBridgeDescriptor& rendezvous,
                               std::string_view path, const Envelope& sealed, std::chrono::milliseconds timeout) {
  HttpClientRequest request("POST", "https://127.0.0.1:" + std::to_string(rendezvous.port) + std::string(path));
  request.set_header("Content-Type", "application/json");
  request.body = envelope_to_json(sealed);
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
    if (announced > kBridgeReplyBodyLimit) co_return fail(text(kBridgeReplyUnauthenticated));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return fail(text(kBridgeReplyUnauthenticated));
    if (!*chunk) break;
    if ((*chunk)->size() > kBridgeReplyBodyLimit - body.size()) co_return fail(text(kBridgeReplyUnauthenticated));
    body += **chunk;
  }
  auto envelope = envelope_from_json(body);
  if (!envelope) co_return fail(text(kBridgeReplyUnauthenticated));
  co_return integrations::open_bridge_reply(rendezvous, path, sealed.nonce, *envelope, kBridgeReplyLimit);
}

Task<void> send_bridge_cancel(IntegrationBridgeDescriptor rendezvous, HttpClient client, std::string request_id,
                              CancellationSignal finished) {
  if (auto sealed = integrations::seal_bridge_cancel_request(rendezvous, request_id, kBridgeRequestLimit)) {
    (void)co_await post_sealed(client, rendezvous, kBridgeCancelPath, *sealed, kCancelTimeout);
  }
  finished.fire();
}

// Armed from the moment the request may leave until a reply has been opened; dropped armed, it asks the
// bridge to cancel the request, in the background on the runtime the call ran on.
class BridgeCancelGuard {
 public:
  BridgeCancelGuard(Executor executor, IntegrationBridgeDescriptor rendezvous, HttpClient client, std::string request_id,
                    std::shared_ptr<BridgeBackgroundTasks> tasks)
      : executor_(std::move(executor)),
        rendezvous_(std::move(rendezvous)),
        client_(std::move(client)),
        request_id_(std::move(request_id)),
        tasks_(std::move(tasks)) {}
  BridgeCancelGuard(const BridgeCancelGuard&) = delete;
  BridgeCancelGuard& operator=(const BridgeCancelGuard&) = delete;
  ~BridgeCancelGuard() {
    if (!armed_) return;
    CancellationSignal finished;
    if (tasks_) tasks_->record(finished);
    spawn(executor_, send_bridge_cancel(std::move(rendezvous_), std::move(client_), std::move(request_id_), finished),
          "integration bridge cancel");
  }
  void disarm() { armed_ = false; }

 private:
  Executor executor_;
  IntegrationBridgeDescriptor rendezvous_;
  HttpClient client_;
  std::string request_id_;
  std::shared_ptr<BridgeBackgroundTasks> tasks_;
  bool armed_ = true;
};

Task<ToolOutcome> call_with_store(std::string name, json arguments, const database::app::SecretStore& store,
                                  std::shared_ptr<BridgeBackgroundTasks> tasks) {
  auto stored = co_await store.read_secret("integrations.bridge");
  if (!stored) co_return fail(stored.error().what());
  if (!*stored) co_return fail(text(kBridgeUnavailable));
  std::optional<IntegrationBridgeDescriptor> rendezvous = integrations::parse_bridge_descriptor(**stored);
  if (!rendezvous) co_return fail(text(kBridgeUnavailable));

  auto config = local_tls::local_tls_client_builder(rendezvous->ca_certificate);
  if (!config) co_return fail(config.error().what());
  config->total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  // The descriptor's authority is the bridge's only trust anchor: no extra CA file joins it, and no fixed
  // address moves 127.0.0.1 (nor can a missing extra CA file refuse the client).
  config->environment = HttpEnvironment{};
  config->environment_addresses = false;
  auto client = HttpClient::create(std::move(*config));
  if (!client) co_return fail(text("Cannot initialize integration bridge client"));

  auto request_id = integrations::random_hex_id();
  if (!request_id) co_return fail(std::move(request_id).error());
  nlohmann::ordered_json request;
  request["request_id"] = *request_id;
  request["name"] = name;
  try {
    request["arguments"] = nlohmann::ordered_json::parse(arguments.dump());
  } catch (const json::exception&) {
    co_return fail(text("Invalid integration bridge message"));
  }
  auto sealed = integrations::seal_bridge_request(*rendezvous, kBridgeToolsPath, request, kBridgeRequestLimit);
  if (!sealed) co_return fail(std::move(sealed).error());

  BridgeCancelGuard guard(co_await boost::asio::this_coro::executor, *rendezvous, *client, *request_id,
                          std::move(tasks));
  auto reply = co_await post_sealed(*client, *rendezvous, kBridgeToolsPath, *sealed,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout));
  if (!reply) co_return fail(std::move(reply).error());
  // Authentic: whatever it says, the call is settled on the bridge.
  guard.disarm();
  const json& data = reply->at("data");
  if (reply->at("status") == "error") co_return fail(data.get<std::string>());
  co_return data;
}

}  // namespace

Task<ToolOutcome> call_integration_bridge(std::string name, json arguments, const database::app::SecretStore& store,
                                          std::shared_ptr<BridgeBackgroundTasks> tasks) {
  co_return co_await call_with_store(std::move(name), std::move(arguments), store, std::move(tasks));
}

Task<ToolOutcome> call_integration_bridge(std::string name, json arguments, Result<database::app::AppDatabase> database,
                                          std::shared_ptr<BridgeBackgroundTasks> tasks) {
  if (!database) co_return fail("could not open the app database: " + database.error().what());
  const database::app::AppSecretStore store(std::move(*database));
  co_return co_await call_with_store(std::move(name), std::move(arguments), store, std::move(tasks));
}

}  // namespace tavrin::mcp
