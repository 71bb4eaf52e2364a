// A loopback stand-in for the desktop's integration bridge, written from its wire format: HTTPS on
// 127.0.0.1, each POST body to /v2/tools or /v2/cancel a sealed envelope bound to its route, each answer a
// sealed {"status", "data"} bound to the request's nonce. The test scripts the answers, can hold a call
// unanswered, and sees every cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

struct SeenBridgeRequest {
  std::string path;
  bool opened = false;
  nlohmann::json request;  // the opened plaintext
};

struct IntegrationBridgeAnswer {
  nlohmann::json response = {{"status", "success"}, {"data", nullptr}};  // sealed as the reply
  int http_status = 200;
  std::optional<std::string> raw_http_body{};  // sent instead of a sealed reply
  std::vector<std::pair<std::string, std::string>> headers{};
  bool bound_to_another_request = false;
  bool hold = false;  // no answer until the server stops
};

class FakeIntegrationBridge {
 public:
  FakeIntegrationBridge();

  std::uint16_t port() const { return server_.port(); }
  // The `integrations.bridge` descriptor naming this bridge.
  std::string descriptor(std::uint32_t version = 3) const;

  void answer_with(std::function<IntegrationBridgeAnswer(const SeenBridgeRequest&)> script);
  std::vector<SeenBridgeRequest> requests() const;
  bool wait_for_requests(std::size_t count) const { return server_.wait_for_requests(count, std::chrono::minutes(2)); }

 private:
  FakeReply respond(const RecordedRequest& request);

  std::string key_base64_;
  FakeHttpServer server_{{.tls = true}};
  mutable std::mutex mutex_;
  std::function<IntegrationBridgeAnswer(const SeenBridgeRequest&)> script_;  // guarded by mutex_
  std::vector<SeenBridgeRequest> seen_;                                       // guarded by mutex_
};

}  // namespace tavrin::test
