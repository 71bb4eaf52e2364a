// Keep-alive JSON echo over loopback through our HTTP server and HTTP client: requests per second and p50/p99
// latency, printed beside a raw TCP round trip of the same request bytes measured in the same run. Compare the
// "x_tcp" ratios between runs, not the absolute figures (they depend on the build and the machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "percentiles.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string json_payload() {
  nlohmann::json body = {{"model", "auto"},
                         {"stream", false},
                         {"messages", {{{"role", "system"}, {"content", std::string(200, 's')}},
                                       {{"role", "user"}, {"content", std::string(300, 'u')}}}}};
  return body.dump();
}

// The request as the client puts it on the wire, near enough: what the baseline echoes.
std::string wire_request(const std::string& payload) {
  return fmt::format(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:41100\r\nAccept: */*\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      payload.size(), payload);
}

using tavrin::bench::Percentiles;
using tavrin::bench::percentiles;

// Filled by the baseline, which runs first; read by the HTTP benchmark for its ratios.
Percentiles g_tcp;

void report(benchmark::State& state, std::vector<double> micros) {
  const Percentiles p = percentiles(std::move(micros));
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  if (g_tcp.p50 > 0) {
    state.counters["p50_x_tcp"] = p.p50 / g_tcp.p50;
    state.counters["p99_x_tcp"] = p.p99 / g_tcp.p99;
  }
}

void BM_TcpEchoBaseline(benchmark::State& state) {
  const std::string request = wire_request(json_payload());
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  std::thread echo([&] {
    tcp::socket peer = acceptor.accept();
    peer.set_option(tcp::no_delay(true));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = peer.read_some(net::buffer(buffer), ec);
      if (ec) break;
      net::write(peer, net::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
  });
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  std::string answer(request.size(), '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    net::write(client, net::buffer(request));
    net::read(client, net::buffer(answer));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  client.close();
  echo.join();
  g_tcp = percentiles(micros);
  report(state, std::move(micros));
}

// Reads one response with a Content-Length body off `socket`; `pending` keeps bytes read past it.
bool read_response(tcp::socket& socket, std::string& pending) {
  std::size_t head_end;
  char chunk[16 * 1024];
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    if (ec) return false;
    pending.append(chunk, n);
  }
  const auto length_at = pending.find("Content-Length: ");
  if (length_at == std::string::npos || length_at > head_end) return false;
  const std::size_t total = head_end + 4 + std::stoul(pending.substr(length_at + 16));
  while (pending.size() < total) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    if (ec) return false;
    pending.append(chunk, n);
  }
  pending.erase(0, total);
  return true;
}

// An io_context on its own thread serving the JSON echo route.
class EchoServer {
 public:
  EchoServer() : guard_(net::make_work_guard(io_)), runner_([this] { io_.run(); }), server_(io_.get_executor()) {
    server_.route("POST", "/echo", [](const tavrin::HttpRequest& request) -> net::awaitable<tavrin::HttpResponse> {
      auto body = request.json_body();
      if (!body) co_return tavrin::HttpResponse::text(400, body.error().what());
      co_return tavrin::HttpResponse::json(200, *body);
    });
    started_ = server_.start().has_value();
  }
  ~EchoServer() {
    server_.stop_blocking(std::chrono::seconds(1));
    guard_.reset();
    io_.stop();
    runner_.join();
  }
  bool started() const { return started_; }
  tavrin::HttpServer& server() { return server_; }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread runner_;
  tavrin::HttpServer server_;
  bool started_ = false;
};

// The server alone, driven by a bare socket client: separates the server's share from the client's.
void BM_HttpServerWithBareClient(benchmark::State& state) {
  EchoServer echo;
  if (!echo.started()) {
    state.SkipWithError("could not start the server");
    return;
  }
  const std::string request = wire_request(json_payload());
  net::io_context io;
  tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), echo.server().port()});
  client.set_option(tcp::no_delay(true));
  std::string pending;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    net::write(client, net::buffer(request));
    if (!read_response(client, pending)) {
      state.SkipWithError("the echo failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, std::move(micros));
}

void BM_HttpJsonEcho(benchmark::State& state) {
  EchoServer echo;
  auto client = tavrin::HttpClient::create(tavrin::HttpClientConfig{});
  if (!echo.started() || !client) {
    state.SkipWithError("could not start the server or the client");
    return;
  }
  const std::string url = echo.server().base_url() + "/echo";
  const std::string payload = json_payload();
  std::vector<double> micros;
  for (auto _ : state) {
    tavrin::HttpClientRequest request("POST", url);
    request.set_header("Content-Type", "application/json");
    request.body = payload;
    const auto start = Clock::now();
    auto response = client->send_blocking(std::move(request));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!response || response->status != 200 || response->body.size() != payload.size()) {
      state.SkipWithError("the echo failed");
      break;
    }
  }
  report(state, std::move(micros));
}

}  // namespace

BENCHMARK(BM_TcpEchoBaseline)->UseRealTime();
BENCHMARK(BM_HttpServerWithBareClient)->UseRealTime();
BENCHMARK(BM_HttpJsonEcho)->UseRealTime();
BENCHMARK_MAIN();
