// The named Google operations end to end: the helper tables over the executor's method call, against a
// loopback Google that keeps Google's own hosts (its Discovery documents, its token endpoint and the
// Gmail, Calendar and Drive endpoints the operations call).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "fakes/fake_google_workspace.hpp"
#include "google_api_fixture.hpp"
#include "integrations/google/calendar.hpp"
#include "integrations/google/drive.hpp"
#include "integrations/google/gmail.hpp"
#include "mcp/google_stack.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;
namespace google = integrations::google;

// The stack a process builds, its helper families registered, with a grant stored for each service.
struct HelperFixture : test_support::GoogleApiFixture {
  std::vector<std::chrono::steady_clock::duration> waits;
  std::shared_ptr<GoogleStack> stack;

  HelperFixture() {
    google::GoogleHelperServices helpers{.clock = clock};
    helpers.wait = [this](std::chrono::steady_clock::duration wait) -> Task<void> {
      waits.push_back(wait);
      clock->advance(wait);
      co_return;
    };
    api->gmail_helpers = google::google_helper_runner(google::gmail_helper_operations, helpers);
    api->calendar_helpers = google::google_helper_runner(google::calendar_helper_operations, helpers);
    api->drive_helpers = google::google_helper_runner(google::drive_helper_operations, helpers);
    stack = make_google_stack(api);
    for (auto service : {google::GoogleService::gmail, google::GoogleService::calendar, google::GoogleService::drive})
      store_token(service, test_support::kGoogleApiNow + 3600, "ya29.helpers");
  }

  ToolOutcome execute(std::string method, json args) {
    return run_current_thread(google_execute(*stack, json{{"method", std::move(method)}, {"args", std::move(args)}}));
  }
};

TEST(GoogleHelperCalls, TriageAndSendOverTheExecutor) {
  HelperFixture f;
  test::serve_fake_mailbox(f.google.server(), {{.id = "m1", .from = "Ann <ann@example.com>", .subject = "Plans"},
                                               {.id = "m2", .from = "Bob <bob@example.com>", .subject = "Lunch?"}});
  auto triage = f.execute("gmail.+triage", json{{"max_results", 5}});
  ASSERT_TRUE(triage) << triage.error().what();
  EXPECT_EQ(*triage, json::parse(R"({"count":2,"messages":[
      {"date":"Tue, 4 Mar 2025 10:00:00 +0000","from":"Ann <ann@example.com>","id":"m1","snippet":"Plans","subject":"Plans","threadId":"t-m1"},
      {"date":"Tue, 4 Mar 2025 10:00:00 +0000","from":"Bob <bob@example.com>","id":"m2","snippet":"Lunch?","subject":"Lunch?","threadId":"t-m2"}]})"));
  const auto listed = f.requests_to("/gmail/v1/users/me/messages");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].target, "/gmail/v1/users/me/messages?maxResults=5&q=is%3Aunread");
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer ya29.helpers");
  EXPECT_EQ(f.requests_to("/gmail/v1/users/me/messages/m1").at(0).target,
            "/gmail/v1/users/me/messages/m1?format=metadata&metadataHeaders=From&metadataHeaders=Subject&metadataHeaders=Date");

  auto sent = f.execute("gmail.+send", json{{"to", "bob@example.com"}, {"subject", "Hi"}, {"body", "Hello"}});
  ASSERT_TRUE(sent) << sent.error().what();
  EXPECT_EQ((*sent)["id"], "sent-1");
  const auto posts = f.requests_to("/gmail/v1/users/me/messages/send");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].body,
            R"({"raw":"VG86IGJvYkBleGFtcGxlLmNvbQ0KU3ViamVjdDogSGkNCkNvbnRlbnQtVHlwZTogdGV4dC9wbGFpbjsgY2hhcnNldD11dGYtOA0KDQpIZWxsbw=="})");

  auto reply = f.execute("gmail.+reply", json{{"message_id", "m2"}, {"body", "Yes"}});
  ASSERT_TRUE(reply) << reply.error().what();
  const json answer = json::parse(f.requests_to("/gmail/v1/users/me/messages/send").at(1).body);
  EXPECT_EQ(answer["threadId"], "t-m2");
  const std::string text(char_view(base64url_decode(answer["raw"].get<std::string>()).value()));
  EXPECT_TRUE(text.starts_with("To: Bob <bob@example.com>\r\nSubject: Re: Lunch?\r\nIn-Reply-To: <m2@mail.example.com>\r\n")) << text;
}

TEST(GoogleHelperCalls, WatchTimesOutOnItsOwnClock) {
  HelperFixture f;
  test::serve_fake_mailbox(f.google.server(), {{.id = "m1", .subject = "Old"}});
  auto watched = f.execute("gmail.+watch", json{{"poll_interval_secs", 1}, {"timeout_secs", 1}});
  ASSERT_TRUE(watched) << watched.error().what();
  EXPECT_EQ(watched->dump(), R"({"count":0,"messages":[],"timedOut":true})");
  EXPECT_EQ(f.waits, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(1)}));
  EXPECT_EQ(f.requests_to("/gmail/v1/users/me/messages").size(), 2u);
}

TEST(GoogleHelperCalls, AgendaAndInsertWithAMeetRequest) {
  HelperFixture f;
  test::serve_fake_calendar(f.google.server());
  auto agenda = f.execute("calendar.+agenda", json::object());
  ASSERT_TRUE(agenda) << agenda.error().what();
  EXPECT_EQ((*agenda)["count"], 2);
  EXPECT_EQ((*agenda)["events"][0]["summary"], "Dentist");
  EXPECT_EQ((*agenda)["events"][1]["calendar"], "Team");
  EXPECT_EQ(f.requests_to("/calendar/v3/calendars/team/events").at(0).target,
            "/calendar/v3/calendars/team/events?maxResults=50&orderBy=startTime&singleEvents=true"
            "&timeMax=2027-01-16T08%3A00%3A00Z&timeMin=2027-01-15T08%3A00%3A00Z");

  auto created = f.execute("calendar.+insert", json::parse(R"({"summary":"Sync","start":"2025-03-04T10:00:00Z",
      "end":"2025-03-04T11:00:00Z","attendees":["b@example.com","a@example.com"],"meet":true})"));
  ASSERT_TRUE(created) << created.error().what();
  EXPECT_EQ((*created)["id"], "ev1");
  const auto inserts = f.requests_to("/calendar/v3/calendars/primary/events");
  const auto& insert = inserts.back();
  EXPECT_EQ(insert.method, "POST");
  EXPECT_EQ(insert.target, "/calendar/v3/calendars/primary/events?conferenceDataVersion=1");
  EXPECT_EQ(json::parse(insert.body)["conferenceData"]["createRequest"]["requestId"], "5393a8d3946ad3c89b84ca7ac20a3300");
}

TEST(GoogleHelperCalls, DriveUploadsAFormTypedByFile) {
  HelperFixture f;
  test::serve_fake_drive(f.google.server());
  test::TempDir dir;
  const std::filesystem::path pdf = dir.path() / "report.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
  auto uploaded = f.execute("drive.+upload", json{{"file_path", pdf.string()}, {"parent", "folder-1"}});
  ASSERT_TRUE(uploaded) << uploaded.error().what();
  EXPECT_EQ(*uploaded, json({{"id", "F1"}, {"mimeType", "application/pdf"}, {"name", "report.pdf"}}));
  const auto sent = f.requests_to("/upload/drive/v3/files").at(0);
  EXPECT_EQ(sent.target, "/upload/drive/v3/files?fields=id%2Cname%2CmimeType%2Csize%2CwebViewLink%2Cparents&uploadType=multipart");
  EXPECT_TRUE(sent.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(sent.body.find(R"({"name":"report.pdf","parents":["folder-1"]})"), std::string::npos);
  EXPECT_NE(sent.body.find("Content-Type: application/pdf\r\n\r\n%PDF-1.4"), std::string::npos);

  // A file whose name reads like an option of "file" uploads like any other and leaves nothing behind.
  std::ofstream(dir.path() / "-C") << "plain words\n";
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto option_like = f.execute("drive.+upload", json{{"file_path", "-C"}});
  std::filesystem::current_path(before);
  ASSERT_TRUE(option_like) << option_like.error().what();
  EXPECT_EQ(*option_like, json({{"id", "F1"}, {"mimeType", "text/plain"}, {"name", "-C"}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "magic.mgc"));
}

}  // namespace
}  // namespace tavrin::mcp

namespace tavrin::mcp {
namespace {

using nlohmann::json;
namespace google = integrations::google;

// The program's own registration: `Tavrin mcp` runs the operations against the loopback Google.
TEST(McpSdkGoogleHelpers, TheProgramRunsTheNamedOperations) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
  test_support::ProgramGoogleProfile profile;
  test::FakeGoogle fake;
  test::serve_fake_mailbox(fake.server(), {{.id = "m1", .from = "Ann <ann@example.com>", .subject = "Plans"}});
  test::serve_fake_calendar(fake.server());
  test::serve_fake_drive(fake.server());
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<std::pair<google::GoogleService, google::GoogleToken>> tokens;
  for (auto service : {google::GoogleService::gmail, google::GoogleService::calendar, google::GoogleService::drive}) {
    tokens.push_back({service, {.refresh_token = "1//refresh", .access_token = "ya29.program", .expires_at = now + 3600,
                                .email = "alice@example.com", .client_id = "client", .client_secret = "secret",
                                .granted_scopes = std::string(google::google_bundle_scope(service)) + " openid email"}});
  }
  profile.store_tokens(tokens);
  const std::filesystem::path pdf = profile.home() / "report.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";

  auto env = profile.environment(fake);
  env["UPLOAD_FILE"] = pdf.string();
  const test::ProgramRun run = sdk->drive("tests/mcp/google_helpers_sdk_client.mjs", env);
  ASSERT_EQ(run.status, 0u) << run.err << run.out;
  const json summary = json::parse(run.out);
  EXPECT_EQ(summary["triage"]["count"], 1);
  EXPECT_EQ(summary["triage"]["messages"][0]["from"], "Ann <ann@example.com>");
  EXPECT_EQ(summary["send"]["id"], "sent-1");
  EXPECT_EQ(summary["insert"]["conferenceData"]["createRequest"]["requestId"], "5393a8d3946ad3c89b84ca7ac20a3300");
  EXPECT_EQ(summary["upload"], json({{"id", "F1"}, {"mimeType", "application/pdf"}, {"name", "report.pdf"}}));
  EXPECT_EQ(summary["unknown"], "Error: Unknown helper: gmail.+archive");
  bool sent_raw = false;
  for (const auto& request : fake.server().requests()) {
    if (request.path == "/gmail/v1/users/me/messages/send")
      sent_raw = request.body ==
                 R"({"raw":"VG86IGJvYkBleGFtcGxlLmNvbQ0KU3ViamVjdDogSGkNCkNvbnRlbnQtVHlwZTogdGV4dC9wbGFpbjsgY2hhcnNldD11dGYtOA0KDQpIZWxsbw=="})";
  }
  EXPECT_TRUE(sent_raw);
}

}  // namespace
}  // namespace tavrin::mcp
