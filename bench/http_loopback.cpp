// Keep-alive JSON echo over loopback through our HTTP server and HTTP client: requests per second and p50/p99
// latency, printed beside a raw TCP round trip of the same request bytes measured in the same run. Compare the
// "x_tcp" ratios between runs, not the absolute figures (they depend on the build and the machine). Then the
// HTTP client alone against curl's easy interface, at 1 and 64 connections ("x_easy").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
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

// ---- The HTTP client alone ----
// Our client against libcurl's easy interface driven straight from the calling thread, both talking to one
// bare keep-alive server that answers every request with the same small JSON, at 1 and 64 connections. The
// easy loop is the floor: what the client adds over it is its engine (the runtime's reactor, the strand,
// the hand-off to the reader).

constexpr std::string_view kBareAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// Reads one request with a Content-Length body; `pending` keeps bytes read past it.
net::awaitable<bool> read_request(tcp::socket& socket, std::string& pending) {
  char chunk[16 * 1024];
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    pending.append(chunk, co_await socket.async_read_some(net::buffer(chunk), net::use_awaitable));
  }
  std::size_t length = 0;
  const auto at = pending.find("Content-Length: ");
  if (at != std::string::npos && at < head_end) length = std::stoul(pending.substr(at + 16));
  while (pending.size() < head_end + 4 + length) {
    pending.append(chunk, co_await socket.async_read_some(net::buffer(chunk), net::use_awaitable));
  }
  pending.erase(0, head_end + 4 + length);
  co_return true;
}

class BareHttpServer {
 public:
  BareHttpServer() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    net::co_spawn(io_, accept_loop(), net::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareHttpServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/bare", acceptor_.local_endpoint().port()); }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(net::make_strand(io_), net::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      net::co_spawn(socket.get_executor(), serve(std::move(socket)), net::detached);
    }
  }
  static net::awaitable<void> serve(tcp::socket socket) {
    std::string pending;
    try {
      for (;;) {
        co_await read_request(socket, pending);
        co_await net::async_write(socket, net::buffer(kBareAnswer), net::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

BareHttpServer& bare_server() {
  static BareHttpServer server;
  return server;
}

// Samples of one row, gathered across its threads; the last thread to finish reports for all of them.
struct RowSamples {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> micros;
  std::map<std::string, Clock::time_point> started;
  std::map<std::string, int> finished;
  std::map<std::string, Percentiles> baseline;
};
RowSamples g_rows;

void report_row(benchmark::State& state, const std::string& kind, const std::string& baseline_kind,
                std::vector<double> micros, Clock::time_point first_start) {
  const std::string key = fmt::format("{}/{}", kind, state.threads());
  std::lock_guard lock(g_rows.mutex);
  auto& all = g_rows.micros[key];
  all.insert(all.end(), micros.begin(), micros.end());
  auto [started, fresh] = g_rows.started.try_emplace(key, first_start);
  if (!fresh) started->second = std::min(started->second, first_start);
  if (++g_rows.finished[key] % state.threads() != 0) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - started->second).count();
  const Percentiles p = percentiles(all);
  g_rows.baseline[key] = p;
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.counters["req_per_s"] = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0.0;
  const Percentiles base = g_rows.baseline[fmt::format("{}/{}", baseline_kind, state.threads())];
  if (kind != baseline_kind && base.p50 > 0) {
    state.counters["p50_x_easy"] = p.p50 / base.p50;
    state.counters["p99_x_easy"] = p.p99 / base.p99;
  }
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_CurlEasyLoop(benchmark::State& state) {
  const std::string url = bare_server().url();
  const std::string payload = json_payload();
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  std::vector<double> micros;
  const auto first = Clock::now();
  for (auto _ : state) {
    body.clear();
    const auto start = Clock::now();
    const CURLcode result = curl_easy_perform(easy);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (result != CURLE_OK || body.size() != 11) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  report_row(state, "easy", "easy", std::move(micros), first);
}

tavrin::HttpClientRequest bare_request(const std::string& url, const std::string& payload) {
  tavrin::HttpClientRequest request("POST", url);
  request.set_header("Content-Type", "application/json");
  request.body = payload;
  return request;
}

// The client as a thread that blocks on it sees it.
void BM_HttpClientBlocking(benchmark::State& state) {
  static const tavrin::HttpClient client = *tavrin::HttpClient::create({});
  const std::string url = bare_server().url();
  const std::string payload = json_payload();
  std::vector<double> micros;
  const auto first = Clock::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto response = client.send_blocking(bare_request(url, payload));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!response || response->status != 200) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  report_row(state, "blocking", "easy", std::move(micros), first);
}

// The client as a coroutine on the runtime sees it, as the gateway uses it: as many coroutines as the row's
// connections make requests one after another, all on the runtime; one benchmark iteration is one request
// of each.
void BM_HttpClientAwaited(benchmark::State& state) {
  static const tavrin::HttpClient client = *tavrin::HttpClient::create({});
  const std::string url = bare_server().url();
  const std::string payload = json_payload();
  const int connections = static_cast<int>(state.range(0));
  struct Shared {
    std::mutex mutex;
    std::vector<double> micros;
    bool failed = false;
  } shared;
  auto connection = [](const std::string& url, const std::string& payload, Shared& shared,
                       int requests) -> tavrin::Task<void> {
    std::vector<double> micros;
    bool failed = false;
    for (int i = 0; i < requests && !failed; ++i) {
      const auto start = Clock::now();
      auto response = co_await client.send(bare_request(url, payload));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      failed = !response || response->status != 200;
    }
    std::lock_guard lock(shared.mutex);
    shared.micros.insert(shared.micros.end(), micros.begin(), micros.end());
    shared.failed |= failed;
  };
  const auto first = Clock::now();
  for (auto _ : state) {
    constexpr int kRequestsEach = 20;
    std::vector<tavrin::TaskHandle> running;
    for (int i = 0; i < connections; ++i) {
      running.push_back(tavrin::spawn_with_handle(tavrin::Runtime::global().executor(),
                                                  connection(url, payload, shared, kRequestsEach), "bench connection"));
    }
    for (auto& task : running) task.join_blocking();
    if (shared.failed) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  const Percentiles p = percentiles(shared.micros);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.counters["req_per_s"] = static_cast<double>(shared.micros.size()) / seconds;
  std::lock_guard lock(g_rows.mutex);
  const Percentiles base = g_rows.baseline[fmt::format("easy/{}", connections)];
  if (base.p50 > 0) {
    state.counters["p50_x_easy"] = p.p50 / base.p50;
    state.counters["p99_x_easy"] = p.p99 / base.p99;
  }
}

}  // namespace

BENCHMARK(BM_TcpEchoBaseline)->UseRealTime();
BENCHMARK(BM_HttpServerWithBareClient)->UseRealTime();
BENCHMARK(BM_HttpJsonEcho)->UseRealTime();
BENCHMARK(BM_CurlEasyLoop)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HttpClientBlocking)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HttpClientAwaited)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CurlEasyLoop)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HttpClientBlocking)->Threads(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HttpClientAwaited)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
