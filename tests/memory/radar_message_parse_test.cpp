// Fetched Gmail messages and calendar events turned into cache rows: HTML bodies become readable
// text, and attendees without a text address are left out.
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "memory/radar/sync.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

std::string body_of_html(std::string_view html) {
  const json message{{"id", "m1"},
                     {"payload", json{{"mimeType", "text/html"},
                                      {"body", json{{"data", base64url_encode(byte_view(html), true)}}}}}};
  auto parsed = parse_gmail_message(message, "me@example.com");
  return parsed ? parsed->row.body_text : "no message";
}

TEST(RadarMessageParse, HtmlCharacterReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"A &AMP; B", "A & B"},
      {"x&nbsp;y&#160;z", "x y z"},
      {"&sup1;&sup2;&sup3;", "\u00B9\u00B2\u00B3"},
      {"&iexcl;&iquest;&micro;&plusmn;", "\u00A1\u00BF\u00B5\u00B1"},
      {"&frac14; &frac12; &frac34;", "\u00BC \u00BD \u00BE"},
      {"&ldquo;q&rdquo; &lsquo;s&rsquo;", "\"q\" 's'"},
      {"&#x1F600;", "\U0001F600"},
      {"&#xD800;", "&#xD800;"},
      {"a&#+0000160;b", "a b"},
      {"a&#+00000160;b", "a&#+00000160;b"},
      // Names outside the table stay as written.
      {"&euro;5 &bogus;", "&euro;5 &bogus;"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(body_of_html(html), text) << html;
}

std::optional<ParsedGmailMessage> parse_with(json members, std::string_view account = "me@example.com") {
  json message{{"id", "m1"}};
  message.update(members);
  return parse_gmail_message(message, account);
}

json headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  json list = json::array();
  for (const auto& [name, value] : fields) list.push_back(json{{"name", name}, {"value", value}});
  return list;
}

TEST(RadarMessageParse, DatesAddressesAndFlags) {
  const std::pair<json, std::int64_t> dates[] = {
      {"1000", 1000}, {"-5", -5}, {"+7", 7}, {"+-5", 0}, {"12a", 0}, {"", 0},
      {1000, 1000}, {1.5, 0}, {json(18446744073709551615ull), 0}, {nullptr, 0},
  };
  for (const auto& [date, expected] : dates) {
    auto parsed = parse_with(json{{"internalDate", date}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->row.internal_date, expected) << date.dump();
  }
  EXPECT_FALSE(parse_with(json{{"id", ""}}));
  EXPECT_FALSE(parse_with(json{{"id", 7}}));

  auto parsed = parse_with(json{
      {"labelIds", json::array({"INBOX", 3, "UNREAD"})},
      {"payload", json{{"headers", headers({{"from", "\"Doe, Jane\" <Jane@Example.COM>"},
                                            {"FROM", "ignored@example.com"},
                                            {"To", "\"Roe, Rick\" <rick@example.com>, bob@example.com, , <Ann@X.org>"},
                                            {"Cc", "undisclosed-recipients:;"},
                                            {"list-unsubscribe", ""}})}}}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->row.from_name, "Doe, Jane");
  EXPECT_EQ(parsed->row.from_email, "jane@example.com");
  EXPECT_EQ(json::parse(parsed->row.to_json),
            json::parse(R"([{"name":"Roe, Rick","email":"rick@example.com"},{"name":null,"email":"bob@example.com"},
                            {"name":null,"email":"ann@x.org"}])"));
  // The stored text keeps the record's member order.
  EXPECT_EQ(parsed->row.cc_json, R"([{"name":null,"email":"undisclosed-recipients:;"}])");
  EXPECT_EQ(parsed->row.label_ids, (std::vector<std::string>{"INBOX", "UNREAD"}));
  EXPECT_TRUE(parsed->row.is_unread);
  EXPECT_TRUE(parsed->row.is_list_mail);
  EXPECT_FALSE(parsed->row.is_from_me);
  EXPECT_TRUE(parse_with(json{{"payload", json{{"headers", headers({{"From", "ME@example.com"}})}}}})->row.is_from_me);
  EXPECT_FALSE(parse_with(json::object(), "")->row.is_from_me);
}

std::string body_of(json payload) {
  auto parsed = parse_with(json{{"snippet", "the snippet"}, {"payload", std::move(payload)}});
  return parsed ? parsed->row.body_text : "no message";
}

json part(const char* type, std::string_view bytes) {
  return json{{"mimeType", type}, {"body", json{{"data", base64url_encode(byte_view(bytes), true)}}}};
}

TEST(RadarMessageParse, BodiesAreDecodedCutAndStrippedOfQuotedReplies) {
  json latin = part("text/plain", "Preis 10 \x80");
  latin["headers"] = headers({{"Content-Type", "text/plain; charset=\"iso-8859-1\""}});
  json marked = part("text/plain; charset=iso-8859-1", "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F");
  const std::pair<json, std::string> cases[] = {
      {json{{"mimeType", "multipart/alternative"},
            {"parts", json::array({part("text/plain", ""), part("text/html", "<p>html</p>")})}},
       ""},
      {json{{"mimeType", "multipart/mixed"}, {"parts", json::array({part("image/png", "x")})}}, "the snippet"},
      {latin, "Preis 10 \u20AC"},
      {marked, "gr\u00FC\u00DF"},
      {part("text/plain", "Thanks!\n\nOn Tue, Mar 4, 2025 Ann wrote:\n> earlier\nlater"), "Thanks!"},
      {part("text/plain", "Hi\r\non tue ann WROTE:  \r\n"), "Hi"},
      {part("text/plain", "Hi\nOn Tue, Ann\nwrote:\n > quoted\nend"), "Hi\nOn Tue, Ann\nwrote:\nend"},
      {part("text/html", "<p>a</p><p>b</p>"), "a\n\nb"},
      {part("text/html", "x<br>y"), "x\ny"},
      {part("text/html", "<ul><li>one</li><li>two</li></ul>"), "- one\n\n- two"},
      {part("text/html", "<span>a</span><span>b</span>"), "a b"},
      {part("text/html", "<style>p{}</style>Hi"), "Hi"},
      {part("text/html", "Hi<script>var x"), "Hi"},
      {part("text/html", "1 < 2"), "1 < 2"},
      {part("text/html", "1 < b 2> 3"), "1 3"},
      {part("text/html", "1 <\vb 2> 3"), "1 <\vb 2> 3"},
      {part("text/html", "a<!-- note -->b<!doctype x>c"), "abc"},
  };
  for (const auto& [payload, text] : cases) EXPECT_EQ(body_of(payload), text) << payload.dump();

  EXPECT_EQ(body_of(part("text/plain", std::string(30000, 'a'))).size(), 20480u);
  const std::string straddling = std::string(20479, 'a') + "\u00FC";
  EXPECT_EQ(body_of(part("text/plain", straddling)), std::string(20479, 'a'));
}

TEST(RadarMessageParse, EveryCharsetLabelOfTheEncodingStandardIsRead) {
  using namespace std::string_literals;
  struct Case {
    const char* charset;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      // Latin-5 means Windows-1254, so the dotless i is kept.
      {"iso-8859-9", "k\xFDz", "k\u0131z"},
      {"windows-1253", "\xE1", "\u03B1"},
      {"koi8-r", "\xC1", "\u0430"},
      {"cp866", "\x80", "\u0410"},
      {"tis-620", "\xA1", "\u0E01"},
      {"unicode", "A\0"s, "A"},
      // GBK reads as GB18030 and EUC-KR as Windows-949, the supersets mail clients write.
      {"gb2312", "\x81\x30\x81\x30", "\u0080"},
      {"euc-kr", "\x81\x41", "\uAC02"},
      {"iso-2022-kr", "\x1B$)C\x0E!!\x0F", "\uFFFD"},
      {"x-user-defined", "a\x80", "a\uF780"},
  };
  for (const Case& c : cases) {
    json plain = part("text/plain", c.bytes);
    plain["headers"] = headers({{"Content-Type", (std::string("text/plain; charset=") + c.charset).c_str()}});
    EXPECT_EQ(body_of(plain), c.text) << c.charset;
  }
}

TEST(RadarMessageParse, CalendarMethodComesFromTheFirstCalendarPart) {
  json invite = part("text/calendar; method=request", "BEGIN:VCALENDAR");
  json by_header = part("text/calendar", "BEGIN:VCALENDAR");
  by_header["headers"] = headers({{"Content-Type", "text/calendar; charset=utf-8; method=\"cancel\""}});
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json{{"mimeType", "multipart/mixed"}, {"parts", json::array({part("text/plain", "x"), invite})}}, "REQUEST"},
      {by_header, "CANCEL"},
      {part("text/plain; method=request", "x"), std::nullopt},
  };
  for (const auto& [payload, method] : cases) {
    auto parsed = parse_with(json{{"payload", payload}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->row.calendar_method, method) << payload.dump();
  }
}

TEST(RadarEventParse, AttendeesNeedATextAddress) {
  const json item = json::parse(R"({"id":"e1","start":{"date":"2026-03-14"},"attendees":[
      {"displayName":"No address"},{"email":7,"self":true,"responseStatus":"declined"},
      {"email":"","displayName":"Room"},{"email":"me@example.com","self":true},
      {"email":"later@example.com","self":true,"responseStatus":"accepted"}]})");
  auto event = parse_calendar_event(item, "me@example.com", "primary");
  ASSERT_TRUE(event);
  EXPECT_EQ(json::parse(event->attendees_json),
            json::parse(R"([{"email":"","displayName":"Room","self":false,"responseStatus":null},
                            {"email":"me@example.com","displayName":null,"self":true,"responseStatus":null},
                            {"email":"later@example.com","displayName":null,"self":true,"responseStatus":"accepted"}])"));
  // Only the first attendee standing for the user gives the answer.
  EXPECT_FALSE(event->my_response);
}

// 2026-03-14T00:00:00Z and 2026-03-14T08:30:00Z.
constexpr std::int64_t kMarch14 = 1'773'446'400'000;
constexpr std::int64_t kMarch14At0830 = kMarch14 + 30'600'000;

TEST(RadarEventParse, TimesComeFromADateOrAnOffsetDateTime) {
  struct Case {
    const char* what;
    json start, end;
    std::optional<std::int64_t> start_ms, end_ms;
    bool all_day;
  };
  const Case cases[] = {
      {"dates", json{{"date", "2026-03-14"}}, json{{"date", "2026-03-15"}}, kMarch14, kMarch14 + 86'400'000, true},
      {"offset", json{{"dateTime", "2026-03-14T09:30:00+01:00"}}, json{{"dateTime", "2026-03-14T08:30:00Z"}},
       kMarch14At0830, kMarch14At0830, false},
      {"fraction cut", json{{"dateTime", "2026-03-14T08:30:00.1239Z"}}, nullptr, kMarch14At0830 + 123,
       kMarch14At0830 + 123, false},
      {"date before dateTime", json{{"date", "14/03/2026"}, {"dateTime", "2026-03-14T08:30:00Z"}}, nullptr,
       std::nullopt, std::nullopt, false},
      {"no offset", json{{"dateTime", "2026-03-14T08:30:00"}}, nullptr, std::nullopt, std::nullopt, false},
      {"not an object", json("2026-03-14"), nullptr, std::nullopt, std::nullopt, false},
      {"unreadable end", json{{"date", "2026-03-14"}}, json{{"date", "2026-13-01"}}, kMarch14, kMarch14, true},
      {"date then dateTime", json{{"date", "2026-03-14"}}, json{{"dateTime", "2026-03-14T08:30:00Z"}}, kMarch14,
       kMarch14At0830, true},
  };
  for (const Case& c : cases) {
    json item{{"id", "e1"}, {"start", c.start}};
    if (!c.end.is_null()) item["end"] = c.end;
    auto event = parse_calendar_event(item, "me@example.com", "primary");
    ASSERT_EQ(event.has_value(), c.start_ms.has_value()) << c.what;
    if (!event) continue;
    EXPECT_EQ(event->start, *c.start_ms) << c.what;
    EXPECT_EQ(event->end, *c.end_ms) << c.what;
    EXPECT_EQ(event->all_day, c.all_day) << c.what;
  }
}

TEST(RadarEventParse, DefaultsAndTheOrganizer) {
  const json start{{"date", "2026-03-14"}};
  for (const json& id : {json(""), json(7), json(nullptr)}) {
    EXPECT_FALSE(parse_calendar_event(json{{"id", id}, {"start", start}}, "me@example.com", "primary")) << id.dump();
  }
  auto plain = parse_calendar_event(json{{"id", "e1"}, {"start", start}, {"summary", 5}, {"attendees", json::object()},
                                         {"updated", "yesterday"}, {"organizer", {{"email", ""}, {"displayName", "X"}}}},
                                    "me@example.com", "primary");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, "confirmed");
  EXPECT_EQ(plain->title, "");
  EXPECT_EQ(plain->attendees_json, "[]");
  EXPECT_FALSE(plain->google_updated_at);
  EXPECT_FALSE(plain->organizer_json);

  auto full = parse_calendar_event(
      json{{"id", "e1"}, {"start", start}, {"status", ""}, {"updated", "2026-03-01T10:00:00.000Z"},
           {"organizer", {{"email", "ann@example.com"}, {"displayName", ""}}},
           {"attendees", json::array({json{{"email", "me@example.com"}, {"self", "true"}, {"responseStatus", "tentative"}},
                                      json{{"email", "me@example.com"}, {"self", true}, {"responseStatus", "accepted"}},
                                      json{{"email", "me@example.com"}, {"self", true}, {"responseStatus", "declined"}}})}},
      "me@example.com", "primary");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, "");
  EXPECT_EQ(full->google_updated_at, 1'772'359'200'000);
  // Stored in the record's own member order.
  EXPECT_EQ(full->organizer_json, R"({"name":"","email":"ann@example.com"})");
  EXPECT_EQ(full->my_response, "accepted");
}

}  // namespace
}  // namespace tavrin::memory::radar
