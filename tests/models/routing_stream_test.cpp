#include "models/routing/stream.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "models/routing/codex/complete.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::models::routing {
namespace {

using namespace std::chrono_literals;

// An upstream that gives these chunks, then ends (or fails with `error` when set).
UpstreamReader scripted(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt) {
  auto queue = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  return [queue, error]() -> Task<Result<std::optional<std::string>>> {
    if (!queue->empty()) {
      std::string next = std::move(queue->front());
      queue->pop_front();
      co_return std::optional<std::string>(std::move(next));
    }
    if (error) co_return fail(*error);
    co_return std::optional<std::string>();
  };
}

// An upstream of which the `at_hand` chunks (and then its end or failure, when `ends_at_hand`) have arrived
// already; reading on gives the `later` chunks, then the end or failure.
struct Arrivals {
  std::deque<std::string> at_hand{};
  std::deque<std::string> later{};
  std::optional<std::string> error{};
  bool ends_at_hand = false;
};

UpstreamReader partly_arrived(Arrivals arrivals) {
  auto state = std::make_shared<Arrivals>(std::move(arrivals));
  auto end = [state]() -> UpstreamReader::Piece {
    if (state->error) return fail(*state->error);
    return std::optional<std::string>();
  };
  auto at_hand = [state, end]() -> std::optional<UpstreamReader::Piece> {
    if (!state->at_hand.empty()) {
      std::string next = std::move(state->at_hand.front());
      state->at_hand.pop_front();
      return UpstreamReader::Piece(std::move(next));
    }
    if (state->ends_at_hand) return end();
    return std::nullopt;
  };
  auto read = [state, at_hand, end](UpstreamReader::Wait) -> Task<UpstreamReader::Piece> {
    if (std::optional<UpstreamReader::Piece> ready = at_hand()) co_return std::move(*ready);
    if (state->later.empty()) co_return end();
    std::string next = std::move(state->later.front());
    state->later.pop_front();
    co_return std::optional<std::string>(std::move(next));
  };
  return UpstreamReader::keeping_its_wait(std::move(read), std::move(at_hand));
}

// An upstream that never answers.
UpstreamReader silent() {
  return []() -> Task<Result<std::optional<std::string>>> {
    co_await sleep_for(1h);
    co_return std::optional<std::string>();
  };
}

// An upstream that gives `first`, then waits until the read is cancelled, when it fails as the HTTP
// client's read does.
UpstreamReader first_then_until_cancelled(std::string first) {
  auto given = std::make_shared<bool>(false);
  return [given, first]() -> Task<Result<std::optional<std::string>>> {
    if (!*given) {
      *given = true;
      co_return std::optional<std::string>(first);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail("POST http://127.0.0.1:9/v1: cancelled", "cancelled");
    co_return std::optional<std::string>();
  };
}

// The caller leaves once the relay has had a turn to read on.
Task<void> caller_leaves() {
  for (int turn = 0; turn < 3; ++turn) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

// A row's write is seen at once in `rows` and is over (`stored`) only after the writer has given up its
// turn, as a database round trip does.
struct Rows {
  std::vector<RequestMetrics> rows;
  std::size_t stored = 0;
  bool fail = false;
  MetricsSink sink() {
    return [this](RequestMetrics row) -> Task<Status> {
      rows.push_back(std::move(row));
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      ++stored;
      if (fail) co_return tavrin::fail("disk full");
      co_return Status{};
    };
  }
};

RequestMetrics prefilled() {
  RequestMetrics row;
  row.backend = "acme";
  row.model = "m1";
  row.routing_method = "explicit";
  return row;
}

std::vector<std::string> drain(ChatStreamRelay& relay) {
  std::vector<std::string> texts;
  run_current_thread([&]() -> Task<void> {
    while (auto text = co_await relay.next()) texts.push_back(*text);
  }());
  return texts;
}

ChatStreamRelay chat_relay(Rows& rows, UpstreamReader upstream) {
  return ChatStreamRelay(ChatRelaySetup{.metrics = prefilled(), .sink = rows.sink(), .upstream = std::move(upstream)});
}

TEST(ChatStreamRelay, ForwardsDataLinesAsTheyArriveAndEndsWithTheMarker) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no end marker upstream", {"data: {\"a\":1}\n\n"}, {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"}},
      {"lines after the marker are dropped",
       {"data: 1\n\ndata: [DONE]\n\ndata: 2\n\n"},
       {"data: 1\n\ndata: [DONE]\n\n"}},
      {"a padded marker counts", {"data:  [DONE] \n"}, {"data: [DONE]\n\n"}},
      {"other lines never reach the caller",
       {"event: x\nid: 3\n: comment\ndata:{\"no\":\"space\"}\ndata: kept\n\n"},
       {"data: kept\n\n", "data: [DONE]\n\n"}},
      {"a line split inside a character and before its CR LF",
       {"data: {\"t\":\"\xC3", "\xA9\"}\r", "\n"},
       {"data: {\"t\":\"\xC3\xA9\"}\n\n", "data: [DONE]\n\n"}},
      {"payloads are passed byte for byte", {"data: {\"b\":1,  \"a\":2}\n"}, {"data: {\"b\":1,  \"a\":2}\n\n", "data: [DONE]\n\n"}},
  };
  for (const auto& c : cases) {
    Rows rows;
    auto relay = chat_relay(rows, scripted(c.chunks));
    EXPECT_EQ(drain(relay), c.expected) << c.name;
    EXPECT_EQ(rows.rows.size(), 1u) << c.name;
  }
}

TEST(ChatStreamRelay, TheLastReportedUsageGoesIntoTheRow) {
  struct Case {
    const char* name;
    std::string last_report;
  };
  // Events that cannot name a report go out unread; one that escapes its text may name one all the same.
  const std::vector<Case> cases = {
      {"usage", "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":4}}\n"},
      {"llama.cpp timings", "data: {\"timings\":{\"prompt_n\":10,\"predicted_n\":4}}\n"},
      {"an escaped member name", "data: {\"\\u0075sage\":{\"prompt_tokens\":10,\"completion_tokens\":4}}\n"},
  };
  for (const auto& c : cases) {
    Rows rows;
    auto relay = chat_relay(rows, scripted({"data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n",
                                            c.last_report, "data: {\"choices\":[]}\n", "data: [DONE]\n"}));
    drain(relay);
    ASSERT_EQ(rows.rows.size(), 1u) << c.name;
    EXPECT_EQ(rows.rows[0].backend, "acme") << c.name;
    EXPECT_EQ(rows.rows[0].input_tokens, 10) << c.name;
    EXPECT_EQ(rows.rows[0].output_tokens, 4) << c.name;
    EXPECT_GE(rows.rows[0].latency_ms, 0.0) << c.name;
  }
}

TEST(ChatStreamRelay, UpstreamFailuresBecomeAnErrorEventAndTheRowIsStillWritten) {
  Rows rows;
  rows.fail = true;  // a failed row write changes nothing the caller sees
  auto relay = chat_relay(rows, scripted({"data: 1\n"}, "connection reset"));
  const auto texts = drain(relay);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1],
            "data: {\"error\":{\"code\":\"upstream_stream_error\",\"message\":\"connection reset\","
            "\"type\":\"upstream_stream_error\"}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(rows.rows.size(), 1u);
}

TEST(ChatStreamRelay, TheLastTextWaitsForTheRowAndAFailedRowIsOneLineOnStandardError) {
  struct Case {
    std::string name;
    UpstreamReader upstream;
    std::optional<std::string> final_text;
  };
  std::vector<Case> cases;
  cases.push_back({"the end marker", scripted({"data: 1\n\ndata: [DONE]\n\n"}), std::nullopt});
  cases.push_back({"the upstream's end", scripted({"data: 1\n\n"}), std::nullopt});
  cases.push_back({"an upstream failure", scripted({"data: 1\n"}, "connection reset"), std::nullopt});
  cases.push_back({"a prepared final text", empty_upstream(), std::string("data: x\n\n")});
  for (const bool failing : {false, true}) {
    for (auto& c : cases) {
      Rows rows;
      rows.fail = failing;
      ChatStreamRelay relay(ChatRelaySetup{
          .metrics = prefilled(), .sink = rows.sink(), .upstream = c.upstream, .final_text = c.final_text});
      std::vector<std::size_t> stored_at;  // rows stored when each text came
      std::string last;
      ::testing::internal::CaptureStderr();
      run_current_thread([&]() -> Task<void> {
        while (auto text = co_await relay.next()) {
          stored_at.push_back(rows.stored);
          last = *text;
        }
      }());
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(stored_at.empty()) << c.name;
      EXPECT_EQ(stored_at.back(), 1u) << c.name;
      EXPECT_TRUE(last.ends_with("data: [DONE]\n\n") || last == "data: x\n\n") << c.name << ": " << last;
      const std::string line = "[routing] metrics insert failed: disk full\n";
      const std::size_t at = err.find(line);
      EXPECT_EQ(at != std::string::npos, failing) << c.name << ": " << err;
      if (failing) {
        EXPECT_EQ(err.find("metrics insert failed", at + line.size()), std::string::npos) << c.name;
      }
    }
  }
}

// A caller that goes away cancels the read: no row, no error event and no line on standard error, for a
// chat stream and a Responses stream alike; a server that serves many callers would otherwise say each one.
TEST(StreamRelays, ACallerThatGoesAwayDropsTheRelayWithoutARowOrALine) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string first = "data: {\"usage\":{\"input_tokens\":4,\"output_tokens\":1}}\n\n";
  {
    Rows rows;
    auto relay = chat_relay(rows, first_then_until_cancelled(first));
    std::vector<std::string> texts;
    ::testing::internal::CaptureStderr();
    run_current_thread([&]() -> Task<void> {
      auto reading = [&]() -> Task<void> {
        while (auto text = co_await relay.next()) texts.push_back(*text);
      };
      (void)co_await (reading() || caller_leaves());
    }());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], first);
    EXPECT_TRUE(rows.rows.empty());
    EXPECT_EQ(err.find("stream ended"), std::string::npos) << err;
  }
  {
    Rows rows;
    ResponsesStreamRelay relay(ResponsesRelaySetup{.metrics = prefilled(),
                                                   .sink = rows.sink(),
                                                   .upstream = first_then_until_cancelled(first),
                                                   .content_type = std::string("text/event-stream")});
    std::string body;
    ::testing::internal::CaptureStderr();
    run_current_thread([&]() -> Task<void> {
      auto reading = [&]() -> Task<void> {
        for (;;) {
          auto chunk = co_await relay.next();
          if (!chunk || !*chunk) co_return;
          body += **chunk;
        }
      };
      (void)co_await (reading() || caller_leaves());
    }());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(body, first);
    EXPECT_TRUE(rows.rows.empty());
    EXPECT_EQ(err.find("stream ended"), std::string::npos) << err;
  }
}

TEST(ChatStreamRelay, ALineLongerThanTheCapEndsTheStream) {
  Rows rows;
  const std::string half(kMaxRelayLine / 2 + 1, 'x');
  auto relay = chat_relay(rows, scripted({"data: ok\n" + half, half, "never read\n"}));
  const auto texts = drain(relay);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "data: ok\n\n");
  EXPECT_NE(texts[1].find("\"code\":\"upstream_stream_error\""), std::string::npos);
  EXPECT_TRUE(texts[1].ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(rows.rows.size(), 1u);
}

// A caller that goes away while the row is being written must not take the cloud's recorded success with it.
TEST(ChatStreamRelay, TheCloudsSuccessIsNotedBeforeTheRowIsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> failure;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"the end marker", {"data: 1\n\ndata: [DONE]\n\n"}, std::nullopt, true},
      {"the upstream's end", {"data: 1\n\n"}, std::nullopt, true},
      {"an upstream failure", {"data: 1\n"}, std::string("connection reset"), false},
  };
  for (const auto& c : cases) {
    bool noted = false;
    std::optional<bool> noted_at_write;
    MetricsSink sink = [&](RequestMetrics) -> Task<Status> {
      noted_at_write = noted;
      co_return Status{};
    };
    ChatStreamRelay relay(ChatRelaySetup{.metrics = prefilled(),
                                         .sink = std::move(sink),
                                         .upstream = scripted(c.chunks, c.failure),
                                         .note_cloud_success = [&] { noted = true; }});
    ::testing::internal::CaptureStderr();
    drain(relay);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(noted, c.noted) << c.name;
    EXPECT_EQ(noted_at_write, std::optional<bool>(c.noted)) << c.name;
  }
}

TEST(ChatStreamRelay, TheIdleLimitEndsASilentUpstreamWithATimeoutEvent) {
  // The ChatGPT backend's limits come from its timings record; the text names the nominal limit.
  const codex::CodexStreamTimings timings{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
  Rows rows;
  ChatStreamRelay relay(ChatRelaySetup{
      .metrics = prefilled(), .sink = rows.sink(), .upstream = silent(), .idle = codex_idle_limits(timings)});
  const auto texts = drain(relay);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "data: {\"error\":{\"code\":\"stream_timeout\",\"message\":\"upstream stream: no data for 300s\","
            "\"type\":\"stream_timeout\"}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(codex_first_chunk_idle().wait, std::chrono::seconds(300));
  EXPECT_EQ(codex_later_chunk_idle().wait, std::chrono::seconds(120));
}

TEST(ChatStreamRelay, TheLatencyCountsFromTheUpstreamsHead) {
  // The head came 5 s before the relay was built (an error body took that long to read).
  auto clock = std::make_shared<test::ManualClock>();
  const auto head_at = clock->monotonic_now();
  clock->advance(std::chrono::seconds(5));
  Rows rows;
  ChatStreamRelay relay(ChatRelaySetup{.metrics = prefilled(),
                                       .sink = rows.sink(),
                                       .upstream = empty_upstream(),
                                       .final_text = std::string("data: x\n\n"),
                                       .clock = clock,
                                       .started_at = head_at});
  clock->advance(std::chrono::seconds(1));
  drain(relay);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].latency_ms, 6000.0);
}

TEST(ChatStreamRelay, APreparedFinalTextIsGivenOnceWithAZeroTokenRow) {
  Rows rows;
  ChatStreamRelay relay(ChatRelaySetup{.metrics = prefilled(),
                                       .sink = rows.sink(),
                                       .upstream = empty_upstream(),
                                       .final_text = std::string("data: x\n\n")});
  EXPECT_EQ(drain(relay), std::vector<std::string>{"data: x\n\n"});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].input_tokens, 0);
}

TEST(ChatStreamRelay, WhatHasArrivedIsTakenWithoutWaitingAndTheRestAsItComes) {
  struct Case {
    std::string name;
    UpstreamReader upstream;
    std::optional<std::string> at_hand;
    std::vector<std::string> rest;
  };
  std::vector<Case> cases;
  cases.push_back({"the first chunk's events now, the rest as they come",
                   partly_arrived({.at_hand = {"data: 1\n\nda", "ta: 2\n\n"}, .later = {"data: [DONE]\n\n"}}),
                   "data: 1\n\n",
                   {"data: 2\n\n", "data: [DONE]\n\n"}});
  cases.push_back({"a stream that arrived whole", partly_arrived({.at_hand = {"data: 1\n\ndata: [DONE]\n\n"}}),
                   "data: 1\n\ndata: [DONE]\n\n", {}});
  cases.push_back({"an upstream that ended at hand", partly_arrived({.at_hand = {"data: 1\n\n"}, .ends_at_hand = true}),
                   "data: 1\n\n", {"data: [DONE]\n\n"}});
  cases.push_back({"an unfinished line is no text yet", partly_arrived({.at_hand = {"data: 1"}, .later = {"\n\n"}}),
                   std::nullopt, {"data: 1\n\n", "data: [DONE]\n\n"}});
  cases.push_back({"a reader that cannot tell", scripted({"data: 1\n\n"}), std::nullopt,
                   {"data: 1\n\n", "data: [DONE]\n\n"}});
  for (auto& c : cases) {
    Rows rows;
    auto relay = chat_relay(rows, std::move(c.upstream));
    // Asking whether anything is at hand keeps what it finds for the read, and says no only where the read
    // gives nothing.
    const bool maybe = relay.has_at_hand();
    EXPECT_EQ(relay.has_at_hand(), maybe) << c.name;
    EXPECT_EQ(maybe, c.name != "a reader that cannot tell") << c.name;
    std::optional<std::string> first;
    run_current_thread([&]() -> Task<void> { first = co_await relay.next_at_hand(); }());
    EXPECT_EQ(first, c.at_hand) << c.name;
    EXPECT_EQ(drain(relay), c.rest) << c.name;
    EXPECT_EQ(rows.rows.size(), 1u) << c.name;
  }
}

struct ResponsesRun {
  std::string body;
  std::optional<std::string> error;
  Rows rows;
};

void drain_responses(ResponsesRun& run, std::vector<std::string> chunks, std::optional<std::string> content_type,
                     std::optional<std::string> upstream_error = std::nullopt) {
  ResponsesStreamRelay relay(ResponsesRelaySetup{.metrics = prefilled(),
                                                 .sink = run.rows.sink(),
                                                 .upstream = scripted(std::move(chunks), upstream_error),
                                                 .content_type = std::move(content_type)});
  run_current_thread([&]() -> Task<void> {
    for (;;) {
      auto chunk = co_await relay.next();
      if (!chunk) {
        run.error = chunk.error().what();
        co_return;
      }
      if (!*chunk) co_return;
      run.body += **chunk;
    }
  }());
}

TEST(ResponsesStreamRelay, PassesBytesThroughAndReadsUsageOnTheSide) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> content_type;
    std::int64_t input, output;
  };
  const std::string big = "{\"response\":{\"usage\":{\"input_tokens\":12,\"output_tokens\":5}},\"pad\":\"" +
                          std::string(2'000'000, 'p') + "\"}";
  const std::vector<Case> cases = {
      {"whole JSON reply",
       {"{\"response\":{\"usage\":", "{\"input_tokens\":12,\"output_tokens\":5}}}"},
       "application/json", 12, 5},
      {"a reply too large to inspect", {big.substr(0, 1'000'000), big.substr(1'000'000)}, "application/json", 0, 0},
      {"event stream, the last report wins, data: without a space",
       {"event: response.created\ndata: {\"usage\":{\"input_tokens\":1}}\n\n",
        "data:{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":20,\"output_tokens\":9}}}\n\n"},
       "text/event-stream; charset=utf-8", 20, 9},
      {"an event stream holding one JSON object without a line feed",
       {"{\"usage\":{\"output_tokens\":7}}"}, "text/event-stream", 0, 7},
      {"an event whose member name is escaped",
       {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n",
        "data: {\"type\":\"response.done\",\"response\":{\"\\u0075sage\":{\"input_tokens\":6,\"output_tokens\":2}}}\n\n"},
       "text/event-stream", 6, 2},
      {"an over-long line is skipped, the next one read",
       {"data: " + std::string(kMaxRelayLine, 'x'), "\ndata: {\"usage\":{\"input_tokens\":2,\"output_tokens\":3}}\n"},
       "text/event-stream", 2, 3},
  };
  for (const auto& c : cases) {
    ResponsesRun run;
    drain_responses(run, c.chunks, c.content_type);
    std::string expected;
    for (const auto& chunk : c.chunks) expected += chunk;
    EXPECT_EQ(run.body, expected) << c.name;
    EXPECT_FALSE(run.error) << c.name;
    ASSERT_EQ(run.rows.rows.size(), 1u) << c.name;
    EXPECT_EQ(run.rows.rows[0].input_tokens, c.input) << c.name;
    EXPECT_EQ(run.rows.rows[0].output_tokens, c.output) << c.name;
  }
}

TEST(ResponsesStreamRelay, TheChunksAtHandAreTakenJoinedAndAnEndMetOnTheWayIsLeftToNext) {
  const std::string usage = "data: {\"usage\":{\"input_tokens\":2,\"output_tokens\":1}}\n\n";
  struct Case {
    std::string name;
    Arrivals arrivals;
    std::string at_hand;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {"ended at hand", {.at_hand = {"event: a\ndata: {}\n\n", usage}, .ends_at_hand = true},
       "event: a\ndata: {}\n\n" + usage, {}},
      {"failed at hand", {.at_hand = {usage}, .error = "connection reset", .ends_at_hand = true}, usage,
       {"error: connection reset"}},
      {"more to come", {.at_hand = {usage}, .later = {"data: late\n\n"}}, usage, {"data: late\n\n"}},
  };
  for (const auto& c : cases) {
    Rows rows;
    ResponsesStreamRelay relay(ResponsesRelaySetup{.metrics = prefilled(),
                                                   .sink = rows.sink(),
                                                   .upstream = partly_arrived(c.arrivals),
                                                   .content_type = "text/event-stream"});
    EXPECT_EQ(relay.take_at_hand(), c.at_hand) << c.name;
    std::vector<std::string> rest;
    run_current_thread([&]() -> Task<void> {
      for (;;) {
        auto chunk = co_await relay.next();
        if (!chunk) rest.push_back("error: " + chunk.error().what());
        if (!chunk || !*chunk) co_return;
        rest.push_back(**chunk);
      }
    }());
    EXPECT_EQ(rest, c.rest) << c.name;
    ASSERT_EQ(rows.rows.size(), 1u) << c.name;
    EXPECT_EQ(rows.rows[0].input_tokens, 2) << c.name;
  }
  // An answer held for its rewrite gives nothing early.
  Rows rows;
  ResponsesStreamRelay held(ResponsesRelaySetup{
      .metrics = prefilled(),
      .sink = rows.sink(),
      .upstream = partly_arrived({.at_hand = {"{}"}, .ends_at_hand = true}),
      .content_type = "application/json",
      .whole_body_rewrite = [](std::string_view) { return std::optional<std::string>("rewritten"); }});
  EXPECT_EQ(held.take_at_hand(), "");
}

TEST(ResponsesStreamRelay, AnUpstreamFailureCutsTheCallersBodyAfterTheRowWithNoEventMadeUp) {
  const std::string usage = "data: {\"usage\":{\"input_tokens\":4,\"output_tokens\":1}}\n";
  for (const std::string content_type : {"text/event-stream", "application/json"}) {
    ResponsesRun run;
    drain_responses(run, {usage}, content_type, "connection reset");
    EXPECT_EQ(run.body, usage) << content_type;
    EXPECT_EQ(run.error, "connection reset") << content_type;
    ASSERT_EQ(run.rows.rows.size(), 1u) << content_type;
    EXPECT_EQ(run.rows.rows[0].input_tokens, 4) << content_type;
  }
}

TEST(ResponsesStreamRelay, TheBodyEndsOnlyOnceItsRowIsWrittenAndAFailedRowIsOneLineOnStandardError) {
  const std::string usage = "data: {\"usage\":{\"input_tokens\":4,\"output_tokens\":1}}\n";
  struct Case {
    std::string name;
    std::optional<std::string> upstream_error;
    bool rewrite;  // the whole answer is held and given only at the end
  };
  const std::vector<Case> cases = {
      {"the upstream's end", std::nullopt, false},
      {"an upstream failure", "connection reset", false},
      {"a held answer", std::nullopt, true},
  };
  for (const bool failing : {false, true}) {
    for (const auto& c : cases) {
      Rows rows;
      rows.fail = failing;
      ResponsesStreamRelay relay(ResponsesRelaySetup{
          .metrics = prefilled(),
          .sink = rows.sink(),
          .upstream = scripted({usage}, c.upstream_error),
          .content_type = c.rewrite ? "application/json" : "text/event-stream",
          .whole_body_rewrite = c.rewrite ? [](std::string_view) { return std::optional<std::string>("whole"); }
                                          : std::function<std::optional<std::string>(std::string_view)>()});
      std::vector<std::pair<std::string, std::size_t>> pieces;  // each piece, or the end, with the rows stored
      ::testing::internal::CaptureStderr();
      run_current_thread([&]() -> Task<void> {
        for (;;) {
          auto chunk = co_await relay.next();
          if (!chunk || !*chunk) {
            pieces.emplace_back(chunk ? "end" : "error", rows.stored);
            co_return;
          }
          pieces.emplace_back(**chunk, rows.stored);
        }
      }());
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (c.rewrite) {
        ASSERT_EQ(pieces.size(), 2u) << c.name;
        EXPECT_EQ(pieces[0], (std::pair<std::string, std::size_t>("whole", 1))) << c.name;
      }
      ASSERT_FALSE(pieces.empty()) << c.name;
      EXPECT_EQ(pieces.back().second, 1u) << c.name << ": the body ended before its row was stored";
      EXPECT_EQ(err.find("[routing] metrics insert failed: disk full\n") != std::string::npos, failing)
          << c.name << ": " << err;
    }
  }
}

TEST(ResponsesStreamRelay, ABodyOfAnyTypeThatGoesSilentEndsAtTheIdleLimit) {
  const codex::CodexStreamTimings timings{std::chrono::hours(1), std::chrono::milliseconds(20)};
  for (std::optional<std::string> content_type :
       {std::optional<std::string>("text/event-stream"), std::optional<std::string>("application/json"),
        std::optional<std::string>()}) {
    auto sent = std::make_shared<bool>(false);
    UpstreamReader one_then_silent = [sent]() -> Task<Result<std::optional<std::string>>> {
      if (!std::exchange(*sent, true)) co_return std::optional<std::string>("data: {}\n\n");
      co_await sleep_for(1h);
      co_return std::optional<std::string>();
    };
    Rows rows;
    ResponsesStreamRelay relay(ResponsesRelaySetup{.metrics = prefilled(),
                                                   .sink = rows.sink(),
                                                   .upstream = std::move(one_then_silent),
                                                   .content_type = content_type,
                                                   .idle = codex_idle_limits(timings)});
    std::vector<std::string> outcomes;
    run_current_thread([&]() -> Task<void> {
      for (;;) {
        auto chunk = co_await relay.next();
        if (!chunk) {
          outcomes.push_back("error: " + chunk.error().what());
          co_return;
        }
        if (!*chunk) co_return;
        outcomes.push_back(**chunk);
      }
    }());
    const std::string name = content_type.value_or("no content type");
    // Whatever its type, the body is cut: no error event is made up for an event stream.
    const std::string last = "error: upstream stream: no data for 120s";
    EXPECT_EQ(outcomes, (std::vector<std::string>{"data: {}\n\n", last})) << name;
    EXPECT_EQ(rows.rows.size(), 1u) << name;
  }
}

TEST(ResponsesStreamRelay, AWholeBodyRewriteSendsItsTextOrTheBackendsBytes) {
  auto run = [](std::vector<std::string> chunks, std::optional<std::string> content_type) {
    ResponsesRun out;
    ResponsesStreamRelay relay(ResponsesRelaySetup{
        .metrics = prefilled(),
        .sink = out.rows.sink(),
        .upstream = scripted(std::move(chunks)),
        .content_type = std::move(content_type),
        .whole_body_rewrite = [](std::string_view whole) -> std::optional<std::string> {
          if (whole.find("flat") == std::string_view::npos) return std::nullopt;
          return std::string("restored");
        }});
    run_current_thread([&]() -> Task<void> {
      std::size_t pieces = 0;
      for (;;) {
        auto chunk = co_await relay.next();
        if (!chunk || !*chunk) co_return;
        ++pieces;
        out.body += **chunk;
        if (pieces > 1) out.error = "more than one piece";
      }
    }());
    return out;
  };
  // Held and rewritten as a whole, the usage still read from the backend's bytes.
  ResponsesRun rewritten = run({"{\"name\":\"fl", "at\",\"usage\":{\"input_tokens\":3}}"}, "application/json");
  EXPECT_EQ(rewritten.body, "restored");
  EXPECT_FALSE(rewritten.error);
  ASSERT_EQ(rewritten.rows.rows.size(), 1u);
  EXPECT_EQ(rewritten.rows.rows[0].input_tokens, 3);
  // Nothing to change: the backend's bytes, in one piece.
  EXPECT_EQ(run({"{\"a\":", "1}"}, "application/json").body, "{\"a\":1}");
  // Too large to hold: passed through unchanged.
  const std::string big(kMaxHeldReply, 'f');
  EXPECT_EQ(run({big, "flat"}, "application/json").body, big + "flat");
  // An event stream is never held.
  EXPECT_EQ(run({"data: flat\n\n", "data: flat\n\n"}, "text/event-stream").body, "data: flat\n\ndata: flat\n\n");
}

TEST(TakeCompleteLines, LeavesTheUnfinishedTail) {
  std::string buffer = "a\r\nb\n\nc";
  EXPECT_EQ(take_complete_lines(buffer), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(buffer, "c");
  // A lone CR ends a line, as the caller's event-stream reader would take it; a final CR waits for its LF.
  buffer = "data: x\r\rdata: [DONE]\nd\r";
  EXPECT_EQ(take_complete_lines(buffer), (std::vector<std::string>{"data: x", "", "data: [DONE]"}));
  EXPECT_EQ(buffer, "d\r");
  buffer += "\ne";
  EXPECT_EQ(take_complete_lines(buffer), (std::vector<std::string>{"d"}));
  EXPECT_EQ(buffer, "e");
  // A reader that stops at a line still takes every complete line off the buffer.
  buffer = "one\ntwo\r\nthree\rfour";
  std::vector<std::string> seen;
  EXPECT_TRUE(take_complete_lines(buffer, [&seen](std::string_view line) {
    seen.emplace_back(line);
    return line == "two";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(buffer, "four");
}

// Every piece the redacting reader gives, then how the body ended ("end" or the error's text).
std::pair<std::vector<std::string>, std::string> read_all(const UpstreamReader& reader) {
  std::vector<std::string> pieces;
  std::string ending;
  run_current_thread([&]() -> Task<void> {
    for (;;) {
      UpstreamReader::Piece piece = co_await reader();
      if (!piece) {
        ending = piece.error().what();
        co_return;
      }
      if (!*piece) {
        ending = "end";
        co_return;
      }
      pieces.push_back(std::move(**piece));
    }
  }());
  return {pieces, ending};
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  return whole;
}

// A provider's refusal loses the key it quoted wherever its pieces were cut, a key inside a longer word
// stays, and only a tail that may begin the key waits for the next piece.
TEST(RedactingUpstream, TakesTheKeyOutWhereverThePiecesAreCut) {
  const std::string key = "sk-secret-42";
  const std::string body = R"({"error":{"message":"Incorrect API key provided: sk-secret-42","key":"sk-secret-42"}})";
  const std::string expected = R"({"error":{"message":"Incorrect API key provided: [redacted]","key":"[redacted]"}})";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    for (std::size_t second = cut; second <= body.size(); second += 7) {
      auto [pieces, ending] = read_all(
          redacting_upstream(scripted({body.substr(0, cut), body.substr(cut, second - cut), body.substr(second)}), key));
      EXPECT_EQ(joined(pieces), expected) << "cut at " << cut << " and " << second;
      EXPECT_EQ(ending, "end");
    }
  }

  struct Case {
    std::string name;
    std::string key;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
    std::optional<std::string> error{};
  };
  const std::vector<Case> cases = {
      {"a short key that begins a word across a cut", "x", {"code ", "x", "t_length_exceeded"},
       {"code ", "xt_length_exceeded"}},
      {"a short key inside a word across a cut", "x", {"conte", "x", "t"}, {"conte", "x", "t"}},
      {"a short key standing alone across a cut", "x", {"key x", ": bad"}, {"key ", "[redacted]: bad"}},
      {"the key longer than it, cut in it", "sk-secret-42", {"key sk-secret", "-420 kept"}, {"key ", "sk-secret-420 kept"}},
      {"the key at the very end", "sk-secret-42", {"key sk-sec", "ret-42"}, {"key ", "[redacted]"}},
      {"events that cannot begin the key pass at once", "sk-secret-42",
       {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n"}, {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n"}},
      {"a word that only looks like the key's start passes at once", "sk-secret-42", {"ask-sec", "ret-42"},
       {"ask-sec", "ret-42"}},
      {"a held tail goes out before the failure", "sk-secret-42", {"key: sk-se"}, {"key: ", "sk-se"}, "connection reset"},
  };
  for (const auto& c : cases) {
    auto [pieces, ending] = read_all(redacting_upstream(scripted(c.chunks, c.error), c.key));
    EXPECT_EQ(pieces, c.expected) << c.name;
    EXPECT_EQ(ending, c.error.value_or("end")) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::models::routing
