// A loopback stand-in for the desktop's memory bridge, written from its wire format: HTTPS on 127.0.0.1,
// each request body a sealed envelope of {"timestamp", "body"} bound to its method and path, each answer a
// sealed {"status", "body"} bound to the request's nonce. The test scripts the answers, and can break any
// layer of one: the HTTP status, the envelope, the reply record or the binding.
//
//   test::FakeMemoryBridge bridge(secret_hex);
//   bridge.answer_with([](const test::SeenMemoryRequest&) { return test::MemoryBridgeAnswer{.body = "[]"}; });
//   store.values["memory.bridge"] = bridge.descriptor();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

struct SeenMemoryRequest {
  std::string method;
  std::string path;
  std::string content_type;
  bool opened = false;  // the envelope opened under the request's associated data
  std::string body;     // the decoded request body
};

struct MemoryBridgeAnswer {
  int status = 200;          // the route's status, sealed in the reply
  std::string body = "{}";   // the route's body, sealed in the reply
  int http_status = 200;     // the HTTP status around it
  std::optional<std::string> raw_http_body{};   // sent instead of a sealed reply
  std::optional<std::string> reply_plaintext{}; // sealed instead of {"status", "body"}
  bool bound_to_another_request = false;        // sealed under a nonce other than the request's
};

class FakeMemoryBridge {
 public:
  explicit FakeMemoryBridge(std::string secret_hex);

  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return server_.certificate_pem(); }
  // The `memory.bridge` descriptor naming this bridge.
  std::string descriptor(std::uint32_t version = 3) const;

  void answer_with(std::function<MemoryBridgeAnswer(const SeenMemoryRequest&)> script);
  std::vector<SeenMemoryRequest> requests() const;

 private:
  FakeReply respond(const RecordedRequest& request);

  std::string secret_;
  FakeHttpServer server_{{.tls = true}};
  mutable std::mutex mutex_;
  std::function<MemoryBridgeAnswer(const SeenMemoryRequest&)> script_;  // guarded by mutex_
  std::vector<SeenMemoryRequest> seen_;                                  // guarded by mutex_
};

}  // namespace tavrin::test
