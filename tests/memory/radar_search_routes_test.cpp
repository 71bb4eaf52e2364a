#include "memory/radar/search_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "radar_fixture.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

class RadarCacheRoutes : public RadarIndex {
 protected:
  void message(std::string_view id, std::string_view thread, std::int64_t at, std::string_view subject,
               std::string_view extra_columns = "", std::string_view extra_values = "") {
    exec("INSERT INTO radar_messages (id, thread_id, account, from_name, from_email, subject, body_text, "
         "internal_date, content_hash, first_seen_at, last_seen_at" +
         std::string(extra_columns) + ") VALUES ('" + std::string(id) + "', '" + std::string(thread) +
         "', 'me@example.com', 'Ana', 'ana@example.com', '" + std::string(subject) + "', 'the body', " +
         std::to_string(at) + ", 'h', 1, 2" + std::string(extra_values) + ")");
  }
  json ok(const RouteAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  }
};

TEST_F(RadarCacheRoutes, SearchFindsMessagesWithoutBodiesAndEventsWithinTheLimit) {
  message("m1", "t1", 10, "Budget review");
  message("m2", "t2", 20, "Budget draft", ", to_json, label_ids_json", ", '[{\"name\":null,\"email\":\"bo@x.io\"}]', 'bad'");
  exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, organizer_json, "
       "attendees_json, content_hash, first_seen_at, last_seen_at) VALUES ('e1', 'c', 'me@example.com', 'Budget "
       "sync', 100, 200, '{\"email\":\"o@x.io\"}', '[{\"email\":\"a@x.io\",\"self\":true}]', 'h', 1, 1)");

  json found = ok(bridge_radar_search(conn, {{"query", "budg"}}));
  ASSERT_EQ(found["messages"].size(), 2u);
  EXPECT_EQ(found["messages"][0]["id"], "m2");  // newest first
  EXPECT_EQ(found["messages"][0]["bodyText"], nullptr);
  EXPECT_EQ(found["messages"][0]["to"], json::parse("[{\"name\":null,\"email\":\"bo@x.io\"}]"));
  EXPECT_EQ(found["messages"][0]["labelIds"], json::array());
  EXPECT_EQ(found["messages"][0]["webLink"], "https://mail.google.com/mail/u/0/#all/m2");
  ASSERT_EQ(found["events"].size(), 1u);
  EXPECT_EQ(found["events"][0]["organizer"], json::parse("{\"name\":null,\"email\":\"o@x.io\"}"));
  EXPECT_EQ(found["events"][0]["attendees"],
            json::parse("[{\"email\":\"a@x.io\",\"displayName\":null,\"self\":true,\"responseStatus\":null}]"));

  // An organizer whose name is neither text nor null does not read as an address.
  exec("INSERT INTO radar_events (id, calendar_id, account, summary, start_ms, end_ms, organizer_json, "
       "content_hash, first_seen_at, last_seen_at) VALUES ('e2', 'c', 'me@example.com', 'Budget offsite', 300, "
       "400, '{\"name\":5,\"email\":\"o@x.io\"}', 'h', 1, 1)");
  json both = ok(bridge_radar_search(conn, {{"query", "budget"}}));
  ASSERT_EQ(both["events"].size(), 2u);
  EXPECT_EQ(both["events"][1]["organizer"], nullptr);

  EXPECT_EQ(ok(bridge_radar_search(conn, {{"query", "budget"}, {"limit", 0}}))["messages"].size(), 1u);
  json none = ok(bridge_radar_search(conn, {{"query", "  "}}));
  EXPECT_EQ(none, json::parse("{\"events\":[],\"messages\":[]}"));
  EXPECT_EQ(bridge_radar_search(conn, {{"limit", 3}}).status, 422);
}

TEST_F(RadarCacheRoutes, ThreadAnswersEveryMessageOldestFirstWithBodies) {
  message("m2", "t1", 20, "Re: plan");
  message("m1", "t1", 10, "Plan");
  json thread = ok(bridge_radar_thread(conn, {{"threadId", "t1"}}));
  ASSERT_EQ(thread["messages"].size(), 2u);
  EXPECT_EQ(thread["messages"][0]["id"], "m1");
  EXPECT_EQ(thread["messages"][1]["bodyText"], "the body");
  EXPECT_EQ(ok(bridge_radar_thread(conn, {{"threadId", ""}})), json::parse("{\"messages\":[],\"threadId\":\"\"}"));
}

// A subject that is not UTF-8 is answered with U+FFFD in place of its odd bytes, on every route that shows it.
TEST_F(RadarCacheRoutes, TextThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  message("m1", "t1", 10, "Budget ' || CAST(X'FF' AS TEXT) || '");
  EXPECT_EQ(ok(bridge_radar_thread(conn, {{"threadId", "t1"}}))["messages"][0]["subject"], "Budget \uFFFD");
  EXPECT_EQ(ok(bridge_radar_search(conn, {{"query", "budget"}}))["messages"][0]["subject"], "Budget \uFFFD");
  EXPECT_EQ(ok(bridge_radar_threads(conn, json::object()))["threads"][0]["subject"], "Budget \uFFFD");
}

TEST_F(RadarCacheRoutes, ThreadsPageByCursorAndCountEveryMessageOfAMatchingThread) {
  message("a1", "ta", 10, "Invoice due");
  message("a2", "ta", 30, "Other words", ", is_unread, is_from_me", ", 1, 1");
  message("b1", "tb", 20, "Lunch", ", is_list_mail", ", 1");
  message("c1", "tc", 40, "News", ", is_list_mail", ", 1");
  message("c2", "tc", 5, "More", ", to_json", ", '[{\"name\":\"Bo\",\"email\":\"Bo@x.io\"},{\"email\":\"bo@X.io\"}]'");

  json first = ok(bridge_radar_threads(conn, {{"limit", 2}}));
  ASSERT_EQ(first["threads"].size(), 2u);
  EXPECT_EQ(first["threads"][0]["threadId"], "tc");
  EXPECT_EQ(first["threads"][1]["threadId"], "ta");
  EXPECT_EQ(first["nextCursor"], "30:ta");
  EXPECT_EQ(first["threads"][0]["isListMail"], false);  // one message of it is not list mail
  EXPECT_EQ(first["threads"][0]["participants"],
            json::parse("[{\"name\":\"Ana\",\"email\":\"ana@example.com\"},{\"name\":\"Bo\",\"email\":\"Bo@x.io\"}]"));

  json rest = ok(bridge_radar_threads(conn, {{"limit", 2}, {"before", "30:ta"}}));
  ASSERT_EQ(rest["threads"].size(), 1u);
  EXPECT_EQ(rest["threads"][0]["threadId"], "tb");
  EXPECT_EQ(rest["nextCursor"], nullptr);

  json matched = ok(bridge_radar_threads(conn, {{"query", " invoice "}}));
  ASSERT_EQ(matched["threads"].size(), 1u);
  EXPECT_EQ(matched["threads"][0]["messageCount"], 2);
  EXPECT_EQ(matched["threads"][0]["unreadCount"], 1);
  EXPECT_EQ(matched["threads"][0]["hasFromMe"], true);
  EXPECT_EQ(matched["threads"][0]["subject"], "Other words");
  EXPECT_EQ(matched["threads"][0]["latest"]["bodyText"], nullptr);

  EXPECT_EQ(ok(bridge_radar_threads(conn, {{"query", " "}}))["threads"].size(), 3u);
  EXPECT_EQ(ok(bridge_radar_threads(conn, {{"hideListMail", true}}))["threads"].size(), 2u);
  for (const char* bad : {"", "30", "30:", "x:ta"}) {
    EXPECT_EQ(bridge_radar_threads(conn, {{"before", bad}}), (RouteAnswer{500, ""})) << bad;
  }
}

TEST_F(RadarCacheRoutes, ParticipantsStopAtFiveAndLeaveOlderMessagesUnread) {
  // The newest message names five distinct people; the older one holds a list that cannot be read,
  // which must not matter since the fifth address ends the reading.
  message("p2", "tp", 50, "Plan", ", to_json, cc_json",
          ", '[{\"email\":\"b@x.io\"},{\"email\":\"ANA@example.com\"},{\"email\":\"c@x.io\"}]', "
          "'[{\"email\":\"d@x.io\"},{\"email\":\"e@x.io\"},{\"email\":\"f@x.io\"}]'");
  message("p1", "tp", 40, "Plan", ", to_json", ", x'5b5d'");  // a blob, not text

  json page = ok(bridge_radar_threads(conn, json::object()));
  ASSERT_EQ(page["threads"].size(), 1u);
  json emails = json::array();
  for (const json& address : page["threads"][0]["participants"]) emails.push_back(address["email"]);
  EXPECT_EQ(emails, json::parse(R"(["ana@example.com","b@x.io","c@x.io","d@x.io","e@x.io"])"));
}

}  // namespace
}  // namespace tavrin::memory::radar
