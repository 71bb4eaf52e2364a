#include "local_tls/transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "local_tls/http2.hpp"
#include "local_tls/local_tls.hpp"
#include "support/loopback_port.hpp"
#include "support/other_account.hpp"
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
  const int fd = test::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Waits until the server closes `fd`, reading what it sends meanwhile; answers whether it did within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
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

  // A bundle whose one certificate is the authority still makes a working client when key blocks come
  // with it: only certificates are read from it.
  auto bundled = local_tls_client_builder(local_ca_pem() + local_tls_material().ca.private_key_pem +
                                          local_tls_material().service.private_key_pem);
  ASSERT_TRUE(bundled.has_value()) << bundled.error().what();
  bundled->total_timeout = 10s;
  auto answered = HttpClient::create(*bundled)->send_blocking(HttpClientRequest("GET", url(second->port)));
  ASSERT_TRUE(answered.has_value()) << answered.error().what();
  EXPECT_EQ(answered->body, "pong");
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
  // Some bytes; nothing once the server has ended the connection or the bound has passed (then `timed_out`).
  std::optional<std::string> read_some() {
    char buffer[16384];
    errno = 0;
    const int read = SSL_read(ssl_, buffer, sizeof buffer);
    if (read > 0) return std::string(buffer, static_cast<std::size_t>(read));
    const int error = SSL_get_error(ssl_, read);
    ERR_clear_error();
    timed_out_ = error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    return std::nullopt;
  }
  bool timed_out() const { return timed_out_; }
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
  bool timed_out_ = false;
};

// HTTP/2 frames written and read by hand, so that a test can be a client no library would be: one that never
// opens its flow-control window, or opens streams after the server's GOAWAY.
namespace h2 {

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;
constexpr std::uint32_t kRefusedStream = 7, kCancel = 8;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::uint32_t read_be32(std::string_view bytes) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(bytes[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(bytes[3])};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string out = be32(size).substr(1);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += be32(stream);
  out += payload;
  return out;
}

// The client's connection start: the preface, then SETTINGS giving every stream this window.
std::string start(std::uint32_t initial_window) {
  return std::string(kHttp2Preface) + frame(kSettings, 0, 0, std::string("\0\x04", 2) + be32(initial_window));
}

std::string literal(std::string_view text) { return static_cast<char>(text.size()) + std::string(text); }

// A whole GET request on `stream`, from the static table and literals only (nothing in the dynamic table).
std::string get(std::uint32_t stream, std::string_view path, bool with_key) {
  std::string block = "\x82\x87";  // :method GET, :scheme https
  block += '\x04' + literal(path);  // :path, not indexed
  block += '\x01' + literal("127.0.0.1");
  if (with_key) block += '\0' + literal("x-key") + literal("open");
  return frame(kHeaders, 0x05, stream, block);  // END_STREAM | END_HEADERS
}

std::string reset(std::uint32_t stream, std::uint32_t code) { return frame(kRstStream, 0, stream, be32(code)); }

// Reads whole frames from the server until it ends the connection.
class Reader {
 public:
  explicit Reader(RawTlsClient& client) : client_(client) {}
  std::optional<Frame> next() {
    while (buffer_.size() < 9 || buffer_.size() < 9 + (read_be32(std::string(1, '\0') + buffer_.substr(0, 3)))) {
      std::optional<std::string> more = client_.read_some();
      if (!more) return std::nullopt;
      buffer_ += *more;
    }
    Frame out;
    const std::size_t size = read_be32(std::string(1, '\0') + buffer_.substr(0, 3));
    out.type = static_cast<std::uint8_t>(buffer_[3]);
    out.flags = static_cast<std::uint8_t>(buffer_[4]);
    out.stream = read_be32(buffer_.substr(5, 4)) & 0x7fffffffU;
    out.payload = buffer_.substr(9, size);
    buffer_.erase(0, 9 + size);
    return out;
  }
  // Every frame until the server ends the connection.
  std::vector<Frame> rest() {
    std::vector<Frame> out;
    while (auto f = next()) out.push_back(std::move(*f));
    return out;
  }

 private:
  RawTlsClient& client_;
  std::string buffer_;
};

std::size_t count(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const Frame& f) {
    return f.type == type && f.stream == stream;
  }));
}

}  // namespace h2

// A service that says how a late body is answered answers it so over both protocols: half a body, then silence.
TEST(ServeLocalTls, ABodyLateAtItsDeadlineGetsTheServicesAnswer) {
  LocalService service = ping_service();
  service.body_timeout = 100ms;
  service.body_timeout_status = 400;
  auto served = serve(std::move(service));
  {
    SCOPED_TRACE("HTTP/1.1");
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nab"));
    std::string answer;
    while (std::optional<std::string> more = client.read_some()) answer += *more;
    EXPECT_FALSE(client.timed_out());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  }
  {
    SCOPED_TRACE("HTTP/2");
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    std::string block = "\x83\x87";  // :method POST, :scheme https
    block += '\x04' + h2::literal("/echo");
    block += '\x01' + h2::literal("127.0.0.1");
    ASSERT_TRUE(client.send(h2::start(65535) + h2::frame(h2::kHeaders, 0x04, 1, block) +  // END_HEADERS only
                            h2::frame(h2::kData, 0, 1, "ab")));
    h2::Reader reader(client);
    std::optional<h2::Frame> frame;
    while ((frame = reader.next()) && !(frame->type == h2::kHeaders && frame->stream == 1)) {
    }
    ASSERT_TRUE(frame);
    ASSERT_FALSE(frame->payload.empty());
    EXPECT_EQ(static_cast<unsigned char>(frame->payload[0]), 0x8cU);  // :status 400, from the static table
  }
}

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
// The first flight of a TLS client, made without a connection.
const std::string& client_hello() {
  static const std::string hello = [] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);  // wants the server's answer
    ERR_clear_error();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return bytes;
  }();
  return hello;
}

// A connection that has sent its hello and had it answered, so the server has seen it speak; it stops there, as
// a slow client might.
int say_hello(std::uint16_t port) {
  const int fd = connect_raw(port);
  EXPECT_GT(::send(fd, client_hello().data(), client_hello().size(), MSG_NOSIGNAL), 0);
  pollfd answered{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&answered, 1, 30'000), 1);
  return fd;
}

// Whether the server has left `fd` open, reading what it sent meanwhile.
bool still_open(int fd) {
  char buffer[16384];
  errno = 0;
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  return errno == EAGAIN;
}

// Keeps the lines logged while it lives.
class CapturedLog : public LogWriter {
 public:
  void write(LogLevel level, std::chrono::system_clock::time_point, std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, std::string(line));
  }
  std::vector<std::pair<LogLevel, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

TEST(ServeLocalTls, AFullListenerClosesASilentOrIdleConnectionToAdmitANewcomerAndRefusesWhenAllWork) {
  // No deadline closes anything here: whatever is closed gave its place.
  auto patient_service = [] {
    LocalService service = ping_service();
    service.timings.handshake = 1h;
    service.timings.request_head = 1h;
    return service;
  };
  {
    SCOPED_TRACE("every place held by a connection that never spoke");
    // With the default grace, a newcomer that comes within it of the last silent one finds every place at work.
    LocalService service = patient_service();
    service.timings.silent_grace = 0ms;
    auto served = serve(std::move(service));
    std::vector<int> idle;
    for (std::size_t i = 0; i < kMaxLocalConnections; ++i) idle.push_back(connect_raw(served->port));
    auto response = local_client().send_blocking(HttpClientRequest("GET", url(served->port)));
    ASSERT_TRUE(response.has_value()) << response.error().what();
    EXPECT_EQ(response->body, "pong");
    EXPECT_TRUE(closed_within(idle.front(), 30s));
    for (int fd : idle) ::close(fd);
  }
  {
    SCOPED_TRACE("the oldest place held by a client in its handshake, the others by silent connections");
    LocalService service = patient_service();
    service.timings.silent_grace = 0ms;
    auto served = serve(std::move(service));
    // The client's hello is answered: the server has seen it speak. It stops there, as a slow client might.
    const int on_its_way = say_hello(served->port);
    std::vector<int> idle;
    for (std::size_t i = 1; i < kMaxLocalConnections; ++i) idle.push_back(connect_raw(served->port));
    auto response = local_client().send_blocking(HttpClientRequest("GET", url(served->port)));
    ASSERT_TRUE(response.has_value()) << response.error().what();
    EXPECT_TRUE(closed_within(idle.front(), 30s));
    EXPECT_TRUE(still_open(on_its_way)) << "the client in its handshake lost its place";
    ::close(on_its_way);
    for (int fd : idle) ::close(fd);
  }
  {
    SCOPED_TRACE("a newcomer that has not spoken yet, while every other place is held by a client in its handshake");
    auto log = std::make_shared<CapturedLog>();
    ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log}}));
    LocalService service = patient_service();
    service.timings.silent_grace = 1h;
    auto served = serve(std::move(service));
    std::vector<int> speakers;
    for (std::size_t i = 1; i < kMaxLocalConnections; ++i) speakers.push_back(say_hello(served->port));
    const int newcomer = connect_raw(served->port);
    // Every place is at work: the ones too many are refused, the holders keep theirs.
    const std::array<int, 2> refused{connect_raw(served->port), connect_raw(served->port)};
    for (int fd : refused) EXPECT_TRUE(closed_within(fd, 30s));
    EXPECT_TRUE(still_open(speakers.front())) << "a client in its handshake lost its place";
    EXPECT_TRUE(still_open(newcomer)) << "a newcomer lost its place before it could speak";
    // A place freed goes to the next newcomer.
    ::close(speakers.front());
    speakers.erase(speakers.begin());
    int admitted = -1;
    for (int attempt = 0; attempt < 6000 && admitted < 0; ++attempt) {
      const int fd = connect_raw(served->port);
      (void)::send(fd, client_hello().data(), client_hello().size(), MSG_NOSIGNAL);
      pollfd answered{fd, POLLIN, 0};
      if (::poll(&answered, 1, 30'000) == 1 && still_open(fd)) {
        admitted = fd;
      } else {
        ::close(fd);
        std::this_thread::sleep_for(5ms);  // until the server has seen the freed place's close
      }
    }
    EXPECT_GE(admitted, 0) << "no newcomer was taken once a place was free";
    served.reset();
    shutdown_logging();
    std::size_t refusing = 0;
    std::size_t again = 0;
    for (const auto& [level, line] : log->lines()) {
      if (line.find("refusing new connections") != std::string::npos) {
        ++refusing;
        EXPECT_EQ(level, LogLevel::warn) << line;
      }
      if (line.find("takes new connections again") != std::string::npos) ++again;
    }
    EXPECT_EQ(refusing, 1u) << "the refusals are told once, not once each";
    EXPECT_EQ(again, admitted >= 0 ? 1u : 0u);
    for (int fd : speakers) ::close(fd);
    ::close(newcomer);
    for (int fd : refused) ::close(fd);
    if (admitted >= 0) ::close(admitted);
  }
  // Clients let in, each answered once; with `next`, each then sends that request too.
  auto admit_all = [](std::uint16_t port, std::string_view next) {
    std::vector<std::unique_ptr<RawTlsClient>> admitted;
    for (std::size_t i = 0; i < kMaxLocalConnections; ++i) {
      auto client = std::make_unique<RawTlsClient>(port);
      EXPECT_TRUE(client->connected());
      EXPECT_TRUE(client->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      std::string answer;
      while (answer.find("pong") == std::string::npos) {
        std::optional<std::string> more = client->read_some();
        if (!more) {
          ADD_FAILURE() << "an admitted client was closed";
          return admitted;
        }
        answer += *more;
      }
      if (!next.empty()) {
        EXPECT_TRUE(client->send(next));
      }
      admitted.push_back(std::move(client));
    }
    return admitted;
  };
  {
    SCOPED_TRACE("every place held by a client that was let in and now waits between requests");
    auto served = serve(patient_service());
    auto admitted = admit_all(served->port, "");
    // The one kept alive longest without a request gives its place; the newcomer is served.
    auto response = local_client().send_blocking(HttpClientRequest("GET", url(served->port)));
    ASSERT_TRUE(response.has_value()) << response.error().what();
    EXPECT_EQ(response->body, "pong");
    EXPECT_TRUE(admitted.front()->closed_by_server()) << "the longest-idle connection was not closed";
  }
  {
    SCOPED_TRACE("every place held by a client whose request is being answered");
    LocalService service = patient_service();
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    service.routes.push_back({"GET", "/wait", [started, release](const HttpRequest&) -> Task<HttpResponse> {
                                ++*started;
                                for (int i = 0; i < 6000 && !*release; ++i) co_await sleep_for(5ms);
                                co_return HttpResponse::empty(204);
                              }});
    auto served = serve(std::move(service));
    auto admitted = admit_all(served->port, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nx-key: open\r\n\r\n");
    for (int i = 0; i < 6000 && *started < kMaxLocalConnections; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(*started, kMaxLocalConnections);
    // They keep their places: the one too many is closed at once.
    int extra = connect_raw(served->port);
    EXPECT_TRUE(closed_within(extra, 30s));
    ::close(extra);
    *release = true;
  }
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
                                    (void)co_await writer.write_event("one", "first");
                                    for (int i = 0; i < 6000 && !*first_event_seen; ++i) co_await sleep_for(5ms);
                                    co_return co_await writer.write_event("two\nlines", "second");
                                  });
                            }});
  // A streamed answer whose first chunk rides in its own body.
  service.routes.push_back({"GET", "/headed", [](const HttpRequest&) -> Task<HttpResponse> {
                              HttpResponse response = HttpResponse::event_stream([](HttpStreamWriter& writer) {
                                return writer.write_event("rest");
                              });
                              response.body = "data: first\n\n";
                              co_return response;
                            }});
  service.routes.push_back({"GET", "/broken", [](const HttpRequest&) -> Task<HttpResponse> {
                              co_return HttpResponse::event_stream([](HttpStreamWriter& writer) -> Task<Status> {
                                (void)co_await writer.write_event("one");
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

    EXPECT_EQ(fetch({.path = "/headed", .headers = key}).body, "data: first\n\ndata: rest\n\n");

    // A stream whose producer fails is cut, never reported complete.
    CurlAnswer broken = fetch({.path = "/broken", .headers = key});
    EXPECT_NE(broken.code, CURLE_OK);
    EXPECT_EQ(broken.body.find("data: one"), 0U);
  }
}

// A handler that waits until it is released (answering 204, no body) or its stream is cancelled.
struct Hold {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
};

LocalService hold_service(std::shared_ptr<Hold> hold) {
  LocalService service = streaming_service(std::make_shared<std::atomic<bool>>(true));
  service.routes.push_back({"GET", "/hold", [hold](const HttpRequest&) -> Task<HttpResponse> {
                              hold->started = true;
                              struct Ended {
                                Hold& hold;
                                ~Ended() { hold.ended = true; }
                              } ended{*hold};
                              for (int i = 0; i < 6000 && !hold->release; ++i) co_await sleep_for(5ms);
                              co_return HttpResponse::empty(204);
                            }});
  return service;
}

bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag; ++i) std::this_thread::sleep_for(5ms);
  return flag;
}

const h2::Frame* find_frame(const std::vector<h2::Frame>& frames, std::uint8_t type, std::uint32_t stream) {
  auto it = std::find_if(frames.begin(), frames.end(), [&](const h2::Frame& f) { return f.type == type && f.stream == stream; });
  return it == frames.end() ? nullptr : &*it;
}

TEST(ServeLocalTls, AnHttp2AnswerThatCannotGoOutInTimeIsResetAndEndsAnOtherwiseIdleConnection) {
  auto hold = std::make_shared<Hold>();
  LocalService service = hold_service(hold);
  service.timings.io = 50ms;
  auto served = serve(std::move(service));
  {
    SCOPED_TRACE("nothing else in progress");
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    // The client grants no window: the answer's head goes out, its body never can.
    ASSERT_TRUE(client.send(h2::start(0) + h2::get(1, "/ping", true)));
    h2::Reader reader(client);
    const std::vector<h2::Frame> frames = reader.rest();
    EXPECT_FALSE(client.timed_out());
    EXPECT_EQ(h2::count(frames, h2::kHeaders, 1), 1U);
    EXPECT_EQ(h2::count(frames, h2::kData, 1), 0U);
    const h2::Frame* reset = find_frame(frames, h2::kRstStream, 1);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(h2::read_be32(reset->payload), h2::kCancel);
  }
  {
    SCOPED_TRACE("another request in progress");
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(h2::start(0) + h2::get(1, "/hold", true) + h2::get(3, "/ping", true)));
    h2::Reader reader(client);
    std::optional<h2::Frame> frame;
    while ((frame = reader.next()) && !(frame->type == h2::kRstStream && frame->stream == 3)) {
    }
    ASSERT_TRUE(frame.has_value()) << "the stalled stream was not reset";
    // The connection still serves the request in progress.
    hold->release = true;
    while ((frame = reader.next()) && !(frame->type == h2::kHeaders && frame->stream == 1)) {
    }
    EXPECT_TRUE(frame.has_value()) << "the connection ended with a request in progress";
  }
}

TEST(ServeLocalTls, RefusedHttp2StreamsGetOneGoawayAndEndTheConnectionWhetherOrNotTheRefusalWentOut) {
  LocalService service = streaming_service(std::make_shared<std::atomic<bool>>(true));
  service.timings.io = 50ms;
  auto served = serve(std::move(service));
  {
    SCOPED_TRACE("no window for the refusal's body");
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    // Two refused streams: one GOAWAY naming the first; the second, opened after it, is refused.
    ASSERT_TRUE(client.send(h2::start(0) + h2::get(1, "/ping", false) + h2::get(3, "/ping", false)));
    h2::Reader reader(client);
    const std::vector<h2::Frame> frames = reader.rest();
    EXPECT_FALSE(client.timed_out());
    EXPECT_EQ(h2::count(frames, h2::kHeaders, 1), 1U);
    EXPECT_EQ(h2::count(frames, h2::kData, 1), 0U);
    ASSERT_EQ(h2::count(frames, h2::kGoaway, 0), 1U);
    EXPECT_EQ(h2::read_be32(find_frame(frames, h2::kGoaway, 0)->payload), 1U);
    EXPECT_EQ(h2::count(frames, h2::kHeaders, 3), 0U);
    const h2::Frame* refused = find_frame(frames, h2::kRstStream, 3);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(h2::read_be32(refused->payload), h2::kRefusedStream);
  }
  {
    SCOPED_TRACE("a stream opened after the GOAWAY");
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(h2::start(65535) + h2::get(1, "/ping", false)));
    h2::Reader reader(client);
    std::optional<h2::Frame> frame;
    while ((frame = reader.next()) && frame->type != h2::kGoaway) {
    }
    ASSERT_TRUE(frame.has_value());
    client.send(h2::get(3, "/ping", true));
    const std::vector<h2::Frame> frames = reader.rest();
    EXPECT_FALSE(client.timed_out());
    EXPECT_EQ(h2::count(frames, h2::kHeaders, 3), 0U);
    EXPECT_EQ(h2::count(frames, h2::kGoaway, 0), 0U);
  }
}


TEST(ServeLocalTls, AClientThatResetsItsStreamIsLoggedAtDebugLevel) {
  auto log = std::make_shared<CapturedLog>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::debug, .writers = {log}}));
  auto hold = std::make_shared<Hold>();
  auto served = serve(hold_service(hold));
  {
    RawTlsClient client(served->port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(h2::start(65535) + h2::get(1, "/hold", true)));
    ASSERT_TRUE(wait_for(hold->started));
    ASSERT_TRUE(client.send(h2::reset(1, h2::kCancel)));
    EXPECT_TRUE(wait_for(hold->ended));
  }
  served.reset();
  shutdown_logging();
  bool debug_line = false;
  for (const auto& [level, line] : log->lines()) {
    if (line.find("/hold") == std::string::npos) continue;
    EXPECT_LT(level, LogLevel::warn) << line;
    debug_line = debug_line || level == LogLevel::debug;
  }
  EXPECT_TRUE(debug_line);
}

TEST(ServeLocalTls, ClosesConnectionsFromAnotherAccountAtOnce) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  auto served = serve(ping_service());
  EXPECT_EQ(test::status_seen_by_own_account(url(served->port)), "200");
  EXPECT_EQ(test::status_seen_by_other_account(url(served->port)), "000");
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
