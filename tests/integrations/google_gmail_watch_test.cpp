// The Gmail watch over a scripted mailbox, its waits moving a manual clock instead of passing.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "google_helper_fakes.hpp"
#include "integrations/google/gmail.hpp"
#include "integrations/google/gmail_watch.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;
using namespace test_support;


// Each listing answers the next page of `listings` (the last one repeating); summaries of ids in
// `gone` fail as deleted.
using Listings = std::vector<std::vector<std::string>>;

struct Watch {
  RecordingGoogle google;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::vector<std::chrono::steady_clock::duration> waits;
  GoogleHelperServices services{.call_google_method = google.caller(), .clock = clock};

  explicit Watch(Listings listings, std::vector<std::string> gone = {}) {
    services.wait = [this](std::chrono::steady_clock::duration wait) -> Task<void> {
      waits.push_back(wait);
      if (wait < std::chrono::hours(24 * 365)) clock->advance(wait);
      co_return;
    };
    google.answers[kMessagesList] = [listings = std::move(listings), next = std::size_t{0}](const json&) mutable -> Result<json> {
      if (listings.empty()) return fail("Google API error 500: Backend Error");
      const auto& ids = listings[std::min(next++, listings.size() - 1)];
      if (ids.size() == 1 && ids[0] == "!") return fail("Google API error 401: Invalid Credentials");
      json messages = json::array();
      for (const std::string& id : ids) messages.push_back(json{{"id", id}});
      return json{{"messages", messages}};
    };
    google.answers[kMessagesGet] = [gone = std::move(gone)](const json& arguments) -> Result<json> {
      const std::string id = arguments["params"]["id"];
      if (std::find(gone.begin(), gone.end(), id) != gone.end()) return fail("Google API error 404: Not Found");
      return json{{"threadId", "t-" + id}, {"snippet", "s-" + id}};
    };
  }
  Result<json> run(json arguments) {
    auto outcome = test_support::run_helper(run_gmail_helper, services, "gmail.+watch", std::move(arguments));
    EXPECT_TRUE(outcome);
    return outcome ? *outcome : fail("declined");
  }
  std::size_t listings() const { return google.arguments_of(kMessagesList).size(); }
};

TEST(GmailWatch, SettingsFromTheArguments) {
  struct Case {
    const char* arguments;
    std::uint64_t poll, timeout;
    std::uint32_t page;
  } cases[] = {
      {"{}", 5, 30, 10},
      {R"({"poll_interval_secs":0})", 1, 30, 10},
      {R"({"poll_interval_secs":60,"timeout_secs":10})", 60, 60, 10},
      {R"({"max_results":200})", 5, 30, 50},
      {R"({"max_results":-5,"timeout_secs":2.5,"poll_interval_secs":"3"})", 5, 30, 10},
      {R"({"max_results":1e1,"timeout_secs":5.0})", 5, 30, 10},
      {R"(["poll_interval_secs",1])", 5, 30, 10},
  };
  for (const Case& c : cases) {
    const GmailWatchSettings settings = gmail_watch_settings(json::parse(c.arguments));
    EXPECT_EQ(settings.poll_interval_secs, c.poll) << c.arguments;
    EXPECT_EQ(settings.timeout_secs, c.timeout) << c.arguments;
    EXPECT_EQ(settings.page_size, c.page) << c.arguments;
  }
  const GmailWatchSettings labels = gmail_watch_settings(json::parse(R"({"label_ids":["A"],"query":""})"));
  EXPECT_FALSE(labels.label_ids);
  EXPECT_EQ(labels.query, "");
}

TEST(GmailWatch, TimesOutAfterItsPolls) {
  Watch watch(Listings{{"a", "b"}});
  auto result = watch.run(json{{"poll_interval_secs", 1}, {"timeout_secs", 1}});
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(result->dump(), R"({"count":0,"messages":[],"timedOut":true})");
  EXPECT_EQ(watch.listings(), 2u) << "the baseline and one poll";
  EXPECT_EQ(watch.waits, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(1)}));

  Watch defaults(Listings{{}});
  ASSERT_TRUE(defaults.run(json::object()));
  EXPECT_EQ(defaults.listings(), 7u) << "six polls five seconds apart";
  EXPECT_EQ(defaults.google.arguments_of(kMessagesList)[0]["params"], json::parse(R"({"userId":"me","maxResults":10,"q":"is:unread"})"));

  Watch long_poll(Listings{{}});
  ASSERT_TRUE(long_poll.run(json{{"poll_interval_secs", 60}, {"timeout_secs", 10}}));
  EXPECT_EQ(long_poll.waits, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(60)}));
}

TEST(GmailWatch, AnswersTheFirstNewIdsOnce) {
  Watch watch(Listings{{"a", "b"}, {"b", "a"}, {"c", "a", "c", "d", "gone"}}, {"gone"});
  auto result = watch.run(json{{"label_ids", "INBOX, IMPORTANT"}, {"query", ""}});
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ((*result)["count"], 2);
  EXPECT_EQ((*result)["timedOut"], false);
  EXPECT_EQ((*result)["messages"][0]["id"], "c");
  EXPECT_EQ((*result)["messages"][1]["id"], "d");
  EXPECT_EQ(watch.google.arguments_of(kMessagesGet).size(), 3u) << "one summary per new id, none for the baseline";
  EXPECT_EQ(watch.google.arguments_of(kMessagesList)[1]["params"],
            json::parse(R"({"userId":"me","maxResults":10,"q":"","labelIds":["INBOX","IMPORTANT"]})"));

  Watch empty_baseline(Listings{{}, {"x"}}, {"x"});
  EXPECT_EQ(empty_baseline.run(json::object())->dump(), R"({"count":0,"messages":[],"timedOut":false})")
      << "a new message deleted before its summary";
}

TEST(GmailWatch, AListingErrorEndsTheWatch) {
  Watch watch(Listings{{"a"}, {"a"}, {"a"}, {"!"}});
  auto result = watch.run(json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "Google API error 401: Invalid Credentials");
  EXPECT_EQ(watch.listings(), 4u);
  Watch baseline(Listings{});
  EXPECT_EQ(baseline.run(json::object()).error().what(), "Google API error 500: Backend Error");
}

TEST(GmailWatch, HugeIntervalsSaturateInsteadOfWrapping) {
  using Duration = std::chrono::steady_clock::duration;
  EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()), Duration::max());
  EXPECT_EQ(saturating_seconds(std::uint64_t{1} << 62), Duration::max());
  EXPECT_EQ(saturating_seconds(86400), std::chrono::hours(24));

  Watch watch(Listings{{"a"}, {"!"}});
  const auto huge = json::parse("18446744073709551615");
  ASSERT_FALSE(watch.run(json{{"poll_interval_secs", huge}, {"timeout_secs", huge}}));
  EXPECT_EQ(watch.waits, std::vector<Duration>{Duration::max()});
  // The runtime's timer takes the saturated wait as "never" rather than as a time in the past.
  auto waited = run_current_thread(with_timeout(sleep_for(saturating_seconds(~std::uint64_t{0})), std::chrono::milliseconds(20)));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), "timeout");
}

}  // namespace
}  // namespace tavrin::integrations::google
