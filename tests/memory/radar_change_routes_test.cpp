#include "memory/radar/change_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "radar_fixture.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

constexpr std::int64_t kFeedNow = 1'800'000'000'000;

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
    RouteAnswer answer = bridge_radar_changes(conn, body, kFeedNow);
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

TEST_F(ChangeFeed, RefusesUnknownRangesAndBadCursors) {
  EXPECT_EQ(bridge_radar_changes(conn, {{"range", "yesterday"}, {"since", 1}}, kFeedNow), (RouteAnswer{400, ""}));
  for (const char* bad : {"300", "300:", "300:x", "x:3"}) {
    EXPECT_EQ(bridge_radar_changes(conn, {{"before", bad}}, kFeedNow), (RouteAnswer{500, ""})) << bad;
  }
  EXPECT_EQ(bridge_radar_changes(conn, {{"since", "soon"}}, kFeedNow).status, 422);
}

TEST(ChangesSince, NamedRangesStartAtTheirBounds) {
  EXPECT_EQ(resolve_changes_since(7, std::nullopt, kFeedNow).value(), 7);
  EXPECT_EQ(resolve_changes_since(std::nullopt, "last_24h", kFeedNow).value(), kFeedNow - 86'400'000);
  auto morning = resolve_changes_since(std::nullopt, "since_this_morning", kFeedNow);
  ASSERT_TRUE(morning && morning->has_value());
  EXPECT_LE(**morning, kFeedNow);
  EXPECT_GT(**morning, kFeedNow - 86'400'000 - 3'600'000);
  auto week = resolve_changes_since(std::nullopt, "this_week", kFeedNow);
  ASSERT_TRUE(week && week->has_value());
  EXPECT_LE(**week, **morning);
  EXPECT_GT(**week, kFeedNow - 8 * 86'400'000LL);
  EXPECT_FALSE(resolve_changes_since(std::nullopt, "today", kFeedNow));
}

}  // namespace
}  // namespace tavrin::memory::radar
