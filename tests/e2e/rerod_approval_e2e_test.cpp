// Rerod's write tools in an attended chat of the running program: the scripted model (through our gateway
// and the pinned agent runtime) calls `rerod_call` on a Rerod connection signed in at the MCP SDK's
// authorization server, the approval card streams to the terminal and is answered over tavrin-bridge,
// and the provider front (Rerod's tools) logs what reached it; the program killed outright while the
// provider holds an approved call leaves its record unknown after the restart.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/codex_test_support.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "e2e/chat_harness.hpp"
#include "e2e/program_database.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/provider_peers.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/scripted_responses.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/peer.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponses;

constexpr const char* kRerodAccount = "u1";

class RerodChat : protected ProviderPeers, public ::testing::Test {
 protected:
  RerodChat() : ProviderPeers({.provider = Provider::rerod}) {}
  void SetUp() override {
    if (missing) TAVRIN_PEER_MISSING(*missing);
    auto package = codex::test_support::pinned_runtime_package();
    if (!package) TAVRIN_PEER_MISSING(package.error().what());
    auto root = make_private_root("rerod-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kRerodAccount));
    env_ = desktop_environment(root_, codex::test_support::pinned_runtime_executable(*package));
    env_.merge(program_env());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(bridge({"upsert_provider", acme_provider(model_.base_url()).dump()}).value("ok", false), true);
    ASSERT_NO_FATAL_FAILURE(connect_rerod());
  }

  void TearDown() override {
    set_mode("");
    quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
    if (HasFailure()) {
      for (int i = 1; i <= starts_; ++i) std::cerr << "desktop start " << i << ":\n" << read_file(err(i)).value_or("") << "\n";
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path err(int start) const { return root_ / ("desktop-" + std::to_string(start) + ".err"); }
  void start() {
    auto child = start_desktop_program(root_, env_, err(++starts_));
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }

  json attempt_until(const std::string& id, const std::function<bool(const std::string&)>& done) {
    json answer;
    EXPECT_TRUE(test::eventually([&] {
      answer = bridge({"get_integration_attempt", json{{"attemptId", id}}.dump()});
      return done(answer["result"].value("phase", ""));
    })) << answer.dump();
    return answer["result"];
  }

  // A read-write Rerod sign-in, approved at once by the test as the browser.
  void connect_rerod() {
    const json started = bridge({"start_integration_connection",
                                 json{{"input", {{"provider_id", "rerod"}, {"auth_method", "oauth"},
                                                 {"access_mode", "read_write"}}}}.dump()});
    ASSERT_EQ(started["ok"], true) << started.dump();
    connection_ = started["result"]["connection_id"];
    const std::string attempt = started["result"]["id"];
    const json authorizing = attempt_until(attempt, [](const std::string& phase) { return phase != "starting"; });
    ASSERT_EQ(authorizing["phase"], "authorizing") << authorizing.dump();
    HttpClientConfig config;
    config.extra_ca_pem = read_file(dir / "cert.pem").value_or("");
    auto browser = HttpClient::create(config);
    ASSERT_TRUE(browser) << browser.error().what();
    auto approved = browser->send_blocking(HttpClientRequest("GET", authorizing["authorization_url"].get<std::string>()));
    ASSERT_TRUE(approved) << approved.error().what();
    ASSERT_EQ(approved->status, 302) << approved->body;
    const std::string location(approved->headers.get("location").value_or(""));
    const std::string prefix = "http://127.0.0.1:";
    const std::size_t path = location.find("/oauth/rerod/callback?");
    ASSERT_TRUE(location.starts_with(prefix) && path != std::string::npos) << location;
    const std::string host = location.substr(7, path - 7);
    const auto port = static_cast<std::uint16_t>(std::stoi(location.substr(prefix.size())));
    (void)test::loopback_exchange(port, "GET " + location.substr(path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const json done = attempt_until(attempt, [](const std::string& phase) {
      return phase != "starting" && phase != "authorizing" && phase != "verifying";
    });
    ASSERT_EQ(done["phase"], "complete") << done.dump();
  }

  void new_chat(const std::string& id) {
    json thread = {{"id", id},          {"agentId", "default"}, {"title", "Rerod"},  {"createdAt", 0},
                   {"lastMessageAt", 0}, {"pinned", false},      {"approvalModeId", "approve-for-me"},
                   {"model", model_choice()}};
    ASSERT_EQ(bridge({"chat_upsert_thread", thread.dump()}).value("ok", false), true);
  }
  static json model_choice() { return {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}}; }
  Terminal send(const std::string& thread, const std::string& text) {
    json args = {{"threadId", thread},
                 {"model", model_choice()},
                 {"messages", json::array({{{"role", "user"}, {"content", text}}})},
                 {"onChunk", {{"__channel", 1}}}};
    return Terminal::start(env_, {"send_message", args.dump()});
  }
  test::FakeReply rerod_call(const std::string& tool, const json& arguments, const std::string& call_id) const {
    return ScriptedResponses::function_call(
        "rerod_call", {{"connection_id", connection_}, {"tool", tool}, {"arguments", arguments}}, call_id);
  }
  // The next approval card still waiting for its answer (a card repeated with the decision is passed over).
  static Result<json> next_card(Terminal& chat) {
    while (true) {
      TAVRIN_ASSIGN_OR_RETURN(json card, chat.next_chunk("data-approval-request"));
      if (!card["data"].contains("decision")) return card;
    }
  }
  json answer_card(const json& card, const std::string& decision) {
    return bridge({"respond_to_integration_action", json{{"requestId", card["id"]}, {"decision", decision}}.dump()});
  }

  // "operation decision state digest" of every protected action record, oldest first, read from the
  // program's app database beside it.
  std::vector<std::string> action_rows() {
    auto text = in_program_database(root_, root_ / "data" / "Tavrin" / "profiles" / kRerodAccount,
                                    [](database::Connection& c) {
      return c.query_text(
          "SELECT coalesce(group_concat(operation||' '||decision||' '||state||' '||action_digest, char(10)), '') "
          "FROM (SELECT * FROM integration_actions ORDER BY created_at, rowid)");
    });
    EXPECT_TRUE(text) << text.error().what();
    std::vector<std::string> rows;
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return rows;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
  int starts_ = 0;
  ScriptedResponses model_;
  std::string connection_;
};

const std::regex kRequestId("managed:[0-9a-f]{32}");
const std::regex kApprovedRow("create_item approved succeeded [0-9a-f]{64}");

TEST_F(RerodChat, AnAcceptedWriteRunsOnceADeclinedOneNeverAndAReadOnlyToolAtOnce) {
  ASSERT_NO_FATAL_FAILURE(new_chat("r1"));
  // The arguments' members out of order, as a model may write them.
  model_.push(ScriptedResponses::function_call_text(
      "rerod_call",
      R"({"connection_id":")" + connection_ + R"(","tool":"create_item","arguments":{"b":1,"a":{"d":1,"c":2}}})",
      "call_create"));
  model_.push(rerod_call("create_item", {{"name", "second"}}, "call_declined"));
  model_.push(rerod_call("list_items", json::object(), "call_list"));
  model_.push(ScriptedResponses::text("One item made."));
  Terminal chat = send("r1", "Make an item");

  auto card = next_card(chat);
  ASSERT_TRUE(card) << card.error().what();
  EXPECT_TRUE(std::regex_match((*card)["id"].get<std::string>(), kRequestId)) << card->dump();
  EXPECT_EQ((*card)["data"]["requestId"], (*card)["id"]);
  EXPECT_EQ((*card)["data"]["operation"], "create_item");
  EXPECT_EQ((*card)["data"]["preview"]["argumentsText"], "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}");
  EXPECT_TRUE(tool_calls().empty()) << "nothing is sent before the answer";
  const json accepted = answer_card(*card, "accept");
  EXPECT_EQ(accepted["ok"], true) << accepted.dump();
  const json again = answer_card(*card, "accept");
  EXPECT_EQ(again["ok"], false) << again.dump();
  EXPECT_NE(again.dump().find("This Rerod approval has already been used. Do not repeat the operation."),
            std::string::npos)
      << again.dump();

  auto second = next_card(chat);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_NE((*second)["id"], (*card)["id"]);
  const json declined = answer_card(*second, "cancel");
  EXPECT_EQ(declined["ok"], true) << declined.dump();

  auto answer = chat.answer();
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const std::string created = function_call_output(bodies[1], "call_create");
  EXPECT_NE(created.find("created item-1"), std::string::npos) << created;
  const std::string refused = function_call_output(bodies[2], "call_declined");
  EXPECT_NE(refused.find("The Rerod operation was declined. Do not retry this action."), std::string::npos) << refused;
  const std::string listed = function_call_output(bodies[3], "call_list");
  EXPECT_NE(listed.find("1 items"), std::string::npos) << listed;

  // One create_item reached Rerod, with the arguments as the model gave them, and the read-only listing.
  const std::vector<json> calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["name"], "create_item");
  EXPECT_EQ(calls[0]["arguments"], json::parse(R"({"b":1,"a":{"d":1,"c":2}})"));
  EXPECT_EQ(calls[1]["name"], "list_items");
  // The accepted call's record and the declined one's; none for the read-only tool.
  const std::vector<std::string> rows = action_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::regex_match(rows[0], kApprovedRow)) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("create_item denied denied ")) << rows[1];
  EXPECT_EQ(read_file(err(1)).value_or("").find("protected action runner"), std::string::npos);
}

TEST_F(RerodChat, KilledWhileTheProviderHoldsTheApprovedCallItsRecordIsUnknownAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(new_chat("r2"));
  set_mode("hold-call");
  model_.push(rerod_call("create_item", {{"name", "held"}}, "call_held"));
  Terminal chat = send("r2", "Make an item");
  auto card = next_card(chat);
  ASSERT_TRUE(card) << card.error().what();
  ASSERT_EQ(answer_card(*card, "accept")["ok"], true);
  ASSERT_TRUE(test::eventually([&] { return !tool_calls().empty(); }));

  ASSERT_TRUE(desktop_->kill(SIGKILL));
  desktop_->wait();
  desktop_.reset();
  EXPECT_FALSE(chat.answer()) << "the terminal gets no answer from a killed program";
  set_mode("");
  ASSERT_NO_FATAL_FAILURE(start());
  // The saved connections load at start, closing what the killed program left submitting.
  std::vector<std::string> rows;
  EXPECT_TRUE(test::eventually([&] {
    rows = action_rows();
    return rows.size() == 1 && rows[0].starts_with("create_item approved unknown ");
  })) << (rows.empty() ? "no rows" : rows[0]);
  EXPECT_EQ(tool_calls().size(), 1u) << "nothing is sent again";
}

}  // namespace
}  // namespace tavrin::e2e
