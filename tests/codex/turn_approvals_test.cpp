// The runtime's decision requests as prompts, the replies a decision makes, the unattended rule, and
// the registry of open prompts with the cards it streams.
#include "codex/turn/approvals.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/turn/pending_approvals.hpp"

namespace tavrin::codex::turn {
namespace {

using nlohmann::json;

std::string joined_decisions(const ApprovalPrompt& prompt) {
  std::string out;
  for (const auto& d : prompt.available_decisions) out += (out.empty() ? "" : ",") + d;
  return out;
}

json tool_call_elicitation(json persist, json schema) {
  return {{"mode", "form"},
          {"serverName", "tavrin"},
          {"message", "Allow the tavrin MCP server to run tool \"tavrin_page_put\"?"},
          {"requestedSchema", std::move(schema)},
          {"_meta", {{"codex_approval_kind", "mcp_tool_call"}, {"persist", std::move(persist)}}}};
}

TEST(ApprovalPromptTest, DecisionsOfferedByKind) {
  struct Case {
    const char* name;
    std::string method;
    json params;
    std::string decisions;
  };
  const std::vector<Case> cases = {
      {"command defaults", "item/commandExecution/requestApproval", json::object(), "accept,cancel"},
      {"listed strings only", "item/commandExecution/requestApproval",
       {{"availableDecisions", {"accept", {{"x", 1}}, "decline"}}}, "accept,decline"},
      {"file change defaults", "item/fileChange/requestApproval", json::object(), "accept,decline,cancel"},
      {"permissions ignore the list", "item/permissions/requestApproval", {{"availableDecisions", {"cancel"}}},
       "accept,decline"},
      {"questions offer nothing", "item/tool/requestUserInput", json::object(), ""},
      {"tool-call elicitation with both persistences", "mcpServer/elicitation/request",
       tool_call_elicitation({"session", "always"}, {{"type", "object"}, {"properties", json::object()}}),
       "accept,acceptForSession,acceptAlways,cancel"},
      {"persist as a single text", "mcpServer/elicitation/request", tool_call_elicitation("always", nullptr),
       "accept,acceptAlways,cancel"},
      {"an elicitation that asks for data", "mcpServer/elicitation/request",
       tool_call_elicitation({"session"}, {{"type", "object"}, {"properties", {{"name", json::object()}}}}),
       "decline,cancel"},
  };
  for (const auto& c : cases) {
    auto prompt = build_approval_prompt(7, c.method, c.params);
    ASSERT_TRUE(prompt) << c.name;
    EXPECT_EQ(joined_decisions(*prompt), c.decisions) << c.name;
  }
  EXPECT_FALSE(build_approval_prompt(7, "item/tool/call", json::object()));
}

TEST(ApprovalPromptTest, PayloadAndCardCarryWhatTheUserSees) {
  json params = {{"threadId", "th"}, {"turnId", "tu"}, {"command", "rm -rf x"}, {"cwd", "/w"},
                 {"reason", "cleanup"}, {"grantRoot", "/"}, {"extra", 1}};
  auto prompt = build_approval_prompt("r-1", "item/commandExecution/requestApproval", params);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(approval_prompt_chunk(*prompt, "3:r-1").dump(),
            R"({"type":"data-approval-request","id":"3:r-1","data":{"approvalKind":"command","reason":"cleanup",)"
            R"("threadId":"th","turnId":"tu","cwd":"/w","command":"rm -rf x","requestId":"3:r-1","protocol":"codex",)"
            R"("availableDecisions":["accept","cancel"]}})");

  auto question = build_approval_prompt(4, "item/tool/requestUserInput", {{"questions", {"why?"}}});
  ASSERT_TRUE(question);
  EXPECT_EQ(approval_prompt_chunk(*question, "5:4").dump(),
            R"({"type":"data-user-input-request","id":"5:4","data":{"approvalKind":"userInput","questions":["why?"],)"
            R"("requestId":"5:4","protocol":"codex"}})");

  // The tool name comes from the message only when it names this server.
  auto named = build_approval_prompt(1, "mcpServer/elicitation/request", tool_call_elicitation("session", nullptr));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->payload["toolName"], "tavrin_page_put");
  json other = tool_call_elicitation("session", nullptr);
  other["message"] = "Allow the other MCP server to run tool \"tavrin_page_put\"?";
  EXPECT_FALSE(build_approval_prompt(1, "mcpServer/elicitation/request", other)->payload.contains("toolName"));
}

TEST(ApprovalPromptTest, DecisionsBecomeTheRuntimesResults) {
  auto prompt_for = [](const std::string& method, json params) {
    return *build_approval_prompt(1, method, std::move(params));
  };
  auto file = prompt_for("item/fileChange/requestApproval", {{"availableDecisions", {"accept", "acceptAlways"}}});
  EXPECT_FALSE(prompt_offers(file, Decision::accept_always));
  EXPECT_TRUE(prompt_offers(file, Decision::accept));
  EXPECT_FALSE(prompt_offers(prompt_for("item/tool/requestUserInput", {{"availableDecisions", {"accept"}}}),
                             Decision::accept));

  struct Case {
    ApprovalPrompt prompt;
    Decision decision;
    std::string result;
  };
  auto elicitation = prompt_for("mcpServer/elicitation/request", tool_call_elicitation({"session", "always"}, nullptr));
  auto permissions = prompt_for("item/permissions/requestApproval", {{"permissions", {{"network", true}}}});
  const std::vector<Case> cases = {
      {file, Decision::decline, R"({"decision":"decline"})"},
      {elicitation, Decision::accept, R"({"_meta":null,"action":"accept","content":null})"},
      {elicitation, Decision::accept_for_session, R"({"_meta":{"persist":"session"},"action":"accept","content":null})"},
      {elicitation, Decision::accept_always, R"({"_meta":{"persist":"always"},"action":"accept","content":null})"},
      {elicitation, Decision::cancel, R"({"_meta":null,"action":"cancel","content":null})"},
      {permissions, Decision::accept, R"({"permissions":{"network":true},"scope":"turn"})"},
      {permissions, Decision::decline, R"({"permissions":{},"scope":"turn"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_reply_result(c.prompt, c.decision).dump(), c.result) << decision_name(c.decision);
  }
}

TEST(ApprovalPromptTest, UnattendedRunsAcceptOnlyTheirOwnTools) {
  auto elicitation = [](const std::string& server, const std::string& tool) {
    json params = tool_call_elicitation("session", nullptr);
    params["serverName"] = server;
    params["_meta"]["tool_name"] = tool;
    return *build_approval_prompt(1, "mcpServer/elicitation/request", params);
  };
  EXPECT_TRUE(auto_answer_unattended(false, elicitation("tavrin", "tavrin_page_put")));
  EXPECT_FALSE(auto_answer_unattended(false, elicitation("tavrin", "tavrin_ingest")));
  EXPECT_TRUE(auto_answer_unattended(true, elicitation("tavrin", "tavrin_ingest")));
  EXPECT_FALSE(auto_answer_unattended(true, elicitation("custom", "tavrin_page_put")));
  // The wide rule knows the program's whole catalogue, memory tools included without a running bridge.
  for (const char* tool : {"scheduled.list", "computer.observe", "tavrin.execute", "cua.list_workflows",
                           "tavrin_radar_todo", "integrations.call"}) {
    EXPECT_TRUE(auto_answer_unattended(true, elicitation("tavrin", tool))) << tool;
    EXPECT_FALSE(auto_answer_unattended(false, elicitation("tavrin", tool))) << tool;
  }
  for (const char* tool : {"http.get", "Scheduled.list", "computer.", "tavrin_recal"}) {
    EXPECT_FALSE(auto_answer_unattended(true, elicitation("tavrin", tool))) << tool;
  }
  EXPECT_FALSE(auto_answer_unattended(true, *build_approval_prompt(1, "item/commandExecution/requestApproval", {})));
}

class RecordingSink : public RunChunkSink {
 public:
  void push_chunk(UiChunk chunk) override { chunks.push_back(chunk.dump()); }
  void turn_started(std::string turn_id) override { turn_ids.push_back(std::move(turn_id)); }
  std::vector<std::string> chunks;
  std::vector<std::string> turn_ids;
};

TEST(PendingApprovalsTest, KeysAreUniqueAndCardsCloseWithTheDecision) {
  PendingApprovalRegistry registry;
  RecordingSink sink_a;
  RecordingSink sink_b;
  TurnApprovals turn_a(registry, sink_a);
  TurnApprovals turn_b(registry, sink_b);

  auto command = *build_approval_prompt(7, "item/commandExecution/requestApproval", json::object());
  std::string key_a = register_pending_approval(turn_a, command);
  std::string key_b = register_pending_approval(turn_b, command);
  EXPECT_NE(key_a, key_b);
  EXPECT_TRUE(key_a.ends_with(":7")) << key_a;
  ASSERT_EQ(sink_a.chunks.size(), 1u);

  // An answer recorded in the registry shows on the closed card.
  registry.with_entries([&](auto& entries) { entries.at(key_a).payload["decision"] = "accept"; });
  resolve_approval_by_request_id(turn_a, 7.0);  // another type: no match
  EXPECT_EQ(sink_a.chunks.size(), 1u);
  resolve_approval_by_request_id(turn_a, 7);
  ASSERT_EQ(sink_a.chunks.size(), 2u);
  auto closed = json::parse(sink_a.chunks[1]);
  EXPECT_EQ(closed["id"], key_a);
  EXPECT_EQ(closed["data"]["decision"], "accept");
  EXPECT_EQ(closed["data"]["resolved"], true);
  EXPECT_FALSE(registry.find(key_a));

  // A key the turn does not hold streams nothing but still leaves the registry.
  resolve_pending_approval(turn_a, key_b);
  EXPECT_EQ(sink_a.chunks.size(), 2u);
  EXPECT_FALSE(registry.find(key_b));

  // A question removed by its answer closes without a decision; the turn's end closes what is left.
  auto question = *build_approval_prompt("q", "item/tool/requestUserInput", json::object());
  std::string key_q = register_pending_approval(turn_b, question);
  std::string key_c = register_pending_approval(turn_b, command);
  registry.remove(key_q);
  cancel_pending_approvals(turn_b);
  // Three cards shown, three closed: key_b is still the turn's own even though its entry went.
  ASSERT_EQ(sink_b.chunks.size(), 6u);
  EXPECT_EQ(json::parse(sink_b.chunks[3])["id"], key_b);
  auto closed_q = json::parse(sink_b.chunks[4]);
  EXPECT_EQ(closed_q["id"], key_q);
  EXPECT_FALSE(closed_q["data"].contains("decision"));
  EXPECT_EQ(json::parse(sink_b.chunks[5])["id"], key_c);
  EXPECT_TRUE(turn_b.own.empty());
  EXPECT_FALSE(registry.find(key_c));
}

// A turn abandoned while a prompt is open (its task dropped mid-wait) never reaches its own end: the
// prompt still closes, and a late answer finds nothing to send.
TEST(PendingApprovalsTest, AnAbandonedTurnClosesItsOpenPrompts) {
  PendingApprovalRegistry registry;
  RecordingSink sink;
  std::string key;
  {
    TurnApprovals turn(registry, sink);
    key = register_pending_approval(turn, *build_approval_prompt(3, "item/commandExecution/requestApproval",
                                                                 json::object()));
    ASSERT_TRUE(registry.find(key));
  }
  EXPECT_FALSE(registry.find(key));
  ASSERT_EQ(sink.chunks.size(), 2u);
  auto closed = json::parse(sink.chunks[1]);
  EXPECT_EQ(closed["id"], key);
  EXPECT_EQ(closed["data"]["resolved"], true);
}

}  // namespace
}  // namespace tavrin::codex::turn
