// HTTP/2 on the loopback services' server session: nghttp2 fed the raw bytes a client sends after the
// preface, requests dispatched through the same limits as HTTP/1.1. Whatever arrives, the session ends
// when the input does, every request it routes is within the body limit, and what it writes is frames.
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "fuzz/fuzz_target.hpp"
#include "local_tls/http2.hpp"

namespace {

constexpr std::size_t kHttp2BodyLimit = 8 * 1024 * 1024;

class InputConnection final : public tavrin::HttpHandedConnection {
 public:
  explicit InputConnection(std::string_view input) : input_(input) {}

  boost::asio::awaitable<tavrin::Result<std::size_t>> read_some(std::span<char> into) override {
    if (closed_ || input_.empty()) co_return tavrin::fail("connection closed");
    // Small reads, so that frames arrive cut up as they may on a socket.
    const std::size_t n = std::min({into.size(), input_.size(), std::size_t{97}});
    std::copy_n(input_.data(), n, into.data());
    input_.remove_prefix(n);
    co_return n;
  }
  boost::asio::awaitable<tavrin::Status> write(std::string_view data) override {
    if (closed_) co_return tavrin::fail("connection closed");
    written += data.size();
    co_return tavrin::Status{};
  }
  void close() override { closed_ = true; }
  void set_idle(bool) override {}
  void mark_trusted() override {}
  std::chrono::steady_clock::time_point first_head_deadline() const override {
    return std::chrono::steady_clock::now() + std::chrono::hours(1);
  }
  const tavrin::HttpServerOptions& options() const override { return options_; }
  boost::asio::awaitable<tavrin::HttpResponse> dispatch(tavrin::HttpRequest& request) override {
    FUZZ_CHECK(request.body.size() <= kHttp2BodyLimit);
    ++dispatched;
    co_return tavrin::HttpResponse::text(200, request.body);
  }

  std::size_t written = 0;
  int dispatched = 0;

 private:
  std::string_view input_;
  bool closed_ = false;
  tavrin::HttpServerOptions options_{.body_limit = kHttp2BodyLimit};
};

}  // namespace

TAVRIN_FUZZ_TARGET(http2) {
  static const tavrin::HttpAlternateProtocol protocol = tavrin::local_tls::http2_protocol();
  InputConnection connection(tavrin::fuzz::as_text(data, size));
  tavrin::run_current_thread(protocol.serve(connection, std::string(tavrin::local_tls::kHttp2Preface)));
  // A request is one HEADERS frame at least: 9 bytes of frame header and a header block.
  FUZZ_CHECK(static_cast<std::size_t>(connection.dispatched) <= size / 10 + 1);
  return 0;
}
