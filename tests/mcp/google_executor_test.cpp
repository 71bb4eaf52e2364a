// Running Discovery methods end to end against a loopback Google that keeps Google's own hosts: the
// registry, the resolution and its scope check, the arguments object, paging, the token refresh before
// the first request, and the method description.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/service_request.hpp"
#include "core/files.hpp"
#include "fakes/fake_google.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/tokens.hpp"
#include "google_api_fixture.hpp"
#include "integrations/google/executor.hpp"
#include "integrations/google/schema.hpp"
#include "mcp/google_stack.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {
using namespace integrations::google;

using nlohmann::json;
namespace google = integrations::google;

constexpr std::uint64_t kExecutorNow = test_support::kGoogleApiNow;

struct ExecutorFixture : test_support::GoogleApiFixture {
  // The cache files' times are the file system's: the Discovery side reads the real time, moved by hand.
  std::shared_ptr<test::ManualClock> discovery_clock = std::make_shared<test::ManualClock>();
  std::vector<std::chrono::milliseconds> pauses;

  ExecutorFixture() {
    api->discovery.clock = discovery_clock;
    api->pause = [this](std::chrono::milliseconds delay) -> Task<void> {
      pauses.push_back(delay);
      co_return;
    };
  }

  Result<json> call(std::string service, std::vector<std::string> path, std::string method, json arguments) {
    return run_current_thread(
        call_google_method(*api, std::move(service), std::move(path), std::move(method), std::move(arguments)));
  }
};

TEST(GoogleMethodCall, PagesFollowTheNextPageTokenUpToTheLimit) {
  ExecutorFixture f;
  f.store_token(google::GoogleService::gmail, kExecutorNow + 3600);
  f.google.server().on("GET", "/gmail/v1/users/me/messages", [](const test::RecordedRequest& request) {
    const auto at = request.target.find("pageToken=");
    const std::string page = at == std::string::npos ? "0" : request.target.substr(at + 10);
    return test::FakeReply{.body = json{{"messages", json::array({{{"id", "m" + page}}})},
                                        {"nextPageToken", std::to_string(std::stoi(page) + 1)}}
                                       .dump()};
  });
  auto pages = f.call("gmail", {"users", "messages"}, "list",
                      {{"params", {{"userId", "me"}, {"fields", "messages(id)"}}}, {"page_all", true}, {"page_limit", 3}});
  ASSERT_TRUE(pages) << pages.error().what();
  ASSERT_EQ(pages->size(), 3u) << pages->dump();
  EXPECT_EQ((*pages)[2].at("messages")[0].at("id"), "m2");
  const auto sent = f.requests_to("/gmail/v1/users/me/messages");
  ASSERT_EQ(sent.size(), 3u) << "no fourth page";
  EXPECT_EQ(sent[0].target, "/gmail/v1/users/me/messages?fields=messages%28id%29%2CnextPageToken");
  EXPECT_EQ(sent[2].target, "/gmail/v1/users/me/messages?fields=messages%28id%29%2CnextPageToken&pageToken=2");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ya29.stored");
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(100))))
      << "the default pause, between pages only";

  // One page, not an array, without paging; "true" as text is no paging either.
  auto single = f.call("gmail", {"users", "messages"}, "list", {{"params", {{"userId", "me"}}}, {"page_all", "true"}});
  ASSERT_TRUE(single) << single.error().what();
  EXPECT_TRUE(single->is_object());
  // A limit of 2^32 + 1 wraps to one page.
  auto wrapped = f.call("gmail", {"users", "messages"}, "list",
                        {{"params", {{"userId", "me"}}}, {"page_all", true}, {"page_limit", 4294967297ull}});
  ASSERT_TRUE(wrapped) << wrapped.error().what();
  EXPECT_EQ(wrapped->size(), 1u);
}

// Where a paged call stops: the first page without a text nextPageToken, the limit as read (a limit that
// is not a non-negative integer is 10), or the first failed page, whose error alone is the answer.
TEST(GoogleMethodCall, PagingStopsAtTheTokenTheLimitOrTheFirstFailure) {
  using std::chrono::milliseconds;
  auto page = [](json next) {
    json body{{"messages", json::array()}};
    if (!next.is_discarded()) body["nextPageToken"] = std::move(next);
    return test::FakeReply{.body = body.dump()};
  };
  const test::FakeReply last = page(json(json::value_t::discarded));
  const test::FakeReply failed{.status = 500, .body = R"({"error":{"code":500,"message":"Backend Error"}})"};
  const struct Case {
    const char* what;
    json extra;  // added to {"params": {"userId": "me"}, "page_all": true}
    std::vector<test::FakeReply> replies;  // by request, the last one repeated
    std::size_t requests;
    std::string error;  // empty: an array of one page per request
    std::vector<milliseconds> pauses;
  } cases[] = {
      {"an empty token is a token", json::object(), {page(""), last}, 2, "", {milliseconds(100)}},
      {"a number ends the paging", json::object(), {page(5)}, 1, "", {}},
      {"null ends the paging", json::object(), {page(nullptr)}, 1, "", {}},
      {"a failed second page", json::object(), {page("t"), failed}, 2, "Google API error 500: Backend Error",
       {milliseconds(100)}},
      {"limit 0", {{"page_limit", 0}}, {page("t")}, 1, "", {}},
      {"limit 1", {{"page_limit", 1}}, {page("t")}, 1, "", {}},
      {"limit -1", {{"page_limit", -1}}, {page("t")}, 10, "", std::vector<milliseconds>(9, milliseconds(100))},
      {"limit 2.5", {{"page_limit", 2.5}}, {page("t")}, 10, "", std::vector<milliseconds>(9, milliseconds(100))},
      {"limit as text", {{"page_limit", "5"}}, {page("t")}, 10, "", std::vector<milliseconds>(9, milliseconds(100))},
      {"no pause", {{"page_limit", 3}, {"page_delay_ms", 0}}, {page("t")}, 3, "", {}},
      {"a negative pause", {{"page_limit", 2}, {"page_delay_ms", -5}}, {page("t")}, 2, "", {milliseconds(100)}},
      {"a given pause", {{"page_limit", 3}, {"page_delay_ms", 7}}, {page("t")}, 3, "", {milliseconds(7), milliseconds(7)}},
      {"the longest pause the timer counts", {{"page_limit", 2}, {"page_delay_ms", 18446744073709551615ull}}, {page("t")},
       2, "", {std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration::max())}},
  };
  for (const Case& c : cases) {
    ExecutorFixture f;
    f.store_token(google::GoogleService::gmail, kExecutorNow + 3600);
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    f.google.server().on("GET", "/gmail/v1/users/me/messages", [served, replies = c.replies](const test::RecordedRequest&) {
      return replies[std::min(served->fetch_add(1), replies.size() - 1)];
    });
    json arguments{{"params", {{"userId", "me"}}}, {"page_all", true}};
    arguments.update(c.extra);
    auto pages = f.call("gmail", {"users", "messages"}, "list", arguments);
    const auto sent = f.requests_to("/gmail/v1/users/me/messages");
    EXPECT_EQ(sent.size(), c.requests) << c.what;
    EXPECT_EQ(f.pauses, c.pauses) << c.what;
    if (!c.error.empty()) {
      ASSERT_FALSE(pages) << c.what;
      EXPECT_EQ(pages.error().what(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(pages) << c.what << ": " << pages.error().what();
    EXPECT_EQ(pages->size(), c.requests) << c.what;
    if (std::string_view(c.what) == "an empty token is a token") {
      EXPECT_EQ(sent.at(1).target, "/gmail/v1/users/me/messages?pageToken=");
    }
  }

  // Paging never writes the output file: an answer that is not text fails as it would without one.
  ExecutorFixture f;
  f.store_token(google::GoogleService::gmail, kExecutorNow + 3600);
  f.google.server().on("GET", "/gmail/v1/users/me/messages", {.body = "\xff\xfe"});
  const auto output = f.cache.path() / "page.bin";
  auto binary = f.call("gmail", {"users", "messages"}, "list",
                       {{"params", {{"userId", "me"}}}, {"page_all", true}, {"output_path", output.string()}});
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().what(), std::string("Binary response returned without output_path"));
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(GoogleMethodCall, RefusalsComeInOrderBeforeAnythingIsSent) {
  ExecutorFixture f;  // nothing stored: the token step would say "gmail is not connected"
  struct Case {
    std::vector<std::string> path;
    std::string method;
    json arguments;
    std::string error;
  } cases[] = {
      {{"users", "messages"}, "list", {{"params", json::array()}}, "'params' must be a JSON object"},
      {{"users", "messages"}, "list", {{"params", nullptr}}, "'params' must be a JSON object"},
      {{"users", "messages"}, "list", json::object(), "Required parameter 'userId' is missing. Provide it via params."},
      {{"users", "messages"}, "list", {{"params", {{"userId", "me"}, {"key", "k"}}}},
       "Unknown parameter 'key' for method gmail.users.messages.list"},
      {{"users", "messages"}, "insert", {{"params", {{"userId", "me"}}}},
       "Method 'users.messages.insert' requires scopes outside the current 'gmail' auth bundle"},
      {{"users", "messages"}, "trash", json::object(), "Method 'users.messages.trash' not found"},
      {{"users", "drafts"}, "list", json::object(), "Resource 'users.drafts' not found"},
      {{"labels"}, "list", json::object(), "Resource 'labels' not found"},
      {{}, "list", json::object(), "Method path must include at least one resource"},
      {{"users", "messages"}, "list", {{"params", {{"userId", "me"}}}}, "gmail is not connected"},
  };
  for (const Case& c : cases) {
    auto outcome = f.call("gmail", c.path, c.method, c.arguments);
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error().what(), c.error);
  }
  auto unknown = f.call("Gmail", {"users"}, "getProfile", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "Unknown Google Workspace service: Gmail");
  EXPECT_EQ(f.google.server().requests().size(), 1u) << "only the one Discovery download";
}

TEST(GoogleMethodCall, ATokenAboutToExpireIsRefreshedOnceFirstAndErrorsPassThrough) {
  ExecutorFixture f;
  f.store_token(google::GoogleService::gmail, kExecutorNow + 30);
  f.google.server().on("POST", "/token", {.body = R"({"access_token":"ya29.fresh","expires_in":3599})"});
  f.google.server().on("GET", "/gmail/v1/users/me/messages/nope",
                       {.status = 404, .body = R"({"error":{"code":404,"message":"Requested entity was not found."}})"});
  auto missing = f.call("gmail", {"users", "messages"}, "get", {{"params", {{"userId", "me"}, {"id", "nope"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "Google API error 404: Requested entity was not found.");
  auto requests = f.google.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/token") << "the refresh comes before the API request";
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer ya29.fresh");
  EXPECT_NE(requests[1].body.find("grant_type=refresh_token"), std::string::npos);

  // The refreshed token is stored: the next call sends no second refresh.
  (void)f.call("gmail", {"users", "messages"}, "get", {{"params", {{"userId", "me"}, {"id", "nope"}}}});
  EXPECT_EQ(f.requests_to("/token").size(), 1u);
}

TEST(GoogleMethodCall, TheDocumentIsCachedAsServedAndServesWithoutTheNetwork) {
  ExecutorFixture f;
  f.store_token(google::GoogleService::drive, kExecutorNow + 3600);
  f.google.server().on("GET", "/drive/v3/about", {.body = R"({"kind":"drive#about"})"});
  auto about = f.call("drive", {"about"}, "get", json::object());
  ASSERT_TRUE(about) << about.error().what();
  EXPECT_EQ(*about, json({{"kind", "drive#about"}}));
  EXPECT_EQ(read_file(f.cache.path() / "drive_v3.json").value(), test::FakeGoogle::discovery_document("drive"));

  // A new process's registry, the Discovery service gone: the day-old file still serves.
  f.api->registry = std::make_shared<DiscoveryRegistry>();
  f.api->discovery.public_discovery_origin = "https://127.0.0.1:1";
  f.api->discovery.service_discovery_origin = "https://127.0.0.1:1";
  f.discovery_clock->advance(std::chrono::hours(24));
  auto again = run_current_thread(google_service_document(*f.api, "drive"));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->document->name, "drive");
}

TEST(GoogleMethodCall, TheRegistryServesADayThenLoadsAgainAndKeepsNoFallback) {
  ExecutorFixture f;
  auto first = run_current_thread(google_service_document(*f.api, "calendar"));
  ASSERT_TRUE(first) << first.error().what();
  // The cache file would serve too: make every load go to the network, which is then gone.
  std::filesystem::remove(f.cache.path() / "calendar_v3.json");
  f.api->discovery.public_discovery_origin = "https://127.0.0.1:1";
  f.api->discovery.service_discovery_origin = "https://127.0.0.1:1";
  f.discovery_clock->advance(std::chrono::seconds(86'400));
  auto at_a_day = run_current_thread(google_service_document(*f.api, "calendar"));
  ASSERT_TRUE(at_a_day) << at_a_day.error().what();
  EXPECT_EQ(at_a_day->document, first->document) << "the same shared document, from memory";
  auto tools_read = run_current_thread(make_google_stack(f.api)->load_google_service("calendar"));
  ASSERT_TRUE(tools_read) << tools_read.error().what();
  EXPECT_EQ(*tools_read, first->document) << "the agent's tools read that document too, not a copy of it";
  f.discovery_clock->advance(std::chrono::nanoseconds(1));
  auto stale = run_current_thread(google_service_document(*f.api, "calendar"));
  ASSERT_FALSE(stale) << "a stale entry is never served";
  EXPECT_EQ(stale.error().what(), std::string("Could not connect to the service; check your network and TLS configuration"));
}

TEST(GoogleMethodSchema, TheWorkedExample) {
  auto demo = parse_rest_description(test::FakeGoogle::discovery_document("demo"));
  ASSERT_TRUE(demo) << demo.error().what();
  const json described = google_method_schema(*demo, demo->resources.at("items").methods.at("insert"));
  EXPECT_EQ(described, json::parse(R"({"$defs": {"Item": {"properties": {"children": {"items": {"$ref": "#/$defs/Item"}, "type": "array"},
 "name": {"description": "Name", "type": "string"}}, "required": ["name"], "type": "object"}},
 "description": null, "flatPath": null, "httpMethod": "POST", "id": "demo.items.insert",
 "parameters": {"alt": {"enum": ["json"], "location": "query", "required": false, "type": "string"},
 "itemId": {"location": "path", "required": true, "type": "string"}},
 "path": "items", "request": {"$ref": "#/$defs/Item"}, "response": {"$ref": "#/$defs/Item"},
 "scopes": ["s1"], "supportsMediaDownload": false, "supportsMediaUpload": false})"));
}

TEST(GoogleMethodSchema, UnknownReferencesFallBackAndNamesAreEscaped) {
  auto document = parse_rest_description(R"({"name": "x", "version": "v1",
    "schemas": {"a/b~c": {"properties": {"p": {"$ref": "Nowhere", "type": "string", "description": "d"},
                                         "q": {"items": {"$ref": "a/b~c", "type": "string"}}}}},
    "resources": {"r": {"methods": {"m": {"request": {"$ref": "Gone"}, "response": {"$ref": "a/b~c"},
                                          "parameters": {"key": {}, "uploadType": {}, "n": {}}}}}}})");
  ASSERT_TRUE(document) << document.error().what();
  const json described = google_method_schema(*document, document->resources.at("r").methods.at("m"));
  EXPECT_EQ(described.at("request"), nullptr);
  EXPECT_EQ(described.at("response"), json({{"$ref", "#/$defs/a~1b~0c"}}));
  EXPECT_EQ(described.at("parameters"), json::parse(R"({"n": {"location": null, "required": false, "type": "string"}})"));
  EXPECT_EQ(described.at("$defs").at("a/b~c").at("properties"),
            json::parse(R"({"p": {"description": "d", "type": "string"}, "q": {"items": {"$ref": "#/$defs/a~1b~0c"}, "type": "object"}})"));
}

}  // namespace
}  // namespace tavrin::mcp
