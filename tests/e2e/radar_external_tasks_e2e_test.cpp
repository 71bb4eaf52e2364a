// Radar's workspace and its Linear external tasks in the running program, driven with tavrin-bridge: a
// fresh profile's workspace, a save and a stale one, the sources sync and the task commands with nothing
// connected; then a Linear connection saved by API key at Linear's own host name (the fake's Linear
// persona behind TAVRIN_RESOLVE), switched on, imported page by page, listed with its statuses, completed
// with a move in Linear, its help context read, and one task removed for good.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/provider_peers.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

class RadarExternalTasks : protected ProviderPeers, public SignedInDesktopTest {
 protected:
  RadarExternalTasks()
      : ProviderPeers(Options{.provider = Provider::linear}), SignedInDesktopTest("radar-external", program_env()) {}
  void SetUp() override {
    if (missing) TAVRIN_PEER_MISSING(*missing);
    SignedInDesktopTest::SetUp();
  }

  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }
  json result(const std::string& command, const json& args = json::object()) {
    const json answer = call(command, args);
    EXPECT_EQ(answer.value("ok", false), true) << command << ": " << answer.dump();
    return answer.value("result", json());
  }
  std::vector<json> events_named(const std::string& name) const { return program_events_named(root_, name); }
  // The saved Linear connection's id, once its API-key start is verified.
  std::string connect_linear() {
    const json started = result("start_integration_connection",
                                {{"input", {{"provider_id", "linear"}, {"auth_method", "api_key"},
                                            {"access_mode", "read_write"}, {"api_key", "lin_api_secret"}}}});
    const std::string attempt = started.value("id", "");
    json done;
    EXPECT_TRUE(test::eventually([&] {
      done = result("get_integration_attempt", {{"attemptId", attempt}});
      return done.value("phase", "") == "complete";
    })) << done.dump();
    return started.value("connection_id", "");
  }
};

TEST_F(RadarExternalTasks, AFreshWorkspaceThenLinearIssuesImportedCompletedAndRemovedOverTheBridge) {
  auto events = listen_to_program_events(root_);
  ASSERT_TRUE(events) << events.error().what();

  // A fresh profile: the default document at revision 0, nothing stored by the load (once the memory
  // runtime is up).
  ASSERT_TRUE(test::eventually([&] { return call("radar_workspace_load").value("ok", false); }));
  const json loaded = result("radar_workspace_load");
  EXPECT_EQ(loaded["config"]["revision"], 0);
  EXPECT_EQ(loaded["config"]["areas"].size(), 2u);
  EXPECT_EQ(loaded["tasks"], json::array());
  EXPECT_EQ(loaded["todoSummary"], json::array());
  EXPECT_EQ(call("radar_workspace_save", {{"config", loaded["config"]}, {"expectedRevision", 1}})["error"],
            "Radar changed in another window. Please retry.");
  EXPECT_EQ(call("radar_workspace_save", {{"config", json::object()}, {"expectedRevision", 0}})["error"], "Missing areas");

  // Nothing connected: an empty run, and no task to act on.
  EXPECT_EQ(result("radar_sources_sync"), json::parse(R"({"checked":0,"eligible":0,"errors":[],"succeeded":0})"));
  EXPECT_EQ(call("radar_linear_statuses", {{"id", "linear:x:1"}})["error"], "Task not found");
  EXPECT_EQ(call("radar_external_complete", {{"id", "linear:x:1"}, {"done", true}})["error"], "Task not found");
  EXPECT_EQ(call("radar_external_remove", {{"id", "linear:x:1"}})["error"], "Task not found");
  EXPECT_EQ(call("radar_external_help_context", {{"id", "linear:x:1"}})["error"],
            "This task is no longer active. Refresh Radar and try again.");

  const std::string connection = connect_linear();
  ASSERT_EQ(connection.size(), 32u);
  const std::string key = "managed:" + connection;
  const std::string u1 = "linear:" + connection + ":u1", u2 = "linear:" + connection + ":u2";

  // Off until switched on: the connection is not even asked.
  EXPECT_EQ(result("radar_sources_sync")["eligible"], 0);
  json config = loaded["config"];
  config["sources"][key] = {{"enabled", true}, {"area", "work"}};
  const json saved = result("radar_workspace_save", {{"config", config}, {"expectedRevision", 0}, {"analyticsSurface", "sources"}});
  EXPECT_EQ(saved["revision"], 1);

  EXPECT_EQ(result("radar_sources_sync"), json::parse(R"({"checked":2,"eligible":1,"errors":[],"succeeded":1})"));
  std::vector<json> pages;
  for (const json& params : tool_calls()) {
    if (params["name"] == "list_issues") pages.push_back(params["arguments"]);
  }
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], json::parse(R"({"assignee":"me","limit":100,"includeArchived":false})"));
  EXPECT_EQ(pages[1], json::parse(R"({"assignee":"me","limit":100,"includeArchived":false,"after":"c1"})"));
  EXPECT_TRUE(test::eventually([&] { return !events_named("radar:todos-changed").empty(); }));
  EXPECT_EQ(events_named("radar:todos-changed").front(), json::parse(R"({"added":0,"updated":2})"));

  json tasks = result("radar_workspace_load")["tasks"];
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  json first = tasks[0];
  EXPECT_TRUE(first["createdAt"].is_number_unsigned());
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  first.erase("createdAt");
  first.erase("updatedAt");
  EXPECT_EQ(first, json({{"id", u1}, {"remoteId", "u1"}, {"connection", connection}, {"source", key},
                         {"title", "Fix the login page"}, {"reference", "ENG-1"},
                         {"url", "https://linear.app/acme/issue/ENG-1"}, {"team", "t1"}, {"sourceStatus", "Todo"},
                         {"closed", false}, {"dueDate", "2027-01-05"}, {"status", "accepted"}}));
  EXPECT_EQ(tasks[1]["sourceStatus"], "In Progress");

  const json statuses = result("radar_linear_statuses", {{"id", u1}});
  EXPECT_EQ(statuses["writable"], true);
  ASSERT_EQ(statuses["statuses"].size(), 3u);
  EXPECT_EQ(statuses["statuses"][1], json::parse(R"({"id":"s2","name":"Done","type":"completed"})"));

  EXPECT_EQ(call("radar_external_complete", {{"id", u1}, {"done", false}, {"sourceStatus", "s2"}})["error"],
            "A source update is only supported when completing your task");
  EXPECT_EQ(call("radar_external_complete", {{"id", u1}, {"done", true}, {"sourceStatus", "s9"}})["error"],
            "Select a valid Linear status");
  EXPECT_EQ(result("radar_external_complete", {{"id", u1}, {"done", true}, {"sourceStatus", "s2"}}), nullptr);
  json save_call;
  for (const json& params : tool_calls()) {
    if (params["name"] == "save_issue") save_call = params["arguments"];
  }
  EXPECT_EQ(save_call, json::parse(R"({"id":"u1","state":"s2"})"));
  tasks = result("radar_workspace_load")["tasks"];
  EXPECT_EQ(tasks[0]["status"], "done");
  EXPECT_EQ(tasks[0]["sourceStatus"], "Done");
  EXPECT_EQ(tasks[0]["completedAt"], tasks[0]["updatedAt"]);

  // A done task has no help chat; an open one comes with its issue's summary.
  EXPECT_EQ(call("radar_external_help_context", {{"id", u1}})["error"],
            "This task is no longer active. Refresh Radar and try again.");
  const json help = result("radar_external_help_context", {{"id", u2}});
  EXPECT_EQ(help["task"], tasks[1]);
  EXPECT_EQ(help["issue"], json::parse(R"({"identifier":"ENG-2","title":"Write the release notes",
      "url":"https://linear.app/acme/issue/ENG-2","status":"In Progress"})"));

  // Removed for good: the next import leaves it out, and the done task stays.
  EXPECT_EQ(result("radar_external_remove", {{"id", u2}, {"analyticsSurface", "review"}}), nullptr);
  EXPECT_EQ(call("radar_external_remove", {{"id", u2}})["error"], "Task not found");
  const json again = result("radar_sources_sync");
  EXPECT_EQ(again["checked"], 1) << again.dump();
  tasks = result("radar_workspace_load")["tasks"];
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["id"], u1);
  EXPECT_EQ(tasks[0]["status"], "done");
  EXPECT_EQ(tasks[0]["closed"], true);
}

}  // namespace
}  // namespace tavrin::e2e
