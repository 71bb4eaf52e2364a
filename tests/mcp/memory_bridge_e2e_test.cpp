// The memory tools end to end: the desktop program on a private profile starts its memory bridge, and
// `Tavrin mcp`, started with the bridge's port as the agent runtime would start it, serves the tools
// through it over JSON-RPC on its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/stored_session.hpp"


namespace tavrin::mcp {
namespace memory_bridge_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAccount = "memory-e2e-user";

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

using test::read_line;

class MemoryToolsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) fs::create_directories(temp_.path() / dir);
    fs::permissions(temp_.path() / "run", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(temp_.path(), kAccount));
    env_ = test::process_environment();
    env_["HOME"] = (temp_.path() / "home").string();
    env_["XDG_DATA_HOME"] = (temp_.path() / "data").string();
    env_["XDG_CONFIG_HOME"] = (temp_.path() / "config").string();
    env_["XDG_CACHE_HOME"] = (temp_.path() / "cache").string();
    env_["XDG_RUNTIME_DIR"] = (temp_.path() / "run").string();
    for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      env_[proxy] = "http://127.0.0.1:9";
    }
    env_["NO_PROXY"] = env_["no_proxy"] = "127.0.0.1,localhost";

    auto child = test::spawn_logging_to({.program = test::built_program("Tavrin"), .env = env_}, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }

  void TearDown() override {
    if (mcp_) {
      mcp_->stdin_pipe().reset();
      if (!mcp_->wait_for(60s)) (void)mcp_->kill(SIGKILL);
    }
    if (desktop_) {
      std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", env_["XDG_RUNTIME_DIR"]}};
      (void)test::run_program(test::built_program("tavrin-bridge"), {"--ui", "tray-menu", "quit"}, env);
      if (!desktop_->wait_for(60s)) (void)desktop_->kill(SIGKILL);
    }
  }

  // The bridge's port, as the desktop program logs it once the credentials are stored (a start-up detail,
  // in the log file only).
  std::optional<std::string> bridge_port() {
    std::smatch found;
    const std::regex listening(R"(bridge listening on https://127\.0\.0\.1:(\d+) )");
    const fs::path log = temp_.path() / "data" / "Tavrin" / "profiles" / kAccount / "logs" / "tavrin.log";
    std::string text;
    const bool up = test::eventually([&] {
      text = read_text(err_) + read_text(log);
      return std::regex_search(text, found, listening) || text.find("start_bridge failed") != std::string::npos ||
             desktop_->try_wait().has_value();
    });
    if (!up || found.empty()) {
      ADD_FAILURE() << "no bridge:\n" << text;
      return std::nullopt;
    }
    return found[1].str();
  }

  void start_mcp(const std::string& port) {
    auto env = env_;
    env["TAVRIN_BRIDGE_PORT"] = port;
    env["TAVRIN_PROFILE_KEY"] = kAccount;
    platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = {"mcp"}, .env = env};
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child) << child.error().what();
    mcp_.emplace(std::move(*child));
  }

  json rpc(const std::string& method, json params) {
    json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(::write(mcp_->stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto reply = read_line(mcp_->stdout_pipe().get(), pending_);
      if (!reply) return json{{"failed", reply.error().what()}};
      json parsed = json::parse(*reply, nullptr, false);
      if (parsed.is_object() && parsed.value("id", -1) == id_) return parsed;
    }
  }
  void notify(const std::string& method) {
    const std::string line = json{{"jsonrpc", "2.0"}, {"method", method}}.dump() + "\n";
    EXPECT_EQ(::write(mcp_->stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // A tool's result: its JSON answer, or the error text the agent reads.
  json tool(const std::string& name, json arguments) {
    json reply = rpc("tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
    const json& result = reply["result"];
    const std::string text = result["content"][0].value("text", "");
    if (result.value("isError", false)) return json{{"error", text}};
    return json::parse(text, nullptr, false);
  }

  test::TempDir temp_{"tavrin-memory-e2e"};
  fs::path err_ = temp_.path() / "desktop.err";
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
  std::optional<platform::ChildProcess> mcp_;
  std::string pending_;
  int id_ = 0;
};

TEST_F(MemoryToolsEndToEnd, TheRunningProgramServesTheRawLogAndTheDigestCursor) {
  std::optional<std::string> port = bridge_port();
  ASSERT_TRUE(port);
  ASSERT_NO_FATAL_FAILURE(start_mcp(*port));
  json init = rpc("initialize", {{"protocolVersion", "2025-06-18"},
                                 {"capabilities", json::object()},
                                 {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
  ASSERT_TRUE(init.contains("result")) << init;
  notify("notifications/initialized");

  std::vector<std::string> memory_tools;
  const json listing = rpc("tools/list", json::object());
  for (const json& listed : listing["result"]["tools"]) {
    const std::string name = listed["name"];
    if (name.starts_with("tavrin_")) memory_tools.push_back(name);
  }
  EXPECT_EQ(memory_tools.size(), 17u);

  EXPECT_EQ(tool("tavrin_ingest", {{"text", "The e2e note"}, {"ts", "2026-01-05T10:00:00+02:00"}}),
            json({{"ok", true}, {"ts", "2026-01-05T08:00:00Z"}}));
  EXPECT_EQ(tool("tavrin_ingest", {{"text", "   "}}), json({{"error", "Error: memory returned 400 Bad Request"}}));
  json page = tool("tavrin_log_get", {{"since", "2026-01-01T00:00:00Z"}, {"limit", 5}});
  ASSERT_EQ(page["events"].size(), 1u) << page;
  EXPECT_EQ(page["events"][0]["text"], "The e2e note");
  EXPECT_EQ(page["next_cursor"], "2026-01-05T08:00:00Z");

  EXPECT_EQ(tool("tavrin_digest_cursor_get", json::object()), json({{"last_ts", "1970-01-01T00:00:00Z"}}));
  EXPECT_EQ(tool("tavrin_digest_cursor_put", {{"last_ts", page["next_cursor"]}}),
            json({{"ok", true}, {"last_ts", "2026-01-05T08:00:00.000000000Z"}}));
  EXPECT_EQ(tool("tavrin_digest_cursor_get", json::object()), json({{"last_ts", "2026-01-05T08:00:00.000000000Z"}}));
  EXPECT_EQ(tool("tavrin_log_get", {{"since", "2026-01-05T08:00:00.000000000Z"}})["events"], json::array());
  EXPECT_EQ(tool("tavrin_sync", json::object())["errors"], json::array());
  // A page written through the bridge is found again by recall, and the note by the raw log's top-up.
  EXPECT_EQ(tool("tavrin_page_put", {{"slug", "people/ada"}, {"compiled", "Ada likes heliotrope."}})["slug"], "people/ada");
  EXPECT_EQ(tool("tavrin_page_get", {{"slug", "people/ada"}})["page"]["compiled"], "Ada likes heliotrope.");
  const json recalled = tool("tavrin_recall", {{"query", "heliotrope"}});
  ASSERT_TRUE(recalled.contains("hits")) << recalled.dump();
  EXPECT_NE(recalled["hits"].dump().find("people/ada"), std::string::npos) << recalled.dump();

  // The line reached the vault's raw log on disk.
  const fs::path day = temp_.path() / "data" / "Tavrin" / "profiles" / kAccount / "memory" / "default" / "raw" /
                       "logs" / "2026-01-05.jsonl";
  EXPECT_EQ(read_text(day), R"({"ts":"2026-01-05T08:00:00Z","source":"agent","kind":"message","text":"The e2e note"})" "\n");
}

}  // namespace memory_bridge_e2e
}  // namespace tavrin::mcp
