#include "core/sse.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

struct SseCase {
  const char* name;
  std::string stream;
  std::vector<SseEvent> expected;
};

const std::vector<SseCase>& sse_cases() {
  static const std::vector<SseCase> cases = {
      {"single", "data: hello\n\n", {{"", "hello", ""}}},
      {"multi-line data joined with LF", "data: a\ndata: b\ndata:\n\n", {{"", "a\nb\n", ""}}},
      {"event and id", "event: update\nid: 7\ndata: x\n\n", {{"update", "x", "7"}}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a", ""}, {"", "b", ""}}},
      {"CR", "data: a\r\rdata: b\r\r", {{"", "a", ""}, {"", "b", ""}}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"", "a\nb\nc", ""}}},
      {"comments ignored", ": keep-alive\ndata: x\n:another\n\n", {{"", "x", ""}}},
      {"only the first space is dropped", "data:x\ndata:  y\n\n", {{"", "x\n y", ""}}},
      {"colon inside value", "data: a:b: c\n\n", {{"", "a:b: c", ""}}},
      {"field without colon is an empty value", "data\n\n", {{"", "", ""}}},
      {"id persists across events", "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"", "a", "1"}, {"", "b", "1"}, {"", "c", ""}}},
      {"event without data is dropped and its type forgotten", "event: ping\n\ndata: x\n\n", {{"", "x", ""}}},
      {"unknown fields ignored", "foo: bar\ndata: x\nretry: 10\n\n", {{"", "x", ""}}},
      {"id containing NUL ignored", std::string("id: 5\ndata: a\n\nid: 6\0\ndata: b\n\n", 32),
       {{"", "a", "5"}, {"", "b", "5"}}},
      {"leading BOM removed", "\xEF\xBB\xBF" "data: x\n\n", {{"", "x", ""}}},
      {"only the first BOM removed", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\ndata: y\n\n", {{"", "y", ""}}},
      {"BOM-like bytes not at start kept", "data: \xEF\xBB\xBF\n\n", {{"", "\xEF\xBB\xBF", ""}}},
      {"unterminated last event dropped", "data: a\n\ndata: b\n", {{"", "a", ""}}},
      {"non-UTF-8 bytes pass through", "data: \xFF\xFE\n\n", {{"", "\xFF\xFE", ""}}},
  };
  return cases;
}

std::vector<SseEvent> parse_in_pieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  SseParser parser;
  std::vector<SseEvent> events;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    for (auto& e : parser.feed(std::string_view(stream).substr(from, cut - from))) events.push_back(e);
    from = cut;
  }
  for (auto& e : parser.feed(std::string_view(stream).substr(from))) events.push_back(e);
  return events;
}

TEST(SseParserTest, SameEventsHoweverTheStreamIsSplit) {
  for (const SseCase& c : sse_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.stream.size();
    EXPECT_EQ(parse_in_pieces(c.stream, {}), c.expected);
    // Every split into three pieces (two of them possibly empty) covers splits inside CRLF, inside
    // the BOM, inside field names and right at event boundaries.
    for (std::size_t i = 0; i <= n; ++i) {
      for (std::size_t j = i; j <= n; ++j) {
        auto events = parse_in_pieces(c.stream, {i, j});
        ASSERT_EQ(events, c.expected) << "cuts at " << i << " and " << j;
      }
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < n; ++i) every_byte.push_back(i);
    EXPECT_EQ(parse_in_pieces(c.stream, every_byte), c.expected);
  }
}

TEST(SseParserTest, RetryAndPartialState) {
  SseParser parser;
  parser.feed("retry: 1500\n");
  EXPECT_EQ(parser.retry(), 1500u);
  parser.feed("retry: 15x\nretry:\nretry: 99999999999999999999999\n");  // invalid or overflowing: kept
  EXPECT_EQ(parser.retry(), 1500u);

  EXPECT_FALSE(parser.has_partial_event());
  parser.feed("data: half");
  EXPECT_TRUE(parser.has_partial_event());
  auto events = parser.feed("\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "half");
  EXPECT_FALSE(parser.has_partial_event());
}

TEST(SseParserTest, StopsAtTheLineAndEventLimits) {
  const SseLimits limits{.max_line = 16, .max_event_data = 22};
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t events;  // completed before the parser stopped
    const char* broken;  // nullptr: within the limits
  } cases[] = {
      {"a line of exactly the limit", {"data: 0123456789\n\n"}, 1, nullptr},
      {"a line one over, in one chunk", {"data: 0123456789a\n\n"}, 0, "SSE line exceeds limit"},
      {"an unfinished line growing over the limit", {"data: 01234", "56789", "ab"}, 0, "SSE line exceeds limit"},
      {"a comment counts as a line", {"data: a\n\n: 0123456789abcdef\n"}, 1, "SSE line exceeds limit"},
      {"data lines up to the limit", {"data: 0123456789\ndata: 0123456789\n\n"}, 1, nullptr},
      {"data lines over the limit", {"data: x\n\n", "data: 0123456789\ndata: 0123456789\ndata: ab\n\n"}, 1,
       "SSE event exceeds limit"},
      {"nothing after the break", {"data: 0123456789abc\n", "data: ok\n\n"}, 0, "SSE line exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser parser(limits);
    std::size_t events = 0;
    for (const auto& chunk : c.chunks) events += parser.feed(chunk).size();
    EXPECT_EQ(events, c.events);
    if (c.broken == nullptr) {
      EXPECT_TRUE(parser.status());
    } else {
      ASSERT_FALSE(parser.status());
      EXPECT_EQ(parser.status().error().what(), c.broken);
    }
  }
}

}  // namespace
}  // namespace tavrin
