// The MCP server mode as the official MCP SDK sees it: a stdio client spawns the built program and drives
// it against a loopback computer-use broker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp_test_account.hpp"
#include "core/crypto.hpp"
#include "cua/computer/live_desktop.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "fakes/fake_broker.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_search.hpp"
#include "platform/account_context.hpp"
#include "support/account_database.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

constexpr const char* kAccount = "sdk-client-user";

TEST(McpSdkClient, InitialisesListsCallsAbortsFillsTheQueueAndCloses) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());

  test::TempDir temp("tavrin-sdk-client");
  test::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
  auto profile = platform::profile_dir_for_user(kAccount);
  ASSERT_TRUE(profile) << profile.error().what();

  const std::filesystem::path fifo = temp.path() / "held";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, keeps the pipe open
  ASSERT_GE(held_fd, 0);

  test::FakeBroker broker;
  ASSERT_TRUE(broker.write_discovery(*profile / "data" / "computer-use"));
  broker.answer_with([held_fd](const json& request) -> std::optional<std::string> {
    const std::string tool = request.value("tool_name", "");
    if (tool == "computer.scroll") {
      (void)!::write(held_fd, "held\n", 5);
      return std::nullopt;
    }
    if (tool == "computer.click") return R"({"error":"Element not found"})";
    return json{{"result", {{"seen", tool}, {"arguments", request["arguments"]}}}}.dump();
  });

  const test::ProgramRun run =
      sdk->drive("tests/mcp/sdk_client.mjs", {{"BROKER_FIFO", fifo.string()}, {"TAVRIN_PROFILE_KEY", kAccount}});
  ::close(held_fd);
  ASSERT_EQ(run.status, 0u) << run.err << run.out;
  const json summary = json::parse(run.out);
  EXPECT_EQ(summary["held"], 2);
  EXPECT_TRUE(broker.wait_for_dropped(2)) << "both held requests saw their connection close";
  std::size_t scrolls = 0;
  for (const json& request : broker.requests()) scrolls += request["tool_name"] == "computer.scroll";
  EXPECT_EQ(scrolls, 2u) << "calls that waited in the queue never reached the broker";
}


// The workflow tools end to end: `Tavrin mcp` starts the program's own record and replay sessions, whose
// agents reach a loopback stand-in for the routing server's internal completion; the replays run on an X
// server of their own.
TEST(McpSdkClient, RecordsListsReplaysUnderTheLeaseAndDeletesAWorkflow) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  using cua::computer::testing::LiveDesktop;
  if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);

  constexpr const char* kWorkflowAccount = test::kMcpTestAccount;
  (void)random_bytes(1);
  ASSERT_TRUE(database::engine::initialize_engine());
  test::TempDir temp("tavrin-sdk-workflows");
  test::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "config").string());
  test::sign_in_mcp_test_account();
  auto profile = platform::profile_dir_for_user(kWorkflowAccount);
  ASSERT_TRUE(profile) << profile.error().what();
  {
    // The desktop's start-up makes the app database; the mode only opens it.
    auto db = test::open_account_database();
    ASSERT_TRUE(db) << db.error().what();
  }
  const std::filesystem::path saved = *profile / "skills" / "tidy-desk" / ".tavrin";
  std::filesystem::create_directories(saved);
  std::ofstream(saved / "steps.txt") << "Workflow: tidy-desk\n1. Open Mousepad\n";
  // No step list of its own: its replays go to the general automation agent, which this test scripts.
  std::ofstream(saved / "workflow.json") << R"({"name": "tidy-desk"})";

  // The recorded workflow replays its (empty) step list without the model; the saved one's agent then gets
  // a model answer that never comes (the recording has no actions to synthesise, so it asks the model
  // nothing).
  std::mutex mutex;
  std::deque<test::FakeReply> answers;
  auto gate = std::make_shared<test::FakeGate>();
  const std::string held = test::completion_reply(test::tool_call_message("done", json{{"summary", "late"}}));
  answers.push_back({.chunks = {held.substr(0, 1), held.substr(1)}, .hold_after_first_chunk = gate});
  test::FakeHttpServer model({.tls = true});
  model.on("POST", "/internal/completion/cua", [&](const test::RecordedRequest&) {
    std::lock_guard lock(mutex);
    test::FakeReply next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return next;
  });

  // A recording reads the desktop's accessibility: the session gets a desktop of its own (made once this
  // process's environment is set: its threads must not see it change).
  LiveDesktop desktop(LiveDesktop::Variables::programs_only);
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  std::map<std::string, std::string> session;
  desktop.add_session_to(session);
  const std::filesystem::path ipc = *profile / "cache" / "ipc";
  std::map<std::string, std::optional<std::string>> variables = {
      {"TAVRIN_PROFILE_KEY", kWorkflowAccount},
      {"TAVRIN_ROUTER_CA", model.certificate_pem()},
      {"TAVRIN_HELPER_KEY", "helper-key"},
      {"TAVRIN_ROUTING_PORT", std::to_string(model.port())},
      {"TAVRIN_TIMINGS", R"({"cua_session_stop_poll_ms": 10})"},
      {"IPC_DIR", ipc.string()},
      {"SAVED", "tidy-desk"}};
  for (const auto& [name, value] : session) variables[name] = value;
  const test::ProgramRun run = sdk->drive("tests/mcp/workflow_sdk_client.mjs", variables);
  gate->open();
  ASSERT_EQ(run.status, 0u) << run.err << run.out;
  const json summary = json::parse(run.out);
  EXPECT_EQ(summary["recorded"], "weekly-note");
  EXPECT_EQ(summary["answer"], "Replayed workflow 'weekly-note'.");
  EXPECT_NE(run.err.find("[cua] Recording — perform actions"), std::string::npos) << "the session's lines on stderr";
  EXPECT_FALSE(std::filesystem::exists(*profile / "skills" / "weekly-note"));

  auto db = test::open_account_database();
  ASSERT_TRUE(db) << db.error().what();
  auto read = db->call([](database::Connection& c) -> Result<std::vector<std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT id || ' ' || task_id || ' ' || status || ' ' || trigger || ' ' "
                                                 "|| coalesce(error, '') || '|' || coalesce(summary, '') FROM "
                                                 "scheduled_task_runs ORDER BY id"));
    std::vector<std::string> rows;
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) return rows;
      TAVRIN_ASSIGN_OR_RETURN(std::string text, stmt.get_text(0));
      rows.push_back(std::move(text));
    }
  });
  auto rows = run_current_thread(std::move(read));
  ASSERT_TRUE(rows) << rows.error().what();
  const std::string first = std::to_string(summary["replayed"].get<std::int64_t>());
  const std::string second = std::to_string(summary["stopped"].get<std::int64_t>());
  EXPECT_EQ(*rows, (std::vector<std::string>{
                       first + " workflow:weekly-note ok manual |Replayed workflow 'weekly-note'.",
                       second + " workflow:tidy-desk cancelled manual |Stopped by user",
                       std::to_string(summary["stopped"].get<std::int64_t>() + 1) +
                           " workflow:weekly-note error manual Desktop busy: another automation is using the screen|",
                   }))
      << "the deleted workflow's finished runs stay in the history";
}

}  // namespace
}  // namespace tavrin::mcp
