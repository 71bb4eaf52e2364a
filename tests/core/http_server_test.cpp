#include "core/http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"

namespace tavrin {
namespace http_server_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// An io_context run on its own thread for the server under test.
class ServerThread {
 public:
  ServerThread() : guard_(net::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ServerThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  net::any_io_executor executor() { return io_.get_executor(); }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

// One request of a routing table and the reply it should get.
struct RouteCase {
  http::verb method;
  std::string target;
  int status;
  std::string body;
};

// A blocking client on one connection: enough to drive the server from the test thread.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) { socket_.connect({net::ip::make_address("127.0.0.1"), port}); }

  Reply send(http::request<http::string_body> req) {
    req.version(11);
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    http::write(socket_, req);
    return read();
  }

  Reply request(http::verb method, std::string target, std::string body = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.body() = std::move(body);
    return send(std::move(req));
  }

  Reply read() {
    Reply out;
    http::read(socket_, buffer_, out.raw);
    out.status = out.raw.result_int();
    out.body = out.raw.body();
    return out;
  }

  // True when the server has closed the connection in order (a reset would be an error instead).
  bool closed_cleanly() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof;
  }

  tcp::socket& socket() { return socket_; }

 private:
  net::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A GET whose answer is read as it comes: the head first, then the body piece by piece.
struct StreamedReply {
  StreamedReply(Client& client, std::string_view target) : client(client) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(client.socket(), req);
  }
  void read_head() { http::read_header(client.socket(), buffer, parser); }
  // Reads until the body holds `text` or the answer is complete.
  void read_until_body_has(std::string_view text) {
    while (parser.get().body().find(text) == std::string::npos && !parser.is_done()) {
      http::read_some(client.socket(), buffer, parser);
    }
  }
  void read_to_end() {
    while (!parser.is_done()) http::read_some(client.socket(), buffer, parser);
  }
  const std::string& body() const { return parser.get().body(); }

  Client& client;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
};

HttpHandler reply_text(std::string text) {
  return [text](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return HttpResponse::text(200, text); };
}

TEST(HttpServer, RoutesByMethodAndPath) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/healthz", reply_text("health"));
  server.route("GET", "/v1/models", reply_text("list"));
  server.route("GET", "/v1/models/*id", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "model " + std::string(*req.param("id")));
  });
  server.route("GET", "/v1/models/special", reply_text("special"));
  server.route("POST", "/internal/completion/:operation", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "op " + std::string(*req.param("operation")) + " " + req.body);
  });
  server.route("POST", "/v1/files/*", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "file [" + std::string(*req.param("*")) + "]");
  });
  server.route("DELETE", "/v1/files/*", reply_text("deleted"));
  ASSERT_TRUE(server.start());

  const RouteCase cases[] = {
      {http::verb::get, "/healthz", 200, "health"},
      {http::verb::get, "/healthz?probe=1", 200, "health"},
      {http::verb::get, "/healthz/", 404, ""},
      {http::verb::get, "/v1/models", 200, "list"},
      {http::verb::get, "/v1/models/gpt/mini%20x", 200, "model gpt/mini x"},
      {http::verb::get, "/v1/models/", 200, "model "},
      {http::verb::get, "/v1/models/special", 200, "special"},
      {http::verb::post, "/internal/completion/title", 200, "op title payload"},
      {http::verb::post, "/internal/completion/", 404, ""},
      {http::verb::post, "/internal/completion/a/b", 404, ""},
      {http::verb::post, "/v1/files/a/b.txt", 200, "file [a/b.txt]"},
      {http::verb::post, "/v1/files", 404, ""},
      {http::verb::get, "/v1/files/a", 405, ""},
      {http::verb::get, "/nowhere", 404, ""},
  };
  Client client(server.port());
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = client.request(c.method, c.target, c.method == http::verb::post ? "payload" : "");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.raw[http::field::allow], "POST, DELETE");
    }
  }
  server.stop_blocking(1s);
}

TEST(HttpServer, AnyMethodRouteAndHeadKeepingTheLength) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("*", "/*", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "any " + req.method + " " + req.path);
  });
  server.route("POST", "/routed", reply_text("routed"));
  ASSERT_TRUE(server.start());
  Client client(server.port());
  EXPECT_EQ(client.request(http::verb::post, "/routed").body, "routed");
  EXPECT_EQ(client.request(http::verb::get, "/routed").body, "any GET /routed");
  EXPECT_EQ(client.request(http::verb::delete_, "/a/b?c").body, "any DELETE /a/b");

  // HEAD: the length the body would have, no body, and the connection stays usable.
  http::request<http::string_body> head{http::verb::head, "/x", 11};
  head.set(http::field::host, "127.0.0.1");
  http::write(client.socket(), head);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  http::read(client.socket(), buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(std::string("any HEAD /x").size()));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(client.request(http::verb::get, "/y").body, "any GET /y");
  server.stop_blocking(1s);
}

TEST(HttpServer, RequestViewAndJsonHelpers) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("POST", "/echo", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    auto body = req.json_body();
    if (!body) co_return HttpResponse::json(400, nlohmann::json{{"error", body.error().code()}});
    nlohmann::ordered_json out;
    out["z"] = (*body)["value"];
    out["a"] = req.query_param("name").value_or("-");
    out["flag"] = req.query_param("flag").has_value();
    out["header"] = std::string(req.headers.get("x-TEST-header").value_or(""));
    out["peer"] = req.peer_address;
    out["path"] = req.path;
    co_return HttpResponse::json(201, out);
  });
  ASSERT_TRUE(server.start());
  Client client(server.port());

  http::request<http::string_body> req{http::verb::post, "/echo?x=1&name=a%20b+c&flag", 11};
  req.set("X-Test-Header", "yes");
  req.body() = R"({"value": [1, 2]})";
  Reply reply = client.send(req);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.raw[http::field::content_type], "application/json");
  // Member order is kept for ordered_json.
  EXPECT_EQ(reply.body, R"({"z":[1,2],"a":"a b c","flag":true,"header":"yes","peer":"127.0.0.1","path":"/echo"})");

  Reply bad = client.request(http::verb::post, "/echo", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid_json"})");
  server.stop_blocking(1s);
}

TEST(HttpServer, TheRequestHandedOnIsTheOneOnTheWire) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("*", "/r", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    std::string seen = req.method + " " + req.target + " " + req.path + " " + req.query + "\n";
    for (const auto& field : req.headers.fields()) seen += field.name + "=" + field.value + "\n";
    co_return HttpResponse::text(200, seen + "body=" + req.body);
  });
  ASSERT_TRUE(server.start());
  // The status line and the body of the answer, read until the server closes the connection.
  auto exchange = [&](std::string_view request) {
    Client client(server.port());
    net::write(client.socket(), net::buffer(request.data(), request.size()));
    std::string answer;
    boost::system::error_code ec;
    net::read(client.socket(), net::dynamic_buffer(answer), ec);
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    return answer.substr(0, answer.find("\r\n")) + "|" + answer.substr(head_end + 4);
  };
  const struct {
    std::string request;
    std::string seen;
  } cases[] = {
      {"POST /r?a=1 HTTP/1.1\r\nHost: h\r\nX-Pad: \t v w \r\nx-pad: 2\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK|POST /r?a=1 /r a=1\nHost=h\nX-Pad=v w\nx-pad=2\nConnection=close\nContent-Length=3\nbody=abc"},
      // A chunked body's trailer adds its fields after the head's.
      {"PUT /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\nX-Trail: t\r\n\r\n",
       "HTTP/1.1 200 OK|PUT /r /r \nTransfer-Encoding=chunked\nConnection=close\nX-Trail=t\nbody=abc"},
      {"GET /r HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK|GET /r /r \nbody="},
      {"GET /r HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request|"},
      {"GET /r HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large|"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.seen) << c.request.substr(0, 60);
  server.stop_blocking(1s);
}

TEST(HttpServer, KeepAliveServesSeveralRequestsAndHonoursClose) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/n", reply_text("n"));
  ASSERT_TRUE(server.start());
  Client client(server.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request(http::verb::get, "/n").status, 200);
  // A 404 keeps the connection too.
  EXPECT_EQ(client.request(http::verb::get, "/missing").status, 404);

  http::request<http::string_body> last{http::verb::get, "/n", 11};
  last.keep_alive(false);
  Reply reply = client.send(last);
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.raw.keep_alive());
  EXPECT_TRUE(client.closed_cleanly());
  server.stop_blocking(1s);
}

// On the process-wide runtime each connection is served on a lane of its own: every request of one
// connection runs on one thread, and the next connection goes to the next lane.
TEST(HttpServer, EachConnectionOfTheRuntimeStaysOnItsOwnThread) {
  HttpServer server(Runtime::global().executor());
  server.route("GET", "/thread", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    const std::string before = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    co_await sleep_for(1ms);  // a timer's completion comes back to the same thread
    const std::string after = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    co_return HttpResponse::text(200, before == after ? before : "moved");
  });
  ASSERT_TRUE(server.start());
  Client first(server.port());
  Client second(server.port());
  std::set<std::string> first_threads, second_threads;
  for (int i = 0; i < 4; ++i) {
    first_threads.insert(first.request(http::verb::get, "/thread").body);
    second_threads.insert(second.request(http::verb::get, "/thread").body);
  }
  ASSERT_EQ(first_threads.size(), 1u);
  ASSERT_EQ(second_threads.size(), 1u);
  EXPECT_NE(*first_threads.begin(), "moved");
  EXPECT_NE(*first_threads.begin(), *second_threads.begin()) << "two connections shared a lane";
  server.stop_blocking(1s);
}

TEST(HttpServer, ClosesConnectionsFromOtherAccountsBeforeReadingThem) {
  struct Case {
    const char* name;
    std::function<Result<std::uint32_t>()> account;
    bool served;
  };
  const std::uint32_t own = ::geteuid();
  const std::vector<Case> cases = {
      {"our own account", [own]() -> Result<std::uint32_t> { return own; }, true},
      {"another account", [own]() -> Result<std::uint32_t> { return own + 1; }, false},
      {"an account that cannot be told", []() -> Result<std::uint32_t> { return fail("the peer's socket is gone"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerThread thread;
    std::atomic<int> asked{0};
    std::atomic<int> handled{0};
    HttpServerOptions options;
    options.peer_uid = [&](int socket) -> Result<std::uint32_t> {
      if (socket >= 0) ++asked;
      return c.account();
    };
    HttpServer server(thread.executor(), options);
    server.route("GET", "/n", [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
      ++handled;
      co_return HttpResponse::text(200, "n");
    });
    ASSERT_TRUE(server.start());
    Client client(server.port());
    if (c.served) {
      EXPECT_EQ(client.request(http::verb::get, "/n").status, 200);
    } else {
      // The request is never read: the connection is already closed.
      boost::system::error_code ec;
      http::request<http::string_body> req{http::verb::get, "/n", 11};
      http::write(client.socket(), req, ec);
      char byte;
      client.socket().read_some(net::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(handled, c.served ? 1 : 0);
    server.stop_blocking(1s);
  }
}

TEST(HttpServer, HandlerExceptionAnswers500) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/boom", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    throw std::runtime_error("broken");
    co_return HttpResponse::empty(200);
  });
  ASSERT_TRUE(server.start());
  Client client(server.port());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(client.request(http::verb::get, "/boom?key=1").status, 500);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[http] GET /boom failed: broken"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("key=1"), std::string::npos) << "the query may carry secrets: " << logged;
  EXPECT_EQ(client.request(http::verb::get, "/boom").status, 500);  // the connection survives

  // Stopping from a coroutine on another executor (a context run by this thread) completes once the idle
  // connection is closed.
  run_current_thread(server.stop(1s));
  EXPECT_TRUE(client.closed_cleanly());
}

TEST(HttpServer, HeaderValuesCannotSplitTheResponse) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/h", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
    HttpResponse res = HttpResponse::text(200, "body");
    res.headers.set("X-Thread", std::string(*req.query_param("id")));
    res.headers.set("Bad Name", "dropped");
    co_return res;
  });
  ASSERT_TRUE(server.start());
  Client client(server.port());
  Reply reply = client.request(http::verb::get, "/h?id=a%0D%0ASet-Cookie:%20x=1%0D%0A%0D%0Aevil");
  EXPECT_EQ(reply.raw["X-Thread"], "aSet-Cookie: x=1evil");
  EXPECT_EQ(reply.raw.count(http::field::set_cookie), 0u);
  EXPECT_EQ(reply.raw.count("Bad Name"), 0u);
  EXPECT_EQ(reply.body, "body");
  server.stop_blocking(1s);
}

class BodyLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("POST", "/upload", [](const HttpRequest& req) -> net::awaitable<HttpResponse> {
      co_return HttpResponse::text(200, std::to_string(req.body.size()));
    });
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override { server_.stop_blocking(1s); }

  ServerThread thread_;
  HttpServer server_{thread_.executor(), {.body_limit = 1000}};
};

TEST_F(BodyLimit, BodyAtTheLimitIsAccepted) {
  Client client(server_.port());
  Reply reply = client.request(http::verb::post, "/upload", std::string(1000, 'x'));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "1000");
}

TEST_F(BodyLimit, DeclaredOversizedBodyIsRefusedWhileTheClientKeepsSending) {
  Client client(server_.port());
  // The header announces 1001 bytes; the client sends most of a large body before reading, as an eager client
  // would. The refusal must still arrive and the connection end in order rather than with a reset.
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n";
  net::write(client.socket(), net::buffer(head));
  net::write(client.socket(), net::buffer(std::string(150000, 'x')));
  Reply reply = client.read();
  EXPECT_EQ(reply.status, 413);
  EXPECT_FALSE(reply.raw.keep_alive());
  EXPECT_TRUE(client.closed_cleanly());
}

TEST_F(BodyLimit, ChunkedBodyOverTheLimitIsRefused) {
  Client client(server_.port());
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::host, "127.0.0.1");
  req.chunked(true);
  req.body() = std::string(1001, 'y');
  http::write(client.socket(), req);
  Reply reply = client.read();
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(client.closed_cleanly());
}

TEST_F(BodyLimit, ExpectContinueGetsAnInterimAnswer) {
  Client client(server_.port());
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  net::write(client.socket(), net::buffer(head));
  std::string interim(25, '\0');
  net::read(client.socket(), net::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  net::write(client.socket(), net::buffer(std::string("hello")));
  EXPECT_EQ(client.read().body, "5");
}

TEST(HttpServer, BodyLimitStatusAndBodyDeadlineAreSettable) {
  ServerThread thread;
  HttpServer server(thread.executor(),
                    {.body_limit = 10, .body_timeout = 300ms, .body_limit_status = 400});
  server.route("POST", "/upload", reply_text("ok"));
  ASSERT_TRUE(server.start());

  Client declared(server.port());
  EXPECT_EQ(declared.request(http::verb::post, "/upload", std::string(11, 'x')).status, 400);
  Client chunked(server.port());
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::host, "127.0.0.1");
  req.chunked(true);
  req.body() = std::string(11, 'y');
  EXPECT_EQ(chunked.send(std::move(req)).status, 400);

  // Half a body, then silence: the connection ends at the body's deadline, well before the 60 s I/O limit.
  Client slow(server.port());
  net::write(slow.socket(), net::buffer(std::string("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nab")));
  auto closed = std::async(std::launch::async, [&slow] {
    char byte;
    boost::system::error_code ec;
    slow.socket().read_some(net::buffer(&byte, 1), ec);
    return static_cast<bool>(ec);
  });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  server.stop_blocking(1s);
}

// The connection's one deadline bounds the wait under way only: a streamed answer that waits on its producer
// past the write limit, and a kept-alive connection quiet past the head and write limits, both go on; a head
// that stops half-way still ends at the head limit, though the connection's timer was waiting for the idle one.
TEST(HttpServer, EachLimitBoundsOnlyTheWaitUnderWay) {
  ServerThread thread;
  HttpServer server(thread.executor(), {.idle_timeout = 1h, .head_timeout = 30ms, .io_timeout = 30ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.route("GET", "/n", reply_text("n"));
  server.route("GET", "/slow", [released](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::event_stream([released](HttpStreamWriter& out) -> net::awaitable<Status> {
      (void)co_await out.write("a");
      // Nothing is written meanwhile, as when a producer waits on a silent upstream.
      while (released.wait_for(0ms) != std::future_status::ready) {
        net::steady_timer pause(co_await net::this_coro::executor, 5ms);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      }
      co_return co_await out.write("b");
    });
  });
  ASSERT_TRUE(server.start());

  Client client(server.port());
  std::thread opener([&release] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  Reply streamed = client.request(http::verb::get, "/slow");
  opener.join();
  EXPECT_EQ(streamed.body, "ab");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client.request(http::verb::get, "/n").body, "n");

  std::this_thread::sleep_for(100ms);
  net::write(client.socket(), net::buffer(std::string("GET /n HTTP/1.1\r\n")));
  auto closed = std::async(std::launch::async, [&client] { return client.closed_cleanly(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  server.stop_blocking(1s);
}

// A gate the test opens from its own thread; handlers await it on the server's (single) thread.
class Gate {
 public:
  explicit Gate(net::any_io_executor ex) : timer_(ex, net::steady_timer::time_point::max()) {}
  net::awaitable<void> wait() {
    if (!opened_) co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
  }
  void open() {
    net::post(timer_.get_executor(), [this] {
      opened_ = true;
      timer_.cancel();
    });
  }

 private:
  net::steady_timer timer_;
  bool opened_ = false;  // touched on the server's thread only
};

TEST(HttpServer, EventStreamArrivesEventByEvent) {
  ServerThread thread;
  HttpServer server(thread.executor());
  Gate gate(thread.executor());
  server.route("GET", "/events", [&gate](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::event_stream([&gate](HttpStreamWriter& out) -> net::awaitable<Status> {
      (void)co_await out.write_event("first");
      co_await gate.wait();
      co_return co_await out.write_event("line one\nline two\r\nline three", "delta", "7");
    });
  });
  ASSERT_TRUE(server.start());

  Client client(server.port());
  // Read the head and then the body chunk by chunk, so nothing waits for the end of the stream.
  StreamedReply reply(client, "/events");
  reply.read_head();
  EXPECT_EQ(reply.parser.get()[http::field::content_type], "text/event-stream");
  EXPECT_EQ(reply.parser.get()[http::field::cache_control], "no-cache");
  EXPECT_TRUE(reply.parser.chunked());
  // The first event arrives while the handler is still held at the gate.
  reply.read_until_body_has("first\n\n");
  EXPECT_EQ(reply.body(), "data: first\n\n");
  gate.open();
  reply.read_to_end();
  EXPECT_EQ(reply.body(), "data: first\n\nevent: delta\nid: 7\ndata: line one\ndata: line two\ndata: line three\n\n");
  server.stop_blocking(1s);
}

TEST(HttpServer, AStreamedResponsesOwnBodyLeavesWithItsHeadAsTheFirstChunk) {
  ServerThread thread;
  HttpServer server(thread.executor());
  Gate gate(thread.executor());
  server.route("GET", "/events", [&gate](const HttpRequest&) -> net::awaitable<HttpResponse> {
    HttpResponse response = HttpResponse::event_stream([&gate](HttpStreamWriter& out) -> net::awaitable<Status> {
      co_await gate.wait();
      co_return co_await out.write("data: late\n\n");
    });
    response.body = "data: early\n\n";
    co_return response;
  });
  ASSERT_TRUE(server.start());
  Client client(server.port());
  StreamedReply reply(client, "/events");
  reply.read_head();
  EXPECT_TRUE(reply.parser.chunked());
  // Here before the producer has written anything.
  reply.read_until_body_has("data: early\n\n");
  EXPECT_EQ(reply.body(), "data: early\n\n");
  gate.open();
  reply.read_to_end();
  EXPECT_EQ(reply.body(), "data: early\n\ndata: late\n\n");
  server.stop_blocking(1s);
}

TEST(HttpServer, RequestsAreReadWhetherTheyComeInPiecesOrSeveralAtOnce) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("POST", "/echo", [](const HttpRequest& request) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "got " + request.body);
  });
  ASSERT_TRUE(server.start());
  const std::string one = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string two = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nsecond";
  {
    // Two requests in one write: each is answered, in turn.
    Client client(server.port());
    net::write(client.socket(), net::buffer(one + two));
    EXPECT_EQ(client.read().body, "got first");
    EXPECT_EQ(client.read().body, "got second");
  }
  {
    // A request written a few bytes at a time, its head and its body split anywhere.
    Client client(server.port());
    for (std::size_t at = 0; at < one.size(); at += 7) {
      net::write(client.socket(), net::buffer(one.substr(at, 7)));
      std::this_thread::yield();
    }
    EXPECT_EQ(client.read().body, "got first");
  }
  {
    // A body cut short by the client's end gets no answer.
    Client client(server.port());
    net::write(client.socket(), net::buffer(one.substr(0, one.size() - 2)));
    client.socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(client.closed_cleanly());
  }
  server.stop_blocking(1s);
}

TEST(HttpServer, AnswerHeadsGoOutFieldByFieldInTheirOrder) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/whole", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    HttpResponse response = HttpResponse::text(201, "ok");
    response.headers.add("X-Second", "b\r\nInjected: 1");
    response.headers.add("x-third", "");
    co_return response;
  });
  server.route("GET", "/events", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::event_stream([](HttpStreamWriter& out) -> net::awaitable<Status> {
      co_return co_await out.write_event("one");
    });
  });
  // Values padded with blanks, and fields the framing sets itself, which the handler's own give way to.
  server.route("GET", "/padded", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    HttpResponse response = HttpResponse::empty(200);
    response.body = "ok";
    response.headers.add("X-Pad", " \tpadded \t");
    co_return response;
  });
  server.route("GET", "/framed", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    HttpResponse response = HttpResponse::empty(200);
    response.body = "ok";
    response.headers.add("Connection", "keep-alive");
    response.headers.add("Content-Length", "99");
    response.headers.add("X-After", "1");
    co_return response;
  });
  server.route("GET", "/nothing", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::empty(204);
  });
  ASSERT_TRUE(server.start());
  // Every byte the server sends until it closes the connection.
  auto exchange = [&](std::string_view request) {
    Client client(server.port());
    net::write(client.socket(), net::buffer(request.data(), request.size()));
    std::string answer;
    boost::system::error_code ec;
    net::read(client.socket(), net::dynamic_buffer(answer), ec);
    return answer;
  };
  const std::string whole = exchange("GET /whole HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(whole,
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\nX-Second: bInjected: 1\r\nx-third: \r\n"
            "Connection: close\r\nContent-Length: 2\r\n\r\nok");
  const std::string old = exchange("GET /whole HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(old,
            "HTTP/1.0 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\nX-Second: bInjected: 1\r\nx-third: \r\n"
            "Content-Length: 2\r\n\r\nok");
  const std::string events = exchange("GET /events HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(events,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n"
            "b\r\ndata: one\n\n\r\n0\r\n\r\n");
  const struct {
    std::string_view request;
    std::string_view answer;
  } cases[] = {
      {"GET /padded HTTP/1.1\r\nHost: h\r\n\r\nGET /padded HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Pad: padded\r\nContent-Length: 2\r\n\r\nok"
       "HTTP/1.1 200 OK\r\nX-Pad: padded\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"GET /framed HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-After: 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"GET /nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
  server.stop_blocking(1s);
}

TEST(HttpServer, AStreamThatFailsIsCutShortAndItsReasonLogged) {
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/events", [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::event_stream([](HttpStreamWriter& out) -> net::awaitable<Status> {
      (void)co_await out.write_event("first");
      co_return fail("upstream went away");
    });
  });
  ASSERT_TRUE(server.start());
  Client client(server.port());
  ::testing::internal::CaptureStderr();
  StreamedReply reply(client, "/events");
  boost::system::error_code ec;
  http::read(client.socket(), reply.buffer, reply.parser, ec);
  EXPECT_TRUE(ec) << "the body ends without its last chunk";
  EXPECT_FALSE(reply.parser.is_done());
  EXPECT_EQ(reply.body(), "data: first\n\n");
  server.stop_blocking(1s);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[http] response stream cut short: upstream went away"), std::string::npos) << logged;
}

TEST(HttpServer, AStreamWaitingOnSomethingSlowEndsWhenTheClientGoes) {
  // The producer's frame goes once its wait is cancelled; the promise tells the test so.
  struct Ended {
    std::shared_ptr<std::promise<void>> promise;
    ~Ended() { promise->set_value(); }
  };
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_future = ended->get_future();
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/events", [ended](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::event_stream([ended](HttpStreamWriter& out) -> net::awaitable<Status> {
      Ended guard{ended};
      (void)co_await out.write_event("first");
      co_await sleep_for(std::chrono::hours(1));  // a backend that has not spoken yet
      co_return co_await out.write_event("late");
    });
  });
  ASSERT_TRUE(server.start());
  {
    Client client(server.port());
    StreamedReply reply(client, "/events");
    reply.read_head();
    reply.read_until_body_has("first");
  }  // the client goes
  // The bound only keeps a broken server from hanging the run.
  EXPECT_EQ(ended_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  server.stop_blocking(1s);
}

TEST(HttpServer, TheLastChunkCarriesTheBodysEndBeforeTheProducerReturns) {
  // The client reads a whole answer while its producer still waits; a write after the last one fails, and the
  // connection serves the next request.
  AsyncEvent release;
  auto late_write = std::make_shared<std::promise<bool>>();
  std::future<bool> late_write_failed = late_write->get_future();
  ServerThread thread;
  HttpServer server(thread.executor());
  server.route("GET", "/events", [release, late_write](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::event_stream([release, late_write](HttpStreamWriter& out) -> net::awaitable<Status> {
      (void)co_await out.write("data: a\n\n");
      if (Status last = co_await out.write_last("data: b\n\n"); !last) co_return last;
      Status after = co_await out.write("data: c\n\n");
      late_write->set_value(!after);
      (void)co_await release.wait();
      co_return Status{};
    });
  });
  server.route("GET", "/plain", reply_text("next"));
  ASSERT_TRUE(server.start());
  Client client(server.port());
  // Without the end in the last write the read below would wait for the producer, which waits for it: the
  // bound (only a broken server reaches it) cuts the connection, and the test fails instead of hanging.
  std::promise<void> read_done;
  std::thread watchdog([done = read_done.get_future(), fd = client.socket().native_handle()] {
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) ::shutdown(fd, SHUT_RDWR);
  });
  Reply streamed;
  try {
    streamed = client.request(http::verb::get, "/events");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the answer did not end: " << e.what();
  }
  read_done.set_value();
  watchdog.join();
  EXPECT_EQ(streamed.body, "data: a\n\ndata: b\n\n");
  ASSERT_EQ(late_write_failed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(late_write_failed.get());
  release.set();
  EXPECT_EQ(client.request(http::verb::get, "/plain").body, "next");
  server.stop_blocking(1s);
}

TEST(HttpServer, ServesTlsFromPemInMemory) {
  const test::TestCertificate cert = test::make_test_certificate();
  ServerThread thread;
  HttpServer server(thread.executor(), {.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem}});
  server.route("GET", "/secure", reply_text("over tls"));
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));

  auto fetch = [&](const std::string& trusted) -> beast::error_code {
    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.add_certificate_authority(net::buffer(trusted));
    ctx.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    beast::get_lowest_layer(stream).connect({net::ip::make_address("127.0.0.1"), server.port()});
    beast::error_code ec;
    stream.handshake(net::ssl::stream_base::client, ec);
    if (ec) return ec;
    http::request<http::empty_body> req{http::verb::get, "/secure", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.body(), "over tls");
    stream.shutdown(ec);
    return {};
  };
  EXPECT_FALSE(fetch(cert.certificate_pem));
  // A client that trusts another authority refuses the server.
  EXPECT_TRUE(fetch(test::make_test_certificate().certificate_pem));
  server.stop_blocking(1s);
}

// A kept-alive TLS connection between requests keeps its buffers a while, then gives them back: the next
// request is served alike whether it comes before, after or with no keeping at all. The bodies are larger
// than an idle connection keeps its memory buffers for, so that giving them back makes those anew.
TEST(HttpServer, ATlsConnectionServesItsNextRequestWhetherItKeptItsBuffersOrGaveThemBack) {
  const test::TestCertificate cert = test::make_test_certificate();
  for (const std::chrono::milliseconds kept : {0ms, 1ms, 60000ms}) {
    SCOPED_TRACE(kept.count());
    ServerThread thread;
    HttpServer server(thread.executor(),
                      {.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem}, .idle_buffers_kept = kept});
    server.route("POST", "/echo", [](const HttpRequest& request) -> net::awaitable<HttpResponse> {
      co_return HttpResponse::text(200, request.body);
    });
    ASSERT_TRUE(server.start());
    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.add_certificate_authority(net::buffer(cert.certificate_pem));
    ctx.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    beast::get_lowest_layer(stream).connect({net::ip::make_address("127.0.0.1"), server.port()});
    stream.handshake(net::ssl::stream_base::client);
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
      http::request<http::string_body> req{http::verb::post, "/echo", 11};
      req.set(http::field::host, "127.0.0.1");
      req.body() = std::string(20000 + i, static_cast<char>('a' + i));
      req.prepare_payload();
      http::write(stream, req);
      http::response<http::string_body> res;
      http::read(stream, buffer, res);
      EXPECT_EQ(res.body(), req.body());
      // Long enough for a keeping of a millisecond to have run out, as a client's pause would.
      std::this_thread::sleep_for(20ms);
    }
    beast::error_code ignored;
    stream.shutdown(ignored);
    server.stop_blocking(1s);
  }
}

// One request over a fresh connection with an OpenSSL client offering `groups` in that order (its first is the
// key share it sends), resuming `session` when given: what the handshake agreed, and the session to resume next.
struct Handshake {
  bool answered = false;
  int group = NID_undef;
  bool resumed = false;
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session{nullptr, SSL_SESSION_free};
};

Handshake handshake(std::uint16_t port, const char* groups, SSL_SESSION* session = nullptr) {
  Handshake out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_set1_groups_list(context.get(), groups) != 1) return out;
  const int fd = test::connect_loopback(port);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (session != nullptr) SSL_set_session(ssl.get(), session);
  if (SSL_connect(ssl.get()) == 1) {
    out.group = SSL_get_negotiated_group(ssl.get());
    out.resumed = SSL_session_reused(ssl.get()) == 1;
    const std::string request = "GET /secure HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    // Read to the end: a TLS 1.3 session ticket comes after the handshake.
    std::string answer;
    char buffer[4096];
    for (int read; (read = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(read));
    out.answered = answer.ends_with("over tls");
    // Closed without a close_notify of its own, a client's session would be dropped as a bad one.
    SSL_shutdown(ssl.get());
    out.session.reset(SSL_get1_session(ssl.get()));
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return out;
}

// Answers larger than the socket takes at once: the records left unsent go out, in order, before the next
// answer on the connection, whole and streamed, whichever TLS version the client speaks.
TEST(HttpServer, TlsAnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
  const test::TestCertificate cert = test::make_test_certificate();
  ServerThread thread;
  HttpServer server(thread.executor(), {.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem}});
  const std::string big(6 << 20, 'b');
  server.route("GET", "/big", reply_text(big));
  server.route("GET", "/stream", [&big](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::chunked(200, "text/plain", [&big](HttpStreamWriter& writer) -> net::awaitable<Status> {
      for (int i = 0; i < 3; ++i) {
        if (Status written = co_await writer.write(std::string_view(big).substr(0, 2 << 20)); !written) co_return written;
      }
      co_return co_await writer.write_last("end");
    });
  });
  server.route("GET", "/small", reply_text("small"));
  ASSERT_TRUE(server.start());

  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    ctx.add_certificate_authority(net::buffer(cert.certificate_pem));
    ctx.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    beast::get_lowest_layer(stream).connect({net::ip::make_address("127.0.0.1"), server.port()});
    stream.handshake(net::ssl::stream_base::client);
    // All three asked for before any answer is read: the server meets a full socket on the first two.
    for (const char* target : {"/big", "/stream", "/small"}) {
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1");
      http::write(stream, req);
    }
    beast::flat_buffer buffer;
    for (const std::string& expected : {big, big.substr(0, 6 << 20) + "end", std::string("small")}) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(16 << 20);
      http::read(stream, buffer, parser);
      EXPECT_EQ(parser.get().body().size(), expected.size());
      EXPECT_TRUE(parser.get().body() == expected);
    }
    beast::error_code ec;
    stream.shutdown(ec);
  }
  server.stop_blocking(1s);
}

TEST(HttpServer, AgreesAFastKeyExchangeAndResumesSessionsWhateverTheClientPutsFirst) {
  const test::TestCertificate cert = test::make_test_certificate();
  ServerThread thread;
  HttpServer server(thread.executor(), {.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem}});
  server.route("GET", "/secure", reply_text("over tls"));
  ASSERT_TRUE(server.start());
  // P-384 first is how some systems' OpenSSL configurations order them: its exchange costs twenty X25519 ones.
  for (const char* groups : {"P-384:P-521:P-256:X25519", "P-521:X25519", "X25519:P-256", "P-256"}) {
    SCOPED_TRACE(groups);
    Handshake first = handshake(server.port(), groups);
    ASSERT_TRUE(first.answered);
    EXPECT_TRUE(first.group == NID_X25519 || first.group == NID_X9_62_prime256v1) << OBJ_nid2sn(first.group);
    EXPECT_FALSE(first.resumed);
    Handshake again = handshake(server.port(), groups, first.session.get());
    ASSERT_TRUE(again.answered);
    EXPECT_TRUE(again.resumed) << "a reconnect made a full handshake";
  }
  server.stop_blocking(1s);
}

TEST(HttpServer, RefusesABadTlsIdentityAndABusyPort) {
  ServerThread thread;
  const test::TestCertificate cert = test::make_test_certificate();
  const test::TestCertificate other = test::make_test_certificate();
  HttpServer mismatched(thread.executor(), {.tls = TlsServerIdentity{cert.certificate_pem, other.private_key_pem}});
  auto started = mismatched.start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().what().starts_with("load TLS identity: read private key: ")) << started.error().what();

  HttpServer first(thread.executor());
  ASSERT_TRUE(first.start());
  HttpServer second(thread.executor(), {.port = first.port()});
  started = second.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), fmt::format("bind 127.0.0.1:{}: Address already in use", first.port()));
  first.stop_blocking(1s);
}

TEST(HttpServer, StopLetsRequestsInFlightFinishAndClosesIdleConnections) {
  ServerThread thread;
  HttpServer server(thread.executor());
  Gate gate(thread.executor());
  std::promise<void> entered;
  server.route("GET", "/slow", [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
    entered.set_value();
    co_await gate.wait();
    co_return HttpResponse::text(200, "finished");
  });
  server.route("GET", "/fast", reply_text("fast"));
  ASSERT_TRUE(server.start());

  Client idle(server.port());
  EXPECT_EQ(idle.request(http::verb::get, "/fast").status, 200);

  Client busy(server.port());
  std::future<Reply> slow = std::async(std::launch::async, [&] { return busy.request(http::verb::get, "/slow"); });
  entered.get_future().wait();

  std::future<void> stopped = std::async(std::launch::async, [&] { server.stop_blocking(10s); });
  // The idle connection is closed at once; the slow request is still held.
  EXPECT_TRUE(idle.closed_cleanly());
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  gate.open();
  Reply reply = slow.get();
  EXPECT_EQ(reply.body, "finished");
  EXPECT_FALSE(reply.raw.keep_alive());
  stopped.get();
  // Nothing listens any more.
  EXPECT_THROW(Client{server.port()}, boost::system::system_error);
}

TEST(HttpServer, StopCutsHandlersThatOutliveTheGrace) {
  ServerThread thread;
  HttpServer server(thread.executor());
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  server.route("GET", "/events", [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::event_stream([&](HttpStreamWriter& out) -> net::awaitable<Status> {
      (void)co_await out.write_event("hello");
      entered.set_value();
      net::steady_timer forever(co_await net::this_coro::executor, 1h);
      auto [ec] = co_await forever.async_wait(net::as_tuple(net::use_awaitable));
      cancelled = ec == net::error::operation_aborted;
      co_return Status{};
    });
  });
  ASSERT_TRUE(server.start());
  Client client(server.port());
  http::request<http::empty_body> req{http::verb::get, "/events", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(client.socket(), req);
  entered.get_future().wait();

  server.stop_blocking(20ms);
  EXPECT_TRUE(cancelled);
  // The stream ends without its last chunk: the client sees it cut, not complete.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  http::read(client.socket(), buffer, parser, ec);
  EXPECT_FALSE(parser.is_done());
}

// A wait that neither a cancellation nor a closed socket ends, as a handler awaiting a part of the program
// that stopped earlier: only release() does.
class Unending {
 public:
  net::awaitable<void> wait() {
    return net::async_initiate<decltype(net::use_awaitable), void()>(
        [this](auto handler) {
          auto executor = net::get_associated_executor(handler);
          resume_ = [handler = std::move(handler), executor]() mutable { net::post(executor, std::move(handler)); };
          entered_.set_value();
        },
        net::use_awaitable);
  }
  void await_entered() { entered_.get_future().wait(); }
  // Call from the server's thread: the resume was stored there.
  void release() { resume_(); }

 private:
  std::promise<void> entered_;
  std::move_only_function<void()> resume_;
};

TEST(HttpServer, ABlockingStopEndsThoughAHandlerNeverDoesAndSaysSo) {
  auto capture = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {capture}}));
  ServerThread thread;
  HttpServerOptions options;
  options.stop_close_limit = 0ms;
  HttpServer server(thread.executor(), options);
  Unending unending;
  server.route("GET", "/stuck", [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_await unending.wait();
    co_return HttpResponse::text(200, "late");
  });
  ASSERT_TRUE(server.start());
  Client client(server.port());
  http::request<http::empty_body> req{http::verb::get, "/stuck", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(client.socket(), req);
  unending.await_entered();

  server.stop_blocking(0ms);
  // Let go, the handler ends and its connection with it, before the test's state goes.
  net::post(thread.executor(), [&] { unending.release(); });
  net::co_spawn(thread.executor(), server.stop(0ms), net::use_future).get();
  shutdown_logging();
  const std::vector<std::string> lines = capture->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(fmt::format("127.0.0.1:{} stopped without waiting for 1 connection(s)", server.port())) !=
           std::string::npos;
  })) << ::testing::PrintToString(lines);
}

TEST(FakeHttpServer, ScriptsRepliesInTurnAndRecordsEveryRequest) {
  test::FakeHttpServer fake;
  test::FakeReply unavailable;
  unavailable.status = 503;
  test::FakeReply ok;
  ok.body = "ok";
  ok.headers.emplace_back("X-Seq", "2");
  fake.on("POST", "/v1/*", unavailable);
  fake.on("POST", "/v1/*", ok);
  fake.on("POST", "/v1/exact", [](const test::RecordedRequest& request) {
    test::FakeReply reply;
    reply.body = "exact " + request.body;
    return reply;
  });

  Client client(fake.port());
  const RouteCase cases[] = {
      {http::verb::post, "/v1/a", 503, ""},
      {http::verb::post, "/v1/b?q=1", 200, "ok"},
      {http::verb::post, "/v1/c", 200, "ok"},  // the last reply repeats
      {http::verb::post, "/v1/exact", 200, "exact z"},
      {http::verb::get, "/v1/a", 404, ""},  // no script for the method
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = client.request(c.method, c.target, "z");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_TRUE(fake.wait_for_requests(5, 0ms));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v1/b?q=1");
  EXPECT_EQ(requests[1].path, "/v1/b");
  EXPECT_EQ(requests[1].body, "z");
  EXPECT_EQ(requests[1].header("HOST"), "127.0.0.1");
  EXPECT_EQ(requests[4].method, "GET");
}

}  // namespace http_server_test
}  // namespace tavrin
