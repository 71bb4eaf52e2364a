// The Calendar operations over a scripted stand-in of the API executor, and what they read of its answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "google_helper_fakes.hpp"
#include "integrations/google/calendar.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;
using test_support::RecordingGoogle;

constexpr const char* kCalendars = "calendar calendarList list";
constexpr const char* kEvents = "calendar events list";
constexpr const char* kInsert = "calendar events insert";
// 2025-03-04T05:06:07Z
constexpr std::uint64_t kMarch4 = 1741064767;

struct Calendar {
  RecordingGoogle google;
  GoogleHelperServices services{.call_google_method = google.caller(),
                                .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(kMarch4))};
  Result<json> run(std::string name, json arguments) {
    auto outcome = test_support::run_helper(run_calendar_helper, services, std::move(name), std::move(arguments));
    EXPECT_TRUE(outcome) << "declined";
    return outcome ? *outcome : fail("declined");
  }
};

TEST(ReadCalendarListEntry, TakesTheIdAndASummaryOrTheIdAgain) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* item;
    Entry expected;
  };
  const Case cases[] = {
      {R"({"id":"cal1","summary":"Work"})", Entry({"cal1", "Work"})},
      {R"({"id":"cal1"})", Entry({"cal1", "cal1"})},
      {R"({"id":"cal1","summary":7})", Entry({"cal1", "cal1"})},
      {R"({"id":7,"summary":"x"})", std::nullopt},
      {R"({"summary":"x"})", std::nullopt},
      {R"(["cal1"])", std::nullopt},
      {R"("cal1")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_calendar_list_entry(nlohmann::json::parse(c.item)), c.expected) << c.item;
  }
}

TEST(CalendarHelpers, DeclinesOtherNames) {
  Calendar calendar;
  for (const char* name : {"calendar.+Agenda", "calendar.+agenda ", "calendar.+insertx", "gmail.+triage"})
    EXPECT_FALSE(test_support::run_helper(run_calendar_helper, calendar.services, name, json::object())) << name;
  EXPECT_TRUE(calendar.google.calls.empty());
}

TEST(CalendarHelpers, AgendaAcrossCalendarsSortedByStart) {
  Calendar calendar;
  calendar.google.answer(kCalendars, json::parse(R"({"items":[{"id":"work","summary":"Work"},{"id":"home","summary":7},
      {"summary":"no id"},{"id":"broken","summary":""},{"id":"team","summary":""}]})"));
  calendar.google.answers[kEvents] = [](const json& arguments) -> Result<json> {
    const std::string id = arguments["params"]["calendarId"];
    if (id == "work")
      return json::parse(R"({"items":[{"summary":"Standup","start":{"dateTime":"2025-03-04T09:00:00Z"},"end":{"dateTime":"2025-03-04T09:15:00Z"},"location":"Room 1"},
          {"start":{"dateTime":"2025-03-04T08:00:00Z"},"end":{"date":5}}]})");
    if (id == "home")
      return json::parse(R"({"items":[{"summary":"","start":{"date":"2025-03-04"},"end":{"date":"2025-03-05"}},
          {"summary":"Same start","start":{"dateTime":"2025-03-04T09:00:00Z"}}]})");
    if (id == "broken") return fail("Google API error 404: Not Found");
    return json{{"items", "not an array"}};
  };
  auto agenda = calendar.run("calendar.+agenda", json::object());
  ASSERT_TRUE(agenda) << agenda.error().what();
  EXPECT_EQ(*agenda, json::parse(R"j({"count":4,"timeMin":"2025-03-04T05:06:07Z","timeMax":"2025-03-05T05:06:07Z","events":[
      {"start":"2025-03-04","end":"2025-03-05","summary":"","calendar":"home","location":""},
      {"start":"2025-03-04T08:00:00Z","end":"","summary":"(No title)","calendar":"Work","location":""},
      {"start":"2025-03-04T09:00:00Z","end":"2025-03-04T09:15:00Z","summary":"Standup","calendar":"Work","location":"Room 1"},
      {"start":"2025-03-04T09:00:00Z","end":"","summary":"Same start","calendar":"home","location":""}]})j"));
  const auto lists = calendar.google.arguments_of(kEvents);
  ASSERT_EQ(lists.size(), 4u) << "work, home, broken, team";
  EXPECT_EQ(calendar.google.arguments_of(kCalendars)[0], json::object());
  EXPECT_EQ(lists[0], json::parse(R"({"params":{"calendarId":"work","timeMin":"2025-03-04T05:06:07Z",
      "timeMax":"2025-03-05T05:06:07Z","singleEvents":true,"orderBy":"startTime","maxResults":50}})"));
}

TEST(CalendarHelpers, AgendaWindowAndOneCalendar) {
  struct Case {
    const char* arguments;
    const char* time_max;
  } cases[] = {
      {R"({"days":-1})", "2025-03-05T05:06:07Z"}, {R"({"days":2.5})", "2025-03-05T05:06:07Z"},
      {R"({"days":2.0})", "2025-03-05T05:06:07Z"}, {R"({"days":"2"})", "2025-03-05T05:06:07Z"},
      {R"({"days":true})", "2025-03-05T05:06:07Z"}, {R"({"days":0})", "2025-03-04T05:06:07Z"},
      {R"({"days":7})", "2025-03-11T05:06:07Z"},
  };
  for (const Case& c : cases) {
    Calendar calendar;
    calendar.google.answer(kCalendars, json::object());
    auto agenda = calendar.run("calendar.+agenda", json::parse(c.arguments));
    ASSERT_TRUE(agenda) << c.arguments;
    EXPECT_EQ((*agenda)["timeMax"], c.time_max) << c.arguments;
    EXPECT_EQ((*agenda)["count"], 0) << "a list without items has no calendars";
    EXPECT_TRUE(calendar.google.arguments_of(kEvents).empty());
  }

  Calendar one;
  one.google.answers[kEvents] = [](const json&) -> Result<json> { return fail("Google API error 404: Not Found"); };
  auto agenda = one.run("calendar.+agenda", json{{"calendar_id", "nobody@x"}});
  ASSERT_TRUE(agenda) << "a calendar the service refuses gives an empty agenda";
  EXPECT_EQ((*agenda)["count"], 0);
  EXPECT_TRUE(one.google.arguments_of(kCalendars).empty());
  EXPECT_EQ(one.google.arguments_of(kEvents)[0]["params"]["calendarId"], "nobody@x");

  Calendar failing;
  EXPECT_EQ(failing.run("calendar.+agenda", json::object()).error().what(), std::string("unscripted ") + kCalendars);
}

TEST(CalendarHelpers, InsertBodyAndMeetRequest) {
  Calendar calendar;
  calendar.google.answer(kInsert, json{{"id", "ev1"}, {"hangoutLink", "https://meet.google.com/x"}});
  auto created = calendar.run("calendar.+insert", json::parse(R"({"summary":"Sync","start":"2025-03-04T10:00:00Z",
      "end":"2025-03-04T11:00:00Z","attendees":["b@example.com",7,"a@example.com"],"meet":true,"calendar_id":"team"})"));
  ASSERT_TRUE(created) << created.error().what();
  EXPECT_EQ(*created, json({{"id", "ev1"}, {"hangoutLink", "https://meet.google.com/x"}}));
  EXPECT_EQ(calendar.google.arguments_of(kInsert)[0], json::parse(R"({"params":{"calendarId":"team","conferenceDataVersion":1},
      "json":{"summary":"Sync","start":{"dateTime":"2025-03-04T10:00:00Z"},"end":{"dateTime":"2025-03-04T11:00:00Z"},
      "attendees":[{"email":"b@example.com"},{"email":"a@example.com"}],
      "conferenceData":{"createRequest":{"requestId":"5393a8d3946ad3c89b84ca7ac20a3300","conferenceSolutionKey":{"type":"hangoutsMeet"}}}}})"));

  Calendar plain;
  plain.google.answer(kInsert, json::object());
  ASSERT_TRUE(plain.run("calendar.+insert", json::parse(R"({"summary":"","start":"","end":"","description":"d",
      "attendees":[{"email":"x@y"}],"meet":"true"})")));
  EXPECT_EQ(plain.google.arguments_of(kInsert)[0], json::parse(R"({"params":{"calendarId":"primary"},
      "json":{"summary":"","start":{"dateTime":""},"end":{"dateTime":""},"description":"d","attendees":[]}})"));

  const struct {
    const char* arguments;
    const char* missing;
  } refusals[] = {{"{}", "summary"}, {R"({"start":"s","end":"e"})", "summary"}, {R"({"summary":"s","end":"e"})", "start"},
                  {R"({"summary":"s","start":"x","end":3})", "end"}};
  for (const auto& r : refusals) {
    Calendar refused;
    EXPECT_EQ(refused.run("calendar.+insert", json::parse(r.arguments)).error().what(),
              std::string("Missing required parameter: ") + r.missing);
    EXPECT_TRUE(refused.google.calls.empty());
  }
}

TEST(CalendarHelpers, MeetRequestIdFollowsTheDetailsOnly) {
  const std::string id = meet_request_id("Sync", "2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z", std::nullopt,
                                         std::nullopt, {"b@example.com", "a@example.com"});
  EXPECT_EQ(id, "5393a8d3946ad3c89b84ca7ac20a3300");
  EXPECT_EQ(meet_request_id("Sync", "2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z", std::nullopt, std::nullopt,
                            {"a@example.com", "b@example.com"}),
            id);
  EXPECT_NE(meet_request_id("Sync", "2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z", "", std::nullopt,
                            {"a@example.com", "b@example.com"}),
            id)
      << "an empty description is not an absent one";
  EXPECT_EQ(meet_request_id("S", "a", "b", std::nullopt, std::nullopt, {}), meet_request_id("S", "a", "b", std::nullopt, std::nullopt, {}));
}

TEST(CalendarHelpers, UtcTimestampText) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {kMarch4, "2025-03-04T05:06:07Z"},       {951782400, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"}, {4107542400, "2100-03-01T00:00:00Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_timestamp_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace tavrin::integrations::google
