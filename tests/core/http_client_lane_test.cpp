// HTTP and HTTPS to a loopback upstream made on a connection lane: the lane's kept-alive connections, told
// apart by the upstream, which sees each connection it accepts, each handshake and each request on it.
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "fakes/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_env.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A loopback upstream written by hand, so that a test decides what happens to each connection: it accepts
// one connection at a time on its own thread and hands it to `serve` with the connection's number (from 0).
// Given a certificate, it speaks TLS (plain OpenSSL) with it, and its reads and writes go through the session.
class RawUpstream {
 public:
  using Serve = std::function<void(RawUpstream& upstream, int fd, int connection)>;

  explicit RawUpstream(Serve serve, const test::TestCertificate* certificate = nullptr,
                       const char* listen_address = "127.0.0.1")
      : serve_(std::move(serve)), host_(listen_address) {
    if (certificate != nullptr) tls_.reset(server_context(*certificate));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, listen_address, &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Wakes the thread wherever it waits (in accept, or reading a connection the client keeps) and joins it.
  ~RawUpstream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const {
    return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + path;
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // TLS handshakes that resumed an earlier session.
  int resumed() const { return resumed_.load(); }
  // TLS handshakes whose client offered HTTP/2 (as curl does; the lanes speak HTTP/1.1 alone).
  int offered_h2() const { return offered_h2_.load(); }
  // Blocks until the upstream has closed `count` connections (10 s at most).
  bool wait_closed(int count) {
    std::unique_lock lock(mutex_);
    return closed_changed_.wait_for(lock, 10s, [&] { return closed_ >= count; });
  }
  int requests() const { return requests_.load(); }

  // Reads one request (head and Content-Length body); false when the client closed the connection first.
  bool read_request(int fd) {
    std::string in;
    char buffer[4096];
    for (;;) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (auto at = in.find("Content-Length: "); at != std::string::npos) length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) {
          ++requests_;
          return true;
        }
      }
      const ssize_t n = receive(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ssl_ ? SSL_write(ssl_, text.data(), static_cast<int>(text.size()))
                             : ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Blocks until the client closes the connection (or the upstream stops).
  void wait_for_close(int fd) {
    char byte;
    while (receive(fd, &byte, 1) > 0) {
    }
    // On TLS the reader ends at the client's close_notify, which the client sends before it closes the
    // socket: the connection is closed only when the socket itself reads its end.
    if (ssl_) {
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    }
  }
  // Ends a TLS connection's session as a server that closes it does, with a close_notify.
  void say_goodbye() {
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  void run() {
    // A write to a connection the client has closed fails with EPIPE rather than raising SIGPIPE: OpenSSL
    // writes to the socket itself, without MSG_NOSIGNAL.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (int index = 0;; ++index) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        current_fd_ = fd;
      }
      ++connections_;
      if (tls_) {
        ssl_ = SSL_new(tls_.get());
        SSL_set_fd(ssl_, fd);
        if (SSL_accept(ssl_) == 1) {
          if (SSL_session_reused(ssl_) == 1) ++resumed_;
          serve_(*this, fd, index);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
      } else {
        serve_(*this, fd, index);
      }
      std::lock_guard lock(mutex_);
      current_fd_ = -1;
      ::close(fd);
      ++closed_;
      closed_changed_.notify_all();
    }
  }

  SSL_CTX* server_context(const test::TestCertificate& certificate) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(certificate.certificate_pem.data(), static_cast<int>(certificate.certificate_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(certificate.private_key_pem.data(), static_cast<int>(certificate.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(context, x509);
    SSL_CTX_use_PrivateKey(context, key);
    SSL_CTX_set_alpn_select_cb(context, &RawUpstream::select_protocol, this);
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return context;
  }
  static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                             unsigned in_size, void* self) {
    const std::string_view offered(reinterpret_cast<const char*>(in), in_size);
    if (offered.find("\x02h2") != std::string_view::npos) ++static_cast<RawUpstream*>(self)->offered_h2_;
    static constexpr unsigned char kHttp11[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_size, kHttp11, sizeof kHttp11 - 1, in, in_size) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  ssize_t receive(int fd, char* buffer, std::size_t size) {
    return ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
  }

  Serve serve_;
  std::string host_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, SSL_CTX_free};
  SSL* ssl_ = nullptr;  // the connection being served, on TLS; on the upstream's thread only
  std::atomic<int> resumed_{0};
  std::atomic<int> offered_h2_{0};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int current_fd_ = -1;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  int closed_ = 0;         // guarded by mutex_
  std::condition_variable closed_changed_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// Answers every request on a connection with "ok" until the client closes it.
void keep_answering(RawUpstream& upstream, int fd, int) {
  while (upstream.read_request(fd)) upstream.send_all(fd, kOk);
}

HttpClient lane_client(HttpClientConfig config = {}) {
  config.loopback_lanes = true;
  config.total_timeout = 20s;
  return *HttpClient::create(config);
}

// Trusts `certificate` alone, refuses every URL that is not https, as a provider's client does.
HttpClientConfig trusting(const test::TestCertificate& certificate) {
  return {.https_only = true, .extra_ca_pem = certificate.certificate_pem, .system_roots = false};
}

// Runs `task` on one of the process runtime's connection lanes, as the gateway's handlers run.
template <class T>
T on_lane(Task<T> task) {
  const Executor lane = Runtime::connection_executor(Runtime::global().executor());
  std::optional<T> out;
  auto wrapper = [](Task<T> task, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(task)); };
  spawn_with_handle(lane, wrapper(std::move(task), out)).join_blocking();
  return std::move(*out);
}

// Runs `task` on the process runtime's pool.
template <class T>
T on_pool(Task<T> task) {
  std::optional<T> out;
  auto wrapper = [](Task<T> task, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(task)); };
  spawn_with_handle(Runtime::global().executor(), wrapper(std::move(task), out)).join_blocking();
  return std::move(*out);
}

Task<std::vector<Result<HttpClientResponse>>> send_each(HttpClient client, std::vector<HttpClientRequest> requests) {
  std::vector<Result<HttpClientResponse>> answers;
  for (auto& request : requests) answers.push_back(co_await client.send(std::move(request)));
  co_return answers;
}

// Each answer arrived whole, `count` in all.
void expect_each_ok(const std::vector<Result<HttpClientResponse>>& answers, std::size_t count) {
  ASSERT_EQ(answers.size(), count);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().what();
    EXPECT_EQ(answer->body, "ok");
  }
}

TEST(HttpClientLane, KeepsOneConnectionForRequestsInTurn) {
  RawUpstream upstream(keep_answering);
  HttpClient client = lane_client();
  std::vector<HttpClientRequest> requests;
  for (int i = 0; i < 4; ++i) {
    HttpClientRequest request("POST", upstream.url("/v1/chat/completions"));
    request.set_header("Content-Type", "application/json");
    request.body = "{\"n\":" + std::to_string(i) + "}";
    requests.push_back(std::move(request));
  }
  auto answers = on_lane(send_each(client, std::move(requests)));
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().what();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(answer->headers.get("content-type"), "text/plain");
  }
  EXPECT_EQ(upstream.requests(), 4);
  EXPECT_EQ(upstream.connections(), 1);
}

// An upstream that closed a kept connection while it idled (its own idle limit, a restart): the next request
// takes a new connection before it sends anything, so even one that may not be sent twice goes through, once.
TEST(HttpClientLane, AConnectionTheUpstreamClosedIsNotUsedAgain) {
  const test::TestCertificate certificate = test::make_test_certificate();
  struct Case {
    const char* name;
    bool tls;
    bool goodbye;  // a TLS close_notify before the close
  };
  const Case cases[] = {{"http", false, false}, {"https, close_notify", true, true}, {"https, bare close", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection answers once and closes; the rest stay open.
    RawUpstream upstream(
        [goodbye = c.goodbye](RawUpstream& upstream, int fd, int connection) {
          if (connection == 0) {
            if (upstream.read_request(fd)) upstream.send_all(fd, kOk);
            if (goodbye) upstream.say_goodbye();
            return;
          }
          keep_answering(upstream, fd, connection);
        },
        c.tls ? &certificate : nullptr);
    HttpClient client = lane_client(c.tls ? trusting(certificate) : HttpClientConfig{});
    auto exchange = [](HttpClient client, RawUpstream& upstream) -> Task<std::vector<Result<HttpClientResponse>>> {
      std::vector<Result<HttpClientResponse>> answers;
      answers.push_back(co_await client.send(HttpClientRequest("GET", upstream.url("/health"))));
      // The next requests come once the upstream has closed the connection it kept.
      EXPECT_TRUE(upstream.wait_closed(1));
      for (int i = 0; i < 2; ++i) {
        HttpClientRequest request("POST", upstream.url("/v1/chat/completions"));
        request.body = R"({"model":"m"})";
        answers.push_back(co_await client.send(std::move(request)));
      }
      co_return answers;
    };
    auto answers = on_lane(exchange(client, upstream));
    expect_each_ok(answers, 3);
    EXPECT_EQ(upstream.requests(), 3);  // none sent twice
    EXPECT_EQ(upstream.connections(), 2);
  }
}

TEST(HttpClientLane, AnIdleConnectionIsClosedAtItsLimitWithoutWaitingToBeTaken) {
  const test::TestCertificate certificate = test::make_test_certificate();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    RawUpstream upstream(keep_answering, tls ? &certificate : nullptr);
    HttpClientConfig config = tls ? trusting(certificate) : HttpClientConfig{};
    config.lane_idle_limit = 1ms;
    HttpClient client = lane_client(config);
    std::vector<HttpClientRequest> requests;
    requests.emplace_back("GET", upstream.url("/health"));
    auto answers = on_lane(send_each(client, std::move(requests)));
    expect_each_ok(answers, 1);
    // No request follows: the lane closes the kept connection by itself once it has idled for its limit.
    EXPECT_TRUE(upstream.wait_closed(1));
    EXPECT_EQ(upstream.connections(), 1);
  }
}

TEST(HttpClientLane, AConnectionIsKeptNoLongerThanTheUpstreamSaysItKeepsIt) {
  // The upstream's Keep-Alive timeout less a second: one of a second is not kept at all.
  struct Case {
    const char* keep_alive;
    int connections;  // for two requests in a row
  };
  for (const Case& c : {Case{"timeout=1", 2}, Case{"timeout=1, max=100", 2}, Case{"timeout=61", 1},
                        Case{"max=100", 1}, Case{"timeout=soon", 1}}) {
    SCOPED_TRACE(c.keep_alive);
    const std::string answer = std::string("HTTP/1.1 200 OK\r\nKeep-Alive: ") + c.keep_alive +
                               "\r\nContent-Length: 2\r\n\r\nok";
    RawUpstream upstream([&answer](RawUpstream& upstream, int fd, int) {
      while (upstream.read_request(fd)) upstream.send_all(fd, answer);
    });
    HttpClient client = lane_client();
    std::vector<HttpClientRequest> requests;
    for (int i = 0; i < 2; ++i) requests.emplace_back("GET", upstream.url("/health"));
    expect_each_ok(on_lane(send_each(client, std::move(requests))), 2);
    EXPECT_EQ(upstream.connections(), c.connections);
  }
}

TEST(HttpClientLane, ARequestTheUpstreamTookIsNotSentAgainWhenItsAnswerBreaksOff) {
  // Every connection takes its request, starts the answer and goes away in the middle of it.
  RawUpstream upstream([](RawUpstream& upstream, int fd, int) {
    if (!upstream.read_request(fd)) return;
    upstream.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
  });
  HttpClient client = lane_client();
  std::vector<HttpClientRequest> requests;
  requests.emplace_back("POST", upstream.url("/v1/responses"));
  auto answers = on_lane(send_each(client, std::move(requests)));
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error().code(), "transport");
  EXPECT_NE(answers[0].error().what().find("transfer closed with outstanding read data remaining"), std::string::npos)
      << answers[0].error().what();
  EXPECT_EQ(upstream.requests(), 1);
  EXPECT_EQ(upstream.connections(), 1);
}

// The answer's head and first chunk, then nothing until the client goes away.
void answer_then_hold(RawUpstream& upstream, int fd, int connection) {
  if (connection > 0) return keep_answering(upstream, fd, connection);
  if (!upstream.read_request(fd)) return;
  upstream.send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  upstream.wait_for_close(fd);
}

TEST(HttpClientLane, WhatCameWithTheHeadIsAtHandAndTheRestIsWaitedFor) {
  auto more = std::make_shared<std::promise<void>>();
  RawUpstream upstream([go = more->get_future().share()](RawUpstream& upstream, int fd, int) {
    if (!upstream.read_request(fd)) return;
    upstream.send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    go.wait();
    upstream.send_all(fd, "6\r\nsecond\r\n0\r\n\r\n");
    upstream.wait_for_close(fd);
  });
  HttpClient client = lane_client();
  auto exchange = [](HttpClient client, std::string url,
                     std::shared_ptr<std::promise<void>> more) -> Task<std::vector<std::string>> {
    auto show = [](const std::optional<Result<std::optional<std::string>>>& item) -> std::string {
      if (!item) return "nothing yet";
      if (!*item) return "error: " + item->error().what();
      return **item ? ***item : "end";
    };
    std::vector<std::string> seen;
    auto opened = co_await client.open(HttpClientRequest("GET", url));
    if (!opened) co_return std::vector<std::string>{"open: " + opened.error().what()};
    seen.push_back(show(opened->next_at_hand()));
    seen.push_back(show(opened->next_at_hand()));
    more->set_value();
    auto second = co_await opened->next();
    seen.push_back(second && *second ? **second : "no second piece");
    seen.push_back(show(opened->next_at_hand()));
    co_return seen;
  };
  auto seen = on_lane(exchange(client, upstream.url("/stream"), more));
  try {
    more->set_value();  // a run that stopped early still lets the upstream go on
  } catch (const std::future_error&) {
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "nothing yet", "second", "end"}));
}

TEST(HttpClientLane, AStreamCancelledMidwayLeavesNoConnectionToReuse) {
  RawUpstream upstream(answer_then_hold);
  HttpClient client = lane_client();
  CancelToken cancel;
  auto exchange = [](HttpClient client, std::string url, CancelToken cancel) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    HttpClientRequest request("POST", url);
    request.cancel = cancel;
    auto opened = co_await client.open(std::move(request));
    if (!opened) co_return std::vector<std::string>{"open: " + opened.error().what()};
    auto first = co_await opened->next();
    seen.push_back(first && *first ? **first : "no first piece");
    cancel.cancel();
    auto after = co_await opened->next();
    seen.push_back(after ? "went on" : after.error().code());
    // The next request gets a connection of its own, and its answer whole.
    auto again = co_await client.send(HttpClientRequest("GET", url));
    seen.push_back(again ? again->body : again.error().what());
    co_return seen;
  };
  auto seen = on_lane(exchange(client, upstream.url("/stream"), cancel));
  ASSERT_EQ(seen.size(), 3u) << seen[0];
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(seen[1], "cancelled");
  EXPECT_EQ(seen[2], "ok");
  EXPECT_EQ(upstream.connections(), 2);
}

TEST(HttpClientLane, AStreamDroppedMidwayIsCutAndTheNextRequestGetsAFreshConnection) {
  RawUpstream upstream(answer_then_hold);
  HttpClient client = lane_client();
  auto exchange = [](HttpClient client, std::string url) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    {
      auto opened = co_await client.open(HttpClientRequest("POST", url));
      if (!opened) co_return std::vector<std::string>{"open: " + opened.error().what()};
      auto first = co_await opened->next();
      seen.push_back(first && *first ? **first : "no first piece");
    }
    auto again = co_await client.send(HttpClientRequest("GET", url));
    seen.push_back(again ? again->body : again.error().what());
    co_return seen;
  };
  auto seen = on_lane(exchange(client, upstream.url("/stream")));
  ASSERT_EQ(seen.size(), 2u) << seen[0];
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(seen[1], "ok");
  EXPECT_EQ(upstream.connections(), 2);
}

TEST(HttpClientLane, FailuresReadAsCurlsDo) {
  HttpClient client = lane_client();
  // A port nobody listens on: the listener is closed before the request.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  // An upstream that takes the request and never answers.
  RawUpstream silent([](RawUpstream& upstream, int fd, int) {
    if (upstream.read_request(fd)) upstream.wait_for_close(fd);
  });
  std::vector<HttpClientRequest> requests;
  requests.emplace_back("POST", origin + "/v1/chat/completions");
  HttpClientRequest waiting("POST", silent.url("/v1/chat/completions"));
  waiting.head_wait = 20ms;
  requests.push_back(std::move(waiting));
  HttpClientRequest bad("POST", silent.url("/x"));
  bad.set_header("X-Bad", "a\r\nInjected: yes");
  requests.push_back(std::move(bad));
  auto answers = on_lane(send_each(client, std::move(requests)));

  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error().code(), "connect");
  EXPECT_TRUE(answers[0].error().what().starts_with("POST " + origin)) << answers[0].error().what();
  EXPECT_NE(answers[0].error().what().find("Failed to connect to 127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << answers[0].error().what();
  EXPECT_EQ(answers[0].error().what().find("/v1/chat"), std::string::npos);  // never the path

  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().code(), "timeout");

  ASSERT_FALSE(answers[2]);
  EXPECT_EQ(answers[2].error().code(), "invalid_request");
  // The waiting request reached the server, whose count may come after the client gave up on its head; the
  // refused one never did.
  EXPECT_TRUE(test::eventually([&] { return silent.requests() >= 1; }));
  EXPECT_EQ(silent.requests(), 1);
}

// An upstream that goes away as soon as the connection is made, closing or resetting it, over plain TCP and
// after a TLS handshake: the failure names the request's origin and says what broke.
TEST(HttpClientLane, AnUpstreamThatLeavesRightAfterTheConnectIsReportedWithItsCause) {
  const test::TestCertificate certificate = test::make_test_certificate();
  auto leave = [](RawUpstream&, int, int) {};
  auto reset = [](RawUpstream&, int fd, int) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  };
  struct Case {
    const char* label;
    RawUpstream::Serve serve;
    bool tls;
  };
  const Case cases[] = {{"closes", leave, false}, {"resets", reset, false}, {"closes after the handshake", leave, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawUpstream upstream(c.serve, c.tls ? &certificate : nullptr);
    HttpClient client = c.tls ? lane_client(trusting(certificate)) : lane_client();
    std::vector<HttpClientRequest> requests;
    requests.emplace_back("POST", upstream.url("/v1/responses"));
    auto answers = on_lane(send_each(client, std::move(requests)));
    ASSERT_FALSE(answers[0]);
    const std::string origin = upstream.url("");
    const std::string& what = answers[0].error().what();
    EXPECT_FALSE(answers[0].error().code().empty()) << what;
    EXPECT_TRUE(what.starts_with("POST " + origin + ": ")) << what;
    EXPECT_GT(what.size(), origin.size() + 7) << what;
  }
}

TEST(HttpClientLane, HttpsKeepsItsConnectionsAndANewOneResumesTheSession) {
  const test::TestCertificate certificate = test::make_test_certificate();
  // The first connection answers twice and ends its session; the next keeps answering.
  RawUpstream upstream(
      [](RawUpstream& upstream, int fd, int connection) {
        if (connection > 0) return keep_answering(upstream, fd, connection);
        for (int i = 0; i < 2 && upstream.read_request(fd); ++i) upstream.send_all(fd, kOk);
        upstream.say_goodbye();
      },
      &certificate);
  HttpClient client = lane_client(trusting(certificate));
  auto exchange = [](HttpClient client, RawUpstream& upstream) -> Task<std::vector<Result<HttpClientResponse>>> {
    std::vector<Result<HttpClientResponse>> answers;
    for (int i = 0; i < 2; ++i) {
      HttpClientRequest request("POST", upstream.url("/v1/chat/completions"));
      request.body = "{}";
      answers.push_back(co_await client.send(std::move(request)));
    }
    EXPECT_TRUE(upstream.wait_closed(1));
    for (int i = 0; i < 2; ++i) answers.push_back(co_await client.send(HttpClientRequest("GET", upstream.url("/v1/models"))));
    co_return answers;
  };
  auto answers = on_lane(exchange(client, upstream));
  expect_each_ok(answers, 4);
  EXPECT_EQ(upstream.requests(), 4);  // none sent twice
  EXPECT_EQ(upstream.connections(), 2);
  EXPECT_EQ(upstream.resumed(), 1);
  EXPECT_EQ(upstream.offered_h2(), 0);  // the lane carried them, not curl
}

// An idle connection keeps its buffers a while, then gives them back: the next request goes out alike on it
// whether it comes before, after or with no keeping at all. The bodies are larger than an idle connection
// keeps its memory buffers for, so that giving them back makes those anew.
TEST(HttpClientLane, AConnectionCarriesItsNextRequestWhetherItKeptItsBuffersOrGaveThemBack) {
  const test::TestCertificate certificate = test::make_test_certificate();
  for (const std::chrono::milliseconds kept : {0ms, 1ms, 60000ms}) {
    SCOPED_TRACE(kept.count());
    RawUpstream upstream(keep_answering, &certificate);
    HttpClientConfig config = trusting(certificate);
    config.lane_buffers_kept = kept;
    HttpClient client = lane_client(config);
    auto exchange = [](HttpClient client, RawUpstream& upstream) -> Task<std::vector<Result<HttpClientResponse>>> {
      std::vector<Result<HttpClientResponse>> answers;
      for (int i = 0; i < 3; ++i) {
        HttpClientRequest request("POST", upstream.url("/v1/chat/completions"));
        request.body = std::string(20000 + i, 'x');
        answers.push_back(co_await client.send(std::move(request)));
        // Long enough for a keeping of a millisecond to have run out, as a caller's pause would.
        co_await sleep_for(20ms);
      }
      co_return answers;
    };
    expect_each_ok(on_lane(exchange(client, upstream)), 3);
    EXPECT_EQ(upstream.requests(), 3);
    EXPECT_EQ(upstream.connections(), 1);
  }
}

// This process's TCP sockets to `port` in CLOSE-WAIT: the peer closed, this end not yet.
int half_closed_to(std::uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "08") ++count;
  }
  return count;
}

TEST(HttpClientLane, CurlsKeptConnectionsAreClosedAtTheirIdleLimit) {
  for (const bool lane : {true, false}) {
    SCOPED_TRACE(lane ? "on a lane" : "on the pool");
    // The upstream keeps each connection open for more: only the engine's idle limit ends it.
    RawUpstream upstream(keep_answering);
    HttpClientConfig config;
    config.lane_idle_limit = 1ms;
    config.total_timeout = 20s;  // lanes off: curl carries them, on the context the task runs on
    HttpClient client = *HttpClient::create(config);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<HttpClientRequest> requests;
      requests.emplace_back("GET", upstream.url("/health"));
      auto answers = lane ? on_lane(send_each(client, std::move(requests))) : on_pool(send_each(client, std::move(requests)));
      expect_each_ok(answers, 1);
      // No transfer follows: the engine lets the connection go by itself.
      EXPECT_TRUE(upstream.wait_closed(round + 1));
    }
    EXPECT_EQ(upstream.connections(), 2);
  }
}

TEST(HttpClientLane, CurlLetsGoOfAKeptConnectionAsSoonAsThePeerClosesIt) {
  const test::TestCertificate certificate = test::make_test_certificate();
  // Answers once, closes its side (with a close_notify on TLS) and waits for the client to close its own.
  RawUpstream::Serve answer_and_close = [](RawUpstream& upstream, int fd, int) {
    if (!upstream.read_request(fd)) return;
    upstream.send_all(fd, kOk);
    upstream.say_goodbye();
    ::shutdown(fd, SHUT_WR);
    upstream.wait_for_close(fd);
  };
  for (const bool tls : {false, true}) {
    for (const bool lane : {true, false}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + (lane ? " on a lane" : " on the pool"));
      RawUpstream upstream(answer_and_close, tls ? &certificate : nullptr);
      HttpClientConfig config = tls ? trusting(certificate) : HttpClientConfig{};
      config.lane_idle_limit = 1h;  // the connection is not let go of for having idled
      config.total_timeout = 20s;   // lanes off: curl carries them
      HttpClient client = *HttpClient::create(config);
      std::vector<HttpClientRequest> requests;
      requests.emplace_back("GET", upstream.url("/health"));
      auto answers = lane ? on_lane(send_each(client, std::move(requests))) : on_pool(send_each(client, std::move(requests)));
      expect_each_ok(answers, 1);
      // The upstream ends once it reads the client's close; no transfer follows to make curl look at its pool.
      ASSERT_TRUE(upstream.wait_closed(1));
      EXPECT_EQ(half_closed_to(upstream.port()), 0);
    }
  }
}

TEST(HttpClientLane, AnUpstreamTheProxyVariablesExemptStaysOnTheLane) {
  const test::TestCertificate certificate = test::make_test_certificate();
  RawUpstream upstream(keep_answering, &certificate);
  // Nothing listens there: a request sent to the proxy fails.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  const std::string port = upstream.url("").substr(upstream.url("").rfind(':') + 1);
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    bool on_lane;  // else through the (absent) proxy
  };
  const std::vector<Case> cases = {
      {"NO_PROXY names the address", {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}}, true},
      {"no_proxy names its network", {{"https_proxy", proxy}, {"no_proxy", "localhost, 127.0.0.0/8"}}, true},
      {"no_proxy names the address and port", {{"all_proxy", proxy}, {"no_proxy", "127.0.0.1:" + port}}, true},
      {"every host exempt", {{"https_proxy", proxy}, {"no_proxy", "*"}}, true},
      {"a proxy for plain HTTP only", {{"http_proxy", proxy}}, true},
      {"no exception", {{"HTTPS_PROXY", proxy}}, false},
      {"an exception for another port", {{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1:1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int connections = upstream.connections();
    const int h2 = upstream.offered_h2();
    HttpClientConfig config = trusting(certificate);
    config.proxy = ProxyMode::system;
    config.proxy_variables = [set = c.set](const char* name) -> std::optional<std::string> {
      auto it = set.find(name);
      if (it == set.end()) return std::nullopt;
      return it->second;
    };
    HttpClient client = lane_client(config);
    std::vector<HttpClientRequest> requests;
    for (int i = 0; i < 2; ++i) requests.emplace_back("GET", upstream.url("/v1/models"));
    auto answers = on_lane(send_each(client, std::move(requests)));
    if (c.on_lane) {
      expect_each_ok(answers, 2);
      EXPECT_EQ(upstream.connections() - connections, 1);
      EXPECT_EQ(upstream.offered_h2(), h2);  // the lane carried them, not curl
    } else {
      ASSERT_EQ(answers.size(), 2u);
      for (const auto& answer : answers) EXPECT_FALSE(answer) << "the request did not go to the proxy";
      EXPECT_EQ(upstream.connections(), connections);
    }
  }
}

// A kept connection that fails before a byte of its answer came, on the lane and on curl's road (where curl
// itself sends again): the request goes again on a new connection when the upstream cannot have acted on it. A reset (the upstream's socket
// closed with the request unread, as when its keep-alive limit runs out as the request goes) sends any
// request again; a plain close after reading it sends only a request that may be repeated.
TEST(HttpClientLane, ARequestAKeptConnectionFailedUnansweredGoesAgainOnANewOne) {
  const test::TestCertificate certificate = test::make_test_certificate();
  enum class Then { reset_unread, close_after_reading };
  struct Case {
    const char* name;
    bool lane;
    bool tls;
    Then then;
    const char* method;
    int requests_read;  // by the upstream, over both connections
  };
  const Case cases[] = {
      {"lane, reset, POST", true, false, Then::reset_unread, "POST", 2},
      {"lane over TLS, reset, POST", true, true, Then::reset_unread, "POST", 2},
      {"lane, closed after reading, GET", true, false, Then::close_after_reading, "GET", 3},
      {"curl, reset, POST", false, false, Then::reset_unread, "POST", 2},
      {"curl over TLS, reset, POST", false, true, Then::reset_unread, "POST", 2},
      {"curl, closed after reading, GET", false, false, Then::close_after_reading, "GET", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection answers once; the second request on it meets the failure. Later ones answer.
    RawUpstream upstream(
        [then = c.then](RawUpstream& upstream, int fd, int connection) {
          if (connection > 0) return keep_answering(upstream, fd, connection);
          if (!upstream.read_request(fd)) return;
          upstream.send_all(fd, kOk);
          if (then == Then::close_after_reading) {
            (void)upstream.read_request(fd);
            return;
          }
          pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
          if (::poll(&waiting, 1, 10000) != 1) return;
          const linger abort{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        },
        c.tls ? &certificate : nullptr);
    HttpClientConfig config = c.tls ? trusting(certificate) : HttpClientConfig{};
    config.total_timeout = 20s;
    HttpClient client = c.lane ? lane_client(config) : *HttpClient::create(config);
    std::vector<HttpClientRequest> requests;
    for (int i = 0; i < 2; ++i) {
      requests.emplace_back(c.method, upstream.url("/v1/chat/completions"));
      if (std::string_view(c.method) == "POST") requests.back().body = R"({"model":"m"})";
    }
    auto answers = on_lane(send_each(client, std::move(requests)));
    expect_each_ok(answers, 2);
    EXPECT_EQ(upstream.requests(), c.requests_read);
    EXPECT_EQ(upstream.connections(), 2);
  }
}

TEST(HttpClientLane, AnHttpsRequestTheUpstreamTookIsNotSentAgainWhenItGoesAwayUnanswered) {
  const test::TestCertificate certificate = test::make_test_certificate();
  // One answer, then the next request is read and the session ended without a word.
  RawUpstream upstream(
      [](RawUpstream& upstream, int fd, int) {
        if (upstream.read_request(fd)) upstream.send_all(fd, kOk);
        if (upstream.read_request(fd)) upstream.say_goodbye();
      },
      &certificate);
  HttpClient client = lane_client(trusting(certificate));
  std::vector<HttpClientRequest> requests;
  for (int i = 0; i < 2; ++i) requests.emplace_back("POST", upstream.url("/v1/responses"));
  auto answers = on_lane(send_each(client, std::move(requests)));
  ASSERT_TRUE(answers[0]) << answers[0].error().what();
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().code(), "transport");
  EXPECT_NE(answers[1].error().what().find("Empty reply from server"), std::string::npos) << answers[1].error().what();
  EXPECT_EQ(upstream.requests(), 2);
  EXPECT_EQ(upstream.connections(), 1);
}

TEST(HttpClientLane, ACertificateCurlWouldRefuseIsRefusedInCurlsWords) {
  const test::TestCertificate certificate = test::make_test_certificate();
  const test::TestCertificate stranger = test::make_test_certificate();
  struct Case {
    const char* name;
    const char* listen_address;  // the certificate names 127.0.0.1 and localhost
    const test::TestCertificate& trusted;
    const char* says;
  };
  const Case cases[] = {
      {"signed by an authority the client does not trust", "127.0.0.1", stranger, "SSL certificate problem"},
      {"naming another address", "127.0.0.2", certificate, "no alternative certificate subject name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(keep_answering, &certificate, c.listen_address);
    HttpClientConfig config = trusting(c.trusted);
    HttpClient curl = *HttpClient::create(config);
    auto both = [](HttpClient lane, HttpClient curl, std::string url) -> Task<std::vector<Result<HttpClientResponse>>> {
      std::vector<Result<HttpClientResponse>> answers;
      answers.push_back(co_await lane.send(HttpClientRequest("GET", url)));
      answers.push_back(co_await curl.send(HttpClientRequest("GET", url)));
      co_return answers;
    };
    auto answers = on_lane(both(lane_client(config), curl, upstream.url("/v1/models")));
    ASSERT_FALSE(answers[0]);
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[0].error().code(), "tls");
    EXPECT_EQ(answers[0].error().code(), answers[1].error().code());
    EXPECT_EQ(answers[0].error().what(), answers[1].error().what());
    EXPECT_NE(answers[0].error().what().find(c.says), std::string::npos) << answers[0].error().what();
    EXPECT_EQ(upstream.requests(), 0);
  }
}

}  // namespace
}  // namespace tavrin
