#include "e2e/provider_peers.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_sdk.hpp"

namespace tavrin::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kEverythingVersion = "2026.8.31";  // as scripts/setup pins it
constexpr std::string_view kLinearHost = "mcp.linear.test";
}  // namespace

ProviderPeers::ProviderPeers(Options options) : provider(options.provider) {
  const bool rerod = provider == Provider::rerod;
  const bool linear = provider == Provider::linear;
  auto sdk = test::find_mcp_sdk();
  if (!sdk) {
    missing = sdk.error();
    return;
  }
  const fs::path everything = sdk->source / ".deps" / (std::string("mcp-everything-") + kEverythingVersion) /
                              "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  if (!rerod && !linear && !fs::exists(everything)) {
    missing = everything.string();
    return;
  }
  char pattern[] = "/tmp/tavrin-managed-peers-XXXXXX";
  dir = ::mkdtemp(pattern);
  const test::TestCertificate certificate = test::make_test_certificate({std::string(kLinearHost)});
  std::ofstream(dir / "cert.pem") << certificate.certificate_pem;
  std::ofstream(dir / "key.pem") << certificate.private_key_pem;
  log = dir / "front.jsonl";
  std::ofstream(log).flush();
  mode_file = dir / "mode";
  std::ofstream(mode_file).flush();
  front_port = test::free_loopback_port();

  std::map<std::string, std::string> front_env;
  std::optional<std::uint16_t> upstream;
  if (rerod || linear) {
    front_env["PERSONA"] = rerod ? "rerod" : "linear";
  } else {
    upstream = test::free_loopback_port();
    platform::ProcessOptions server{.program = sdk->node, .args = {everything.string(), "streamableHttp"}};
    server.env.emplace(std::map<std::string, std::string>{{"PORT", std::to_string(*upstream)}, {"PATH", std::getenv("PATH")}});
    server.stdin_mode = server.stdout_mode = server.stderr_mode = platform::Stdio::null;
    if (auto started = platform::spawn_process(server)) reference.emplace(std::move(*started));
    front_env["UPSTREAM"] = "http://127.0.0.1:" + std::to_string(*upstream) + "/mcp";
  }
  if (options.oauth || rerod) {
    const std::uint16_t auth_port = test::free_loopback_port();
    platform::ProcessOptions auth{.program = sdk->node,
                                  .args = {(sdk->source / "tests" / "fakes" / "managed_oauth_server.mjs").string()}};
    std::map<std::string, std::string> auth_env{{"AUTH_PORT", std::to_string(auth_port)},
                                                {"ISSUER", origin()},
                                                {"RESOURCE", origin() + (rerod ? "/mcp" : "/mcp/readonly")},
                                                {"MCP_SDK_ROOT", sdk->root.string()},
                                                {"TOKEN_EXPIRES_IN", std::to_string(options.expires_in)},
                                                {"PATH", std::getenv("PATH")}};
    if (rerod) auth_env["CLIENT_DOCUMENT"] = origin() + "/oauth/rerod/client.json";
    auth.env.emplace(std::move(auth_env));
    auth.stdin_mode = auth.stdout_mode = auth.stderr_mode = platform::Stdio::null;
    if (auto started = platform::spawn_process(auth)) authorization.emplace(std::move(*started));
    test::wait_for_loopback_listener(auth_port);
    front_env["AUTH_UPSTREAM"] = "http://127.0.0.1:" + std::to_string(auth_port);
  }
  platform::ProcessOptions front_options{
      .program = sdk->node, .args = {(sdk->source / "tests" / "fakes" / "managed_provider_front.mjs").string()}};
  front_env.merge(std::map<std::string, std::string>{{"FRONT_PORT", std::to_string(front_port)},
                                                     {"FRONT_CERT", (dir / "cert.pem").string()},
                                                     {"FRONT_KEY", (dir / "key.pem").string()},
                                                     {"FRONT_LOG", log.string()},
                                                     {"FRONT_MODE", mode_file.string()},
                                                     {"PATH", std::getenv("PATH")}});
  front_options.env.emplace(std::move(front_env));
  front_options.stdin_mode = front_options.stdout_mode = front_options.stderr_mode = platform::Stdio::null;
  if (auto started = platform::spawn_process(front_options)) front.emplace(std::move(*started));
  if (upstream) test::wait_for_loopback_listener(*upstream);
  test::wait_for_loopback_listener(front_port);
}

ProviderPeers::~ProviderPeers() {
  if (front) (void)front->kill_group();
  if (authorization) (void)authorization->kill_group();
  if (reference) (void)reference->kill_group();
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

std::map<std::string, std::string> ProviderPeers::program_env() const {
  if (dir.empty()) return {};
  const std::string ca = (dir / "cert.pem").string();
  if (provider == Provider::rerod) {
    return {{"TAVRIN_MCP_ORIGIN_REROD", origin() + "/mcp"},
            {"TAVRIN_WEB_BASE_URL", origin()},
            {"TAVRIN_REROD_ISSUER", origin() + "/"},
            {"TAVRIN_EXTRA_CA_FILE", ca}};
  }
  if (provider == Provider::linear) {
    return {{"TAVRIN_MCP_ORIGIN_LINEAR", "https://" + std::string(kLinearHost)},
            {"TAVRIN_RESOLVE", std::string(kLinearHost) + ":443:127.0.0.1:" + std::to_string(front_port)},
            {"TAVRIN_EXTRA_CA_FILE", ca}};
  }
  return {{"TAVRIN_MCP_ORIGIN_GITHUB", origin()}, {"TAVRIN_MCP_ORIGIN_LINEAR", origin()}, {"TAVRIN_EXTRA_CA_FILE", ca}};
}

std::vector<json> ProviderPeers::requests() const {
  std::vector<json> out;
  std::istringstream lines(read_file(log).value_or(""));
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

std::vector<json> ProviderPeers::tool_calls() const {
  std::vector<json> out;
  for (const json& request : requests()) {
    if (!request["path"].get<std::string>().starts_with("/mcp")) continue;
    const json body = json::parse(request["body"].get<std::string>(), nullptr, false);
    if (body.is_object() && body.value("method", "") == "tools/call") out.push_back(body["params"]);
  }
  return out;
}

void ProviderPeers::set_mode(const std::string& mode) const { std::ofstream(mode_file) << mode; }

}  // namespace tavrin::e2e
