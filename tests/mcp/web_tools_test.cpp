#include "mcp/web_tools.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/page_fetch_seams.hpp"
#include "mcp/dispatch.hpp"
#include "support/loopback_port.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::FakeReply;

// The outcome as one line: "ok <JSON>" or "error <text>".
std::string outcome_text(const ToolOutcome& outcome) {
  return outcome ? "ok " + outcome->dump() : "error " + outcome.error().what();
}

std::string http_get(const json& arguments) { return outcome_text(run_current_thread(http_get_tool(arguments))); }

TEST(HttpGetTool, AnswersLoopbackArtifactsAsJsonOrText) {
  FakeHttpServer server;
  server.on("GET", "/a.json", FakeReply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"ok":true})"});
  server.on("GET", "/plain", FakeReply{.body = "plain text"});
  server.on("GET", "/empty", FakeReply{.status = 204});
  server.on("GET", "/moved", FakeReply{.status = 302, .headers = {{"Location", "/a.json"}}});
  server.on("GET", "/gone", FakeReply{.status = 404, .body = "nope"});
  server.on("GET", "/binary", FakeReply{.headers = {{"Content-Type", "text/plain"}}, .body = "ok \xff\xfe"});
  server.on("GET", "/exact", FakeReply{.body = std::string(5'242'880, 'a')});
  server.on("GET", "/declared", FakeReply{.body = std::string(5'242'881, 'a')});
  server.on("GET", "/grows", FakeReply{.chunks = {std::string(5'242'880, 'a'), "b"}});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/";

  struct Case {
    json arguments;
    std::string outcome;
  } cases[] = {
      {{{"url", base + "/a.json"}}, R"(ok {"ok":true})"},
      {{{"url", base + "/plain"}, {"ignored", 1}}, R"(ok "plain text")"},
      {{{"url", " " + base + "/plain "}}, R"(ok "plain text")"},
      {{{"url", base + "/empty"}}, R"(ok "")"},
      {{{"url", base + "/moved"}}, "error HTTP 302"},
      {{{"url", base + "/gone"}}, "error HTTP 404"},
      {{{"url", base + "/binary"}}, "error non-text response"},
      {{{"url", base + "/declared"}}, "error response too large"},
      {{{"url", base + "/grows"}}, "error response exceeds 5120 KiB limit"},
      {{{"url", 5}}, "error missing 'url'"},
      {json::object(), "error missing 'url'"},
      {{{"url", "http://192.168.1.5/"}},
       "error URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
      {{{"url", "https://169.254.169.254/"}}, "error refused: 169.254.169.254 resolves to a blocked address"},
      {{{"url", "https://[::ffff:169.254.0.1]/"}}, "error refused: ::ffff:169.254.0.1 resolves to a blocked address"},
      {{{"url", "https://user@127.0.0.1/"}}, "error URLs cannot contain credentials"},
      {{{"url", "http://[::1%25lo]:" + std::to_string(server.port()) + "/plain"}}, "error Enter a valid URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(http_get(c.arguments), c.outcome) << c.arguments.dump().substr(0, 120);

  EXPECT_EQ(http_get({{"url", base + "/exact"}}).size(), std::string("ok \"\"").size() + 5'242'880);
  EXPECT_TRUE(http_get({{"url", closed}})
                  .starts_with("error Direct HTTP request failed (proxies are disabled for address validation): "));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("User-Agent"), "Tavrin-Artifact/1.0");
  // The 302 was answered as it was: its Location never fetched.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/a.json"; }), 1);
}

TEST(HttpGetTool, ResolvedNamesAndHttpsTargets) {
  FakeHttpServer server({.tls = true});
  server.on("GET", "/", FakeReply{.body = "[1,2]"});
  test::ScopedPageFetchSeams seams({
      .extra_ca_pem = server.certificate_pem(),
      .resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<std::string>> {
        if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
        if (host == "metadata.test") return std::vector<std::string>{"fe80::1"};
        if (host == "lan.test") return std::vector<std::string>{"192.168.7.7"};
        return fail("unknown host");
      },
  });
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(http_get({{"url", "https://127.0.0.1:" + port + "/"}}), "ok [1,2]");
  EXPECT_EQ(http_get({{"url", "https://localhost:" + port + "/"}}), "ok [1,2]");
  EXPECT_EQ(http_get({{"url", "https://metadata.test/"}}), "error refused: metadata.test resolves to a blocked address");
  EXPECT_EQ(http_get({{"url", "http://lan.test/"}}),
            "error URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address");
  EXPECT_EQ(http_get({{"url", "https://nowhere.test/"}}), "error DNS lookup failed for nowhere.test: unknown host");
  // The dispatcher's row reaches the same handler.
  EXPECT_EQ(outcome_text(run_current_thread(dispatch_tool_call({}, "http.get", {{"url", "https://localhost:" + port + "/"}}))),
            "ok [1,2]");
}

TEST(WebExtractTool, ArgumentsAndTextOutcome) {
  FakeHttpServer server({.tls = true});
  server.on("GET", "/data", FakeReply{.headers = {{"Content-Type", "application/json; charset=utf-8"}},
                                      .body = R"({"a":1})"});
  test::ScopedPageFetchSeams seams({.allow_loopback = true, .extra_ca_pem = server.certificate_pem()});
  auto extract = [](const json& arguments) { return outcome_text(run_current_thread(web_extract_tool(arguments))); };

  EXPECT_EQ(extract({{"url", json::array({server.url("/data")})}}), "error missing 'url'");
  EXPECT_EQ(extract({{"url", nullptr}}), "error missing 'url'");
  EXPECT_EQ(extract({{"url", "   "}}), "error empty URL");
  EXPECT_EQ(extract({{"url", "ftp://example.com/"}}), "error unsupported URL scheme 'ftp'");
  // A JSON page comes back as its pretty text, a JSON string.
  EXPECT_EQ(extract({{"url", server.url("/data")}}),
            "ok " + json("JSON from " + server.url("/data") + ":\n\n{\n  \"a\": 1\n}").dump());
}

}  // namespace
}  // namespace tavrin::mcp
