#include "web/fetch.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "fakes/page_fetch_seams.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_env.hpp"
#include "web/address_rules.hpp"
#include "web/url_rules.hpp"

namespace tavrin::web {
namespace {

using test::FakeHttpServer;
using test::FakeReply;

std::string fetch_error(const std::string& url, bool proxy = false) {
  Result<FetchedPage> page = run_current_thread(fetch_web_page(url, proxy));
  return page ? "fetched " + page->url : page.error().what();
}

TEST(BlockedAddress, PrivateRangesAndEmbeddedIpv4Forms) {
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"0.1.2.3", true},         {"10.0.0.1", true},       {"100.64.0.1", true},     {"100.128.0.1", false},
      {"127.0.0.1", true},       {"169.254.169.254", true}, {"172.16.0.1", true},    {"172.32.0.1", false},
      {"192.0.2.1", true},       {"192.0.0.8", false},     {"192.168.1.1", true},    {"198.18.0.1", true},
      {"198.20.0.1", false},     {"198.51.100.7", true},   {"203.0.113.9", true},    {"224.0.0.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false},       {"::", true},             {"::1", true},
      {"::8.8.8.8", false},            {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"::10.0.0.1", true},
      {"64:ff9b::7f00:1", true}, {"64:ff9b::808:808", false}, {"64:ff9b:1::1", true}, {"2001:db8::1", true},
      {"fc00::1", true},         {"fdff::1", true},        {"fe80::1", true},        {"fec0::1", true},
      {"ff02::1", true},         {"2002:c0a8:0101::1", true}, {"2002:0808:0808::1", false},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},  // Teredo client 10.0.0.1, inverted
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // Teredo client 8.8.8.8
      {"[2606:4700::1111]", false}, {"2606:4700::1111", false}, {"not-an-address", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blocked_address(c.address), c.blocked) << c.address;
}

TEST(PageFetchRules, RefusedBeforeAnyConnection) {
  // The system resolver's answer for localhost is loopback, and that is refused.
  EXPECT_EQ(fetch_error("https://localhost/"), "refused: localhost resolves to a blocked address");
  EXPECT_TRUE(fetch_error("no scheme here").starts_with("invalid URL: "));

  test::ScopedPageFetchSeams seams({.resolve = [](const std::string& host, std::uint16_t)
                                        -> Result<std::vector<std::string>> {
    if (host == "mixed.test") return std::vector<std::string>{"93.184.216.34", "10.0.0.1"};
    if (host == "mixed-first.test") return std::vector<std::string>{"10.0.0.1", "93.184.216.34"};
    if (host == "empty.test") return std::vector<std::string>{};
    if (host == "xn--bcher-kva.test") return std::vector<std::string>{"10.0.0.1"};
    return fail("Name or service not known");
  }});
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://localhost:8080/x", "HTTPS is required; artifact requests may use direct loopback HTTP"},
      {"http://127.0.0.1/", "HTTPS is required; artifact requests may use direct loopback HTTP"},
      {"http://example.com/", "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
      {"ftp://user:pw@example.com/file", "unsupported URL scheme 'ftp'"},
      {"https://user:pw@example.com/", "URLs cannot contain credentials"},
      {"https://127.0.0.1/", "refused: 127.0.0.1 resolves to a blocked address"},
      {"https://[::ffff:10.0.0.1]/", "refused: ::ffff:10.0.0.1 resolves to a blocked address"},
      {"https://[2001:db8::1]:8443/", "refused: 2001:db8::1 resolves to a blocked address"},
      {"https://mixed.test/", "refused: mixed.test resolves to a blocked address"},
      {"https://mixed-first.test/", "refused: mixed-first.test resolves to a blocked address"},
      {"mailto:someone@example.com", "unsupported URL scheme 'mailto'"},
      // Numeric and short forms of loopback are addresses too, never names to look up.
      {"https://2130706433/", "refused: 127.0.0.1 resolves to a blocked address"},
      {"https://0x7f.1/", "refused: 127.0.0.1 resolves to a blocked address"},
      {"https://017700000001/", "refused: 127.0.0.1 resolves to a blocked address"},
      {"https://[::ffff:7f00:1]/", "refused: ::ffff:127.0.0.1 resolves to a blocked address"},
      {"https://empty.test/", "could not resolve host empty.test"},
      {"https://nowhere.test/", "DNS lookup failed for nowhere.test: Name or service not known"},
      // A name beyond ASCII is looked up and checked in its IDNA form, however it is written.
      {"https://b\xc3\xbc" "cher.test/", "refused: xn--bcher-kva.test resolves to a blocked address"},
      {"https://B\xc3\x9c" "CHER.test/", "refused: xn--bcher-kva.test resolves to a blocked address"},
      {"https://b%C3%BCcher.test/", "refused: xn--bcher-kva.test resolves to a blocked address"},
      // Full-width digits map to an address, never to a name to look up.
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90"
       "\xef\xbc\x8e\xef\xbc\x91/",
       "refused: 127.0.0.1 resolves to a blocked address"},
      // Names with no IDNA form: a joiner between letters, bytes that are not UTF-8, a full-width "/".
      {"https://a\xe2\x80\x8d" "b.test/", "invalid URL: the host is not a valid international domain name"},
      {"https://\xff\xfe.test/", "invalid URL: the host is not a valid international domain name"},
      {"https://a\xef\xbc\x8f" "b.test/", "invalid URL: the host is not a valid international domain name"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch_error(c.url), c.error) << c.url;
}

// The artifact fetch's use of the same resolution: plain HTTP only to loopback, its own address rule.
TEST(PinnedTarget, ArtifactRulesAndTargetFields) {
  test::ScopedPageFetchSeams seams({.resolve = [](const std::string& host, std::uint16_t)
                                        -> Result<std::vector<std::string>> {
    if (host == "lan.test") return std::vector<std::string>{"192.168.1.5"};
    if (host == "v6.test") return std::vector<std::string>{"fe80::1"};
    return std::vector<std::string>{"127.0.0.1", "::1"};
  }});
  auto link_local = [](std::string_view address) { return address.starts_with("169.254.") || address == "fe80::1"; };
  auto target = [&](const std::string& url) -> std::string {
    Result<PinnedTarget> t = run_current_thread(resolve_pinned_target(url, true, link_local));
    if (!t) return t.error().what();
    return t->scheme + " " + t->host + " " + std::to_string(t->port) + " " + t->address;
  };
  EXPECT_EQ(target("http://localhost:8123/a.json"), "http localhost 8123 127.0.0.1");
  EXPECT_EQ(target("http://lan.test/"), "Plaintext HTTP must resolve exclusively to loopback");
  EXPECT_EQ(target("https://lan.test/"), "https lan.test 443 192.168.1.5");
  EXPECT_EQ(target("https://v6.test/"), "refused: v6.test resolves to a blocked address");
  EXPECT_EQ(target("https://169.254.169.254/"), "refused: 169.254.169.254 resolves to a blocked address");
  EXPECT_EQ(target("http://[::1]/"), "http ::1 80 ::1");
  EXPECT_EQ(target("no url"), "Invalid request URL");
  EXPECT_EQ(run_current_thread(resolve_pinned_target("http://localhost/", false, link_local)).error().what(),
            "HTTPS is required; artifact requests may use direct loopback HTTP");
}

// Reaches the fake HTTPS server on loopback with every rule but the public-address one in force.
class PageFetch : public ::testing::Test {
 protected:
  Result<FetchedPage> fetch(const std::string& url, bool proxy = false) {
    return run_current_thread(fetch_web_page(url, proxy));
  }

  FakeHttpServer server_{{.tls = true}};
  test::ScopedPageFetchSeams seams_{{
      .allow_loopback = true,
      .extra_ca_pem = server_.certificate_pem(),
      .resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<std::string>> {
        if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
        if (host == "private.test" || host == "xn--privte-sta.test") return std::vector<std::string>{"192.168.1.20"};
        return fail("unknown host");
      },
  }};
};

FakeReply redirect_to(std::string location) { return {.status = 302, .headers = {{"Location", std::move(location)}}}; }

TEST_F(PageFetch, FollowsTenRedirectsButNotEleven) {
  server_.on("GET", "/ok/:n", [](const test::RecordedRequest& request) {
    const int n = std::stoi(request.path.substr(4));
    if (n < 10) return redirect_to("/ok/" + std::to_string(n + 1));  // relative to the redirecting URL
    return FakeReply{.headers = {{"Content-Type", "Text/HTML ; charset=UTF-8"}}, .body = "<p>done</p>"};
  });
  server_.on("GET", "/loop/:n", [](const test::RecordedRequest& request) {
    const int n = std::stoi(request.path.substr(6));
    // The eleventh redirect is refused for its count before its missing Location matters.
    return n < 10 ? redirect_to("/loop/" + std::to_string(n + 1)) : FakeReply{.status = 301};
  });

  Result<FetchedPage> page = fetch(server_.url("/ok/0"));
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->url, server_.url("/ok/10"));
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(page->body, "<p>done</p>");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests[3].header("User-Agent"), "Mozilla/5.0 (compatible; TavrinAgent/1.0)");
  EXPECT_EQ(requests[3].header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");

  EXPECT_EQ(fetch_error(server_.url("/loop/0")), "too many redirects");
  EXPECT_EQ(server_.requests().size(), 22u);
}

TEST_F(PageFetch, EveryRedirectIsCheckedLikeAFirstUrl) {
  const std::string plain_loopback = "http://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  struct Case {
    std::string location;
    std::string error;
  } cases[] = {
      {plain_loopback, "HTTPS is required; artifact requests may use direct loopback HTTP"},
      {"http://example.com/", "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
      {"gopher://example.com/", "unsupported URL scheme 'gopher'"},
      {"mailto:someone@example.com", "unsupported URL scheme 'mailto'"},
      {"javascript:alert(1)", "unsupported URL scheme 'javascript'"},
      {"https://private.test/next", "refused: private.test resolves to a blocked address"},
      {"https://caf\xc3\xa9.test/", "invalid redirect Location header"},
      {"https://priv%C3%A1te.test/", "refused: xn--privte-sta.test resolves to a blocked address"},
      {"https://a%E2%80%8Db.test/", "invalid redirect URL: the host is not a valid international domain name"},
  };
  for (const Case& c : cases) {
    server_.on("GET", "/hop", redirect_to(c.location));
    EXPECT_EQ(fetch_error(server_.url("/hop")), c.error) << c.location;
  }
  server_.on("GET", "/bare", FakeReply{.status = 307});
  EXPECT_EQ(fetch_error(server_.url("/bare")), "redirect has no Location header");
  for (int status : {304, 404, 300}) {
    server_.on("GET", "/status", FakeReply{.status = status});
    EXPECT_EQ(fetch_error(server_.url("/status?q=1")),
              "HTTP " + std::to_string(status) + " for " + server_.url("/status?q=1"));
  }
}

// A Location of a fragment alone, or an empty one, names the redirecting URL itself (with that fragment),
// not its folder.
TEST_F(PageFetch, AFragmentOrEmptyLocationStaysOnTheRedirectingUrl) {
  for (const std::string location : {"#part", ""}) {
    auto asked = std::make_shared<int>(0);
    server_.on("GET", "/stay/page", [asked, location](const test::RecordedRequest&) {
      if ((*asked)++ == 0) return redirect_to(location);
      return FakeReply{.headers = {{"Content-Type", "text/plain"}}, .body = "here"};
    });
    Result<FetchedPage> page = fetch(server_.url("/stay/page?q=1"));
    ASSERT_TRUE(page) << location << ": " << page.error().what();
    EXPECT_EQ(page->url, server_.url("/stay/page?q=1" + location)) << location;
    EXPECT_EQ(page->body, "here");
    EXPECT_EQ(server_.requests().back().target, "/stay/page?q=1") << location;
  }
}

// As in a browser, a space in the path, query or fragment is sent as %20 and a tab in a Location is
// dropped, on the first URL and on every redirect; a space in the host is still no URL.
TEST_F(PageFetch, SpacesAreEncodedAndTabsDroppedAsTheUrlStandardReadsThem) {
  server_.on("GET", "/hop/*", [](const test::RecordedRequest& request) {
    return redirect_to(request.path.ends_with("tab") ? "/done/t\tab" : "/done/x y?q=c d");
  });
  server_.on("GET", "/done/*", FakeReply{.headers = {{"Content-Type", "text/plain"}}, .body = "ok"});

  Result<FetchedPage> page = fetch(server_.url("/hop/a b?q=1 2#part one"));
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->url, server_.url("/done/x%20y?q=c%20d"));
  page = fetch(server_.url("/hop/tab"));
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->url, server_.url("/done/tab"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/hop/a%20b?q=1%202");
  EXPECT_EQ(requests[1].target, "/done/x%20y?q=c%20d");
  EXPECT_EQ(requests[3].target, "/done/tab");

  EXPECT_TRUE(fetch_error("https://exa mple.test/").starts_with("invalid URL: ")) << fetch_error("https://exa mple.test/");
  EXPECT_EQ(validate_https_url(" https://Example.com/a b?q=c d ").value_or("refused"), "https://example.com/a%20b?q=c%20d");
  EXPECT_EQ(validate_https_url("https://example.com/a\tb").error().what(), "Enter a valid URL");
}

// As in a browser, a "\" before the query is a "/" on the first URL and on every redirect, and a Location
// of the page's own scheme without slashes is relative to the page; a "\" in the query is still no URL.
TEST_F(PageFetch, BackslashesAndSchemeRelativeLocationsAreReadAsTheUrlStandardReadsThem) {
  const std::string port = std::to_string(server_.port());
  server_.on("GET", "/dir/*", [port](const test::RecordedRequest& request) {
    const std::string name = request.path.substr(5);
    if (name == "same-scheme") return redirect_to("https:next?q=1");
    if (name == "backslashes") return redirect_to("\\/127.0.0.1:" + port + "\\dir\\next");
    if (name == "other-scheme") return redirect_to("HTTPS:\\\\127.0.0.1:" + port + "\\dir/next");
    if (name == "query") return redirect_to("/dir/next?a\\b");
    return FakeReply{.headers = {{"Content-Type", "text/plain"}}, .body = name};
  });
  struct Case {
    std::string url;
    std::string result;
  } cases[] = {
      {"https://127.0.0.1:" + port + "\\dir\\first", "fetched " + server_.url("/dir/first")},
      {"https:\\\\127.0.0.1:" + port + "/dir\\first", "fetched " + server_.url("/dir/first")},
      {server_.url("/dir/same-scheme"), "fetched " + server_.url("/dir/next?q=1")},
      {server_.url("/dir/backslashes"), "fetched " + server_.url("/dir/next")},
      {server_.url("/dir/other-scheme"), "fetched " + server_.url("/dir/next")},
      {server_.url("/dir/query"), "Enter a valid URL"},
      {server_.url("/dir/first?a\\b"), "Enter a valid URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch_error(c.url), c.result) << c.url;
  EXPECT_EQ(server_.requests().back().target, "/dir/query");
  EXPECT_EQ(validate_https_url("https://example.com\\a").error().what(), "Enter a valid URL");
}

// The URL check writes a host beyond ASCII as the URL standard does, in its IDNA form; a host with no
// such form is no URL.
TEST(UrlCheck, AHostBeyondAsciiIsWrittenInItsIdnaForm) {
  struct Case {
    const char* url;
    const char* result;
  } cases[] = {
      {"https://b\xc3\xbc" "cher.example/v1", "https://xn--bcher-kva.example/v1"},
      {"https://B\xc3\x9c" "CHER.example:8443/v1", "https://xn--bcher-kva.example:8443/v1"},
      // Full-width letters are localhost, so plain HTTP to it passes.
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f"
       "\xef\xbd\x93\xef\xbd\x94:8080/", "http://localhost:8080/"},
      {"https://a\xe2\x80\x8d" "b.example/", "Enter a valid URL"},
      {"https://a\xef\xbc\x8f" "b.example/", "Enter a valid URL"},
  };
  for (const Case& c : cases) {
    Result<std::string> checked = validate_https_url(c.url);
    EXPECT_EQ(checked ? *checked : checked.error().what(), c.result) << c.url;
  }
}

// The resolver, the pinned connection, the certificate check and the page's URL all see the IDNA name.
TEST(PageFetchIdn, AnInternationalNameIsFetchedUnderItsAsciiForm) {
  FakeHttpServer server({.tls = true, .certificate_hosts = {"xn--bcher-kva.test"}});
  server.on("GET", "/page", FakeReply{.headers = {{"Content-Type", "text/plain"}}, .body = "hier"});
  std::vector<std::string> asked;
  test::ScopedPageFetchSeams seams({
      .allow_loopback = true,
      .extra_ca_pem = server.certificate_pem(),
      .resolve = [&asked](const std::string& host, std::uint16_t) -> Result<std::vector<std::string>> {
        asked.push_back(host);
        return std::vector<std::string>{"127.0.0.1"};
      },
  });
  const std::string port = std::to_string(server.port());
  Result<FetchedPage> page =
      run_current_thread(fetch_web_page("https://B\xc3\x9c" "cher.test:" + port + "/page", false));
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->body, "hier");
  EXPECT_EQ(page->url, "https://xn--bcher-kva.test:" + port + "/page");
  EXPECT_EQ(asked, std::vector<std::string>{"xn--bcher-kva.test"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Host"), "xn--bcher-kva.test:" + port);
}

TEST_F(PageFetch, BodyCapsFollowTheMediaType) {
  const std::string at_cap(kHtmlPageCap, 'a');
  server_.on("GET", "/exact", FakeReply{.headers = {{"Content-Type", "text/html"}}, .body = at_cap});
  server_.on("GET", "/over", FakeReply{.headers = {{"Content-Type", "application/xhtml+xml"}}, .body = at_cap + "b"});
  server_.on("GET", "/grows",
             FakeReply{.headers = {{"Content-Type", "text/html"}}, .chunks = {at_cap.substr(1), "bb"}});
  server_.on("GET", "/untyped", FakeReply{.body = at_cap + "b"});
  server_.on("GET", "/odd-type", FakeReply{.headers = {{"Content-Type", "text/html\x7f"}}, .body = "x"});

  Result<FetchedPage> exact = fetch(server_.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().what();
  EXPECT_EQ(exact->body.size(), kHtmlPageCap);
  EXPECT_EQ(fetch_error(server_.url("/over")), "response exceeds 8192 KiB limit");
  EXPECT_EQ(fetch_error(server_.url("/grows")), "response exceeds 8192 KiB limit");

  // Without a media type the larger cap applies.
  Result<FetchedPage> untyped = fetch(server_.url("/untyped"));
  ASSERT_TRUE(untyped) << untyped.error().what();
  EXPECT_EQ(untyped->content_type, "");
  EXPECT_EQ(untyped->body.size(), kHtmlPageCap + 1);
  EXPECT_EQ(fetch(server_.url("/odd-type"))->content_type, "");

  EXPECT_EQ(format_byte_limit(kOtherPageCap), "51200 KiB");
  EXPECT_EQ(format_byte_limit(1000), "1000 bytes");
  EXPECT_EQ(format_byte_limit(0), "0 bytes");
  EXPECT_EQ(format_byte_limit(1536), "1536 bytes");
  EXPECT_EQ(format_byte_limit(1024), "1 KiB");
}

// In a process of its own, so that the variables are set before any other thread runs.
TEST(PageFetchDeathTest, ConnectsOnlyToTheCheckedAddressAndNeverThroughAProxy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Neither a proxy nor an address from the environment may move the connection away from the checked one.
        bool reached = false;
        {
          const std::uint16_t port = test::free_loopback_port();
          test::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
          test::ScopedEnv moved("TAVRIN_RESOLVE", "localhost:" + std::to_string(port) + ":127.0.0.2");
          FakeHttpServer server({.tls = true, .port = port});
          server.on("GET", "/pinned", FakeReply{.body = "here"});
          test::ScopedPageFetchSeams seams({
              .allow_loopback = true,
              .extra_ca_pem = server.certificate_pem(),
              .resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<std::string>> {
                return std::vector<std::string>{"127.0.0.1"};
              },
          });
          const std::string url = "https://localhost:" + std::to_string(port) + "/pinned";
          Result<FetchedPage> page = run_current_thread(fetch_web_page(url, true));
          reached = page && page->body == "here" && page->url == url;
          if (!reached) std::fprintf(stderr, "%s\n", page ? page->body.c_str() : page.error().what().c_str());
        }
        // The server's thread is stopped before the exit: the exit's own clean-up of the TLS library would
        // otherwise race with a connection the thread is still closing.
        std::exit(reached && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PageFetch, ConnectionFailuresAreWordedByProxySetting) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/";
  EXPECT_EQ(fetch_error(closed, true),
            "Direct connection failed. web_extract does not use the configured HTTP proxy; your network may require "
            "it.");
  EXPECT_TRUE(fetch_error(closed, false)
                  .starts_with("Direct HTTPS fetch failed (proxies are disabled for address validation): "));
}

}  // namespace
}  // namespace tavrin::web

namespace tavrin::web {
namespace {

// A body that stalls past the client's time-out, and one that crosses a small limit mid-stream.
TEST(ReadBodyLimited, TimeoutAndLimitMessages) {
  FakeHttpServer server;
  auto gate = std::make_shared<test::FakeGate>();
  server.on("GET", "/stall", FakeReply{.chunks = {"first", "second"}, .hold_after_first_chunk = gate});
  server.on("GET", "/long", FakeReply{.chunks = {"1234", "5678"}});
  auto read = [&](HttpClient& client, const char* path, std::size_t limit) -> std::string {
    return run_current_thread([&]() -> Task<std::string> {
      HttpClientRequest request("GET", server.url(path));
      Result<HttpBodyStream> response = co_await client.open(std::move(request));
      if (!response) co_return "open failed: " + response.error().what();
      Result<std::string> body = co_await read_body_limited(*response, limit);
      co_return body ? "body " + *body : body.error().what();
    }());
  };
  // The stalled body is to time out in the body read, not while the answer opens: on a loaded machine the
  // opening alone can outlast a short limit, so the limit grows until the answer's head came within it.
  std::string stalled;
  for (const auto limit : {std::chrono::milliseconds(200), std::chrono::milliseconds(2'000),
                           std::chrono::milliseconds(20'000)}) {
    Result<HttpClient> client = HttpClient::create({.total_timeout = limit});
    ASSERT_TRUE(client);
    stalled = read(*client, "/stall", 1024);
    if (!stalled.starts_with("open failed: ")) break;
  }
  EXPECT_TRUE(stalled.starts_with("body read timed out: ")) << stalled;
  gate->open();
  Result<HttpClient> client = HttpClient::create({});
  ASSERT_TRUE(client);
  EXPECT_EQ(read(*client, "/long", 8), "body 12345678");
  EXPECT_EQ(read(*client, "/long", 7), "response exceeds 7 bytes limit");
}

}  // namespace
}  // namespace tavrin::web
