// A named Google operation in a chat turn on the real pinned runtime: the scripted model calls
// tavrin.execute with gmail.+triage, the runtime's tool server (`Tavrin mcp`) reads the account's sealed
// Gmail grant and lists the mailbox of a loopback Google that keeps Google's own hosts, and the summaries
// travel back through the runtime to the model.
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/turn/chunk_sink.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/turn/turn.hpp"
#include "core/runtime.hpp"
#include "database/app/secret_store.hpp"
#include "e2e/chat_harness.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/fake_google_workspace.hpp"
#include "integrations/google/tokens.hpp"
#include "platform/account_context.hpp"
#include "support/peer.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponses;

TEST(GoogleHelpersInAChat, TheAgentTriagesTheMailbox) {
  std::string why;
  ChatWorld* world = ChatWorld::get(why);
  if (world == nullptr) TAVRIN_PEER_MISSING(why);
  world->model().clear();
  const std::size_t first = world->model().requests().size();
  auto account = platform::current_account_id();
  ASSERT_TRUE(account) << account.error().what();

  test::FakeGoogle google;
  test::serve_fake_mailbox(google.server(), {{.id = "m1", .from = "Ann <ann@example.com>", .subject = "Plans"},
                                             {.id = "m2", .from = "Bob <bob@example.com>", .subject = "Lunch?"}});
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const integrations::google::GoogleToken token{
      .refresh_token = "1//refresh", .access_token = "ya29.chat", .expires_at = now + 3600, .email = "alice@example.com",
      .client_id = "client", .client_secret = "secret",
      .granted_scopes = "https://www.googleapis.com/auth/gmail.modify openid email"};
  database::app::AppSecretStore secrets(world->database());
  ASSERT_TRUE(run_current_thread(secrets.set_secret("auth.google.gmail",
                                                    integrations::google::write_google_token_json(token).value())));
  const fs::path ca = world->root() / "google-ca.pem";
  std::ofstream(ca) << google.server().certificate_pem();

  ChatRuntimeOptions options{.own_tools_env = std::vector<std::pair<std::string, std::string>>{
                                 {"TAVRIN_PROFILE_KEY", *account},
                                 {"TAVRIN_RESOLVE", google.resolve_entries()},
                                 {"TAVRIN_EXTRA_CA_FILE", ca.string()}}};
  ChatRuntime runtime(*world, "full-access", std::move(options));
  world->model().push(
      ScriptedResponses::namespaced_call("mcp__tavrin", "tavrin_execute", {{"method", "gmail.+triage"}}, "call_triage"));
  world->model().push(ScriptedResponses::text("Two unread: Plans and Lunch?"));

  auto outcome = runtime.run_text_turn("What is unread?");
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "Two unread: Plans and Lunch?");

  const auto bodies = world->model().bodies();
  ASSERT_EQ(bodies.size(), first + 2);
  // The runtime hands the tool's text back among its content items.
  const std::string output = function_call_output(bodies[first + 1], "call_triage");
  json triage;
  const json items = json::parse(output, nullptr, false);
  for (const json& item : items.is_array() ? items : json::array()) {
    const json text = json::parse(item.value("text", ""), nullptr, false);
    if (text.is_object()) triage = text;
  }
  ASSERT_TRUE(triage.is_object()) << output;
  EXPECT_EQ(triage["count"], 2);
  EXPECT_EQ(triage["messages"][0]["from"], "Ann <ann@example.com>");
  EXPECT_EQ(triage["messages"][1]["subject"], "Lunch?");
  bool listed = false;
  for (const auto& request : google.server().requests())
    listed = listed || (request.path == "/gmail/v1/users/me/messages" && request.header("Authorization") == "Bearer ya29.chat");
  EXPECT_TRUE(listed);
  ASSERT_TRUE(run_current_thread(secrets.remove_secret("auth.google.gmail")));
}

}  // namespace
}  // namespace tavrin::e2e
