#include "integrations/managed/callback_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/loopback_port.hpp"
#include "support/other_account.hpp"

namespace tavrin::integrations::managed {
namespace {

constexpr const char* kRedirect = "http://127.0.0.1:5000/oauth/callback";

std::string head(std::string target, std::string host = "127.0.0.1:5000", std::string method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: t\r\n\r\n";
}

TEST(OAuthCallback, ValidatesTheRequestStrictly) {
  struct Case {
    std::string head;
    bool valid;
  };
  const Case cases[] = {
      {head("/oauth/callback?code=c&state=s"), true},
      {head("/oauth/callback?error=access_denied&state=s"), true},
      {head("/oauth/callback?code=c&state=s&iss=https%3A%2F%2Fa"), true},
      {head("/oauth/callback?code=c&state=S"), false},
      {head("/oauth/callback?code=c&state=s&state=s"), false},
      {head("/oauth/callback?code=c"), false},
      {head("/oauth/callback?code=c&state=s", "localhost:5000"), false},
      {"GET /oauth/callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nhost: 127.0.0.1:5000\r\n\r\n", false},
      {head("/oauth/callback/?code=c&state=s"), false},
      {head("/OAuth/callback?code=c&state=s"), false},
      {head("//evil/oauth/callback?code=c&state=s"), false},
      {head("/?code=c&state=s"), false},
      {head("/oauth/callback?code=&state=s"), false},
      {head("/oauth/callback?code=c&error=x&state=s"), false},
      {head("/oauth/callback?code=c&state=s&iss=a&iss=a"), false},
      {head("/oauth/callback?code=c&state=s", "127.0.0.1:5000", "POST"), false},
      {head("/oauth/callback?code=c&state=s", "127.0.0.1:5000", "get"), false},
      // The request line is split at runs of white space, a run before the method included.
      {" GET\t /oauth/callback?code=c&state=s  HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", true},
      {"GET\r\nHost: 127.0.0.1:5000\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_oauth_callback(c.head, kRedirect, "s").has_value(), c.valid) << c.head;
  }
  EXPECT_EQ(*validate_oauth_callback(head("/oauth/callback?code=c&state=s"), kRedirect, "s"),
            "http://127.0.0.1:5000/oauth/callback?code=c&state=s");
}

TEST(OAuthCallback, RedirectsOfEachClientSetup) {
  struct Case {
    OAuthClientSetup setup;
    std::string host, path;
    std::uint16_t port;
  };
  const Case cases[] = {
      {DynamicRegistration{false}, "127.0.0.1", "/oauth/callback", 0},
      {DynamicRegistration{true}, "localhost", "/oauth/callback", 0},
      {FixedClient{"1.2"}, "localhost", "/oauth/callback", 42817},
      {FixedClient{"1.2", 43100}, "localhost", "/oauth/callback", 43100},
      {MetadataDocument{"https://x/oauth/rerod/client.json", "/oauth/rerod/callback", "https://i"}, "127.0.0.1",
       "/oauth/rerod/callback", 0},
  };
  for (const Case& c : cases) {
    CallbackRedirect redirect = callback_redirect_for(c.setup);
    EXPECT_EQ(redirect.host, c.host);
    EXPECT_EQ(redirect.path, c.path);
    EXPECT_EQ(redirect.port, c.port);
  }
}

// What a browser gets back for one request on the port.
std::string browser_request(std::uint16_t port, const std::string& request) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Invalid requests get the refusal page and the wait goes on; the valid one is handed to the flow, which
// writes its own page.
TEST(OAuthCallbackListener, RefusesInvalidRequestsUntilTheCallbackComes) {
  std::vector<std::string> pages;
  std::string redirect_uri;
  std::thread browser;
  const std::string url = run_current_thread([&]() -> Task<std::string> {
    OAuthClientSetup setup = DynamicRegistration{false};
    auto listener = co_await OAuthCallbackListener::open(std::move(setup));
    EXPECT_TRUE(listener) << listener.error().what();
    if (!listener) co_return "";
    redirect_uri = (*listener)->redirect_uri();
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17, redirect_uri.find('/', 17) - 17)));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    browser = std::thread([&pages, port, host] {
      pages.push_back(browser_request(port, head("/oauth/callback?code=c&state=wrong", host)));
      pages.push_back(browser_request(port, head("/oauth/callback?code=c&state=s", "localhost:" + std::to_string(port))));
      pages.push_back(browser_request(port, head("/oauth/callback?code=c&state=s", host, "POST")));
      pages.push_back(browser_request(port, head("/oauth/callback?code=&state=s", host)));
      pages.push_back(browser_request(port, head("/oauth/callback?code=c&state=s", host)));
    });
    auto connection = co_await (*listener)->wait_for_callback("s");
    EXPECT_TRUE(connection) << connection.error().what();
    if (!connection) co_return "";
    co_await connection->reply(true, kReceivedCallbackPage);
    co_return connection->url();
  }());
  browser.join();
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:")) << redirect_uri;
  EXPECT_EQ(redirect_uri.find(":0/"), std::string::npos);
  EXPECT_EQ(url, redirect_uri + "?code=c&state=s");
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\n"
      "Connection: close\r\n\r\nInvalid authorization callback.";
  ASSERT_EQ(pages.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pages[i], refused) << i;
  EXPECT_EQ(pages[4],
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 62\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\n"
            "Connection: close\r\n\r\nAuthorization received. Return to Tavrin to finish connecting.");
}

TEST(OAuthCallbackListener, AnotherAccountsCallbackIsClosedUnreadAndTheBrowsersIsTaken) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  test::ProgramRun stranger;
  std::string own_page;
  std::thread callers;
  const std::string url = run_current_thread([&]() -> Task<std::string> {
    OAuthClientSetup setup = DynamicRegistration{false};
    auto listener = co_await OAuthCallbackListener::open(std::move(setup));
    EXPECT_TRUE(listener) << listener.error().what();
    if (!listener) co_return "";
    const std::string redirect_uri = (*listener)->redirect_uri();
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17, redirect_uri.find('/', 17) - 17)));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    callers = std::thread([&stranger, &own_page, port, host] {
      stranger = test::round_trip_as_other_account("127.0.0.1", port, head("/oauth/callback?code=theirs&state=s", host));
      own_page = browser_request(port, head("/oauth/callback?code=mine&state=s", host));
    });
    auto connection = co_await (*listener)->wait_for_callback("s");
    EXPECT_TRUE(connection) << connection.error().what();
    if (!connection) co_return "";
    co_await connection->reply(true, kReceivedCallbackPage);
    co_return connection->url();
  }());
  callers.join();
  EXPECT_EQ(stranger.out, "") << "nothing is answered to another account";
  EXPECT_NE(url.find("code=mine"), std::string::npos) << url;
  EXPECT_NE(own_page.find("Authorization received."), std::string::npos) << own_page;
}

TEST(OAuthCallbackListener, SlacksFixedPortTakenElsewhereIsNamed) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  holder.bind({boost::asio::ip::address_v4::loopback(), 42817}, ec);
  if (ec) GTEST_SKIP() << "port 42817 is held by another run";
  holder.listen(1, ec);
  const std::string text = run_current_thread([]() -> Task<std::string> {
    // Named first: GCC 12 destroys a temporary argument of a co_await expression twice.
    OAuthClientSetup setup = FixedClient{"1.2"};
    auto listener = co_await OAuthCallbackListener::open(std::move(setup));
    co_return listener ? "opened" : listener.error().what();
  }());
  EXPECT_EQ(text,
            "Slack sign-in needs local port 42817, which is already in use. Close the other sign-in window or app and "
            "try again.");
}

}  // namespace
}  // namespace tavrin::integrations::managed
