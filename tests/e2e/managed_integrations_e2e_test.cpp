// Managed integrations in the running program, driven with tavrin-bridge: the provider listing, the start
// refusals (none of which reaches a provider), and an API-key GitHub connection verified against the
// reference MCP server behind an HTTPS front on a test authority, then saved; a Linear OAuth connection
// authorized at the MCP SDK's own authorization server behind the same front, with the test as the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/oauth.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/provider_peers.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ManagedIntegrations : protected ProviderPeers, public SignedInDesktopTest {
 protected:
  ManagedIntegrations() : SignedInDesktopTest("managed-e2e", program_env()) {}
  void SetUp() override {
    if (missing) TAVRIN_PEER_MISSING(*missing);
    SignedInDesktopTest::SetUp();
  }

  json start(const json& input) { return bridge({"start_integration_connection", json{{"input", input}}.dump()}); }
  // Polls the attempt until it left the active phases.
  json finished_attempt(const std::string& id) {
    json answer;
    for (int i = 0; i < 600; ++i) {
      answer = bridge({"get_integration_attempt", json{{"attemptId", id}}.dump()});
      const std::string phase = answer["result"].value("phase", "");
      if (phase != "starting" && phase != "authorizing" && phase != "verifying") return answer["result"];
      ::usleep(50'000);
    }
    return answer;
  }
};

TEST_F(ManagedIntegrations, ListsProvidersRefusesBadStartsAndConnectsGitHubByApiKey) {
  const json listed = bridge({"list_integration_providers"});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["result"].size(), 20u);
  EXPECT_EQ(listed["result"][0]["id"], "linear");
  EXPECT_EQ(listed["result"][0]["auth_methods"], json::array({"oauth", "api_key"}));

  struct Refusal {
    json input;
    std::string error;
  };
  auto in = [](const char* provider, const char* method, const char* mode) {
    return json{{"provider_id", provider}, {"auth_method", method}, {"access_mode", mode}, {"api_key", "k"}};
  };
  const Refusal refusals[] = {
      {in("Linear", "oauth", "read"), "Unsupported integration provider: Linear"},
      {in("slack", "oauth", "read"), "Slack connections are not available in this Tavrin build."},
      {in("github", "oauth", "read"), "Unsupported authentication method for GitHub"},
      {in("posthog", "oauth", "read"), "Unsupported access mode for PostHog"},
      {in("mixpanel", "oauth", "read_write"), "Choose the account's data region before connecting"},
      {json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"}, {"api_key", " \t"}},
       "Enter a valid API key"},
  };
  for (const Refusal& refusal : refusals) {
    const json answer = start(refusal.input);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"], refusal.error) << refusal.input.dump();
  }
  EXPECT_TRUE(requests().empty()) << "a refused start reached the provider";

  const json started = start(json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"},
                                  {"api_key", "  ghp_secret  "}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string attempt = started["result"]["id"];
  EXPECT_EQ(started["result"]["connection_id"].get<std::string>().size(), 32u);
  const json active = bridge({"get_active_integration_attempt", R"({"providerId":"github"})"});
  EXPECT_EQ(active["ok"], true) << active.dump();

  const json done = finished_attempt(attempt);
  EXPECT_EQ(done["phase"], "complete") << done.dump();
  EXPECT_EQ(done["error"], nullptr);
  const std::vector<json> seen = requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/mcp/readonly");
  const json initialize = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(initialize["method"], "initialize");
  EXPECT_EQ(initialize["params"],
            json({{"protocolVersion", "2026-07-28"}, {"capabilities", json::object()},
                  {"clientInfo", {{"name", "Tavrin"}, {"version", "0.2.26"}}}}));
  bool listed_tools = false;
  for (const json& request : seen) {
    EXPECT_EQ(request["authorization"], "Bearer ghp_secret") << request.dump();
    if (request["body"].get<std::string>().find("tools/list") != std::string::npos) {
      listed_tools = true;
      EXPECT_EQ(request["protocolVersion"], "2025-11-25") << request.dump();
    }
  }
  EXPECT_TRUE(listed_tools);

  // Saved: a second new connection of the provider is refused, and the finished attempt stays readable.
  EXPECT_EQ(start(json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"},
                       {"api_key", "other"}})["error"],
            "This app already has a saved connection. Reconnect it instead.");
  EXPECT_EQ(bridge({"get_integration_attempt", json{{"attemptId", attempt}}.dump()})["result"]["phase"], "complete");
  EXPECT_EQ(bridge({"cancel_integration_attempt", R"({"attemptId":"nope"})"})["error"], "Unknown sign-in attempt");
}

// The agent's integration tools reach a saved connection from `Tavrin mcp` through the desktop's bridge.
TEST_F(ManagedIntegrations, TheMcpModeListsAndCallsASavedConnectionsTools) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  const json started = start(json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"},
                                  {"api_key", "ghp_secret"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_EQ(finished_attempt(started["result"]["id"])["phase"], "complete");
  std::map<std::string, std::optional<std::string>> env(env_.begin(), env_.end());
  env["TAVRIN_PROFILE_KEY"] = kAccount;
  env["CONNECTION_ID"] = started["result"]["connection_id"].get<std::string>();
  const test::ProgramRun run = sdk->drive("tests/e2e/integrations_call_sdk_client.mjs", env);
  ASSERT_EQ(run.status, 0u) << run.err << run.out;
  const json summary = json::parse(run.out);
  EXPECT_NE(std::find(summary["tools"].begin(), summary["tools"].end(), "echo"), summary["tools"].end())
      << summary.dump();
  EXPECT_EQ(summary["isError"], false) << summary.dump();
  EXPECT_NE(summary["text"].get<std::string>().find("hi"), std::string::npos) << summary.dump();
  bool called = false;
  for (const json& request : requests()) {
    const std::string body = request["body"].get<std::string>();
    called = called || (body.find("tools/call") != std::string::npos && body.find("echo") != std::string::npos);
  }
  EXPECT_TRUE(called) << "the provider saw the call";
}

// The saved connection's whole life in the running program: saved ready with its tools, loaded unverified
// after a restart and checked to ready in the background, a refused token and a provider's JSON-RPC error
// left as its status, then disconnected and forgotten.
TEST_F(ManagedIntegrations, ASavedConnectionIsCheckedAfterARestartKeepsItsFailuresAndIsForgotten) {
  const json started = start(json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"},
                                  {"api_key", "ghp_secret"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string id = started["result"]["connection_id"];
  ASSERT_EQ(finished_attempt(started["result"]["id"])["phase"], "complete");
  auto only_connection = [&] {
    const json listed = bridge({"list_integration_connections"});
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_EQ(listed["result"].size(), 1u) << listed.dump();
    return listed["result"].empty() ? json() : listed["result"][0];
  };
  const json saved = only_connection();
  EXPECT_EQ(saved["status"], "ready") << saved.dump();
  EXPECT_EQ(saved["label"], "GitHub");
  EXPECT_EQ(saved["message"], nullptr);
  const std::size_t tool_count = saved["tool_count"].get<std::size_t>();
  ASSERT_GT(tool_count, 0u);
  const json inspected = bridge({"inspect_integration_tools", json{{"connectionId", id}}.dump()});
  ASSERT_EQ(inspected["ok"], true) << inspected.dump();
  ASSERT_EQ(inspected["result"].size(), tool_count);
  EXPECT_EQ(inspected["result"][0].size(), 3u) << inspected["result"][0].dump();
  EXPECT_NE(inspected.dump().find(R"("name":"echo")"), std::string::npos) << inspected.dump();

  auto restart = [&] {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
    auto child = start_desktop_program(root_, env_, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  };
  auto checked = [&] {
    json connection;
    for (int i = 0; i < 600; ++i) {
      connection = only_connection();
      if (connection["status"] != "unverified") break;
      ::usleep(50'000);
    }
    return connection;
  };
  // The provider holds its answers while the program comes back: the connection is listed unverified.
  set_mode("hang");
  ASSERT_NO_FATAL_FAILURE(restart());
  // The quit ended the verified connection's session at the provider.
  EXPECT_TRUE(std::ranges::any_of(requests(), [](const json& r) { return r["method"] == "DELETE"; }));
  const json loaded = only_connection();
  EXPECT_EQ(loaded["status"], "unverified") << loaded.dump();
  EXPECT_EQ(loaded["message"], "Checking saved connection automatically\u2026");
  EXPECT_EQ(loaded["tool_count"], 0);
  set_mode("");
  const json ready = checked();
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["tool_count"], tool_count);

  const std::string authorization = "Integration authorization is required. Reconnect this integration.";
  set_mode("401");
  ASSERT_NO_FATAL_FAILURE(restart());
  const json refused = checked();
  EXPECT_EQ(refused["status"], "needs_auth") << refused.dump();
  EXPECT_EQ(refused["message"], authorization);
  EXPECT_EQ(refused["tool_count"], 0);

  const std::string boom = "Integration provider returned JSON-RPC error -32000: boom";
  set_mode("rpc-error");
  EXPECT_EQ(bridge({"inspect_integration_tools", json{{"connectionId", id}}.dump()})["error"], boom);
  const json unavailable = only_connection();
  EXPECT_EQ(unavailable["status"], "unavailable") << unavailable.dump();
  EXPECT_EQ(unavailable["message"], boom);
  set_mode("");
  EXPECT_EQ(bridge({"inspect_integration_tools", json{{"connectionId", id}}.dump()})["result"].size(), tool_count);
  EXPECT_EQ(only_connection()["status"], "ready");

  const json disconnected = bridge({"disconnect_integration", json{{"connectionId", id}}.dump()});
  EXPECT_EQ(disconnected["ok"], true) << disconnected.dump();
  EXPECT_EQ(disconnected["result"], nullptr);
  EXPECT_EQ(only_connection()["status"], "disconnected");
  const json forgotten = bridge({"forget_integration", json{{"connectionId", id}}.dump()});
  EXPECT_EQ(forgotten["ok"], true) << forgotten.dump();
  EXPECT_EQ(forgotten["result"], nullptr);
  EXPECT_EQ(bridge({"list_integration_connections"})["result"], json::array());
  EXPECT_EQ(bridge({"forget_integration", json{{"connectionId", id}}.dump()})["error"], "Unknown integration connection");
}

std::string callback_page(bool ok, const std::string& body) {
  return std::string(ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n") +
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\n"
         "Connection: close\r\n\r\n" + body;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs query_pairs(const std::string& url) {
  const std::size_t at = url.find('?');
  return form_decode_fields(at == std::string::npos ? "" : url.substr(at + 1)).value_or(Pairs{});
}

class ManagedOAuth : protected ProviderPeers, public SignedInDesktopTest {
 protected:
  explicit ManagedOAuth(int expires_in = 3600)
      : ProviderPeers({.oauth = true, .expires_in = expires_in}), SignedInDesktopTest("managed-oauth-e2e", env()) {}
  std::map<std::string, std::string> env() const {
    auto out = program_env();
    out["TAVRIN_SLACK_CLIENT_ID"] = "1234.5678";
    out["TAVRIN_MCP_ORIGIN_SLACK"] = origin();
    // A port of this run's own in place of the registered one, which another run may hold at the same time.
    out["TAVRIN_SLACK_CALLBACK_PORT"] = std::to_string(test::free_loopback_port());
    return out;
  }
  void SetUp() override {
    if (missing) TAVRIN_PEER_MISSING(*missing);
    SignedInDesktopTest::SetUp();
  }
  json start(const json& input) { return bridge({"start_integration_connection", json{{"input", input}}.dump()}); }
  json attempt_until(const std::string& id, const std::function<bool(const std::string&)>& done) {
    json answer;
    for (int i = 0; i < 600; ++i) {
      answer = bridge({"get_integration_attempt", json{{"attemptId", id}}.dump()});
      if (done(answer["result"].value("phase", ""))) return answer["result"];
      ::usleep(50'000);
    }
    return answer;
  }
  // A Linear OAuth start approved at once by the test as the browser; the finished attempt.
  json signed_in_linear() {
    const json started = start(json{{"provider_id", "linear"}, {"auth_method", "oauth"}, {"access_mode", "read"}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    const std::string attempt = started["result"].value("id", "");
    const json authorizing = attempt_until(attempt, [](const std::string& phase) { return phase != "starting"; });
    const std::string url = authorizing.value("authorization_url", "");
    HttpClientConfig config;
    config.extra_ca_pem = read_file(dir / "cert.pem").value_or("");
    auto browser = HttpClient::create(config);
    if (!browser) return json();
    auto approved = browser->send_blocking(HttpClientRequest("GET", url));
    if (!approved) return json();
    const std::string location(approved->headers.get("location").value_or(""));
    const std::size_t path = location.find("/oauth/callback");
    const std::size_t port_at = location.find("127.0.0.1:");
    if (path == std::string::npos || port_at == std::string::npos) return json();
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(location.substr(port_at + 10)));
    (void)test::loopback_exchange(port, "GET " + location.substr(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(port) + "\r\n\r\n");
    return attempt_until(attempt, [](const std::string& phase) {
      return phase != "starting" && phase != "authorizing" && phase != "verifying";
    });
  }
  std::vector<json> requests_to(std::string_view prefix) const {
    std::vector<json> out;
    for (const json& request : requests()) {
      if (request["path"].get<std::string>().starts_with(prefix)) out.push_back(request);
    }
    return out;
  }
};

TEST_F(ManagedOAuth, LinearSignsInAtTheSdkAuthorizationServerAndIsVerified) {
  const json started = start(json{{"provider_id", "linear"}, {"auth_method", "oauth"}, {"access_mode", "read"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string attempt = started["result"]["id"];
  const json authorizing = attempt_until(attempt, [](const std::string& phase) { return phase != "starting"; });
  ASSERT_EQ(authorizing["phase"], "authorizing") << authorizing.dump();
  const std::string url = authorizing["authorization_url"];
  ASSERT_TRUE(url.starts_with(origin() + "/authorize?")) << url;

  // Both metadata documents were read with the header, and the registration sent before the URL.
  for (const json& request : requests_to("/.well-known/")) {
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["protocolVersion"], "2024-11-05") << request.dump();
  }
  // The endpoint was asked first, without a token: its challenge named the protected-resource metadata,
  // which named the authorization server; the registration came last.
  std::vector<std::string> order;
  for (const json& request : requests()) {
    order.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  }
  const std::vector<std::string> discovery = {"GET /mcp/readonly", "GET /.well-known/oauth-protected-resource/mcp/readonly",
                                              "GET /.well-known/oauth-authorization-server", "POST /register"};
  ASSERT_EQ(order, discovery);
  EXPECT_EQ(requests()[0]["authorization"], nullptr);
  const std::vector<json> registrations = requests_to("/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0]["contentType"], "application/json");
  const std::vector<std::pair<std::string, std::string>> pairs = query_pairs(url);
  ASSERT_EQ(pairs.size(), 8u) << url;
  const std::string redirect_uri = pairs[5].second;
  ASSERT_TRUE(redirect_uri.starts_with("http://127.0.0.1:")) << redirect_uri;
  ASSERT_TRUE(redirect_uri.ends_with("/oauth/callback")) << redirect_uri;
  EXPECT_EQ(registrations[0]["body"],
            R"({"client_name":"Tavrin","redirect_uris":[")" + redirect_uri +
                R"("],"grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none","response_types":["code"],"scope":"read","application_type":"native"})");
  const json client = json::parse(registrations[0]["answer"].get<std::string>());
  const std::vector<std::string> names = {"response_type", "client_id", "state", "code_challenge",
                                          "code_challenge_method", "redirect_uri", "scope", "resource"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(pairs[i].first, names[i]);
  EXPECT_EQ(pairs[0].second, "code");
  EXPECT_EQ(json(pairs[1].second), client["client_id"]);
  EXPECT_EQ(pairs[2].second.size(), 22u);
  EXPECT_EQ(pairs[3].second.size(), 43u);
  EXPECT_EQ(pairs[4].second, "S256");
  EXPECT_EQ(pairs[6].second, "read");
  EXPECT_EQ(pairs[7].second, origin() + "/mcp/readonly");
  const std::string state = pairs[2].second;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17)));
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // Not callbacks: refused, and the run keeps waiting.
  const std::string refused = callback_page(false, "Invalid authorization callback.");
  const std::string requests[] = {
      "GET /oauth/callback?code=c&state=wrong HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /oauth/callback?code=c&state=" + state + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
      "POST /oauth/callback?code=c&state=" + state + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /oauth/callback?code=&state=" + state + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
  };
  for (const std::string& request : requests) EXPECT_EQ(test::loopback_exchange(port, request), refused) << request;

  // The browser: the authorization server approves at once and sends it back to the callback.
  HttpClientConfig config;
  config.extra_ca_pem = read_file(dir / "cert.pem").value_or("");
  auto browser = HttpClient::create(config);
  ASSERT_TRUE(browser) << browser.error().what();
  auto approved = browser->send_blocking(HttpClientRequest("GET", url));
  ASSERT_TRUE(approved) << approved.error().what();
  ASSERT_EQ(approved->status, 302) << approved->body;
  const std::string location(approved->headers.get("location").value_or(""));
  ASSERT_TRUE(location.starts_with(redirect_uri + "?")) << location;
  EXPECT_EQ(test::loopback_exchange(port, "GET " + location.substr(redirect_uri.size() - 15) + " HTTP/1.1\r\nHost: " + host +
                                   "\r\nUser-Agent: test\r\n\r\n"),
            callback_page(true, "Authorization received. Return to Tavrin to finish connecting."));

  const json done = attempt_until(attempt, [](const std::string& phase) {
    return phase != "starting" && phase != "authorizing" && phase != "verifying";
  });
  EXPECT_EQ(done["phase"], "complete") << done.dump();
  EXPECT_EQ(done["authorization_url"], nullptr);

  // The exchange form, and the issued token as the bearer of every MCP request.
  const std::vector<json> tokens = requests_to("/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["contentType"], "application/x-www-form-urlencoded");
  const auto form = form_decode_fields(tokens[0]["body"].get<std::string>()).value_or(Pairs{});
  ASSERT_EQ(form.size(), 6u) << tokens[0].dump();
  const std::string code = query_pairs(location)[0].second;
  const std::vector<std::pair<std::string, std::string>> expected_form = {
      {"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", form[2].second},
      {"client_id", client["client_id"].get<std::string>()}, {"redirect_uri", redirect_uri}, {"resource", origin() + "/mcp/readonly"}};
  EXPECT_EQ(form, expected_form);
  EXPECT_EQ(pkce_challenge(form[2].second), pairs[3].second);
  const std::string bearer = "Bearer " + json::parse(tokens[0]["answer"].get<std::string>())["access_token"].get<std::string>();
  const std::vector<json> mcp = requests_to("/mcp");
  ASSERT_GT(mcp.size(), 1u);
  // Past the discovery's question, every request carries the token.
  for (std::size_t i = 1; i < mcp.size(); ++i) EXPECT_EQ(mcp[i]["authorization"], bearer) << mcp[i].dump();
  const json connections = bridge({"list_integration_connections"});
  EXPECT_NE(connections.dump().find("linear"), std::string::npos) << connections.dump();
}

// A grant of 20 seconds is renewed once before its first use; after a restart the saved grant finds its
// authorization server again, and one refused token is renewed once and the request sent again.
class ManagedOAuthRenewal : public ManagedOAuth {
 protected:
  ManagedOAuthRenewal() : ManagedOAuth(20) {}
};

TEST_F(ManagedOAuthRenewal, AShortGrantIsRenewedOnceAndARefusedTokenAfterARestartOnce) {
  const json done = signed_in_linear();
  ASSERT_EQ(done["phase"], "complete") << done.dump();
  auto grant_types = [&] {
    std::vector<std::string> out;
    for (const json& token : requests_to("/token")) {
      for (const auto& [name, value] : form_decode_fields(token["body"].get<std::string>()).value_or(Pairs{})) {
        if (name == "grant_type") out.push_back(value);
      }
    }
    return out;
  };
  EXPECT_EQ(grant_types(), (std::vector<std::string>{"authorization_code", "refresh_token"}));
  const std::vector<json> tokens = requests_to("/token");
  ASSERT_EQ(tokens.size(), 2u);
  const std::string renewed = "Bearer " + json::parse(tokens[1]["answer"].get<std::string>())["access_token"].get<std::string>();
  const std::vector<json> signed_in = requests_to("/mcp");
  ASSERT_GT(signed_in.size(), 1u);
  EXPECT_EQ(signed_in[0]["authorization"], nullptr);  // the discovery's question
  for (std::size_t i = 1; i < signed_in.size(); ++i) EXPECT_EQ(signed_in[i]["authorization"], renewed) << signed_in[i].dump();

  // The refusal is set after the quit: the quit ends the provider session, which would take it.
  quit_desktop_program(root_, desktop_, std::chrono::seconds(60));
  const std::size_t sent_before = requests_to("/mcp").size();
  set_mode("401-once");
  auto child = start_desktop_program(root_, env_, err_);
  ASSERT_TRUE(child) << child.error().what();
  desktop_.emplace(std::move(*child));
  json connection;
  for (int i = 0; i < 600; ++i) {
    const json listed = bridge({"list_integration_connections"});
    connection = listed["result"].empty() ? json() : listed["result"][0];
    if (connection.value("status", "") != "unverified") break;
    ::usleep(50'000);
  }
  EXPECT_EQ(connection["status"], "ready") << connection.dump();
  EXPECT_EQ(grant_types(), (std::vector<std::string>{"authorization_code", "refresh_token", "refresh_token"}));
  const std::vector<json> after = requests_to("/mcp");
  ASSERT_GE(after.size(), sent_before + 3);
  // The saved grant's authorization server found again from the endpoint's challenge, then the refused
  // initialize, then the same request with the renewed token.
  EXPECT_EQ(after[sent_before]["method"], "GET");
  EXPECT_EQ(after[sent_before]["authorization"], nullptr);
  EXPECT_EQ(after[sent_before + 1]["authorization"], renewed);
  EXPECT_EQ(after[sent_before + 1]["body"], after[sent_before + 2]["body"]);
  const std::string third =
      "Bearer " + json::parse(requests_to("/token")[2]["answer"].get<std::string>())["access_token"].get<std::string>();
  for (std::size_t i = sent_before + 2; i < after.size(); ++i) EXPECT_EQ(after[i]["authorization"], third) << after[i].dump();
}

TEST_F(ManagedOAuth, SlackRefusesItsTakenFixedPortBeforeAnyRequest) {
  const std::string port = env_.at("TAVRIN_SLACK_CALLBACK_PORT");
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port " << port << " is taken";
  ASSERT_EQ(::listen(holder, 1), 0);
  const json started = start(json{{"provider_id", "slack"}, {"auth_method", "oauth"}, {"access_mode", "read"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const json done = attempt_until(started["result"]["id"], [](const std::string& phase) {
    return phase != "starting" && phase != "authorizing" && phase != "verifying";
  });
  ::close(holder);
  EXPECT_EQ(done["phase"], "error");
  EXPECT_EQ(done["error"], "Slack sign-in needs local port " + port +
                               ", which is already in use. Close the other sign-in window or app and try again.");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tavrin::e2e
