// 64 concurrent echo calls to the reference MCP server over streamable HTTP, once through the
// `Tavrin custom-mcp` relay and once straight from the same SDK client, in one run. Compare the
// "relay_x_direct" ratio between runs, not the absolute figures. Needs node and scripts/setup's packages.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "codex/custom_mcp_rules.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "platform/account_context.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"

namespace {

using namespace tavrin;

int run() {
  const std::filesystem::path node = "/usr/bin/node";
  const std::filesystem::path source = std::getenv("TAVRIN_SOURCE_DIR") ? std::getenv("TAVRIN_SOURCE_DIR") : ".";
  const std::filesystem::path sdk = source / ".deps" / "mcp-sdk-1.32.3";
  const std::filesystem::path everything = source / ".deps" / "mcp-everything-2026.8.31" / "node_modules" /
                                           "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  if (!std::filesystem::exists(everything) || !std::filesystem::exists(sdk) || !std::filesystem::exists(node)) {
    std::fprintf(stderr, "node, the MCP SDK or the reference server is missing; run scripts/setup\n");
    return 1;
  }
  char pattern[] = "/tmp/tavrin-relay-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path temp = pattern;
  ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  (void)random_bytes(1);
  if (!database::engine::initialize_engine() || !platform::set_account_context("relay-bench-user")) return 1;

  const std::uint16_t port = test::free_loopback_port();
  platform::ProcessOptions options{.program = node, .args = {everything.string(), "streamableHttp"}};
  options.env.emplace(std::map<std::string, std::string>{{"PORT", std::to_string(port)}, {"PATH", std::getenv("PATH")}});
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::null;
  auto server = platform::spawn_process(options);
  if (!server) return 1;
  {
    auto database = run_current_thread(
        database::app::open_app_database(database::app::app_database_path(), database::storage::user_device_file_key()));
    auto store = database::app::secret_store_on(database);
    if (!store) return 1;
    const std::vector<codex::CustomMcpServer> servers{codex::CustomMcpServer{
        .name = "everything-http", .transport = codex::CustomMcpTransport::Http,
        .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp"}};
    if (!run_current_thread(codex::save_custom_mcp_servers(*store, servers))) return 1;
  }
  test::wait_for_loopback_listener(port);
  const test::ProgramRun measured = test::run_program(
      node, {(source / "bench" / "custom_mcp_relay_echo.mjs").string()},
      {{"MCP_SDK_ROOT", sdk.string()},
       {"TAVRIN_PROGRAM", test::built_program("Tavrin").string()},
       {"SERVER_NAME", "everything-http"},
       {"DIRECT_URL", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
       {"TAVRIN_PROFILE_KEY", "relay-bench-user"}});
  (void)server->kill_group();
  std::filesystem::remove_all(temp);
  const auto figures = nlohmann::json::parse(measured.out, nullptr, false);
  if (measured.status != 0 || !figures.is_object()) {
    std::fprintf(stderr, "%s%s", measured.err.c_str(), measured.out.c_str());
    return 1;
  }
  const double relay = figures["relay_ms"].get<double>();
  const double direct = figures["direct_ms"].get<double>();
  std::printf("relay_http_64_echo   %10.2f ms\ndirect_http_64_echo  %10.2f ms\nrelay_x_direct %.2f\n", relay, direct,
              relay / direct);
  return 0;
}

}  // namespace

int main() { return run(); }
