// The one-shot loopback listener of an OAuth redirect, judged request by request and served over real
// loopback connections (a crowd of them, and another account's among them), and the ChatGPT sign-in that
// waits on it at 127.0.0.1:1455 and [::1]:1455 against a fake sign-in origin.
#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/codex_auth.hpp"
#include "auth/codex_login.hpp"
#include "auth/sign_in_settings.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/other_account.hpp"
#include "support/peer.hpp"
#include "support/run_on.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::auth {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kRedirect = "http://localhost:1455/auth/callback";

// A connection to 127.0.0.1:port, or to [::1]:port; -1 when it is refused.
int connect_to(std::uint16_t port, bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(port);
  addr6.sin6_addr = in6addr_loopback;
  const int connected = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` to 127.0.0.1:port (or [::1]:port) and answers everything the server wrote before it closed.
std::string round_trip(std::uint16_t port, const std::string& request, bool v6 = false) {
  const int fd = connect_to(port, v6);
  if (fd < 0) return "connect failed";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

std::string get(std::string_view target, std::string_view host = "localhost:1455") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

std::string outcome_text(const CallbackOutcome& outcome) {
  if (auto* authorized = std::get_if<CallbackAuthorized>(&outcome)) return "code:" + authorized->code;
  return std::holds_alternative<CallbackRefused>(outcome) ? "refused" : "not";
}

TEST(LoopbackCallback, RequestsAreJudgedByMethodTargetHostAndQuery) {
  struct Case {
    const char* name;
    std::string head;
    std::string outcome;
  };
  const std::string ok = "/auth/callback?code=abc&state=S";
  const std::vector<Case> cases = {
      {"the callback", get(ok), "code:abc"},
      {"another state", get("/auth/callback?code=abc&state=T"), "not"},
      {"a percent-encoded state", get("/auth/callback?code=abc&state=%53"), "code:abc"},
      {"a refusal", get("/auth/callback?state=S&error=access_denied"), "refused"},
      {"code and error", get("/auth/callback?code=a&state=S&error=x"), "not"},
      {"an empty code", get("/auth/callback?code=&state=S"), "not"},
      {"the code twice", get("/auth/callback?code=a&code=b&state=S"), "not"},
      {"neither", get("/auth/callback?state=S"), "not"},
      {"the address for a host", get(ok, "127.0.0.1:1455"), "not"},
      {"the host in capitals", get(ok, "LOCALHOST:1455"), "not"},
      {"no host", "GET " + ok + " HTTP/1.1\r\n\r\n", "not"},
      {"two hosts", "GET " + ok + " HTTP/1.1\r\nHost: localhost:1455\r\nHost: localhost:1455\r\n\r\n", "not"},
      {"a body length", "GET " + ok + " HTTP/1.1\r\nHost: localhost:1455\r\nContent-Length: 5\r\n\r\n", "not"},
      {"a zero length with spaces", "GET " + ok + " HTTP/1.1\r\nHost: localhost:1455\r\ncontent-length:  0 \r\n\r\n",
       "code:abc"},
      {"a transfer encoding", "GET " + ok + " HTTP/1.1\r\nHost: localhost:1455\r\nTransfer-Encoding: x\r\n\r\n", "not"},
      {"a header without a colon", "GET " + ok + " HTTP/1.1\r\nHost: localhost:1455\r\nbroken\r\n\r\n", "not"},
      {"HTTP/1.0", "GET " + ok + " HTTP/1.0\r\nHost: localhost:1455\r\n\r\n", "not"},
      {"get in lower case", "get " + ok + " HTTP/1.1\r\nHost: localhost:1455\r\n\r\n", "not"},
      {"POST", "POST " + ok + " HTTP/1.1\r\nHost: localhost:1455\r\n\r\n", "not"},
      {"four tokens", "GET " + ok + " HTTP/1.1 x\r\nHost: localhost:1455\r\n\r\n", "not"},
      {"an absolute-form target", get("//localhost:1455" + ok), "not"},
      {"another path", get("/auth/callback/?code=a&state=S"), "not"},
      {"dot segments", get("/auth/x/../callback?code=a&state=S"), "code:a"},
      {"a fragment", get(ok + "#f"), "not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(parse_callback_request(c.head, kRedirect, "S")), c.outcome);
  }
}

class LoopbackServe : public ::testing::Test {
 protected:
  LoopbackServe() {
    runtime_.start(1);
    timings_.loopback_head = 200ms;
    auto bound = bind_loopback_listener(runtime_.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(bound);
    listener_ = std::move(*bound);
    redirect_ = "http://localhost:" + std::to_string(listener_.port) + "/auth/callback";
  }
  ~LoopbackServe() override {
    if (waiter_.joinable()) waiter_.join();
  }
  void serve() {
    waiter_ = std::thread([this, listener = listener_, redirect = redirect_]() mutable {
      result_ = run_current_thread(serve_loopback_callback(std::move(listener), redirect, "S", timings_));
    });
    listener_ = {};
  }
  std::string host() const { return "localhost:" + std::to_string(port()); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(redirect_.substr(17))); }

  Runtime runtime_;  // accepts the listener's connections
  SignInTimings timings_;
  LoopbackListener listener_;
  std::string redirect_;
  std::thread waiter_;
  Result<std::string> result_ = std::unexpected(Error("not run"));
};

TEST_F(LoopbackServe, OnlyTheValidCallbackEndsTheWaitAndTheListenerCloses) {
  serve();
  // A silent client is answered once its head is late, without holding the others up.
  std::thread idle([this] { EXPECT_TRUE(round_trip(port(), "").starts_with("HTTP/1.1 400 Bad Request\r\n")); });
  EXPECT_EQ(round_trip(port(), get("/auth/callback?code=abc&state=T", host())),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(round_trip(port(), get("/favicon.ico", host())).substr(0, 24), "HTTP/1.1 400 Bad Request");
  idle.join();
  EXPECT_EQ(round_trip(port(), get("/auth/callback?code=abc&state=S", host())),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "Return to Tavrin to check the sign-in result.");
  waiter_.join();
  ASSERT_TRUE(result_) << result_.error().what();
  EXPECT_EQ(*result_, "abc");
  EXPECT_EQ(round_trip(port(), get("/auth/callback?code=abc&state=S", host())), "connect failed");
}

TEST_F(LoopbackServe, AHeadMayTakeExactly8192Bytes) {
  serve();
  // The same request padded with one header to a given total length.
  auto padded = [&](std::size_t total, bool terminated) {
    const std::string start = "GET /auth/callback?code=abc&state=S HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: ";
    const std::string end = terminated ? "\r\n\r\n" : "\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  // Nothing is sent after the 8192th byte, so the 400 is not lost to a reset of unread data.
  EXPECT_TRUE(round_trip(port(), padded(8192, false)).starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(round_trip(port(), padded(8192, true)).starts_with("HTTP/1.1 200 OK"));
  waiter_.join();
  EXPECT_EQ(result_.value_or(""), "abc");
}

TEST_F(LoopbackServe, ARefusalAndTheDeadlineEndTheWaitWithTheirTexts) {
  serve();
  EXPECT_TRUE(round_trip(port(), get("/auth/callback?state=S&error=access_denied", host())).starts_with("HTTP/1.1 200 OK"));
  waiter_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().what(), std::string(kRefusedCallbackText));

  SignInTimings timings;
  timings.loopback_deadline_wait = [](std::chrono::milliseconds) -> Task<void> { co_return; };  // run out at once
  auto bound = bind_loopback_listener(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(bound);
  auto timed_out = run_current_thread(serve_loopback_callback(*bound, redirect_, "S", timings));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().what(), "Timed out waiting for browser sign-in");
  auto bad = run_current_thread(serve_loopback_callback(*bound, "not a url", "S", timings));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "Invalid OAuth redirect URI");

  // A scheme without a default port still makes a redirect to wait for; no request can match it.
  const std::string portless = "myapp://localhost/auth/callback";
  EXPECT_EQ(outcome_text(parse_callback_request(get("/auth/callback?code=abc&state=S"), portless, "S")), "not");
  EXPECT_EQ(outcome_text(parse_callback_request(get("/auth/callback?code=abc&state=S", "localhost:80"),
                                                "ws://localhost/auth/callback", "S")),
            "code:abc");
  bound = bind_loopback_listener(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(bound);
  auto waited = run_current_thread(serve_loopback_callback(*bound, portless, "S", timings));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().what(), "Timed out waiting for browser sign-in");
}

TEST_F(LoopbackServe, TheThirtyThirdConnectionEndsTheOldestOne) {
  timings_.loopback_head = 10s;  // only the 33rd connection may end the first one here
  serve();
  std::vector<int> idle;
  for (int i = 0; i < 33; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The first connection is closed without an answer once the 33rd is accepted.
  char byte;
  EXPECT_EQ(::recv(idle[0], &byte, 1, 0), 0);
  EXPECT_TRUE(round_trip(port(), get("/auth/callback?code=abc&state=S", host())).starts_with("HTTP/1.1 200 OK"));
  waiter_.join();
  EXPECT_TRUE(result_);
  for (int fd : idle) ::close(fd);
}

TEST_F(LoopbackServe, TheCrowdPushesOutAConnectionThatSentNothingBeforeOneWhoseHeadIsArriving) {
  timings_.loopback_head = 10s;  // only the 33rd connection may end one here
  serve();
  const int browser = connect_to(port());
  ASSERT_GE(browser, 0);
  const std::string start = "GET /auth/callback?code=abc&state=S HTTP/1.1\r\nHost: ";
  ASSERT_EQ(::send(browser, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  char byte;
  EXPECT_EQ(::recv(idle[0], &byte, 1, 0), 0) << "the oldest connection that sent nothing is closed unanswered";
  const std::string rest = host() + "\r\n\r\n";
  (void)::send(browser, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = ::recv(browser, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, std::size_t(n));
  if (!reply.starts_with("HTTP/1.1 200 OK")) {
    ADD_FAILURE() << "the browser's connection was pushed out: " << reply;
    (void)round_trip(port(), get("/auth/callback?code=late&state=S", host()));  // ends the wait
  }
  waiter_.join();
  EXPECT_EQ(result_ ? *result_ : result_.error().what(), "abc");
  ::close(browser);
  for (int fd : idle) ::close(fd);
}

TEST_F(LoopbackServe, HalfOpenConnectionsAndAConnectChurnLeaveTheCallbackServed) {
  timings_.loopback_head = std::chrono::hours(1);  // only the crowd may push a connection out
  timings_.loopback_deadline = 60s;                // ends the test only when the callback never gets through
  serve();
  std::vector<int> half_open;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    const std::string start = "GET /auth/callback?code=x&state=S HTTP/1.1\r\nHost: ";
    (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    half_open.push_back(fd);
  }
  // Forty clients that each hold a connection until the listener pushes it out and then connect again: the
  // listener stays full of connections that never send a head, and every connect evicts one.
  std::atomic<int> made{0};
  std::atomic<bool> served{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 40; ++t) {
    churn.emplace_back([&] {
      while (!served.load()) {
        const int fd = connect_to(port());
        if (fd < 0) break;  // the wait has ended
        ++made;
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  while (made.load() < 2000) std::this_thread::yield();
  // A browser's head, with the headers it sends.
  const std::string reply = round_trip(
      port(), "GET /auth/callback?code=abc&state=S HTTP/1.1\r\nHost: " + host() +
                  "\r\nConnection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n"
                  "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/126.0.0.0 Safari/537.36\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,"
                  "image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
                  "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
                  "Accept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-GB,en;q=0.9\r\n\r\n");
  served.store(true);
  for (std::thread& thread : churn) thread.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  waiter_.join();
  EXPECT_EQ(result_ ? *result_ : result_.error().what(), "abc");
  for (int fd : half_open) ::close(fd);
}

TEST(LoopbackLocalhost, ListensOnBothLoopbackAddressesOfOnePort) {
  SignInTimings timings;
  timings.loopback_head = 200ms;
  timings.loopback_deadline = 60s;  // ends the test only when the callback never gets through
  // Port 0 picks a free IPv4 port; by chance its IPv6 twin may be taken, so a few picks are allowed.
  Runtime runtime;
  runtime.start(1);
  Result<LoopbackListener> bound = fail("not bound");
  for (int attempt = 0; attempt < 5 && !bound; ++attempt) bound = bind_localhost_listener(runtime.executor(), 0);
  ASSERT_TRUE(bound) << bound.error().what();
  const std::uint16_t port = bound->port;
  const std::string redirect = "http://localhost:" + std::to_string(port) + "/auth/callback";
  Result<std::string> result = fail("not run");
  std::thread waiter([&, listener = *bound]() mutable {
    result = run_current_thread(serve_loopback_callback(std::move(listener), redirect, "S", timings));
  });
  *bound = {};
  const std::string host = "localhost:" + std::to_string(port);
  EXPECT_TRUE(round_trip(port, get("/favicon.ico", host)).starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(round_trip(port, get("/auth/callback?code=v6&state=S", host), true).starts_with("HTTP/1.1 200 OK"));
  waiter.join();
  EXPECT_EQ(result ? *result : result.error().what(), "v6");
  EXPECT_EQ(round_trip(port, get("/favicon.ico", host), true), "connect failed") << "both sockets closed";
}

// ---- The ChatGPT sign-in on the fixed port ----------------------------------------------------------------

class ChatgptLoginPort1455 : public personal::testing::PersonalCloudFixture {
 protected:
  ChatgptLoginPort1455() { runtime_.start(1); }
  static SignInTimings timings() {
    SignInTimings timings;
    timings.chatgpt_await = 5s;
    timings.bind_retry_pause = 1ms;
    return timings;
  }

  std::string start() {
    auto reply = test::run_on(runtime_, login_.start());
    EXPECT_TRUE(reply) << reply.error().what();
    return reply ? reply->at("auth_url").get<std::string>() : "";
  }
  Result<nlohmann::ordered_json> await() { return test::run_on(runtime_, login_.await_outcome()); }
  static std::string param(const std::string& url, std::string_view name) {
    auto fields = form_decode_fields(std::string_view(url).substr(url.find('?') + 1));
    for (const auto& [k, v] : *fields) {
      if (k == name) return v;
    }
    return "";
  }

  // The sign-in runs on it after start() has answered, as on the application's; it outlives the sign-in.
  Runtime runtime_;
  // The sign-in keeps what it got in the test's own database.
  models::providers::ProviderStore providers_{models::providers::provider_store_opener(services_.app_database)};
  test::FakeHttpServer origin_;
  ChatgptLogin login_{timings(), {.database = services_.app_database, .providers = &providers_, .auth_origin = origin_.url()}};
};

TEST_F(ChatgptLoginPort1455, ASignInThroughTheListenerStoresTheCredentialAndRegistersTheProvider) {
  // Its claims repeat a name: the account id is still read.
  const std::string id_token =
      "e30." + base64url_encode(byte_view(std::string(R"({"sub":"u-1","chatgpt_account_id":"acct-1","sub":"u-1"})"))) +
      ".sig";
  origin_.on("POST", "/oauth/token",
             {.status = 200,
              .body = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":600,"id_token":")" + id_token + "\"}"});
  const std::string url = start();
  EXPECT_TRUE(url.starts_with(origin_.url("/oauth/authorize?response_type=code&client_id=app_Kt4Wq9Rv2Lx7Jn3Pd8Zs6Bh1"
                                          "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
                                          "&scope=openid+profile+email+offline_access&code_challenge=")));
  const std::string state = param(url, "state");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(param(url, "code_challenge_method"), "S256");

  EXPECT_TRUE(round_trip(1455, get("/auth/callback?code=c-9&state=" + state)).starts_with("HTTP/1.1 200 OK"));
  auto outcome = await();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->dump(), R"({"status":"success","models":["gpt-5.4","gpt-5.4-codex"]})");

  const auto requests = origin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  auto form = form_decode_fields(requests[0].body);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 5u);
  EXPECT_EQ((*form)[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ((*form)[1].second, "c-9");
  const std::string verifier = (*form)[4].second;
  EXPECT_EQ(verifier.size(), 64u);
  const auto digest = sha256(byte_view(verifier));
  EXPECT_EQ(base64url_encode(ByteView(digest.data(), digest.size())), param(url, "code_challenge"));

  auto stored = run_current_thread(load_codex_auth(services_));
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(stored->access_token, "at-1");
  EXPECT_EQ(stored->account_id, "acct-1");
  const models::providers::ProvidersFile registered = run_current_thread(providers_.load_providers());
  EXPECT_TRUE(std::any_of(registered.providers.begin(), registered.providers.end(),
                          [](const auto& provider) { return provider.id == "openai-codex"; }));
  EXPECT_EQ(await().error().what(), "no ChatGPT sign-in in progress");
}

TEST_F(ChatgptLoginPort1455, RestartsRefusalsAndExchangeFailuresEndTheSignInWithTheirTexts) {
  EXPECT_EQ(await().error().what(), "no ChatGPT sign-in in progress");
  // A second start ends the first: only the second listener has the port.
  const std::string first = start();
  const std::string second = start();
  EXPECT_NE(param(first, "state"), param(second, "state"));
  EXPECT_TRUE(round_trip(1455, get("/auth/callback?code=c&state=" + param(first, "state"))).starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(round_trip(1455, get("/auth/callback?state=" + param(second, "state") + "&error=denied"))
                  .starts_with("HTTP/1.1 200"));
  EXPECT_EQ(await().error().what(), std::string(kRefusedCallbackText));

  for (const auto& [status, text] : std::vector<std::pair<int, std::string>>{
           {400, "token exchange failed: HTTP 400 Bad Request"},
           {422, "token exchange failed: HTTP 422 Unprocessable Entity"}}) {
    origin_.on("POST", "/oauth/token", {.status = status, .body = "{}"});
    std::string url = start();
    (void)round_trip(1455, get("/auth/callback?code=c&state=" + param(url, "state")));
    EXPECT_EQ(await().error().what(), text);
  }

  origin_.on("POST", "/oauth/token", {.status = 200, .body = R"({"refresh_token":"r"})"});
  std::string url = start();
  (void)round_trip(1455, get("/auth/callback?code=c&state=" + param(url, "state")));
  EXPECT_TRUE(await().error().what().starts_with("token parse: "));

  // A sign-in task that ends without an outcome (aborted by the next start) leaves its await this text.
  auto [sender, receiver] = make_login_slot();
  { auto gone = std::move(sender); }
  auto nothing = run_current_thread(receiver.receive());
  EXPECT_FALSE(nothing);
}

// A user who never comes back from the browser: the wait for the outcome ends at its limit.
TEST_F(ChatgptLoginPort1455, AnAwaitThatOutlastsItsLimitSaysItTimedOut) {
  SignInTimings brief = timings();
  brief.chatgpt_await = 1ms;
  ChatgptLogin login{brief, {.database = services_.app_database, .providers = &providers_, .auth_origin = origin_.url()}};
  auto reply = test::run_on(runtime_, login.start());
  ASSERT_TRUE(reply) << reply.error().what();
  auto outcome = test::run_on(runtime_, login.await_outcome());
  EXPECT_EQ(outcome ? outcome->dump() : outcome.error().what(), "timed out waiting for browser sign-in");
  EXPECT_EQ(test::run_on(runtime_, login.await_outcome()).error().what(), "no ChatGPT sign-in in progress");
  test::run_on(runtime_, login.stop());
}

// A new start while the earlier sign-in is exchanging its code aborts it: the await already under way learns
// that the task ended, not the aborted request's own failure.
TEST_F(ChatgptLoginPort1455, ARestartDuringTheExchangeEndsTheEarlierAwaitWithoutAnOutcome) {
  auto gate = std::make_shared<test::FakeGate>();
  std::promise<void> asked;
  std::atomic<bool> told{false};
  origin_.on_async("POST", "/oauth/token", [gate, &asked, &told](test::RecordedRequest) -> boost::asio::awaitable<test::FakeReply> {
    if (!told.exchange(true)) asked.set_value();
    co_await test::wait_at_gate(gate);
    co_return test::FakeReply{.status = 200, .body = R"({"access_token":"at-2"})"};
  });
  const std::string url = start();
  // Without our own listener (another program on the port) no exchange is ever asked for: fail, not wait.
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(round_trip(1455, get("/auth/callback?code=c&state=" + param(url, "state"))).starts_with("HTTP/1.1 200"));
  asked.get_future().wait();
  std::future<Result<nlohmann::ordered_json>> awaited;
  auto restart = [this, &awaited]() -> Task<Result<nlohmann::ordered_json>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    awaited = boost::asio::co_spawn(executor, login_.await_outcome(), boost::asio::use_future);
    // The await takes the waiting result before the restart drops it.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return co_await login_.start();
  };
  auto restarted = test::run_on(runtime_, restart());
  EXPECT_TRUE(restarted) << restarted.error().what();
  auto outcome = awaited.get();
  EXPECT_EQ(outcome ? outcome->dump() : outcome.error().what(), "sign-in task ended unexpectedly");
  gate->open();
  test::run_on(runtime_, login_.stop());
}

TEST_F(ChatgptLoginPort1455, StoppingEndsTheSignInUnderWayAndLetsGoOfThePort) {
  (void)start();
  test::run_on(runtime_, login_.stop());
  EXPECT_EQ(await().error().what(), "no ChatGPT sign-in in progress");
  EXPECT_FALSE(start().empty()) << "the next start binds the port again";
  test::run_on(runtime_, login_.stop());
}

TEST_F(ChatgptLoginPort1455, AnotherAccountsCallbackIsClosedUnreadOnEitherAddress) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  const std::string state = param(start(), "state");
  // The valid callback with the right state: only who sends it differs.
  const std::string request = get("/auth/callback?code=stolen&state=" + state);
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const test::ProgramRun run = test::round_trip_as_other_account(address, 1455, request);
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_EQ(run.out, "") << "closed without an answer";
  }
  // The sign-in still waits for the user's own browser.
  EXPECT_TRUE(round_trip(1455, get("/auth/callback?state=" + state + "&error=denied")).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(await().error().what(), std::string(kRefusedCallbackText));
  EXPECT_TRUE(origin_.requests().empty()) << "no code was exchanged";
}

TEST_F(ChatgptLoginPort1455, AnotherAccountOnTheIpv6PortFailsTheSignInNamingIt) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  const char* script =
      "use IO::Socket::IP; $| = 1;"
      "my $s = IO::Socket::IP->new(LocalHost => '::1', LocalPort => 1455, Listen => 5, ReuseAddr => 1,"
      "                            V6Only => 1) or die \"listen: $@\";"
      "print \"ready\\n\"; sleep 600;";
  auto squatter = test::spawn_as_other_account({"perl", "-e", script});
  ASSERT_TRUE(squatter) << squatter.error().what();
  std::string pending;
  auto ready = test::read_line(squatter->stdout_pipe().get(), pending);
  ASSERT_TRUE(ready && *ready == "ready") << (ready ? *ready : ready.error().what());

  auto refused = test::run_on(runtime_, login_.start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "bind [::1]:1455 (another program holds the sign-in port): Address already in use");
  EXPECT_EQ(round_trip(1455, get("/favicon.ico")), "connect failed") << "127.0.0.1:1455 was let go as well";

  (void)squatter->kill();
  (void)squatter->wait();
  const std::string state = param(start(), "state");
  EXPECT_TRUE(round_trip(1455, get("/auth/callback?state=" + state + "&error=denied"), true).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(await().error().what(), std::string(kRefusedCallbackText));
}

// ---- A machine without IPv6 loopback ------------------------------------------------------------------------

// Set, to the network namespace of the test that started it, in the fresh process that runs the test again
// in a namespace of its own.
constexpr const char* kOwnNetwork = "TAVRIN_TEST_OWN_NETWORK";

std::string network_namespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
}

// The namespace's loopback brought up with 127.0.0.1 and without ::1, as on a kernel with IPv6 turned off.
Status loopback_without_ipv6() {
  // Never the machine's own loopback: only in a namespace other than the one the test started in.
  const std::string own = network_namespace();
  const std::string started_in = std::getenv(kOwnNetwork);
  if (!own.starts_with("net:[") || !started_in.starts_with("net:[") || own == started_in) {
    return fail("not in a network namespace of the test's own");
  }
  // IPv6 goes off first, so that bringing loopback up gives it no ::1; a kernel without IPv6 has no switch.
  const int sysctl = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC);
  if (sysctl >= 0) {
    const bool written = ::write(sysctl, "1", 1) == 1;
    ::close(sysctl);
    if (!written) return fail(std::string("disable_ipv6: ") + std::strerror(errno));
  } else if (errno != ENOENT) {
    return fail(std::string("open disable_ipv6: ") + std::strerror(errno));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
  if (result == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    result = ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  const int err = errno;
  ::close(fd);
  if (result != 0) return fail(std::string("bring loopback up: ") + std::strerror(err));
  return {};
}

// Whether [::1] can be bound here.
bool ipv6_loopback_present() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// Loopback is set up before the sign-in fixture's servers bind to it.
struct OwnNetworkLoopback {
  OwnNetworkLoopback() {
    if (std::getenv(kOwnNetwork)) ready = loopback_without_ipv6();
  }
  Status ready;
};

class ChatgptLoginWithoutIpv6Loopback : protected OwnNetworkLoopback, public ChatgptLoginPort1455 {};

TEST_F(ChatgptLoginWithoutIpv6Loopback, TheSignInCompletesOn127001) {
  if (!std::getenv(kOwnNetwork)) {
    // The test runs again in a child with a network namespace of its own, where no ::1 exists.
    const auto unshare = test::find_on_path("unshare");
    TAVRIN_NEED_PEER(unshare, "unshare", test::setup_step::debian("util-linux"));
    const test::ProgramRun probe = test::run_program(*unshare, {"--map-root-user", "--net", "true"});
    if (probe.status != 0) TAVRIN_PEER_MISSING("a network namespace of its own (unshare --map-root-user --net): " + probe.err);
    return test::run_this_test_alone({unshare->string(), "--map-root-user", "--net"}, {{kOwnNetwork, network_namespace()}});
  }
  ASSERT_TRUE(ready) << ready.error().what();
  ASSERT_FALSE(ipv6_loopback_present());
  const std::string id_token =
      "e30." + base64url_encode(byte_view(std::string(R"({"chatgpt_account_id":"acct-4"})"))) + ".sig";
  origin_.on("POST", "/oauth/token",
             {.status = 200,
              .body = R"({"access_token":"at-4","refresh_token":"rt-4","expires_in":600,"id_token":")" + id_token + "\"}"});
  const std::string state = param(start(), "state");
  EXPECT_EQ(round_trip(1455, get("/favicon.ico"), true), "connect failed");
  EXPECT_TRUE(round_trip(1455, get("/auth/callback?code=c-4&state=" + state)).starts_with("HTTP/1.1 200 OK"));
  auto outcome = await();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->at("status"), "success");
  auto stored = run_current_thread(load_codex_auth(services_));
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(stored->access_token, "at-4");
}

TEST(SignInOrigins, OnlyHttpsOrThisMachineMayCarryCodesAndTokens) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"https://auth.example.com", true},
                                         {"HTTPS://auth.example.com/x", true},
                                         {"http://127.0.0.1:9", true},
                                         {"http://127.8.9.10", true},
                                         {"http://localhost:1455/auth", true},
                                         {"http://[::1]:80", true},
                                         {"http://auth.example.com", false},
                                         {"http://127.0.0.1.example.com", false},
                                         {"http://user@127.0.0.1", false},
                                         {"http://128.0.0.1", false},
                                         {"ftp://127.0.0.1", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(checked_auth_origin(c.url).has_value(), c.allowed);
  }
  test::ScopedEnv plain("TAVRIN_CHATGPT_AUTH_ORIGIN", "http://auth.example.com");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(chatgpt_oauth_settings().token_url, "https://auth.openai.com/oauth/token");
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tavrin::auth
