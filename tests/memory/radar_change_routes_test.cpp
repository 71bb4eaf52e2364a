#include "memory/radar/change_routes.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "radar_fixture.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

constexpr std::int64_t kFeedNow = 1'800'000'000'000;
const infra::bridge::TimeSource kFeedTime{
    .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(kFeedNow)),
    .offset_at = [](std::int64_t) { return 0; }};

class ChangeFeed : public RadarIndex {
 protected:
  void SetUp() override {
    RadarIndex::SetUp();
    // ids 1..4: two changes share observed_at 300 on either side of a page of 2.
    exec("INSERT INTO radar_changes (run_id, observed_at, kind, change, entity_id, thread_id, title, "
         "changed_fields_json) VALUES (1, 100, 'message', 'added', 'm1', 't1', 'Hello', '[]'),"
         "(1, 300, 'event', 'updated', 'e-gone', NULL, 'Sync', '[{\"field\":\"location\",\"before\":\"A\",\"after\":"
         "null}]'), (2, 300, 'message', 'removed', 'm1', 't1', 'Hello', 'not json'),"
         "(2, 400, 'Message', 'weird', 'm1', 't1', 'Hello', '[]');" +
         message_row("m1", "t1", "ana@example.com", 5));
  }
  json page(const json& body) {
    RouteAnswer answer = bridge_radar_changes(conn, body, kFeedTime);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  }
  static std::vector<std::int64_t> ids(const json& page) {
    std::vector<std::int64_t> out;
    for (const json& change : page["changes"]) out.push_back(change["id"]);
    return out;
  }
};

TEST_F(ChangeFeed, PagesNewestFirstWithoutRepeatsAndAttachesCurrentEntities) {
  json all = page(json::object());
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(all["nextCursor"], nullptr);
  EXPECT_EQ(all["changes"][0]["kind"], "message");  // stored "Message" is not exactly "event"
  EXPECT_EQ(all["changes"][0]["change"], "added");
  EXPECT_EQ(all["changes"][0]["entity"]["id"], "m1");
  EXPECT_EQ(all["changes"][0]["entity"]["bodyText"], nullptr);
  EXPECT_EQ(all["changes"][1]["entity"], nullptr);  // removed
  EXPECT_EQ(all["changes"][1]["changedFields"], json::array());
  EXPECT_EQ(all["changes"][2]["entity"], nullptr);  // the event left the cache
  EXPECT_EQ(all["changes"][2]["changedFields"], json::parse("[{\"after\":null,\"before\":\"A\",\"field\":\"location\"}]"));

  json first = page({{"limit", 2}});
  EXPECT_EQ(ids(first), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(first["nextCursor"], "300:3");
  json second = page({{"limit", 2}, {"before", "300:+3"}});
  EXPECT_EQ(ids(second), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(second["nextCursor"], nullptr);

  EXPECT_EQ(ids(page({{"kind", "event"}})), std::vector<std::int64_t>{2});
  EXPECT_EQ(ids(page({{"kind", "Event"}})).size(), 4u);
  EXPECT_EQ(ids(page({{"limit", 0}})).size(), 1u);
  EXPECT_EQ(ids(page({{"since", 300}, {"range", "last_24h"}})), (std::vector<std::int64_t>{4, 3, 2}));
  EXPECT_EQ(ids(page({{"range", "last_7d"}})), std::vector<std::int64_t>{});
}

// A stored list reads whole or not at all: triples are entries too, a missing or repeated key spoils the list.
TEST_F(ChangeFeed, StoredChangedFieldsReadWholeOrAsNone) {
  struct Case {
    const char* stored;
    const char* fields;
  } cases[] = {
      {R"([["location","A",null],{"field":"status","before":1,"after":2,"extra":0}])",
       R"([{"after":null,"before":"A","field":"location"},{"after":2,"before":1,"field":"status"}])"},
      {R"([{"field":"location","before":"A"}])", "[]"},
      {R"([{"field":"location","before":"A","after":"B","after":"C"}])", "[]"},
      {R"([["location","A"]])", "[]"},
      {R"([{"field":"x","before":0,"after":1}] tail)", "[]"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM radar_changes");
    exec(std::string("INSERT INTO radar_changes (run_id, observed_at, kind, change, entity_id, title, changed_fields_json) "
                     "VALUES (1, 100, 'event', 'updated', 'e', 'T', '") +
         c.stored + "')");
    const json feed = page(json::object());
    ASSERT_EQ(feed["changes"].size(), 1u) << c.stored;
    EXPECT_EQ(feed["changes"][0]["changedFields"], json::parse(c.fields)) << c.stored;
  }
}

TEST_F(ChangeFeed, RefusesUnknownRangesAndBadCursors) {
  EXPECT_EQ(bridge_radar_changes(conn, {{"range", "yesterday"}, {"since", 1}}, kFeedTime), (RouteAnswer{400, ""}));
  for (const char* bad : {"300", "300:", "300:x", "x:3"}) {
    EXPECT_EQ(bridge_radar_changes(conn, {{"before", bad}}, kFeedTime), (RouteAnswer{500, ""})) << bad;
  }
  EXPECT_EQ(bridge_radar_changes(conn, {{"since", "soon"}}, kFeedTime).status, 422);
}

// The local date of `at_ms` as that date's 00:00 UTC, as all-day events store their dates (UTC here).
std::int64_t local_date_key(std::int64_t at_ms) { return at_ms - at_ms % 86'400'000; }

class Agenda : public RadarIndex {
 protected:
  void event(std::string_view id, std::int64_t start, std::int64_t end, bool all_day) {
    exec("INSERT INTO radar_events (id, calendar_id, account, start_ms, end_ms, all_day, content_hash, "
         "first_seen_at, last_seen_at) VALUES ('" +
         std::string(id) + "', 'c', 'me@example.com', " + std::to_string(start) + ", " + std::to_string(end) + ", " +
         (all_day ? "1" : "0") + ", 'h', 1, 1)");
  }
  std::vector<std::string> ids(const json& body) {
    RouteAnswer answer = bridge_radar_agenda(conn, body, kFeedTime);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    if (answer.status != 200) return out;
    json events = json::parse(answer.body)["events"];
    for (const json& e : events) out.push_back(e["id"]);
    return out;
  }
};

TEST_F(Agenda, ListsEventsOverlappingTheWindowEarliestFirst) {
  constexpr std::int64_t kHour = 3'600'000;
  std::int64_t from = kFeedNow;
  std::int64_t to = kFeedNow + 2 * kHour;
  std::int64_t day = local_date_key(from);
  event("ends-at-lower", from - kHour, from, false);
  event("inside", from + kHour, from + kHour + 1, false);
  event("after", to + 1, to + kHour, false);
  event("all-day-today", day, day, true);
  event("all-day-yesterday", day - 86'400'000, day - 86'400'000, true);
  event("old", kFeedNow - 15 * 86'400'000LL, kFeedNow - 15 * 86'400'000LL + kHour, false);

  auto window = ids({{"from", from}, {"to", to}});
  std::sort(window.begin(), window.end());
  EXPECT_EQ(window, (std::vector<std::string>{"all-day-today", "ends-at-lower", "inside"}));
  // Without bounds: 14 days either side of now.
  EXPECT_EQ(ids(json::object()).size(), 5u);
  // An explicit bound wins over the range's.
  auto next = ids({{"range", "next_7d"}, {"to", from + kHour}});
  EXPECT_EQ(std::count(next.begin(), next.end(), "after"), 0);
  EXPECT_EQ(bridge_radar_agenda(conn, {{"range", "fortnight"}, {"from", 1}, {"to", 2}}, kFeedTime),
            (RouteAnswer{400, ""}));
}

}  // namespace
}  // namespace tavrin::memory::radar
