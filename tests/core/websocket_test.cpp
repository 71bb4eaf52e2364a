#include "core/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/http_server.hpp"
#include "fakes/fake_http_server.hpp"

namespace tavrin {
namespace websocket_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Task = net::awaitable<void>;

// The server's executor runs on one thread; each test drives its client coroutine to completion on a second one.
class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() : guard_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~WebSocketTest() override {
    if (server_) server_->stop_blocking(1s);
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  HttpServer& make_server(HttpServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(io_.get_executor(), std::move(options));
    return *server_;
  }

  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", server_->port(), path);
  }

  // Runs a client coroutine on a fresh io_context of the calling thread.
  static void run_client(std::function<Task()> client) {
    net::io_context io;
    auto done = net::co_spawn(io, client(), net::use_future);
    io.run();
    done.get();
  }

  // Echoes text and binary messages until the peer closes; records how the connection ended.
  WebSocketHandler echo_handler() {
    return [this](WebSocketConnection& conn) -> Task {
      for (;;) {
        auto message = co_await conn.receive();
        if (!message) {
          ended_.set_value(message.error());
          co_return;
        }
        auto sent = message->binary ? co_await conn.send_binary(message->data) : co_await conn.send_text(message->data);
        if (!sent) co_return;
      }
    };
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
  std::unique_ptr<HttpServer> server_;
  bool tls_ = false;
  std::promise<Error> ended_;
};

WebSocketClientOptions trusting(const std::string& ca_pem) {
  WebSocketClientOptions options;
  options.ca_certificate_pem = ca_pem;
  return options;
}

TEST_F(WebSocketTest, EchoesOverPlainAndTlsAndSeesTheClientClose) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    tls_ = tls;
    ended_ = {};
    const test::TestCertificate cert = test::make_test_certificate();
    HttpServerOptions options;
    if (tls) options.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem};
    make_server(std::move(options)).websocket("/echo", echo_handler());
    ASSERT_TRUE(server_->start());

    run_client([&]() -> Task {
      auto conn = co_await websocket_connect(url("/echo"), trusting(cert.certificate_pem));
      if (!conn) ADD_FAILURE() << conn.error().what();
      if (!conn) co_return;
      auto& ws = **conn;
      EXPECT_TRUE(co_await ws.send_text("hello"));
      auto text = co_await ws.receive_text();
      EXPECT_EQ(text.value_or("<error>"), "hello");
      EXPECT_TRUE(co_await ws.send_binary(std::string("\0\1\2", 3)));
      EXPECT_TRUE(co_await ws.send_text("after binary"));
      // receive_text skips the binary echo.
      EXPECT_EQ((co_await ws.receive_text()).value_or("<error>"), "after binary");
      EXPECT_TRUE(co_await ws.close(4000, "done here"));
      EXPECT_TRUE(co_await ws.close());  // closing twice is harmless
      EXPECT_FALSE(co_await ws.send_text("too late"));
    });
    const Error ended = ended_.get_future().get();
    EXPECT_EQ(ended.code(), kWebSocketClosed);
    EXPECT_EQ(ended.message(), "closed by peer: 4000 done here");
    server_->stop_blocking(1s);
    server_.reset();
  }
}

TEST_F(WebSocketTest, ClientSeesTheServerClose) {
  make_server().websocket("/bye", [](WebSocketConnection& conn) -> Task {
    (void)co_await conn.send_text("last words");
    (void)co_await conn.close(4001, "policy");
  });
  ASSERT_TRUE(server_->start());
  run_client([&]() -> Task {
    auto conn = co_await websocket_connect(url("/bye"));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ((co_await (*conn)->receive_text()).value_or("<error>"), "last words");
    auto after = co_await (*conn)->receive_text();
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().code(), kWebSocketClosed);
      EXPECT_EQ(after.error().message(), "closed by peer: 4001 policy");
    }
  });
}

// A session refused off the connection's strand drops the connection and lets it go at once: the close
// that drop() hands the strand runs after the connection is gone, and the server still sees it end.
TEST_F(WebSocketTest, ADroppedConnectionMayGoAtOnce) {
  make_server().websocket("/echo", echo_handler());
  ASSERT_TRUE(server_->start());
  run_client([&]() -> Task {
    auto conn = co_await websocket_connect(url("/echo"));
    if (!conn) ADD_FAILURE() << conn.error().what();
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->send_text("hello"));
    (*conn)->drop();
    conn->reset();
  });
  EXPECT_FALSE(ended_.get_future().get().message().empty());
}

TEST_F(WebSocketTest, ConcurrentSendsArriveWholeAndInOrderPerSender) {
  make_server().websocket("/echo", echo_handler());
  ASSERT_TRUE(server_->start());
  constexpr int kPerSender = 50;
  run_client([&]() -> Task {
    auto conn = co_await websocket_connect(url("/echo"));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto& ws = **conn;
    auto sender = [&ws](char tag) -> Task {
      for (int i = 0; i < kPerSender; ++i) (void)co_await ws.send_text(fmt::format("{}{:03}{}", tag, i, std::string(3000, tag)));
    };
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, sender('a'), net::detached);
    net::co_spawn(ex, sender('b'), net::detached);
    int next[2] = {0, 0};
    for (int received = 0; received < 2 * kPerSender; ++received) {
      auto text = co_await ws.receive_text();
      EXPECT_TRUE(text);
      if (!text) co_return;
      const int who = (*text)[0] == 'a' ? 0 : 1;
      EXPECT_EQ(*text, fmt::format("{}{:03}{}", (*text)[0], next[who], std::string(3000, (*text)[0])));
      ++next[who];
    }
    (void)co_await ws.close();
  });
}

WebSocketClientOptions bearer(std::string_view key) {
  WebSocketClientOptions options;
  options.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  return options;
}

TEST_F(WebSocketTest, UpgradeRefusalsReachTheClient) {
  HttpServer& server = make_server();
  server.route("GET", "/guarded", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    if (req.headers.get("authorization") != "Bearer right") co_return HttpResponse::empty(401);
    co_return HttpResponse::accept_websocket([](WebSocketConnection& conn) -> Task {
      (void)co_await conn.send_text("welcome");
    });
  });
  ASSERT_TRUE(server.start());
  run_client([&]() -> Task {
    auto refused = co_await websocket_connect(url("/guarded"), bearer("wrong"));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().what(), "WebSocket handshake declined with status 401");
    }
    auto missing = co_await websocket_connect(url("/nowhere"));
    EXPECT_FALSE(missing);
    auto accepted = co_await websocket_connect(url("/guarded"), bearer("right"));
    EXPECT_TRUE(accepted);
    if (accepted) {
      EXPECT_EQ((co_await (*accepted)->receive_text()).value_or("<error>"), "welcome");
    }
  });
}

TEST_F(WebSocketTest, RefusesAServerItDoesNotTrust) {
  const test::TestCertificate cert = test::make_test_certificate();
  tls_ = true;
  make_server({.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem}}).websocket("/echo", echo_handler());
  ASSERT_TRUE(server_->start());
  run_client([&]() -> Task {
    auto conn = co_await websocket_connect(url("/echo"), trusting(test::make_test_certificate().certificate_pem));
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_NE(conn.error().what().find("certificate verify failed"), std::string::npos) << conn.error().what();
    }
  });
}

TEST_F(WebSocketTest, ServerEndpointAnswersPings) {
  make_server().websocket("/echo", echo_handler());
  ASSERT_TRUE(server_->start());
  net::io_context io;
  ws::stream<tcp::socket> peer(io);
  peer.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->port()});
  peer.handshake("127.0.0.1", "/echo");
  std::string pong;
  peer.control_callback([&](ws::frame_type kind, beast::string_view payload) {
    if (kind == ws::frame_type::pong) pong = std::string(payload);
  });
  peer.ping("are you there");
  peer.write(net::buffer(std::string("marker")));
  beast::flat_buffer buffer;
  peer.read(buffer);  // the pong comes before the echo
  EXPECT_EQ(pong, "are you there");
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "marker");
  peer.close(ws::close_code::normal);
}

TEST_F(WebSocketTest, ClientAnswersPingsWhileReceiving) {
  // A bare server that pings, then sends a message, and waits for the client's reply.
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::promise<std::string> pong_seen;
  std::thread bare_server([&] {
    ws::stream<tcp::socket> peer(acceptor.accept());
    peer.accept();
    std::string pong;
    peer.control_callback([&](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong) pong = std::string(payload);
    });
    peer.ping("ping-1");
    peer.write(net::buffer(std::string("go")));
    beast::flat_buffer buffer;
    beast::error_code ec;
    peer.read(buffer, ec);
    pong_seen.set_value(pong);
    peer.close(ws::close_code::normal, ec);
  });
  run_client([&]() -> Task {
    auto conn = co_await websocket_connect(fmt::format("ws://127.0.0.1:{}/", port));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ((co_await (*conn)->receive_text()).value_or("<error>"), "go");
    (void)co_await (*conn)->send_text("ack");
    auto end = co_await (*conn)->receive_text();
    EXPECT_FALSE(end);
  });
  EXPECT_EQ(pong_seen.get_future().get(), "ping-1");
  bare_server.join();
}

// Without pings of its own the client counts only the peer's frames: the peer's pings keep a receive
// waiting past the limit, and a peer that goes quiet is dropped at it although it answers pings.
TEST_F(WebSocketTest, WithoutPingsOfItsOwnOnlyThePeersFramesKeepItOpen) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> pings_heard{0};
  std::thread bare_server([&] {
    ws::stream<tcp::socket> peer(acceptor.accept());
    peer.accept();
    peer.control_callback([&](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) ++pings_heard;
    });
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(50ms);
      peer.ping("");
    }
    peer.write(net::buffer(std::string("go")));
    // Quiet now, answering whatever comes until the client goes.
    beast::flat_buffer buffer;
    beast::error_code ec;
    peer.read(buffer, ec);
  });
  run_client([&]() -> Task {
    WebSocketClientOptions options;
    options.idle_timeout = 300ms;
    options.keep_alive_pings = false;
    auto conn = co_await websocket_connect(fmt::format("ws://127.0.0.1:{}/", port), std::move(options));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ((co_await (*conn)->receive_text()).value_or("<error>"), "go") << "the pings span more than the limit";
    auto quiet = co_await (*conn)->receive_text();
    EXPECT_EQ(quiet ? std::string("a message") : quiet.error().code(), "timeout");
  });
  bare_server.join();
  EXPECT_EQ(pings_heard.load(), 0);
}

// The connection goes to what the resolver answers for the address's name and port.
TEST_F(WebSocketTest, ConnectsToTheAddressesTheResolverAnswers) {
  make_server().websocket("/echo", echo_handler());
  ASSERT_TRUE(server_->start());
  const std::string port = std::to_string(server_->port());
  std::string asked;
  run_client([&]() -> Task {
    WebSocketClientOptions options;
    options.resolve = [&asked](const std::string& host, const std::string& port) -> Result<std::vector<std::string>> {
      asked = host + " " + port;
      return std::vector<std::string>{"127.0.0.1"};
    };
    auto conn = co_await websocket_connect("ws://echo.test:" + port + "/echo", std::move(options));
    if (!conn) ADD_FAILURE() << conn.error().what();
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->send_text("by name"));
    EXPECT_EQ((co_await (*conn)->receive_text()).value_or("<error>"), "by name");
    (void)co_await (*conn)->close();
  });
  EXPECT_EQ(asked, "echo.test " + port);
}

// A lookup cannot be interrupted, yet the connect time-out ends the connect while the lookup still hangs.
// The resolver waits for the test (a broken time-out is caught by the resolver's own bounded wait).
TEST(WebSocketClient, TheConnectTimeoutEndsAHangingLookup) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  net::io_context io;
  // Named, so that the coroutine's captures outlive the spawn's statement.
  auto body = [&]() -> Task {
        WebSocketClientOptions options;
        options.connect_timeout = 20ms;
        options.resolve = [released, answered](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
          (void)released.wait_for(5s);
          answered->store(true);
          return fail("released by the test");
        };
        auto conn = co_await websocket_connect("ws://hangs.test/", std::move(options));
        EXPECT_EQ(conn ? std::string("connected") : conn.error().what(), "resolve hangs.test: timed out");
        EXPECT_FALSE(answered->load()) << "the connect waited for the resolver";
        release.set_value();  // the context runs until the lookup has returned
      };
  auto done = net::co_spawn(io, body(), net::use_future);
  io.run();
  done.get();
  EXPECT_TRUE(answered->load());
}

TEST(WebSocketClient, RefusesAddressesItCannotUse) {
  net::io_context io;
  auto result = net::co_spawn(
      io,
      []() -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> errors;
        for (const char* url : {"http://127.0.0.1/", "not a url", "ws://127.0.0.1:1/"}) {
          WebSocketClientOptions options;
          options.connect_timeout = 2s;
          auto conn = co_await websocket_connect(url, std::move(options));
          errors.push_back(conn ? "connected" : conn.error().what());
        }
        co_return errors;
      }(),
      net::use_future);
  io.run();
  const auto errors = result.get();
  EXPECT_EQ(errors[0], "unsupported WebSocket scheme: http");
  EXPECT_TRUE(errors[1].starts_with("invalid WebSocket address")) << errors[1];
  EXPECT_EQ(errors[2], "connect 127.0.0.1:1: Connection refused");
}

}  // namespace websocket_test
}  // namespace tavrin
