// The to-do extraction in the desktop program itself, over tavrin-bridge: a signed-in profile without
// a Google connection runs nothing and says nothing; with Google connected to the Google fake and a
// provider on loopback as the default target, a sync's cached mail becomes suggestions the list shows.
#include <chrono>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_chat_completion.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/fake_google_workspace.hpp"
#include "fakes/fake_http_server.hpp"
#include "integrations/google/tokens.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace radar_extraction_e2e {

namespace fs = std::filesystem;
using nlohmann::json;

class RadarExtractionDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = make_private_root("radar-extraction-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
  }
  void TearDown() override {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(20));
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  void start(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = desktop_environment(root_, std::nullopt);
    for (const auto& [name, value] : extra) env[name] = value;
    auto child = start_desktop_program(root_, env, root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  // A stored Google token of the profile for `service`, as the token store writes it.
  void store_google_token(const char* service) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    integrations::google::GoogleToken token{.refresh_token = "1//r", .access_token = "ya29.radar",
                                            .expires_at = now + 3600, .email = "alice@example.com",
                                            .client_id = "c", .client_secret = "s", .granted_scopes = std::nullopt};
    auto text = integrations::google::write_google_token_json(token);
    ASSERT_TRUE(text) << text.error().what();
    const std::map<std::string, std::string> env{{"HOME", (root_ / "home").string()},
                                                 {"XDG_DATA_HOME", (root_ / "data").string()},
                                                 {"XDG_CONFIG_HOME", (root_ / "config").string()}};
    Status stored = test::store_profile_secret(env, "u1", "auth.google." + std::string(service), *text);
    ASSERT_TRUE(stored) << stored.error().what();
  }
  json result(const std::vector<std::string>& args) {
    json answer = bridge_answer(root_, args);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("result", json());
  }

  fs::path root_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_F(RadarExtractionDesktop, WithoutGoogleExtractNowAnswersZerosAndEmitsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto events = listen_to_program_events(root_);
  ASSERT_TRUE(events) << events.error().what();
  EXPECT_EQ(result({"radar_todos_extract_now"}).dump(),
            R"({"added":0,"error":null,"expired":0,"failed":0,"fulfilledExpired":0,"pending":0,"processed":0,)"
            R"("skipped":0,"updated":0})");
  quit_desktop_program(root_, desktop_, std::chrono::seconds(20));
  (void)events->wait();
  const std::string heard = read_file(root_ / "events.log").value_or("");
  EXPECT_EQ(heard.find("radar:todos-changed"), std::string::npos) << heard;
}

// An OpenAI-compatible provider that finds the one ask of the mail about the deck and nothing elsewhere.
test::FakeReply deck_provider_reply(const test::RecordedRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  const bool deck = !body.is_discarded() && body["messages"].size() > 1 &&
                    body["messages"][1].value("content", "").find("send the deck by Friday") != std::string::npos;
  return test::chat_completion_reply(
      request, deck ? R"([{"type":"ask","title":"Send Nadia the deck","person":"Nadia",)"
                      R"("person_email":"nadia@example.com","date":null,"confidence":0.9,)"
                      R"("evidence":"send the deck by Friday"}])"
                    : "[]");
}

TEST_F(RadarExtractionDesktop, WithGoogleConnectedTheSyncedMailBecomesASuggestionTheListShows) {
  ASSERT_NO_FATAL_FAILURE(store_google_token("gmail"));
  ASSERT_NO_FATAL_FAILURE(store_google_token("calendar"));
  test::FakeGoogle google;
  const std::string recent = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      3'600'000);
  const std::vector<test::FakeMailMessage> mailbox = {
      {.id = "m1", .from = "Nadia <nadia@example.com>", .subject = "Deck",
       .body = "Hi Alice, could you send the deck by Friday?\r\n", .internal_date = recent, .labels = {"INBOX"}},
      {.id = "m2", .from = "Bob <bob@example.com>", .subject = "Photos",
       .body = "Thought you'd like these photos.\r\n", .internal_date = recent, .labels = {"INBOX"}}};
  google.server().on("GET", "/gmail/v1/users/me/profile",
                     {.body = R"({"emailAddress":"alice@example.com","historyId":"1000"})"});
  google.server().on("GET", "/calendar/v3/calendars/primary/events", {.body = R"({"items":[]})"});
  test::serve_fake_mailbox(google.server(), mailbox);
  test::serve_fake_gmail_batch(google.server(), mailbox);
  const fs::path ca = root_ / "google-ca.pem";
  ASSERT_TRUE(atomic_write_file(ca, google.server().certificate_pem()));

  test::FakeHttpServer provider;
  provider.on("POST", "/v1/chat/completions", deck_provider_reply);
  ASSERT_NO_FATAL_FAILURE(start({{"TAVRIN_RESOLVE", google.resolve_entries()},
                                 {"TAVRIN_EXTRA_CA_FILE", ca.string()},
                                 {"TAVRIN_TIMINGS", R"({"memory_radar_start_delay_ms":3600000})"}}));
  auto events = listen_to_program_events(root_);
  ASSERT_TRUE(events) << events.error().what();
  ASSERT_EQ(bridge_answer(root_, {"upsert_provider", acme_provider(provider.url("/v1")).dump()}).value("ok", false),
            true);
  result({"set_default_target", R"({"target":"acme:up-model"})"});

  // The sync fills the cache and queues the after-sync extraction, which asks the provider.
  const json report = result({"radar_sync_now"});
  ASSERT_EQ(report.value("ok", false), true) << report.dump();
  const json added = json::parse(R"({"added":1,"updated":0})");
  const json none = json::parse(R"({"added":0,"updated":0})");
  ASSERT_TRUE(test::eventually([&] { return program_events_named(root_, "radar:todos-changed").size() >= 2; }))
      << read_file(root_ / "events.log").value_or("") << read_file(root_ / "desktop.err").value_or("");
  EXPECT_EQ(program_events_named(root_, "radar:todos-changed"), (std::vector<json>{added, none}));

  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::size_t deck = 0;
  for (const auto& request : requests) {
    const json body = json::parse(request.body);
    EXPECT_EQ(body["model"], "up-model");
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 3'266u);
    const std::string source = body["messages"][1]["content"];
    EXPECT_TRUE(source.starts_with("<source>\nToday: ")) << source;
    if (source.find("could you send the deck by Friday?") != std::string::npos) ++deck;
  }
  EXPECT_EQ(deck, 1u);

  const json listed = result({"radar_list_todos"});
  ASSERT_EQ(listed["todos"].size(), 1u) << listed.dump();
  const json& todo = listed["todos"][0];
  EXPECT_EQ(todo["title"], "Send Nadia the deck");
  EXPECT_EQ(todo["status"], "suggested");
  EXPECT_EQ(todo["kind"], "ask");
  EXPECT_EQ(todo["personEmail"], "nadia@example.com");
  EXPECT_EQ(todo["threadId"], "t-m1");

  // Asked again at once: every source was looked at and none changed, so nothing goes to the provider,
  // and the run still tells the interface its list may have changed.
  EXPECT_EQ(result({"radar_todos_extract_now"}).dump(),
            R"({"added":0,"error":null,"expired":0,"failed":0,"fulfilledExpired":0,"pending":0,"processed":0,)"
            R"("skipped":0,"updated":0})");
  EXPECT_EQ(provider.requests().size(), 2u);
  quit_desktop_program(root_, desktop_, std::chrono::seconds(20));
  (void)events->wait();
  EXPECT_EQ(program_events_named(root_, "radar:todos-changed"), (std::vector<json>{added, none, none}));
}

}  // namespace radar_extraction_e2e
}  // namespace tavrin::e2e
