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
      // Names outside the table stay as written.
      {"&euro;5 &bogus;", "&euro;5 &bogus;"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(body_of_html(html), text) << html;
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

}  // namespace
}  // namespace tavrin::memory::radar
