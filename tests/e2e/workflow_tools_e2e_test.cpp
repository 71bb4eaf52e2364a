// The agent's workflow tools in a chat turn on the real pinned runtime: the runtime starts the program's
// own tool server (`Tavrin mcp`), whose cua.record runs the program's recording session until its stop
// file appears; the session's synthesis reaches a loopback stand-in for the routing server's internal
// completion, and the saved name travels back through the runtime to the scripted model.
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/turn/chunk_sink.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/turn/turn.hpp"
#include "core/runtime.hpp"
#include "cua/broker.hpp"
#include "cua/computer/live_desktop.hpp"
#include "e2e/chat_harness.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_search.hpp"
#include "platform/account_context.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponses;

TEST(WorkflowToolsInAChat, TheAgentListsWorkflowsAndRecordsOneWhoseNameComesBack) {
  std::string why;
  ChatWorld* world = ChatWorld::get(why);
  if (world == nullptr) TAVRIN_PEER_MISSING(why);
  world->model().clear();
  const std::size_t first = world->model().requests().size();
  auto account = platform::current_account_id();
  ASSERT_TRUE(account) << account.error().what();

  test::FakeHttpServer synthesis({.tls = true});
  using cua::computer::testing::LiveDesktop;
  if (auto why_not = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why_not);
  // A recording reads the desktop's accessibility: the tool server gets a desktop of its own, its display
  // and its buses, which the runtime hands on to it.
  LiveDesktop desktop(LiveDesktop::Variables::programs_only);
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  std::map<std::string, std::string> session;
  desktop.add_session_to(session);
  ChatRuntimeOptions options{.own_tools_env = std::vector<std::pair<std::string, std::string>>{
                                 {"TAVRIN_PROFILE_KEY", *account},
                                 {"TAVRIN_ROUTER_CA", synthesis.certificate_pem()},
                                 {"TAVRIN_HELPER_KEY", "helper-key"},
                                 {"TAVRIN_ROUTING_PORT", std::to_string(synthesis.port())}}};
  for (const auto& [name, value] : session) options.own_tools_env->emplace_back(name, value);
  ChatRuntime runtime(*world, "full-access", std::move(options));

  world->model().push(ScriptedResponses::namespaced_call("mcp__tavrin", "cua_list_workflows", json::object(), "call_list"));
  world->model().push(ScriptedResponses::namespaced_call("mcp__tavrin", "cua_record", {{"name", "weekly-note"}, {"context", "weekly note"}},
                                                         "call_record"));
  // The recorded workflow's step list is replayed by the structured runner; it is empty, so no model is asked.
  world->model().push(ScriptedResponses::namespaced_call("mcp__tavrin", "cua_replay", {{"name", "weekly-note"}},
                                                         "call_replay"));
  // A saved workflow with a step of its own: the structured run reads the user's note and answers its summary.
  const fs::path documents = fs::path(std::getenv("HOME")) / "Documents";
  fs::create_directories(documents);
  std::ofstream(documents / "sum-note.txt") << "Grüße 42";
  const fs::path sum_note = world->profile() / "skills" / "sum-note" / ".tavrin" / "workflow.json";
  fs::create_directories(sum_note.parent_path());
  std::ofstream(sum_note) << json{{"name", "sum-note"}, {"recordedAt", ""},
                                  {"steps", {{{"actionType", "read_file"}, {"app", ""}, {"hint", "Read the note"},
                                              {"typedText", (documents / "sum-note.txt").string()}}}}}
                                 .dump();
  std::ofstream(sum_note.parent_path() / "steps.txt") << "Workflow: sum-note\nRecorded at 2026-01-01 00:00:00\n\n1. Read the note";
  world->model().push(ScriptedResponses::namespaced_call("mcp__tavrin", "cua_replay", {{"name", "sum-note"}},
                                                         "call_replay_sum"));
  world->model().push(ScriptedResponses::text("Saved it as weekly-note."));

  auto thread = runtime.start_thread();
  ASSERT_TRUE(thread) << thread.error().what();
  auto client = runtime.client();
  ASSERT_TRUE(client) << client.error().what();
  codex::turn::TurnContext context;
  context.run_key = runtime.thread_id();
  context.approvals = runtime.state()->pending_approvals.get();
  context.client = *client;
  QuietChunkSink sink;
  auto turn = std::async(std::launch::async, [&] {
    std::vector<codex::turn::InputItem> input{codex::turn::InputItem::make_text("Watch me write the weekly note")};
    return run_current_thread(
        codex::turn::start_and_follow_turn(context, {thread->thread_id, thread->model}, std::move(input), sink, 0));
  });

  // The user stops the recording once it runs, as the tray's Stop Recording does, and asks again until it
  // ends: a stop asked before the session watches for one is cleared when it starts.
  const fs::path ipc = world->profile() / "cache" / "ipc";
  ASSERT_TRUE(eventually([&] {
    if (fs::exists(ipc / "tavrin-record-active.lock")) (void)cua::request_session_stop(cua::WorkflowSessionKind::record);
    return turn.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the turn did not end";
  auto outcome = turn.get();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "Saved it as weekly-note.");

  const auto all = world->model().bodies();
  ASSERT_EQ(all.size(), first + 5);
  const std::string listed = function_call_output(all[first + 1], "call_list");
  EXPECT_NE(listed.find("workflows"), std::string::npos) << listed;
  const std::string recorded = function_call_output(all[first + 2], "call_record");
  EXPECT_NE(recorded.find("weekly-note"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("Error"), std::string::npos) << recorded;
  EXPECT_TRUE(fs::exists(world->profile() / "skills" / "weekly-note" / ".tavrin" / "workflow.json"));
  const std::string replayed = function_call_output(all[first + 3], "call_replay");
  EXPECT_NE(replayed.find(R"(\"answer\": \"Replayed workflow 'weekly-note'.\")"), std::string::npos) << replayed;
  EXPECT_NE(replayed.find(R"(\"stopped\": false)"), std::string::npos) << replayed;
  const std::string summed = function_call_output(all[first + 4], "call_replay_sum");
  EXPECT_NE(summed.find(R"(\"answer\": \"Replayed workflow 'sum-note'.\")"), std::string::npos) << summed;
  EXPECT_TRUE(std::regex_search(summed, std::regex(R"(\\"runId\\": [1-9][0-9]*)"))) << summed;
  EXPECT_NE(summed.find(R"(\"stopped\": false)"), std::string::npos) << summed;
  // Nothing was recorded, so the synthesis kept the (empty) steps without asking a model.
  EXPECT_TRUE(synthesis.requests().empty());
  std::error_code ec;
  fs::remove_all(world->profile() / "skills", ec);
  fs::remove_all(documents, ec);
}

}  // namespace
}  // namespace tavrin::e2e
