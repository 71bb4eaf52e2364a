#include "fakes/fake_memory_bridge.hpp"

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "fakes/sealed_wire.hpp"

namespace tavrin::test {

namespace {

Bytes aad(const std::string& method, const std::string& path, const EnvelopeNonce* nonce) {
  return nul_terminated_parts({"tavrin-memory-v2", method, path}, nonce);
}

}  // namespace

FakeMemoryBridge::FakeMemoryBridge(std::string secret_hex) : secret_(std::move(secret_hex)) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    server_.on(method, "/v1/memory/*", [this](const RecordedRequest& request) { return respond(request); });
  }
}

std::string FakeMemoryBridge::descriptor(std::uint32_t version) const {
  return nlohmann::json{{"version", version}, {"port", port()}, {"secret", secret_}, {"ca_certificate", ca_pem()}}
      .dump();
}

void FakeMemoryBridge::answer_with(std::function<MemoryBridgeAnswer(const SeenMemoryRequest&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<SeenMemoryRequest> FakeMemoryBridge::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

FakeReply FakeMemoryBridge::respond(const RecordedRequest& request) {
  SeenMemoryRequest seen{request.method, request.path, request.header("content-type").value_or(""), false, {}};
  auto key = parse_ipc_key(secret_);
  auto envelope = envelope_from_json(request.body);
  EnvelopeNonce nonce{};
  if (key && envelope) {
    nonce = envelope->nonce;
    auto opened = open_envelope(*key, aad(request.method, request.path, nullptr), *envelope, 4 << 20);
    if (opened) {
      auto payload = nlohmann::json::parse(opened->as_string_view(), nullptr, false);
      if (payload.is_object() && payload["body"].is_string() && payload["timestamp"].is_number_unsigned()) {
        if (auto body = base64_decode(payload["body"].get<std::string>())) {
          seen.opened = true;
          seen.body = to_string(*body);
        }
      }
    }
  }
  std::function<MemoryBridgeAnswer(const SeenMemoryRequest&)> script;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    script = script_;
  }
  if (!seen.opened) return FakeReply{.status = 401, .body = "unauthorized"};
  MemoryBridgeAnswer answer = script ? script(seen) : MemoryBridgeAnswer{};
  if (answer.raw_http_body) return FakeReply{.status = answer.http_status, .body = *answer.raw_http_body};
  std::string plaintext = answer.reply_plaintext.value_or(
      nlohmann::json{{"status", answer.status}, {"body", base64_encode(byte_view(answer.body))}}.dump());
  if (answer.bound_to_another_request) nonce[0] ^= 0xff;
  auto sealed = seal_envelope(*key, aad(request.method, request.path, &nonce), byte_view(plaintext));
  return FakeReply{.status = answer.http_status,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = envelope_to_json(*sealed)};
}

}  // namespace tavrin::test
