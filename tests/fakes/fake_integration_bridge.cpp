#include "fakes/fake_integration_bridge.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "fakes/sealed_wire.hpp"

namespace tavrin::test {

namespace {

Bytes aad(const std::string& path, const EnvelopeNonce* nonce) {
  return nul_terminated_parts({"tavrin-integration-bridge-v2", path, nonce == nullptr ? "request" : "response"}, nonce);
}

}  // namespace

FakeIntegrationBridge::FakeIntegrationBridge() {
  auto key = random_bytes(32);
  key_base64_ = base64_encode(*key);
  for (const char* path : {"/v2/tools", "/v2/cancel"}) {
    server_.on("POST", path, [this](const RecordedRequest& request) { return respond(request); });
  }
}

std::string FakeIntegrationBridge::descriptor(std::uint32_t version) const {
  return nlohmann::json{{"version", version}, {"port", port()}, {"ca_certificate", server_.certificate_pem()},
                        {"secret", key_base64_}}
      .dump();
}

void FakeIntegrationBridge::answer_with(std::function<IntegrationBridgeAnswer(const SeenBridgeRequest&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<SeenBridgeRequest> FakeIntegrationBridge::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

FakeReply FakeIntegrationBridge::respond(const RecordedRequest& request) {
  SeenBridgeRequest seen{request.path, false, nullptr};
  IpcKey key(SecretBytes(*base64_decode(key_base64_)));
  auto envelope = envelope_from_json(request.body);
  EnvelopeNonce nonce{};
  if (envelope) {
    nonce = envelope->nonce;
    if (auto opened = open_envelope(key, aad(request.path, nullptr), *envelope, 1 << 20)) {
      seen.request = nlohmann::json::parse(opened->as_string_view(), nullptr, false);
      seen.opened = !seen.request.is_discarded();
    }
  }
  std::function<IntegrationBridgeAnswer(const SeenBridgeRequest&)> script;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    script = script_;
  }
  if (!seen.opened) return FakeReply{.status = 401};
  IntegrationBridgeAnswer answer;
  if (script && request.path == "/v2/tools") answer = script(seen);
  if (answer.hold) return FakeReply{.delay = std::chrono::hours(1)};
  if (answer.raw_http_body) {
    return FakeReply{.status = answer.http_status, .headers = answer.headers, .body = *answer.raw_http_body};
  }
  if (answer.bound_to_another_request) nonce[0] ^= 0xff;
  auto sealed = seal_envelope(key, aad(request.path, &nonce), byte_view(answer.response.dump()));
  auto headers = answer.headers;
  headers.emplace_back("Content-Type", "application/json");
  return FakeReply{.status = answer.http_status, .headers = headers, .body = envelope_to_json(*sealed)};
}

}  // namespace tavrin::test
