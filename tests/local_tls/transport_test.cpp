#include "local_tls/transport.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "local_tls/http2.hpp"
#include "local_tls/local_tls.hpp"
#include "support/rendezvous.hpp"

namespace tavrin::local_tls {
namespace {

using namespace std::chrono_literals;

// OpenSSL sets itself up on the thread of its first use; when that is a runtime worker that outlives the
// exit handlers, the sanitizer sees its per-thread state as leaked. Start it, and the material, here.
class OpenSslOnMainThread : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)random_bytes(1);
    (void)local_tls_material();
  }
};
[[maybe_unused]] ::testing::Environment* const g_openssl_environment =
    ::testing::AddGlobalTestEnvironment(new OpenSslOnMainThread);

LocalService ping_service() {
  LocalService service;
  service.routes.push_back({"GET", "/ping", [](const HttpRequest&) -> Task<HttpResponse> {
                              co_return HttpResponse::text(200, "pong");
                            }});
  service.routes.push_back({"POST", "/echo", [](const HttpRequest& request) -> Task<HttpResponse> {
                              co_return HttpResponse::text(200, request.body);
                            }});
  return service;
}

struct Served {
  std::uint16_t port = 0;
  TaskHandle task;
  ~Served() {
    task.abort();
    task.join_blocking();
  }
};

std::unique_ptr<Served> serve(LocalService service) {
  auto listener = bind_loopback_listener(0);
  EXPECT_TRUE(listener.has_value());
  auto served = std::make_unique<Served>();
  served->port = listener->port;
  served->task = spawn_with_handle(Runtime::global().executor(),
                                   serve_local_tls(std::move(*listener), std::move(service)), "test server");
  return served;
}

HttpClient local_client() {
  auto config = local_tls_client_builder(local_ca_pem());
  EXPECT_TRUE(config.has_value());
  config->total_timeout = 10s;
  return *HttpClient::create(*config);
}

std::string url(std::uint16_t port, std::string_view scheme = "https") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/ping";
}

int connect_raw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Waits until the server closes `fd`; answers whether it did within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST(ServeLocalTls, TwoServersShareTheAuthorityThatClientsTrust) {
  auto first = serve(ping_service());
  auto second = serve(ping_service());
  HttpClient client = local_client();
  for (auto port : {first->port, second->port}) {
    auto response = client.send_blocking(HttpClientRequest("GET", url(port)));
    ASSERT_TRUE(response.has_value()) << response.error().what();
    EXPECT_EQ(response->body, "pong");
  }

  // The system's roots alone do not trust the local authority; plain HTTP is not spoken at all.
  HttpClientConfig system_only = https_client_preset();
  system_only.total_timeout = 10s;
  EXPECT_FALSE(HttpClient::create(system_only)->send_blocking(HttpClientRequest("GET", url(first->port))));
  HttpClientConfig plain;
  plain.total_timeout = 10s;
  EXPECT_FALSE(HttpClient::create(plain)->send_blocking(HttpClientRequest("GET", url(first->port, "http"))));
  // The server is still healthy after those failures.
  EXPECT_TRUE(client.send_blocking(HttpClientRequest("GET", url(first->port))));
}

TEST(ServeLocalTls, ServesConnectionsInParallel) {
  // The first request holds its thread until the second arrives and releases it: on one strand (or a strand
  // nested on another) the second could not run meanwhile.
  auto meeting = std::make_shared<test::Rendezvous>();
  LocalService service;
  service.routes.push_back({"GET", "/hold", [meeting](const HttpRequest&) -> Task<HttpResponse> {
                              co_return HttpResponse::text(200, meeting->hold() ? "released" : "never released");
                            }});
  service.routes.push_back({"GET", "/release", [meeting](const HttpRequest&) -> Task<HttpResponse> {
                              meeting->release();
                              co_return HttpResponse::text(200, "ok");
                            }});
  auto served = serve(std::move(service));
  const std::string base = "https://127.0.0.1:" + std::to_string(served->port);
  auto patient_client = [] {
    auto config = local_tls_client_builder(local_ca_pem());
    config->total_timeout = std::chrono::minutes(3);
    return *HttpClient::create(*config);
  };
  HttpClient holder = patient_client();
  auto holding = std::async(std::launch::async, [&] { return holder.send_blocking(HttpClientRequest("GET", base + "/hold")); });
  ASSERT_TRUE(meeting->wait_held());
  auto released = patient_client().send_blocking(HttpClientRequest("GET", base + "/release"));
  ASSERT_TRUE(released.has_value()) << released.error().what();
  auto held = holding.get();
  ASSERT_TRUE(held.has_value()) << held.error().what();
  EXPECT_EQ(held->body, "released");
}

TEST(ServeLocalTls, TheGateAnswersBeforeRoutingAndBeforeTheBodyLimit) {
  LocalService service = ping_service();
  service.body_limit = 16;
  service.gate = [](const HttpRequest& head) -> std::optional<HttpResponse> {
    if (head.headers.get("x-key") == "open") return std::nullopt;
    return HttpResponse::text(401, "refused");
  };
  auto served = serve(std::move(service));
  HttpClient client = local_client();

  HttpClientRequest unknown("GET", "https://127.0.0.1:" + std::to_string(served->port) + "/nowhere");
  EXPECT_EQ(client.send_blocking(unknown)->status, 401);
  HttpClientRequest big("POST", "https://127.0.0.1:" + std::to_string(served->port) + "/echo");
  big.body = std::string(100, 'x');
  auto refused = client.send_blocking(big);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "refused");

  big.set_header("x-key", "open");
  EXPECT_EQ(client.send_blocking(big)->status, 413);
  unknown.set_header("x-key", "open");
  EXPECT_EQ(client.send_blocking(unknown)->status, 404);
  HttpClientRequest wrong_method("DELETE", url(served->port));
  wrong_method.set_header("x-key", "open");
  EXPECT_EQ(client.send_blocking(wrong_method)->status, 405);
}

TEST(ServeLocalTls, ASilentClientIsDisconnectedAtTheHandshakeDeadline) {
  LocalService service = ping_service();
  service.timings.handshake = 50ms;
  auto served = serve(std::move(service));
  int fd = connect_raw(served->port);
  // The bound only stops a broken server from hanging the test; the close is what it waits for.
  EXPECT_TRUE(closed_within(fd, 30s));
  ::close(fd);
}

// A TLS client of our own, which can stop part-way through a request.
class RawTlsClient {
 public:
  explicit RawTlsClient(std::uint16_t port) : fd_(connect_raw(port)), context_(SSL_CTX_new(TLS_client_method())) {
    // The bound only stops a broken server from hanging the test.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  // Reads until the server ends the connection (true) or the bound passes (false).
  bool closed_by_server() {
    char buffer[4096];
    for (;;) {
      errno = 0;
      const int read = SSL_read(ssl_, buffer, sizeof buffer);
      if (read > 0) continue;
      const int error = SSL_get_error(ssl_, read);
      ERR_clear_error();
      return !(error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
    }
  }

 private:
  int fd_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

TEST(ServeLocalTls, ARequestHeadNotCompleteAtTheHeadDeadlineEndsTheConnection) {
  const std::string preface(kHttp2Preface);
  // An empty SETTINGS frame: a whole HTTP/2 connection start with no request after it.
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"nothing after the handshake", ""},
      {"part of an HTTP/1.1 head", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"part of the HTTP/2 preface", preface.substr(0, 10)},
      {"the HTTP/2 preface and settings", preface + settings},
      // A HEADERS frame that announces 64 bytes of header block and sends 3.
      {"part of an HTTP/2 head", preface + settings + std::string("\0\0\x40\x01\x04\0\0\0\x01\x82\x87\x84", 12)},
  };
  LocalService service = ping_service();
  service.timings.request_head = 50ms;
  auto served = serve(std::move(service));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.send(c.sent));
    }
    EXPECT_TRUE(client.closed_by_server());
  }
}
TEST(ServeLocalTls, RefusesConnectionsBeyondTheLimitAtOnce) {
  auto served = serve(ping_service());
  std::vector<int> held;
  for (std::size_t i = 0; i < kMaxLocalConnections; ++i) held.push_back(connect_raw(served->port));
  // Let the server take all of them before the one too many arrives.
  std::this_thread::sleep_for(1s);
  int extra = connect_raw(served->port);
  EXPECT_TRUE(closed_within(extra, 2s));
  ::close(extra);

  ::close(held.back());
  held.pop_back();
  // The freed place is taken again once the server has seen the close.
  Result<HttpClientResponse> response = fail("not sent");
  for (int attempt = 0; attempt < 20 && !response; ++attempt) {
    std::this_thread::sleep_for(100ms);
    response = local_client().send_blocking(HttpClientRequest("GET", url(served->port)));
  }
  EXPECT_TRUE(response.has_value()) << response.error().what();
  for (int fd : held) ::close(fd);
}

struct CurlAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
};

struct CurlCall {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  // The body is sent in pieces of this size with no length announced (chunked over HTTP/1.1).
  std::size_t piece = 0;
  // Told of each piece of the body as it arrives.
  std::function<void(const std::string& so_far)> on_body{};
};

// libcurl directly: the only client here that can speak HTTP/2 with prior knowledge over TLS.
CurlAnswer curl_fetch(std::uint16_t port, long version, const CurlCall& call) {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  const std::string ca = local_ca_pem();
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + call.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  struct Upload {
    std::string_view rest;
    std::size_t piece;
  } upload{call.body ? std::string_view(*call.body) : std::string_view(), call.piece};
  if (call.body && call.piece > 0) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* out, size_t, size_t room, void* user) -> size_t {
      auto* from = static_cast<Upload*>(user);
      const std::size_t size = std::min({room, from->piece, from->rest.size()});
      std::memcpy(out, from->rest.data(), size);
      from->rest.remove_prefix(size);
      return size;
    });
  } else if (call.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  struct Sink {
    std::string* body;
    const CurlCall* call;
  } sink{&answer.body, &call};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* user) -> size_t {
    auto* out = static_cast<Sink*>(user);
    out->body->append(data, size);
    if (out->call->on_body) out->call->on_body(*out->body);
    return size;
  });
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &answer.version);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

struct Protocol {
  const char* name;
  long curl_version;
};
const Protocol kProtocols[] = {{"HTTP/1.1", CURL_HTTP_VERSION_1_1},
                               {"HTTP/2 with prior knowledge", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}};

// The gated ping service, with two event streams: one that waits for the client to have seen its first
// event before it writes the second, and one that fails after its first.
LocalService streaming_service(std::shared_ptr<std::atomic<bool>> first_event_seen) {
  LocalService service = ping_service();
  service.body_limit = 64;
  service.gate = [](const HttpRequest& head) -> std::optional<HttpResponse> {
    if (head.headers.get("x-key") == "open") return std::nullopt;
    return HttpResponse::text(401, "refused");
  };
  service.routes.push_back({"GET", "/events", [first_event_seen](const HttpRequest&) -> Task<HttpResponse> {
                              co_return HttpResponse::event_stream(
                                  [first_event_seen](HttpStreamWriter& writer) -> Task<Status> {
                                    co_await writer.write_event("one", "first");
                                    for (int i = 0; i < 6000 && !*first_event_seen; ++i) co_await sleep_for(5ms);
                                    co_return co_await writer.write_event("two\nlines", "second");
                                  });
                            }});
  service.routes.push_back({"GET", "/broken", [](const HttpRequest&) -> Task<HttpResponse> {
                              co_return HttpResponse::event_stream([](HttpStreamWriter& writer) -> Task<Status> {
                                co_await writer.write_event("one");
                                throw std::runtime_error("upstream gone");
                              });
                            }});
  return service;
}

TEST(ServeLocalTls, SpeaksHttp2ToClientsThatBeginWithItsPrefaceAndHttp11ToTheRest) {
  auto first_event_seen = std::make_shared<std::atomic<bool>>(false);
  auto served = serve(streaming_service(first_event_seen));
  const std::vector<std::string> key = {"x-key: open"};
  for (const Protocol& protocol : kProtocols) {
    SCOPED_TRACE(protocol.name);
    const long expected_version =
        protocol.curl_version == CURL_HTTP_VERSION_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0;
    auto fetch = [&](const CurlCall& call) { return curl_fetch(served->port, protocol.curl_version, call); };

    CurlAnswer ping = fetch({.path = "/ping", .headers = key});
    EXPECT_EQ(ping.code, CURLE_OK);
    EXPECT_EQ(ping.version, expected_version);
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
    CurlAnswer echo = fetch({.method = "POST", .path = "/echo?q=1", .headers = key, .body = "hello"});
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body, "hello");
    EXPECT_EQ(fetch({.method = "HEAD", .path = "/ping", .headers = key}).status, 405);
    EXPECT_EQ(fetch({.path = "/nowhere", .headers = key}).status, 404);

    // The gate answers before the body limit; then the limit holds.
    CurlAnswer refused = fetch({.method = "POST", .path = "/echo", .body = std::string(100, 'x')});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "refused");
    // Too long for the limit, whether the length is announced or found while the body still arrives.
    CurlAnswer too_big = fetch({.method = "POST", .path = "/echo", .headers = key, .body = std::string(100, 'x')});
    EXPECT_EQ(too_big.status, 413) << curl_easy_strerror(too_big.code);
    EXPECT_NE(too_big.body, std::string(100, 'x'));
    CurlAnswer grew = fetch({.method = "POST", .path = "/echo", .headers = key, .body = std::string(64 * 1024, 'x'),
                             .piece = 1024});
    EXPECT_EQ(grew.status, 413) << curl_easy_strerror(grew.code);
    EXPECT_EQ(grew.code, CURLE_OK) << curl_easy_strerror(grew.code);
    EXPECT_EQ(grew.body, "");

    // Events arrive as they are written, not when the stream ends.
    first_event_seen->store(false);
    CurlAnswer events = fetch({.path = "/events", .headers = key, .on_body = [&](const std::string& so_far) {
                                 if (so_far.find("data: one\n\n") != std::string::npos) first_event_seen->store(true);
                               }});
    EXPECT_EQ(events.code, CURLE_OK);
    EXPECT_EQ(events.status, 200);
    EXPECT_EQ(events.body, "event: first\ndata: one\n\nevent: second\ndata: two\ndata: lines\n\n");

    // A stream whose producer fails is cut, never reported complete.
    CurlAnswer broken = fetch({.path = "/broken", .headers = key});
    EXPECT_NE(broken.code, CURLE_OK);
    EXPECT_EQ(broken.body.find("data: one"), 0U);
  }
}

TEST(BindLoopbackListener, APortInUseHasItsOwnCode) {
  auto first = bind_loopback_listener(0);
  ASSERT_TRUE(first.has_value());
  auto second = bind_loopback_listener(first->port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "address_in_use");
}

}  // namespace
}  // namespace tavrin::local_tls
