// A page-function call through the browser channel: the hub in this process, the real tavrin-nmhost relaying
// sealed frames, and a fake browser answering on the host's pipes with native framing. Two sizes: a 1 KiB
// call argument echoed back, and a 256 KiB file chunk (its base64 text) answered by a bare ok. Each row
// reports p50/p99 beside a loopback TCP echo of the same request bytes, the ratios last. The echo's round
// trips and the calls take turns in batches within the row, so that both meet the same load on a shared
// machine; compare the "x_tcp" ratios between runs, not the absolute figures.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "cua/web/hub.hpp"
#include "cua/web/link.hpp"
#include "cua/web/channel_stream.hpp"
#include "cua/web/messages.hpp"
#include "percentiles.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using tavrin::bench::Percentiles;
using tavrin::bench::percentiles;
namespace web = tavrin::cua::web;

constexpr std::size_t kCallBytes = 1024;
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kCalls = 2000;  // per row, and as many echo round trips

// The command as the driver sends it: a call with a 1 KiB argument, or a file chunk.
web::BrowserCommand command_for(std::size_t size) {
  if (size == kCallBytes) {
    return web::command::call("__tavrinEcho", nlohmann::ordered_json::array({std::string(kCallBytes, 'a')}));
  }
  const std::string chunk(kChunkBytes, 'z');
  return web::command::file_chunk(0, tavrin::base64_encode(tavrin::byte_view(chunk)));
}


bool read_all(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  const char* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd, at, left);
    if (put <= 0) return false;
    at += put;
    left -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_native(int fd, const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  std::string framed(4, '\0');
  std::memcpy(framed.data(), &size, 4);  // little-endian on this machine, as the browser writes it
  return write_all(fd, framed + text);
}

// The value of `"key":` in a compact request this bench wrote: a number, or a text without escapes.
std::string_view member(std::string_view text, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":";
  const std::size_t found = text.find(marker);
  if (found == std::string_view::npos) return {};
  std::string_view rest = text.substr(found + marker.size());
  if (rest.starts_with('"')) return rest.substr(0, rest.find('"', 1) + 1);
  return rest.substr(0, rest.find_first_of(",}]"));
}

// The browser side of the host's pipes: the hello, then one reply per command. The members are found by
// their place in the compact text rather than by a JSON parser: the browser's own parsing is not the
// channel's cost, and nlohmann's lexer on a chunk's 350 KB of text would outweigh everything measured.
void fake_browser(int from_host, int to_host) {
  write_native(to_host, R"({"event":"hello","browser":"chrome","version":"test-1"})");
  std::string text;
  while (true) {
    std::uint32_t size = 0;
    if (!read_all(from_host, &size, 4)) return;
    text.resize(size);
    if (!read_all(from_host, text.data(), size)) return;
    const std::string_view id = member(text, "id");
    if (id.empty()) continue;
    std::string reply = "{\"id\":" + std::string(id) + ",\"ok\":true";
    if (member(text, "cmd") == "\"call\"") {
      const std::size_t args = text.find("\"args\":[");
      const std::size_t start = args + 8;
      reply += ",\"value\":" + text.substr(start, text.find('"', start + 1) + 1 - start);
    }
    if (!write_native(to_host, reply + "}")) return;
  }
}

// Where the hub serves its connections and where the calls are made from: each connection on a strand of
// the two-thread runtime with the calls there (the layout without lanes); every connection on a lane of one
// thread, the program's layout, with the calls on the runtime as an in-process page driver makes them; and
// the calls on that lane, as a caller that follows its replies there.
enum class Layout { strands = 0, lane = 1, calls_on_lane = 2 };

struct Channel {
  tavrin::Runtime runtime;
  tavrin::Runtime lane;  // one thread, as a connection lane of the program's runtime
  Layout layout;
  std::shared_ptr<web::BrowserHub> hub;
  std::optional<tavrin::platform::ChildProcess> host;
  std::thread browser;
  fs::path home;

  explicit Channel(Layout served) : layout(served) {
    home = fs::temp_directory_path() /
           ("tavrin-bench-web-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(layout)));
    fs::create_directories(home);
    const fs::path rendezvous = home / ".tavrin" / "webchannel.json";
    runtime.start(2);
    lane.start(1);
    hub = web::BrowserHub::create(web::BrowserHubServices{
        .executor = runtime.executor(),
        .link = {.log_line = [](std::string_view) {}},
        .rendezvous_file = [rendezvous]() -> tavrin::Result<fs::path> { return rendezvous; },
        .connection_executor = [this](const tavrin::Executor& base) {
          return layout == Layout::strands ? base : lane.executor();
        },
    });
    if (!tavrin::run_current_thread(hub->hub_bind())) return;
    std::map<std::string, std::string> env = tavrin::test::process_environment();
    env["HOME"] = home.string();
    env["TAVRIN_WEBCHANNEL_FILE"] = rendezvous.string();
    auto started = tavrin::platform::spawn_process(tavrin::platform::ProcessOptions{
        .program = tavrin::test::built_program("tavrin-nmhost"),
        .args = {"chrome-extension://jfbkelboapaccfamkibcicbdheagfaee/"},
        .env = env,
        .stdin_mode = tavrin::platform::Stdio::pipe,
        .stdout_mode = tavrin::platform::Stdio::pipe,
        .stderr_mode = tavrin::platform::Stdio::null,
    });
    if (!started) return;
    host.emplace(std::move(*started));
    browser = std::thread(fake_browser, host->stdout_pipe().get(), host->stdin_pipe().get());
    for (int i = 0; i < 500; ++i) {
      auto link = hub->connected_hub_link();
      if (link && !link->current_browser_name().empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Channel() {
    if (host) {
      host->stdin_pipe().reset();  // the browser closed: the host ends
      host->wait_for(std::chrono::seconds(5));
    }
    if (browser.joinable()) browser.join();
    hub.reset();
    lane.stop();
    runtime.stop();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
};

// A loopback TCP echo of `request`: a peer thread sends back what it reads, and each round trip writes the
// request and reads it back.
class TcpEcho {
 public:
  explicit TcpEcho(std::string request)
      : request_(std::move(request)), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}), client_(io_) {
    peer_ = std::thread([this] {
      tcp::socket peer = acceptor_.accept();
      peer.set_option(tcp::no_delay(true));
      std::string buffer(request_.size(), '\0');
      boost::system::error_code error;
      while (net::read(peer, net::buffer(buffer), error) == buffer.size() && !error) {
        net::write(peer, net::buffer(buffer), error);
        if (error) break;
      }
    });
    client_.connect(acceptor_.local_endpoint());
    client_.set_option(tcp::no_delay(true));
    back_.resize(request_.size());
  }
  ~TcpEcho() {
    client_.close();
    peer_.join();
  }
  void round_trips(std::size_t count, std::vector<double>& micros) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto start = Clock::now();
      net::write(client_, net::buffer(request_));
      net::read(client_, net::buffer(back_));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }

 private:
  std::string request_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  std::string back_;
  std::thread peer_;
};

// The calls in a row from one coroutine on the program's runtime, as the page driver makes them; the
// bench thread only waits for the batch.
tavrin::Task<void> call_in_a_row(std::shared_ptr<web::BrowserLink> link, web::BrowserCommand command, std::size_t count,
                                 std::promise<std::vector<double>>* done) {
  std::vector<double> micros;
  micros.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    web::BrowserCommand sent = command;  // the driver builds each command: copied before the clock starts
    const auto start = Clock::now();
    auto reply = co_await web::hub_request(link, std::move(sent), std::chrono::seconds(5));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || !reply->ok) {
      micros.clear();
      break;
    }
  }
  done->set_value(std::move(micros));
}

constexpr std::size_t kBatch = 100;  // calls, then as many echo round trips, in turns

// Calls made from `calling` and echo round trips of the same bytes in turns of kBatch, until kCalls calls,
// so that both meet the same load; their percentiles and ratios go to the row.
void calls_and_echoes_in_turns(benchmark::State& state, const tavrin::Executor& calling,
                               const std::shared_ptr<web::BrowserLink>& link, std::size_t size) {
  TcpEcho echo(web::build_command(1, 5000, command_for(size)).dump());
  std::vector<double> calls;
  std::vector<double> echoes;
  for (auto _ : state) {
    while (calls.size() < kCalls) {
      std::promise<std::vector<double>> done;
      tavrin::spawn(calling, call_in_a_row(link, command_for(size), kBatch, &done), "bench calls");
      std::vector<double> batch = done.get_future().get();
      if (batch.empty()) {
        state.SkipWithError("a request failed");
        return;
      }
      calls.insert(calls.end(), batch.begin(), batch.end());
      echo.round_trips(kBatch, echoes);
    }
  }
  const Percentiles call = percentiles(std::move(calls));
  const Percentiles tcp = percentiles(std::move(echoes));
  state.SetItemsProcessed(static_cast<std::int64_t>(kCalls));
  state.counters["tcp_p50_us"] = tcp.p50;
  state.counters["tcp_p99_us"] = tcp.p99;
  state.counters["p50_us"] = call.p50;
  state.counters["p99_us"] = call.p99;
  state.counters["x_tcp_p50"] = call.p50 / tcp.p50;
  state.counters["x_tcp_p99"] = call.p99 / tcp.p99;
}

// One channel per layout for the whole run, kept across rows: each layout's home folder and rendezvous file
// are named by the layout, so a second channel of the same layout would take over the first one's files.
Channel& channel_for(Layout layout) {
  static std::map<Layout, std::unique_ptr<Channel>> channels;
  auto& held = channels[layout];
  if (!held) held = std::make_unique<Channel>(layout);
  return *held;
}

void BM_PageFunctionThroughHost(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto layout = static_cast<Layout>(state.range(1));
  Channel& channel = channel_for(layout);
  std::shared_ptr<web::BrowserLink> link = channel.hub ? channel.hub->connected_hub_link() : nullptr;
  if (!link) {
    state.SkipWithError("the host never reached the hub");
    return;
  }
  const tavrin::Executor calling =
      layout == Layout::calls_on_lane ? channel.lane.executor() : channel.runtime.executor();
  calls_and_echoes_in_turns(state, calling, link, size);
}

// A local driver on a runtime of its own, connected as a replay helper connects: its requests cross the
// hub's driver connection, the hub and the relay, and its replies come back the same way. One thread, as
// a replay runs its driver on a loop of its own: the calls, the connection and its reader share it.
struct Driver {
  tavrin::Runtime runtime;
  std::shared_ptr<web::ChannelSocket> socket;
  std::shared_ptr<web::BrowserLink> link;

  explicit Driver(const Channel& channel) {
    runtime.start(1);
    std::ifstream file(channel.home / ".tavrin" / "webchannel.json");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string secret = nlohmann::json::parse(text).value("secret", "");
    const std::uint16_t port = channel.hub->port().value_or(0);
    std::promise<bool> connected;
    tavrin::spawn(runtime.executor(), connect(port, secret, &connected), "bench driver");
    if (!connected.get_future().get()) link.reset();
  }
  ~Driver() {
    if (socket) {
      net::post(socket->get_executor(), [socket = socket] {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      });
    }
    runtime.stop();
  }

  tavrin::Task<void> connect(std::uint16_t port, std::string secret, std::promise<bool>* connected) {
    socket = std::make_shared<web::ChannelSocket>(runtime.executor());
    boost::system::error_code error;
    const net::ip::tcp::endpoint hub(net::ip::address_v4::loopback(), port);
    co_await socket->async_connect(hub, net::redirect_error(net::use_awaitable, error));
    if (error) {
      connected->set_value(false);
      co_return;
    }
    socket->set_option(tcp::no_delay(true), error);
    auto channel = co_await web::open_sealed_channel(socket, secret, web::ChannelSide::peer, std::chrono::seconds(5));
    if (!channel || !co_await channel->writer.send_sealed(web::client_hello())) {
      connected->set_value(false);
      co_return;
    }
    // As the replay helper's client: the link's one count-down of deadlines runs on the connection's executor.
    link = web::BrowserLink::client_side(std::move(channel->writer),
                                         {.log_line = [](std::string_view) {}, .executor = socket->get_executor()});
    tavrin::spawn(runtime.executor(), web::run_link_reader(std::move(channel->reader), link), "bench driver reader");
    connected->set_value(true);
  }
};

// The same calls made by a local driver, with the hub's connections on strands of its runtime or on its lane.
void BM_PageFunctionThroughDriver(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto layout = static_cast<Layout>(state.range(1));
  Channel& channel = channel_for(layout);
  if (!channel.hub || !channel.hub->connected_hub_link()) {
    state.SkipWithError("the host never reached the hub");
    return;
  }
  Driver driver(channel);
  if (!driver.link) {
    state.SkipWithError("the driver never reached the hub");
    return;
  }
  calls_and_echoes_in_turns(state, driver.runtime.executor(), driver.link, size);
}

BENCHMARK(BM_PageFunctionThroughHost)
    ->ArgsProduct({{kCallBytes, kChunkBytes}, {0, 1, 2}})
    ->ArgNames({"bytes", "layout"})
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_PageFunctionThroughDriver)
    ->ArgsProduct({{kCallBytes}, {0, 1}})
    ->ArgNames({"bytes", "layout"})
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
