// Our HTTP/1.1 server fed whatever a local process sends on one loopback connection: a request head, a
// body of any declared length and encoding, pipelined requests. An odd first byte picks the server with
// the small body limit. The server answers with well-formed
// responses or closes, stays up for the next connection, and hands a route no body over its limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

// The program's loopback services' limits: 8 MiB of body, heads and times as the server's defaults. The
// times are never reached: each connection ends with the input. A second server takes 256 bytes of body,
// so that inputs of a few KB reach the body limit of a chunked or streamed body through the same check.
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kSmallBodyLimit = 256;

struct Served {
  tavrin::Runtime runtime;
  std::unique_ptr<tavrin::HttpServer> server;
  std::uint16_t port = 0;

  explicit Served(std::size_t body_limit) {
    runtime.start(2);
    server = std::make_unique<tavrin::HttpServer>(runtime.executor(), tavrin::HttpServerOptions{.body_limit = body_limit});
    auto echo = [body_limit](const tavrin::HttpRequest& request) -> tavrin::Task<tavrin::HttpResponse> {
      FUZZ_CHECK(request.body.size() <= body_limit);
      co_return tavrin::HttpResponse::text(200, request.body);
    };
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}) {
      server->route(method, "/v1/*rest", echo);
    }
    server->route("GET", "/healthz", echo);
    FUZZ_CHECK(server->start().has_value());
    port = server->port();
  }
};

Served& served(bool small) {
  static Served* program = new Served(kBodyLimit);
  static Served* small_limit = new Served(kSmallBodyLimit);
  return small ? *small_limit : *program;
}

std::string exchange(std::uint16_t port, std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Interrupted by libFuzzer's timer while the server's queue was full: the connection goes on.
    FUZZ_CHECK(errno == EINTR);
    pollfd connecting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&connecting, 1, 60'000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    FUZZ_CHECK(ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
  }
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early, which it may
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    // The server must close once the input has ended; a minute means it hangs. libFuzzer's own timer
    // interrupts the wait now and then.
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, 60'000);
    } while (ready < 0 && errno == EINTR);
    FUZZ_CHECK(ready == 1);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // Closed with a reset once the answer is read: hundreds of connections a second would otherwise use up
  // the ephemeral ports in TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return answer;
}

}  // namespace

TAVRIN_FUZZ_TARGET(http1) {
  if (size == 0) return 0;
  Served& server = served(data[0] % 2 == 1);
  const std::string answer = exchange(server.port, tavrin::fuzz::as_text(data + 1, size - 1));
  // Every answer starts with a status line (an HTTP/1.0 request is answered in its own version).
  if (!answer.empty()) {
    FUZZ_CHECK((answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 ")) && answer.size() >= 12);
    const std::string_view status = std::string_view(answer).substr(9, 3);
    FUZZ_CHECK(status.find_first_not_of("0123456789") == std::string_view::npos);
  }
  // And the server still serves.
  const std::string health = exchange(server.port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  FUZZ_CHECK(health.starts_with("HTTP/1.1 200"));
  return 0;
}
