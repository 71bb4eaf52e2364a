// A scripted HTTP or HTTPS server on 127.0.0.1 for tests: it answers the routes a test gives it (a body, a body
// streamed in chunks with pauses, or an answer held back to provoke a time-out), records every request it gets and
// stops in its destructor. It runs on its own thread, so a test may block while a client talks to it.
//
//   tavrin::test::FakeHttpServer server({.tls = true});
//   server.on("POST", "/v1/chat", {.status = 200, .body = R"({"ok":true})"});
//   server.on("GET", "/slow", {.delay = std::chrono::seconds(5)});
//   ... client trusts server.certificate_pem(), calls server.url("/v1/chat") ...
//   EXPECT_EQ(server.requests().at(0).body, "...");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace tavrin {
class HttpStreamWriter;  // core/http_server.hpp
}

namespace tavrin::test {

// A self-signed ECDSA P-256 certificate for "localhost" and 127.0.0.1 (and any further host names), made in
// memory; it is its own authority, so a client that trusts `certificate_pem` accepts a server that presents it.
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};
TestCertificate make_test_certificate(const std::vector<std::string>& extra_hosts = {});

// A gate a scripted answer can wait at until the test opens it (from any thread), so that a test can hold
// part of an answer back for exactly as long as it needs without waiting on a clock.
class FakeGate {
 public:
  FakeGate() = default;
  FakeGate(const FakeGate&) = delete;
  FakeGate& operator=(const FakeGate&) = delete;

  void open();
  bool is_open() const;
  // Calls `wake` once the gate is open: at once when it already is, else from the thread that opens it.
  void when_open(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

// Waits, in an asynchronous responder, until the gate opens (at once when there is none or it is open).
boost::asio::awaitable<void> wait_at_gate(std::shared_ptr<FakeGate> gate);

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When not empty, the body is sent chunked, one write per entry, with `chunk_delay` between them (and `body` is
  // ignored).
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_delay{0};
  // When set, the chunks after the first wait until this gate opens.
  std::shared_ptr<FakeGate> hold_after_first_chunk{};
  // Held back this long before the answer starts.
  std::chrono::milliseconds delay{0};
  // The chunked body stops without its last chunk, as when the server went away mid-transfer.
  bool cut_after_chunks = false;
  // When set, writes the body as it comes (a relayed stream); `body` and `chunks` are ignored.
  std::function<boost::asio::awaitable<Status>(HttpStreamWriter&)> stream{};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t peer_port = 0;  // the client's end of the connection it came on

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeHttpServerOptions {
  bool tls = false;
  // Names the certificate also carries, for clients that keep a fixed host and connect here instead.
  std::vector<std::string> certificate_hosts{};
  // The identity to present instead of a fresh one: a stand-in started again keeps the one its clients trust.
  std::optional<TestCertificate> certificate{};
  std::size_t body_limit = 64 * 1024 * 1024;
  std::uint16_t port = 0;  // 0: a free one
  // Told of every request with the status it was answered with, on the server's thread.
  std::function<void(const RecordedRequest&, int status)> on_answered{};
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHttpServerOptions options = {});
  // Stops the server (answers still held back are cut) and joins its thread.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Scripts an answer. Patterns are HttpServer's ("/v1/files/*", "/item/:id"). Several replies for one method and
  // pattern are given in turn, the last one repeating. Unscripted requests are answered 404 and recorded too.
  void on(std::string method, std::string pattern, FakeReply reply);
  // Computes the answer from the request (called on the server's thread).
  void on(std::string method, std::string pattern, std::function<FakeReply(const RecordedRequest&)> responder);
  // The same for an answer that must wait on something else (an upstream it relays), without holding up
  // the server's other requests.
  void on_async(std::string method, std::string pattern,
                std::function<boost::asio::awaitable<FakeReply>(RecordedRequest)> responder);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..." followed by `path`.
  std::string url(std::string_view path = "") const;
  // The certificate to trust (empty for plain HTTP).
  const std::string& certificate_pem() const;

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Blocks until at least `count` requests have arrived or `limit` passes; answers whether they did.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test
