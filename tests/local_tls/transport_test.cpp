#include "local_tls/transport.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "local_tls/local_tls.hpp"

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

TEST(ServeLocalTls, ASilentClientIsDisconnectedAfterTheHandshakeDeadline) {
  auto served = serve(ping_service());
  int fd = connect_raw(served->port);
  EXPECT_FALSE(closed_within(fd, 3s));
  EXPECT_TRUE(closed_within(fd, 4s));
  ::close(fd);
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

TEST(BindLoopbackListener, APortInUseHasItsOwnCode) {
  auto first = bind_loopback_listener(0);
  ASSERT_TRUE(first.has_value());
  auto second = bind_loopback_listener(first->port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "address_in_use");
}

}  // namespace
}  // namespace tavrin::local_tls
