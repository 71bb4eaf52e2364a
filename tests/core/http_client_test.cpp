#include "core/http_client.hpp"
#include "core/task_handle.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "fakes/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/odd_files.hpp"
#include "support/scoped_env.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;

FakeReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

FakeReply held_back(std::chrono::milliseconds delay) {
  FakeReply reply;
  reply.delay = delay;
  return reply;
}

FakeReply chunked(std::vector<std::string> chunks, std::chrono::milliseconds delay,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeReply reply;
  reply.chunks = std::move(chunks);
  reply.chunk_delay = delay;
  reply.headers = std::move(headers);
  return reply;
}

HttpClient make_client(HttpClientConfig config = {}) {
  auto client = HttpClient::create(std::move(config));
  EXPECT_TRUE(client) << client.error().what();
  return std::move(*client);
}

// A loopback port with nothing listening on it, which no other test process is given either.
std::uint16_t closed_port() { return test::free_loopback_port(); }

TEST(HttpClientTest, RequestAndResponseTravelIntact) {
  FakeHttpServer server;
  server.on("POST", "/v1/items", reply(201, "created", {{"X-Reply", "yes"}}));
  HttpClient client = make_client();

  HttpClientRequest request("POST", server.url("/v1/items?q=1"));
  request.set_header("X-Custom", "value");
  request.set_header("X-Empty", "");
  request.body = std::string("{\"a\":1}\0tail", 12);
  auto response = client.send_blocking(std::move(request));
  ASSERT_TRUE(response) << response.error().what();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->headers.get("x-reply"), "yes");
  EXPECT_EQ(response->body, "created");

  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.target, "/v1/items?q=1");
  EXPECT_EQ(recorded.body, std::string("{\"a\":1}\0tail", 12));
  EXPECT_EQ(recorded.header("X-Custom"), "value");
  EXPECT_EQ(recorded.header("X-Empty"), "");
  // curl would otherwise invent a form content type and an Expect round trip.
  EXPECT_EQ(recorded.header("Content-Type"), std::nullopt);
  EXPECT_EQ(recorded.header("Expect"), std::nullopt);
}

TEST(HttpClientTest, TheConnectToFormKeepsTheHostAndMovesThePort) {
  FakeHttpServer server({.tls = true, .certificate_hosts = {"api.example.test"}});
  server.on("GET", "/x", reply(200, "here"));
  const std::string port = std::to_string(server.port());
  {
    HttpClientConfig config;
    config.environment = HttpEnvironment{.resolve = "other.test:443:127.0.0.9, api.example.test:443:127.0.0.1:" + port};
    config.extra_ca_pem = server.certificate_pem();
    auto response = make_client(config).send_blocking(HttpClientRequest("GET", "https://api.example.test/x"));
    ASSERT_TRUE(response) << response.error().what();
    EXPECT_EQ(response->body, "here");
    EXPECT_EQ(server.requests().at(0).header("Host"), "api.example.test") << "the URL's host, not the address";
  }
  for (const std::string entry : {"h:443:127.0.0.1:0", "h:443:127.0.0.1:70000", "h:443:127.0.0.1:x", "h:443:[::1]:"}) {
    auto client = HttpClient::create({.environment = HttpEnvironment{.resolve = entry}});
    ASSERT_FALSE(client) << entry;
    EXPECT_EQ(client.error().what(), std::string("TAVRIN_RESOLVE: invalid entry")) << entry;
  }
}

TEST(HttpClientTest, RedirectsAreReturnedUnlessFollowing) {
  FakeHttpServer server;
  server.on("GET", "/old", reply(302, "moved", {{"Location", "/new"}}));
  server.on("GET", "/new", reply(200, "arrived"));

  auto kept = make_client().send_blocking(HttpClientRequest("GET", server.url("/old")));
  ASSERT_TRUE(kept) << kept.error().what();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.get("Location"), "/new");
  EXPECT_EQ(kept->body, "moved");

  auto followed = make_client({.follow_redirects = true}).send_blocking(HttpClientRequest("GET", server.url("/old")));
  ASSERT_TRUE(followed) << followed.error().what();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // The headers are those of the final answer only.
  EXPECT_EQ(followed->headers.get("Location"), std::nullopt);
}

TEST(HttpClientTest, FailuresAreToldApart) {
  FakeHttpServer server;
  server.on("GET", "/slow", held_back(10s));
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";

  struct Case {
    const char* name;
    HttpClientConfig config;
    std::string url;
    std::optional<std::chrono::milliseconds> request_timeout;
    const char* code;
  };
  const Case cases[] = {
      {"client time-out", {.total_timeout = 200ms}, server.url("/slow"), std::nullopt, "timeout"},
      {"request time-out overrides", {.total_timeout = 60s}, server.url("/slow"), 200ms, "timeout"},
      {"connection refused", {}, refused, std::nullopt, "connect"},
      {"https only", {.https_only = true}, server.url("/slow"), std::nullopt, "protocol"},
      {"not http at all", {}, "file:///etc/passwd", std::nullopt, "protocol"},
      {"malformed URL", {}, "http://[::1", std::nullopt, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientRequest request("GET", c.url);
    request.timeout = c.request_timeout;
    auto response = make_client(c.config).send_blocking(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code(), c.code) << response.error().what();
  }
}

TEST(HttpClientTest, ErrorTextsHoldNoSecrets) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/bot-secret-path?token=query-secret";
  HttpClient client = make_client();

  HttpClientRequest refused("GET", url);
  refused.set_header("Authorization", "Bearer header-secret", HeaderValue::sensitive);
  auto failed = client.send_blocking(std::move(refused));
  ASSERT_FALSE(failed);
  const std::string text = failed.error().what();
  EXPECT_NE(text.find("GET http://127.0.0.1:"), std::string::npos) << text;
  for (const char* secret : {"header-secret", "bot-secret-path", "query-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }

  // A value that would smuggle in a header is refused without being echoed.
  HttpClientRequest injected("GET", url);
  injected.set_header("Authorization", "Bearer header-secret\r\nX-Admin: 1", HeaderValue::sensitive);
  auto refused_header = client.send_blocking(std::move(injected));
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(refused_header.error().code(), "invalid_request");
  EXPECT_EQ(std::string(refused_header.error().what()).find("header-secret"), std::string::npos);

  HttpClientRequest described("GET", url);
  described.set_header("Authorization", "Bearer header-secret", HeaderValue::sensitive);
  described.set_header("Accept", "text/plain");
  EXPECT_EQ(described.describe_headers(), "Authorization: [redacted]\nAccept: text/plain\n");
}

// A client remembers the parts of the URLs it sent to, a bounded number of them; each request still names
// its own origin, the first ones too once more URLs than it keeps have come and gone.
TEST(HttpClientTest, EachRequestNamesItsOwnOriginOverManyUrls) {
  std::vector<std::string> origins;
  for (int i = 0; i < 80; ++i) origins.push_back("http://127.0.0.1:" + std::to_string(closed_port()));
  HttpClient client = make_client();
  for (int round = 0; round < 2; ++round) {
    for (const std::string& origin : origins) {
      auto failed = client.send_blocking(HttpClientRequest("GET", origin + "/v1/models"));
      ASSERT_FALSE(failed);
      EXPECT_NE(std::string(failed.error().what()).find("GET " + origin + ":"), std::string::npos)
          << failed.error().what();
    }
  }
  auto malformed = client.send_blocking(HttpClientRequest("GET", "http://[::1"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().code(), "invalid_request");
}

TEST(HttpClientTest, HeadersAndFirstChunkArriveBeforeTheLastIsSent) {
  FakeHttpServer server;
  // The last chunk is held back far longer than the waits below: whatever arrives within them
  // arrived while the rest of the body was still unsent.
  server.on("GET", "/events",
            chunked({"data: one\n\n", "data: two\n\n"}, 30s, {{"Content-Type", "text/event-stream"}}));
  HttpClient client = make_client();

  auto read_first = [&]() -> Task<Result<std::string>> {
    auto opened = co_await with_timeout(client.open(HttpClientRequest("GET", server.url("/events"))), 10s);
    if (!opened) co_return std::unexpected(opened.error());
    if (opened->status() != 200 || opened->headers().get("content-type") != "text/event-stream") {
      co_return fail("unexpected head");
    }
    auto chunk = co_await with_timeout(opened->next(), 10s);
    if (!chunk) co_return std::unexpected(chunk.error());
    co_return chunk->value_or("<end>");
  };
  auto first = run_current_thread(read_first());
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(*first, "data: one\n\n");
}

TEST(HttpClientTest, StreamedBodyComesPieceByPieceInOrder) {
  FakeHttpServer server;
  server.on("GET", "/chunks", chunked({"alpha", "beta", "gamma"}, 20ms));
  HttpClient client = make_client();

  auto stream = client.open_blocking(HttpClientRequest("GET", server.url("/chunks")));
  ASSERT_TRUE(stream) << stream.error().what();
  std::vector<std::string> pieces;
  for (;;) {
    auto chunk = stream->next_blocking();
    ASSERT_TRUE(chunk) << chunk.error().what();
    if (!*chunk) break;
    pieces.push_back(**chunk);
  }
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, "alphabetagamma");
  EXPECT_GE(pieces.size(), 2u);
}

// A body read whole stops at the request's cap, announced or not; the same body read piece by piece is
// its reader's to bound.
TEST(HttpClientTest, AWholeBodyOverItsCapIsCutAndPiecesAreNot) {
  FakeHttpServer server;
  server.on("GET", "/sized", reply(200, std::string(2000, 's')));
  server.on("GET", "/chunked", chunked({std::string(600, 'a'), std::string(600, 'b')}, 0ms));
  HttpClient client = make_client();
  const auto whole = [&](const char* path, std::size_t cap, bool blocking) -> Result<HttpClientResponse> {
    HttpClientRequest request("GET", server.url(path));
    request.max_body = cap;
    return blocking ? client.send_blocking(std::move(request)) : run_current_thread(client.send(std::move(request)));
  };
  const struct {
    const char* path;
    std::size_t cap;
    std::size_t expected;  // 0: refused
  } cases[] = {
      {"/sized", 1999, 0}, {"/sized", 2000, 2000}, {"/chunked", 1000, 0}, {"/chunked", 1200, 1200}, {"/chunked", 0, 1200},
  };
  for (const auto& c : cases) {
    for (const bool blocking : {true, false}) {
      auto answer = whole(c.path, c.cap, blocking);
      SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap) + (blocking ? " blocking" : ""));
      if (c.expected == 0) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code(), "too_large");
        EXPECT_EQ(answer.error().what(),
                  "GET " + server.url() + ": the answer is larger than " + std::to_string(c.cap) + " bytes");
      } else {
        ASSERT_TRUE(answer) << answer.error().what();
        EXPECT_EQ(answer->body.size(), c.expected);
      }
    }
  }

  HttpClientRequest streamed("GET", server.url("/chunked"));
  streamed.max_body = 1;
  auto stream = client.open_blocking(std::move(streamed));
  ASSERT_TRUE(stream) << stream.error().what();
  std::size_t seen = 0;
  for (;;) {
    auto chunk = stream->next_blocking();
    ASSERT_TRUE(chunk) << chunk.error().what();
    if (!*chunk) break;
    seen += (*chunk)->size();
  }
  EXPECT_EQ(seen, 1200u);
}

TEST(HttpClientTest, SlowReaderLosesNothing) {
  // Far more than the client buffers for a reader, so the transfer pauses and resumes.
  std::string big(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  FakeHttpServer server;
  server.on("GET", "/big", reply(200, big));
  HttpClient client = make_client();

  auto stream = client.open_blocking(HttpClientRequest("GET", server.url("/big")));
  ASSERT_TRUE(stream) << stream.error().what();
  std::this_thread::sleep_for(100ms);  // let the unread backlog fill up
  auto body = stream->read_all_blocking();
  ASSERT_TRUE(body) << body.error().what();
  EXPECT_EQ(body->size(), big.size());
  EXPECT_TRUE(*body == big);
}

// A body larger than the client holds for its reader pauses the transfer; once resumed, curl reads the
// rest of the answer straight off the socket. The connection then goes back to the pool with nothing
// waiting on it: a context that runs until it is idle (run_current_thread) ends with the answer read, not
// when the server next sends or closes. This server keeps the connection until the client lets go of it,
// or gives up after a while, which only a client still waiting on the socket would see.
TEST(HttpClientTest, AnAnswerReadWholeLeavesNothingWaitingOnItsConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/big";
  // What the client holds for a reader and a little more, which waits in the client's socket.
  const std::string body((1 << 20) + (32 << 10), 'b');
  std::atomic<bool> sent{false};
  std::atomic<bool> server_gave_up{false};
  std::atomic<bool> client_done{false};
  std::jthread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::string_view rest = answer; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sent is not yet received: the client has it all once none of it is left unacknowledged here. A client
    // whose socket cannot take the rest (a receive buffer the kernel shrank under memory pressure) never
    // acknowledges it; the wait then ends with the client's, as a failure, not a hang.
    int unacknowledged = 1;
    while (!client_done && ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
      std::this_thread::sleep_for(1ms);
    }
    sent = true;
    pollfd closed{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&closed, 1, 10000) == 0) server_gave_up = true;
    ::close(fd);
  });
  HttpClient client = make_client();
  auto read = [&]() -> Task<Result<std::size_t>> {
    Result<HttpBodyStream> stream = co_await client.open(HttpClientRequest("GET", url));
    if (!stream) co_return std::unexpected(std::move(stream).error());
    // Unread, the answer fills what the client holds and the transfer pauses, the rest already there.
    if (!co_await test::co_eventually([&] { return sent.load(); }, "the whole answer sent")) co_return fail("unsent");
    Result<std::string> whole = co_await stream->read_all();
    if (!whole) co_return std::unexpected(std::move(whole).error());
    co_return whole->size();
  };
  const Result<std::size_t> got = run_current_thread(read());
  client_done = true;
  server.join();
  ::close(listener);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, body.size());
  EXPECT_FALSE(server_gave_up) << "the client waited on its kept connection until the server closed it";
}

TEST(HttpClientTest, CancellationAbortsPromptly) {
  FakeHttpServer server;
  server.on("GET", "/hang", held_back(30s));
  server.on("GET", "/trickle", chunked({"start", "never"}, 30s));
  HttpClient client = make_client();

  // A token cancelled from another thread while waiting for the head.
  CancelToken token;
  HttpClientRequest hanging("GET", server.url("/hang"));
  hanging.cancel = token;
  std::jthread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto cancelled = client.send_blocking(std::move(hanging));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "cancelled");

  // The same token while the body is being read.
  CancelToken mid_body;
  HttpClientRequest trickle("GET", server.url("/trickle"));
  trickle.cancel = mid_body;
  auto stream = client.open_blocking(std::move(trickle));
  ASSERT_TRUE(stream) << stream.error().what();
  auto first = stream->next_blocking();
  ASSERT_TRUE(first && *first);
  std::jthread body_canceller([mid_body] {
    std::this_thread::sleep_for(50ms);
    mid_body.cancel();
  });
  auto rest = stream->next_blocking();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().code(), "cancelled");

  // An asio cancellation (here a time-out around the await) aborts the transfer too.
  auto timed = run_current_thread(with_timeout(client.send(HttpClientRequest("GET", server.url("/hang"))), 50ms));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().code(), "timeout");
}

// The waits a reader sets (for the head, for each piece) end in timeout_error() and abort the transfer; a
// wait that ends in time leaves none behind to cut a later, longer one.
TEST(HttpClientTest, AWaitForTheHeadOrAPieceEndsInATimeoutOnlyWhenItRunsOut) {
  FakeHttpServer server;
  server.on("GET", "/hang", held_back(30s));
  server.on("GET", "/trickle", chunked({"start", "never"}, 30s));
  auto gate = std::make_shared<test::FakeGate>();
  FakeReply gated = chunked({"first", "second"}, 0ms);
  gated.hold_after_first_chunk = gate;
  server.on("GET", "/gated", gated);
  HttpClient client = make_client();
  const Error expired = timeout_error();

  HttpClientRequest hanging("GET", server.url("/hang"));
  hanging.head_wait = 50ms;
  auto no_head = client.send_blocking(std::move(hanging));
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().code(), expired.code());
  EXPECT_EQ(no_head.error().message(), expired.message());

  auto read_trickle = [&]() -> Task<std::vector<Result<std::optional<std::string>>>> {
    std::vector<Result<std::optional<std::string>>> reads;
    auto opened = co_await client.open(HttpClientRequest("GET", server.url("/trickle")));
    if (!opened) co_return reads;
    reads.push_back(co_await opened->next_within(10s));
    reads.push_back(co_await opened->next_within(50ms));
    reads.push_back(co_await opened->next_within(10s));  // the transfer is gone: no wait at all
    co_return reads;
  };
  auto reads = run_current_thread(read_trickle());
  ASSERT_EQ(reads.size(), 3u);
  ASSERT_TRUE(reads[0] && *reads[0]) << (reads[0] ? "end" : reads[0].error().what());
  EXPECT_EQ(**reads[0], "start");
  for (std::size_t i = 1; i < 3; ++i) {
    ASSERT_FALSE(reads[i]) << i;
    EXPECT_EQ(reads[i].error().code(), expired.code()) << i;
    EXPECT_EQ(reads[i].error().message(), expired.message()) << i;
  }

  // The head's short wait is over once the head is in; the timer set for it goes off while the reader
  // waits far longer for the second piece, which still arrives.
  std::jthread opener([gate] {
    std::this_thread::sleep_for(300ms);
    gate->open();
  });
  auto read_gated = [&]() -> Task<Result<std::string>> {
    HttpClientRequest request("GET", server.url("/gated"));
    request.head_wait = 100ms;
    auto opened = co_await client.open(std::move(request));
    if (!opened) co_return std::unexpected(opened.error());
    std::string body;
    for (;;) {
      auto piece = co_await opened->next_within(30s);
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) co_return body;
      body += **piece;
    }
  };
  auto gated_body = run_current_thread(read_gated());
  ASSERT_TRUE(gated_body) << gated_body.error().what();
  EXPECT_EQ(*gated_body, "firstsecond");
}

// Handles are reused from one request to the next: none carries an option of the request before it.
TEST(HttpClientTest, EachRequestOfAClientIsSentAsItsOwnAlone) {
  FakeHttpServer server;
  server.on("HEAD", "/r", reply(200, ""));
  server.on("GET", "/r", reply(200, "got"));
  server.on("PUT", "/r", reply(200, "put"));
  server.on("POST", "/r", reply(200, "posted"));
  server.on("GET", "/slow", held_back(200ms));
  server.on("GET", "/hang", held_back(30s));
  HttpClient client = make_client();

  struct Step {
    std::string method;
    std::string body;
    std::optional<std::string> header;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {"HEAD", "", "one", ""},   {"GET", "", std::nullopt, "got"}, {"PUT", "payload", "two", "put"},
      {"POST", "", std::nullopt, "posted"}, {"GET", "", std::nullopt, "got"},
  };
  for (const Step& step : steps) {
    HttpClientRequest request(step.method, server.url("/r"));
    request.body = step.body;
    if (step.header) request.set_header("X-Step", *step.header);
    auto response = client.send_blocking(std::move(request));
    ASSERT_TRUE(response) << step.method << ": " << response.error().what();
    EXPECT_EQ(response->body, step.answer) << step.method;
  }
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(recorded[i].method, steps[i].method) << i;
    EXPECT_EQ(recorded[i].body, steps[i].body) << i;
    EXPECT_EQ(recorded[i].header("X-Step"), steps[i].header) << i;
  }

  // A short limit of one request is not the next one's.
  HttpClientRequest limited("GET", server.url("/hang"));
  limited.timeout = 50ms;
  ASSERT_FALSE(client.send_blocking(std::move(limited)));
  HttpClientRequest waiting_head("GET", server.url("/hang"));
  waiting_head.head_wait = 50ms;
  ASSERT_FALSE(client.send_blocking(std::move(waiting_head)));
  auto slow = client.send_blocking(HttpClientRequest("GET", server.url("/slow")));
  ASSERT_TRUE(slow) << slow.error().what();
  EXPECT_EQ(slow->status, 200);
}

struct FormPart {
  std::string head;
  std::string data;
};

std::vector<FormPart> split_multipart(const std::string& body, const std::string& boundary) {
  std::vector<FormPart> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    const std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    parts.push_back({body.substr(pos, head_end - pos), body.substr(head_end + 4, next - head_end - 4)});
    pos = next + 2;
  }
  return parts;
}

TEST(HttpClientTest, MultipartBodyArrivesIntact) {
  FakeHttpServer server;
  server.on("POST", "/upload", reply(200, "ok"));
  const std::string binary("\x00\x01\r\n--\xff\xfe binary", 15);
  const auto file = std::filesystem::temp_directory_path() / ("tavrin-multipart-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "file contents\n";

  HttpClientRequest request("POST", server.url("/upload"));
  request.multipart = {
      {.name = "meta", .data = "hello"},
      {.name = "blob", .data = binary, .filename = "a.bin", .content_type = "application/octet-stream"},
      {.name = "doc", .file_path = file.string(), .filename = "notes.txt", .content_type = "text/plain"},
  };
  auto response = make_client().send_blocking(std::move(request));
  std::filesystem::remove(file);
  ASSERT_TRUE(response) << response.error().what();

  auto recorded = server.requests().at(0);
  const std::string content_type = recorded.header("Content-Type").value_or("");
  ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
  auto parts = split_multipart(recorded.body, content_type.substr(content_type.find('=') + 1));
  ASSERT_EQ(parts.size(), 3u) << recorded.body;
  EXPECT_EQ(parts[0].head, "Content-Disposition: form-data; name=\"meta\"");
  EXPECT_EQ(parts[0].data, "hello");
  EXPECT_EQ(parts[1].head,
            "Content-Disposition: form-data; name=\"blob\"; filename=\"a.bin\"\r\nContent-Type: application/octet-stream");
  EXPECT_EQ(parts[1].data, binary);
  EXPECT_EQ(parts[2].head,
            "Content-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\nContent-Type: text/plain");
  EXPECT_EQ(parts[2].data, "file contents\n");
}

TEST(HttpClientTest, TlsTrustComesFromConfiguration) {
  test::FakeHttpServerOptions tls_options;
  tls_options.tls = true;
  FakeHttpServer server(tls_options);
  server.on("GET", "/hello", reply(200, "secure"));

  auto untrusted = make_client().send_blocking(HttpClientRequest("GET", server.url("/hello")));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code(), "tls") << untrusted.error().what();

  struct Case {
    const char* name;
    HttpClientConfig config;
  };
  const Case trusted[] = {
      {"extra CA beside the system roots", {.extra_ca_pem = server.certificate_pem()}},
      {"extra CA alone", {.extra_ca_pem = server.certificate_pem(), .system_roots = false}},
      {"TLS 1.3 floor", {.min_tls = TlsVersion::v1_3, .https_only = true, .extra_ca_pem = server.certificate_pem()}},
  };
  for (const Case& c : trusted) {
    SCOPED_TRACE(c.name);
    auto response = make_client(c.config).send_blocking(HttpClientRequest("GET", server.url("/hello")));
    ASSERT_TRUE(response) << response.error().what();
    EXPECT_EQ(response->body, "secure");
  }

  auto bad_pem = HttpClient::create({.extra_ca_pem = "not a certificate"});
  EXPECT_FALSE(bad_pem);
}

// A TLS server of plain OpenSSL that takes the client's first key share whenever it can (as a server
// configured with P-384 first does) and ends each connection after one answer, telling what each handshake was.
class HandshakeRecorder {
 public:
  struct Seen {
    int group = NID_undef;
    bool resumed = false;
  };

  explicit HandshakeRecorder(const test::TestCertificate& cert)
      : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_set1_groups_list(context_.get(), "P-384:P-256:X25519:P-521");
    BIO* cert_bio = BIO_new_mem_buf(cert.certificate_pem.data(), static_cast<int>(cert.certificate_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(cert.private_key_pem.data(), static_cast<int>(cert.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(context_.get(), x509);
    SSL_CTX_use_PrivateKey(context_.get(), key);
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HandshakeRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(context_.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({static_cast<int>(SSL_get_negotiated_group(ssl)), SSL_session_reused(ssl) == 1});
        }
        std::string head;
        char buffer[4096];
        for (int read; head.find("\r\n\r\n") == std::string::npos && (read = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
          head.append(buffer, static_cast<std::size_t>(read));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(fd);
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;  // guarded by mutex_
  std::thread thread_;
};

TEST(HttpClientTest, ConnectionsOfferX25519FirstAndAReconnectResumesTheSession) {
  const test::TestCertificate cert = test::make_test_certificate();
  HandshakeRecorder server(cert);
  // Beside the system's roots and alone: each its own client, so its own sessions.
  for (const bool system_roots : {true, false}) {
    SCOPED_TRACE(system_roots ? "with the system's roots" : "the extra certificate alone");
    HttpClient client = make_client({.extra_ca_pem = cert.certificate_pem, .system_roots = system_roots});
    // The server ends every connection, so each request opens a new one.
    for (int i = 0; i < 2; ++i) {
      auto response = client.send_blocking(HttpClientRequest("GET", server.url()));
      ASSERT_TRUE(response) << response.error().what();
      EXPECT_EQ(response->body, "ok");
    }
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].group, NID_X25519) << OBJ_nid2sn(seen[i].group);
    EXPECT_EQ(seen[i].resumed, i % 2 == 1) << "the second connection of a client resumes its first one's session";
  }
}

TEST(HttpClientTest, EnvironmentCertificatesReachOnlyLoopbackHostsInARelease) {
  using http_client_impl::EnvironmentTrust;
  using http_client_impl::environment_ca_trust;
  struct Case {
    const char* host;
    EnvironmentTrust development;
    EnvironmentTrust release;
  };
  const Case cases[] = {
      {"127.0.0.1", EnvironmentTrust::everywhere, EnvironmentTrust::loopback_peers},
      {"127.200.3.4", EnvironmentTrust::everywhere, EnvironmentTrust::loopback_peers},
      {"[::1]", EnvironmentTrust::everywhere, EnvironmentTrust::loopback_peers},
      {"[::ffff:127.0.0.1]", EnvironmentTrust::everywhere, EnvironmentTrust::loopback_peers},
      {"localhost", EnvironmentTrust::everywhere, EnvironmentTrust::loopback_peers},
      {"LocalHost", EnvironmentTrust::everywhere, EnvironmentTrust::loopback_peers},
      {"api.openai.com", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"128.0.0.1", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"10.0.0.1", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"[::2]", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"[::ffff:10.0.0.1]", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"127.0.0.1.nip.io", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"localhost.example.com", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"localhost.", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"[::1%25lo]", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
      {"", EnvironmentTrust::everywhere, EnvironmentTrust::nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(environment_ca_trust(BuildKind::development, c.host), c.development);
    EXPECT_EQ(environment_ca_trust(BuildKind::release, c.host), c.release);
  }
}

TEST(HttpClientTest, EnvironmentCertificatesTrustALoopbackServer) {
  test::FakeHttpServerOptions tls_options;
  tls_options.tls = true;
  FakeHttpServer server(tls_options);
  server.on("GET", "/hello", reply(200, "secure"));
  test::TempDir folder("tavrin-extra-ca");
  {
    std::ofstream(folder / "ca.pem") << server.certificate_pem();
  }
  // Trusted beside certificates of the caller's own, which stay its alone.
  HttpClient client = make_client({.environment = HttpEnvironment{.extra_ca_file = (folder / "ca.pem").string()},
                                   .extra_ca_pem = test::make_test_certificate().certificate_pem});
  EXPECT_EQ(client.config().extra_ca_pem.find(server.certificate_pem()), std::string::npos);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/hello";
    auto response = client.send_blocking(HttpClientRequest("GET", url));
    ASSERT_TRUE(response) << response.error().what();
    EXPECT_EQ(response->body, "secure");
  }

  // A file that is no PEM, is missing or would block the reader stops the client at creation.
  {
    std::ofstream(folder / "junk.pem") << "not a certificate";
  }
  ASSERT_EQ(::mkfifo((folder / "fifo.pem").c_str(), 0600), 0);
  for (const char* name : {"junk.pem", "missing.pem", "fifo.pem"}) {
    SCOPED_TRACE(name);
    auto refused = HttpClient::create({.environment = HttpEnvironment{.extra_ca_file = (folder / name).string()}});
    ASSERT_FALSE(refused);
    EXPECT_NE(std::string(refused.error().what()).find("TAVRIN_EXTRA_CA_FILE"), std::string::npos)
        << refused.error().what();
  }
}

TEST(ExtraCaFiles, AFileGoneAfterItsReadLeavesItsCertificatesInForce) {
  test::FakeHttpServerOptions tls_options;
  tls_options.tls = true;
  FakeHttpServer server(tls_options);
  server.on("GET", "/hello", reply(200, "secure"));
  test::TempDir folder("tavrin-gone-ca");
  const std::filesystem::path file = folder / "ca.pem";
  {
    std::ofstream(file) << server.certificate_pem();
  }
  const HttpEnvironment environment{.extra_ca_file = file.string(), .ca_files = std::make_shared<ExtraCaFiles>()};
  const HttpEnvironment alone{.extra_ca_file = file.string()};
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello";
  ASSERT_TRUE(HttpClient::create({.environment = environment}));
  std::filesystem::remove(file);
  // Each client made after the file went still trusts the server, and the loss is said once.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    auto client = HttpClient::create({.environment = environment});
    ASSERT_TRUE(client) << client.error().what();
    auto response = client->send_blocking(HttpClientRequest("GET", url));
    ASSERT_TRUE(response) << response.error().what();
    EXPECT_EQ(response->body, "secure");
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("TAVRIN_EXTRA_CA_FILE cannot be read"), std::string::npos) << said;
  // What one record kept is its own: a client without it, or with another record, reads the file itself.
  EXPECT_FALSE(HttpClient::create({.environment = alone}));
  HttpEnvironment other = alone;
  other.ca_files = std::make_shared<ExtraCaFiles>();
  EXPECT_FALSE(HttpClient::create({.environment = other}));
  // A file put back is read again: here one that holds no certificate, which is said once more.
  {
    std::ofstream(file) << "not a certificate";
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(HttpClient::create({.environment = environment}));
  EXPECT_TRUE(HttpClient::create({.environment = environment}));
  const std::string again = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 1) << again;
}

TEST(HttpClientTest, FixedAddressReplacesTheResolver) {
  FakeHttpServer server;
  server.on("GET", "/pinned", reply(200, "pinned"));
  HttpClient client = make_client({.fixed_addresses = {{"service.invalid", server.port(), "127.0.0.1"}}});
  const std::string url = "http://service.invalid:" + std::to_string(server.port()) + "/pinned";
  auto response = client.send_blocking(HttpClientRequest("GET", url));
  ASSERT_TRUE(response) << response.error().what();
  EXPECT_EQ(response->body, "pinned");
  EXPECT_EQ(server.requests().at(0).header("Host"), "service.invalid:" + std::to_string(server.port()));

  EXPECT_FALSE(HttpClient::create({.fixed_addresses = {{"bad host", 80, "127.0.0.1"}}}));
  EXPECT_FALSE(HttpClient::create({.fixed_addresses = {{"ok.invalid", 80, "127.0.0.1,evil"}}}));
  EXPECT_FALSE(HttpClient::create({.fixed_addresses = {{"ok.invalid", 80, "127.0.0.1", 0, {"evil"}}}}));
}

// Nothing listens on 127.0.0.2 at the server's port: the next address is tried, at the URL's port or at
// another one.
TEST(HttpClientTest, FurtherFixedAddressesAreTriedInTurn) {
  FakeHttpServer server;
  server.on("GET", "/pinned", reply(200, "pinned"));
  const std::uint16_t port = server.port();
  struct Case {
    std::string name;
    FixedAddress fixed;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"same port", {"service.invalid", port, "127.0.0.2", 0, {"127.0.0.1"}}, "http://service.invalid:" + std::to_string(port) + "/pinned"},
      {"connect port", {"service.invalid", 1, "127.0.0.2", port, {"::1", "127.0.0.1"}}, "http://service.invalid:1/pinned"},
  };
  for (const Case& c : cases) {
    HttpClient client = make_client({.fixed_addresses = {c.fixed}});
    auto response = client.send_blocking(HttpClientRequest("GET", c.url));
    ASSERT_TRUE(response) << c.name << ": " << response.error().what();
    EXPECT_EQ(response->body, "pinned") << c.name;
  }
  auto none = make_client({.fixed_addresses = {{"service.invalid", port, "127.0.0.2", 0, {"127.0.0.3"}}}})
                  .send_blocking(HttpClientRequest("GET", "http://service.invalid:" + std::to_string(port) + "/pinned"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "connect");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Half the tasks run on the pool, half on connection lanes, whose requests travel on an engine of the lane's
// own: each of those is made on the lane's first request and serves the lane's later ones.
TEST(HttpClientTest, ManyRequestsAtOnceOnTheRuntimeEachGetTheirOwnAnswer) {
  FakeHttpServer server;
  constexpr int kTasks = 24;
  constexpr int kEach = 4;
  for (int i = 0; i < kTasks * kEach; ++i) {
    server.on("POST", "/n/" + std::to_string(i), reply(200, "answer " + std::to_string(i)));
  }
  HttpClient client = make_client();
  std::atomic<int> right{0};
  auto task = [](HttpClient client, std::string base, int first, std::atomic<int>& right) -> Task<void> {
    for (int i = first; i < first + kEach; ++i) {
      HttpClientRequest request("POST", base + "/n/" + std::to_string(i));
      request.body = "question " + std::to_string(i);
      auto opened = co_await client.open(std::move(request));
      if (!opened) continue;
      auto body = co_await opened->read_all();
      if (body && *body == "answer " + std::to_string(i)) ++right;
    }
  };
  std::vector<TaskHandle> running;
  for (int t = 0; t < kTasks; ++t) {
    const Executor where = t % 2 == 0 ? Runtime::global().executor()
                                      : Runtime::connection_executor(Runtime::global().executor());
    running.push_back(spawn_with_handle(where, task(client, server.url(""), t * kEach, right)));
  }
  for (auto& handle : running) handle.join_blocking();
  EXPECT_EQ(right.load(), kTasks * kEach);
  ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(kTasks * kEach));
}

TEST(HttpClientTest, AnAbortedTaskEndsItsRequestQuietly) {
  FakeHttpServer server;
  server.on("GET", "/slow", FakeReply{.delay = 10s});
  std::vector<std::string> failures;
  Runtime runtime(RuntimeOptions{.task_errors = [&](std::string_view name, std::string_view what) {
    failures.push_back(std::string(name) + ": " + std::string(what));
  }});
  runtime.start(2);
  HttpClient client = make_client();
  auto waiting = [](HttpClient client, std::string url) -> Task<void> {
    Result<HttpClientResponse> answer = co_await client.send(HttpClientRequest("GET", url));
    (void)answer;
    co_await sleep_for(0ms);  // any await after the abort
  };
  TaskHandle handle = spawn_with_handle(runtime.executor(), waiting(client, server.url("/slow")), "request");
  ASSERT_TRUE(server.wait_for_requests(1));
  handle.abort();
  handle.join_blocking();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(HttpClientTest, ExtraCaFileThatIsNoRegularFileFailsAtOnce) {
  // A FIFO named as the CA file would stop every client's creation on open; a gigabyte would be read whole.
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "tavrin-extra-ca";
  for (test::OddFile kind : {test::OddFile::fifo, test::OddFile::folder, test::OddFile::large}) {
    const std::filesystem::path file = root / test::odd_file_name(kind);
    test::make_odd_file(file, kind);
    auto client = HttpClient::create({.environment = HttpEnvironment{.extra_ca_file = file.string()}});
    ASSERT_FALSE(client) << test::odd_file_name(kind);
    EXPECT_TRUE(client.error().what().starts_with("TAVRIN_EXTRA_CA_FILE cannot be read")) << client.error().what();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tavrin
