// The Gmail batch request body and the mapping of a multipart/mixed answer back to the requested ids.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_google_workspace.hpp"
#include "google_fixture.hpp"
#include "integrations/google/gmail_batch.hpp"
#include "integrations/google/tokens.hpp"
#include "support/log_capture.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;

std::string part(std::string_view content_id, std::string_view http) {
  std::string out = "--b\r\nContent-Type: application/http\r\n";
  if (!content_id.empty()) out += "Content-ID: " + std::string(content_id) + "\r\n";
  return out + "\r\n" + std::string(http) + "\r\n";
}

std::string ok_message(std::string_view id) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"id\":\"" + std::string(id) + "\"}";
}

// Each entry as its message id or its error text.
std::vector<std::string> outcome(const std::vector<GmailFetchEntry>& entries) {
  std::vector<std::string> out;
  for (const GmailFetchEntry& e : entries) {
    out.push_back(e.ok() ? "msg " + e.message()["id"].get<std::string>() : e.error());
  }
  return out;
}

TEST(GmailBatch, BodyIsOneEmbeddedGetPerId) {
  EXPECT_EQ(build_gmail_batch_body({"A", "B"}, "batch_radar", "full"),
            "--batch_radar\r\nContent-Type: application/http\r\nContent-ID: <item-0>\r\n\r\n"
            "GET /gmail/v1/users/me/messages/A?format=full\r\n\r\n"
            "--batch_radar\r\nContent-Type: application/http\r\nContent-ID: <item-1>\r\n\r\n"
            "GET /gmail/v1/users/me/messages/B?format=full\r\n\r\n--batch_radar--\r\n");
  EXPECT_EQ(parse_multipart_boundary("multipart/mixed; BOUNDARY=\"batch_x\""), "batch_x");
  EXPECT_EQ(parse_multipart_boundary("multipart/mixed; charset=utf-8"), std::nullopt);
  EXPECT_EQ(normalize_line_endings("a\r\nb\rc\n"), "a\nb\nc\n");
}

TEST(GmailBatch, AnswersAreMappedBackByContentId) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"reordered, with a preamble",
       "preamble\r\n" + part("<response-item-2>", ok_message("c")) + part("<response-item-0>", ok_message("a")) +
           part("<response-item-1>", ok_message("b")) + "--b--",
       {"msg a", "msg b", "msg c"}},
      {"missing and duplicated parts",
       part("<response-item-1>", ok_message("b")) + part("<response-item-1>", ok_message("b2")) + "--b--",
       {"msg b2", "msg b", "missing from gmail batch response"}},
      {"no Content-ID: by position",
       part("", ok_message("a")) + part("", ok_message("b")) + part("", ok_message("c")) + "--b--",
       {"msg a", "msg b", "msg c"}},
      {"embedded 404, 429 and 503",
       part("<response-item-0>", "HTTP/1.1 404 Not Found\r\n\r\n{\"error\":{\"code\":404,\"message\":\"Not Found\"}}") +
           part("<response-item-1>", "HTTP/1.1 429 Too Many\r\n\r\n{\"error\":{\"code\":429,\"status\":\"x\"}}") +
           part("<response-item-2>", "HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n") + "--b--",
       {"Google API error 404: Not Found", "Google API error 429: {\"code\":429,\"status\":\"x\"}",
        "Google API error 503: HTTP 503"}},
      {"error inside a 200, bad status line, no inner HTTP",
       part("<response-item-0>", "HTTP/1.1 200 OK\r\n\r\n{\"error\":{}}") +
           part("<response-item-1>", "HTTP/1.1 OK\r\n\r\n{}") + "--b\r\nContent-ID: <response-item-2>\r\n--b--",
       {"Google API error 200: Unknown error", "gmail batch part bad status line: HTTP/1.1 OK",
        "gmail batch part missing inner HTTP"}},
      {"an error code beyond 64 bits gives way to the part's status",
       part("<response-item-0>", "HTTP/1.1 200 OK\r\n\r\n{\"error\":{\"code\":18446744073709551615,\"message\":\"m\"}}") +
           part("<response-item-1>", "HTTP/1.1 200 OK\r\n\r\n{\"error\":{\"code\":-3,\"message\":\"n\"}}") + "--b--",
       {"Google API error 200: m", "Google API error -3: n", "missing from gmail batch response"}},
  };
  for (const Case& c : cases) {
    auto entries = parse_gmail_batch_response(c.body, "b", ids);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().what();
    EXPECT_EQ(outcome(*entries), c.expected) << c.name;
  }
  for (std::string_view none : {"no delimiter at all", "--b--"}) {
    auto failed = parse_gmail_batch_response(none, "b", ids);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), "gmail batch response had no multipart parts");
  }
}

TEST(GmailBatch, StatusIsReadBackFromErrorTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> status;
  } cases[] = {
      {"Google API error 404: Requested entity was not found.", 404},
      {"Google API error  429 : slow down", 429},
      {"Google API error 503", 503},
      {"Google API error -5: odd", -5},
      {"Google API error +7: odd", 7},
      {"google API error 404: x", std::nullopt},
      {" Google API error 404: x", std::nullopt},
      {"Google API error abc: x", std::nullopt},
      {"gmail batch HTTP 500: oops", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(google_error_status(c.text), c.status) << c.text;
}

}  // namespace
}  // namespace tavrin::integrations::google

// Over HTTPS against the Google fake: one request for the well-formed ids, its answers out of order.
namespace tavrin::integrations::google {
namespace {

TEST(GmailBatchTransport, OneRequestPerChunkMappedBackFromTheFake) {
  test_support::GoogleFixture fixture;
  GoogleToken token{.refresh_token = "r", .access_token = "ya29.batch", .expires_at = test_support::kNow + 3600,
                    .email = "alice@example.com", .client_id = "c", .client_secret = "s", .granted_scopes = std::nullopt};
  fixture.store->values[google_token_key(GoogleService::gmail)] = *write_google_token_json(token);
  fixture.services.gmail_api_origin = fixture.google.url("");
  tavrin::test::serve_fake_gmail_batch(fixture.google,
                                       {{.id = "m1", .from = "Ann <ann@example.com>", .subject = "One"},
                                        {.id = "m2", .from = "Bob <bob@example.com>", .subject = "Two"},
                                        {.id = "m3", .from = "Cy <cy@example.com>", .subject = "Three"}},
                                       {.statuses = {{"m2", 429}}, .missing = {"m3"}});
  GmailBatchTransport transport(fixture.services, {});
  auto entries = run_current_thread(transport.fetch_gmail_batch({"m1", "m2", "bad-id", "m3", "m404"}, "full"));
  ASSERT_TRUE(entries) << entries.error().what();
  EXPECT_EQ(outcome(*entries), (std::vector<std::string>{"msg m1", "Google API error 429: Rate Limit Exceeded",
                                                         "missing from gmail batch response",
                                                         "Google API error 404: Requested entity was not found.",
                                                         "gmail batch: rejected malformed message id"}));
  ASSERT_EQ(fixture.google.requests().size(), 1u);
  const auto sent = fixture.google.requests()[0];
  EXPECT_EQ(sent.body, build_gmail_batch_body({"m1", "m2", "m3", "m404"}, "batch_radar", "full"));
  EXPECT_EQ(sent.header("Authorization"), "Bearer ya29.batch");
  EXPECT_EQ(sent.header("Content-Type"), "multipart/mixed; boundary=batch_radar");

  EXPECT_EQ(run_current_thread(transport.fetch_gmail_batch({}, "full"))->size(), 0u);
  EXPECT_EQ(fixture.google.requests().size(), 1u);

  test_support::GoogleFixture failing;
  failing.store->values[google_token_key(GoogleService::gmail)] = *write_google_token_json(token);
  failing.services.gmail_api_origin = failing.google.url("");
  failing.google.on("POST", "/batch/gmail/v1", {.status = 500, .body = "oops"});
  GmailBatchTransport broken(failing.services, {});
  auto failed = run_current_thread(broken.fetch_gmail_batch({"m1"}, "full"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "gmail batch HTTP 500: oops");

  // The excerpt of a long error body is cut at 300 characters, not bytes.
  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += "\u00e9";
  failing.google.on("POST", "/batch/gmail/v1", {.status = 503, .body = long_body});
  auto cut = run_current_thread(broken.fetch_gmail_batch({"m1"}, "full"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().what(), "gmail batch HTTP 503: " + long_body.substr(0, 600));

  // A body with a byte that is no UTF-8 is still read as text, that byte as U+FFFD.
  failing.google.on("POST", "/batch/gmail/v1", {.status = 400, .body = "Bad \xff request"});
  auto garbled = run_current_thread(broken.fetch_gmail_batch({"m1"}, "full"));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().what(), "gmail batch HTTP 400: Bad \uFFFD request");

  // A redirect is an answer outside 2xx like any other, not followed and not a failed send.
  failing.google.on("POST", "/batch/gmail/v1", {.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}, .body = "moved"});
  auto moved = run_current_thread(broken.fetch_gmail_batch({"m1"}, "full"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().what(), "gmail batch HTTP 302: moved");
}

// The Radar lines logged while it lives, and those of them the terminal (standard error) got.
class SaidLines {
 public:
  SaidLines() {
    EXPECT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log_, terminal_}}));
  }
  ~SaidLines() { shutdown_logging(); }
  std::vector<std::string> logged() const { return radar_lines(log_->lines()); }
  std::vector<std::string> on_terminal() const { return radar_lines(terminal_->lines()); }

 private:
  struct Terminal : tavrin::test::LogCapture {
    bool is_console() const override { return true; }
  };
  static std::vector<std::string> radar_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.starts_with("radar")) out.push_back(line);
    }
    return out;
  }
  std::shared_ptr<tavrin::test::LogCapture> log_ = std::make_shared<tavrin::test::LogCapture>();
  std::shared_ptr<Terminal> terminal_ = std::make_shared<Terminal>();
};

// The single-message fetches of the fallback: which ids were asked for, and how many ran at once.
struct CountingGets {
  std::vector<std::string> asked;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;

  CallGoogleMethod caller() {
    return [this](std::string service, std::vector<std::string> resources, std::string method,
                  json arguments) -> Task<Result<json>> {
      EXPECT_EQ(service + " " + resources.at(0) + "." + resources.at(1) + " " + method, "gmail users.messages get");
      const std::string id = arguments["params"]["id"];
      EXPECT_EQ(arguments["params"], json({{"userId", "me"}, {"id", id}, {"format", "full"}}));
      asked.push_back(id);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      // Let the other lanes start before this fetch ends.
      for (int turn = 0; turn < 3; ++turn) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
      --in_flight;
      if (id == "a-b") co_return fail("Google API error 400: Invalid id value");
      co_return json{{"id", id}};
    };
  }
};

TEST(GmailBatchTransport, AFailedBatchFetchesEveryIdOnItsOwnEightAtATime) {
  test_support::GoogleFixture fixture;
  GoogleToken token{.refresh_token = "r", .access_token = "ya29.batch", .expires_at = test_support::kNow + 3600,
                    .email = "alice@example.com", .client_id = "c", .client_secret = "s", .granted_scopes = std::nullopt};
  fixture.store->values[google_token_key(GoogleService::gmail)] = *write_google_token_json(token);
  fixture.services.gmail_api_origin = fixture.google.url("");
  fixture.google.on("POST", "/batch/gmail/v1", {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  CountingGets gets;
  GmailBatchTransport transport(fixture.services, gets.caller());

  // Too many ids for one batch: nothing goes to the batch endpoint, every id is fetched on its own.
  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i) many.push_back("m" + std::to_string(i));
  const std::string too_many = "radar gmail batch failed, falling back: gmail batch supports at most 50 ids, got 51";
  const std::string no_boundary =
      "radar gmail batch failed, falling back: gmail batch missing multipart boundary in Content-Type: "
      "application/json";
  SaidLines said;
  std::vector<GmailFetchEntry> entries = run_current_thread(transport.fetch_radar_gmail_messages(many, "full"));
  EXPECT_EQ(said.on_terminal(), std::vector<std::string>{too_many});
  EXPECT_TRUE(fixture.google.requests().empty());
  EXPECT_EQ(gets.asked, many);
  EXPECT_EQ(gets.most_in_flight, kGmailFetchLanes);
  ASSERT_EQ(entries.size(), 51u);
  std::set<std::string> answered;
  for (const GmailFetchEntry& entry : entries) {
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry.message()["id"], entry.id);
    answered.insert(entry.id);
  }
  EXPECT_EQ(answered.size(), 51u);

  // An answer without a boundary: the fallback fetches the malformed id too and keeps its own error.
  gets = CountingGets{};
  entries = run_current_thread(transport.fetch_radar_gmail_messages({"abc", "a-b"}, "full"));
  ASSERT_EQ(fixture.google.requests().size(), 1u);
  EXPECT_EQ(gets.asked, (std::vector<std::string>{"abc", "a-b"}));
  std::map<std::string, std::string> by_id;
  for (const GmailFetchEntry& entry : entries) by_id[entry.id] = entry.ok() ? "ok" : entry.error();
  EXPECT_EQ(by_id, (std::map<std::string, std::string>{{"a-b", "Google API error 400: Invalid id value"}, {"abc", "ok"}}));

  // Every failure is logged; the terminal hears one again only once it changed or a batch went through.
  (void)run_current_thread(transport.fetch_radar_gmail_messages({"abc", "a-b"}, "full"));
  tavrin::test::serve_fake_gmail_batch(fixture.google, {{.id = "m1", .from = "Ann <ann@example.com>", .subject = "One"}});
  entries = run_current_thread(transport.fetch_radar_gmail_messages({"m1"}, "full"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ok()) << entries[0].error();
  (void)run_current_thread(transport.fetch_radar_gmail_messages(many, "full"));
  EXPECT_EQ(said.logged(), (std::vector<std::string>{too_many, no_boundary, no_boundary, too_many}));
  EXPECT_EQ(said.on_terminal(), (std::vector<std::string>{too_many, no_boundary, too_many}));
}

}  // namespace
}  // namespace tavrin::integrations::google
