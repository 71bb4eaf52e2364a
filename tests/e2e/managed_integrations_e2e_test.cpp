// Managed integrations in the running program, driven with tavrin-bridge: the provider listing, the start
// refusals (none of which reaches a provider), and an API-key GitHub connection verified against the
// reference MCP server behind an HTTPS front on a test authority, then saved.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEverythingVersion = "2026.8.31";  // as scripts/setup pins it

// The reference server on plain HTTP and its HTTPS front, started before the program so that the
// program's environment can name the front as GitHub's origin.
struct ProviderPeers {
  ProviderPeers() {
    auto sdk = test::find_mcp_sdk();
    if (!sdk) {
      missing = sdk.error();
      return;
    }
    const fs::path everything = sdk->source / ".deps" / (std::string("mcp-everything-") + kEverythingVersion) /
                                "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    if (!fs::exists(everything)) {
      missing = everything.string();
      return;
    }
    char pattern[] = "/tmp/tavrin-managed-peers-XXXXXX";
    dir = ::mkdtemp(pattern);
    const test::TestCertificate certificate = test::make_test_certificate();
    std::ofstream(dir / "cert.pem") << certificate.certificate_pem;
    std::ofstream(dir / "key.pem") << certificate.private_key_pem;
    log = dir / "front.jsonl";
    std::ofstream(log).flush();

    const std::uint16_t upstream = test::free_loopback_port();
    front_port = test::free_loopback_port();
    platform::ProcessOptions server{.program = sdk->node, .args = {everything.string(), "streamableHttp"}};
    server.env.emplace(std::map<std::string, std::string>{{"PORT", std::to_string(upstream)}, {"PATH", std::getenv("PATH")}});
    server.stdin_mode = server.stdout_mode = server.stderr_mode = platform::Stdio::null;
    if (auto started = platform::spawn_process(server)) reference.emplace(std::move(*started));
    platform::ProcessOptions front{.program = sdk->node,
                                   .args = {(sdk->source / "tests" / "fakes" / "managed_provider_front.mjs").string()}};
    front.env.emplace(std::map<std::string, std::string>{
        {"UPSTREAM", "http://127.0.0.1:" + std::to_string(upstream) + "/mcp"},
        {"FRONT_PORT", std::to_string(front_port)},
        {"FRONT_CERT", (dir / "cert.pem").string()},
        {"FRONT_KEY", (dir / "key.pem").string()},
        {"FRONT_LOG", log.string()},
        {"PATH", std::getenv("PATH")}});
    front.stdin_mode = front.stdout_mode = front.stderr_mode = platform::Stdio::null;
    if (auto started = platform::spawn_process(front)) this->front.emplace(std::move(*started));
    test::wait_for_loopback_listener(upstream);
    test::wait_for_loopback_listener(front_port);
  }
  ~ProviderPeers() {
    if (front) (void)front->kill_group();
    if (reference) (void)reference->kill_group();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  std::map<std::string, std::string> program_env() const {
    if (dir.empty()) return {};
    return {{"TAVRIN_MCP_ORIGIN_GITHUB", "https://localhost:" + std::to_string(front_port)},
            {"TAVRIN_EXTRA_CA_FILE", (dir / "cert.pem").string()}};
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream lines(read_file(log).value_or(""));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  std::optional<std::string> missing;
  fs::path dir, log;
  std::uint16_t front_port = 0;
  std::optional<platform::ChildProcess> reference, front;
};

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

  // Saved: a second new connection of the provider is refused, and the finished attempt is pruned.
  EXPECT_EQ(start(json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"},
                       {"api_key", "other"}})["error"],
            "This app already has a saved connection. Reconnect it instead.");
  EXPECT_EQ(bridge({"get_integration_attempt", json{{"attemptId", attempt}}.dump()})["error"], "Unknown sign-in attempt");
  EXPECT_EQ(bridge({"cancel_integration_attempt", R"({"attemptId":"nope"})"})["error"], "Unknown sign-in attempt");
}

}  // namespace
}  // namespace tavrin::e2e
