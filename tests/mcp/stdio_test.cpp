#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "mcp/lifecycle.hpp"
#include "mcp/stdio.hpp"
#include "mcp/server_fakes.hpp"

namespace tavrin::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using server_fakes::FakeStreams;

std::string error_text(const Status& status) { return status ? std::string() : status.error().what(); }

// Whatever id the line holds, the reply has no `id` member: that id may be a request's still in flight.
std::string invalid_request() { return R"({"error":{"code":-32600,"message":"Invalid request"},"jsonrpc":"2.0"})"; }

TEST(StdioTransport, ReadsOneMessagePerLineAndAnswersOnlyWellFormedNonMessages) {
  FakeStreams streams;
  const std::string big(4 << 20, 'x');
  streams.feed("{}\n");                                                                 // answered, no id
  streams.feed("not json\n\n");                                                         // silently dropped
  streams.feed("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\r\n");                  // CR tolerated
  streams.feed("\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"method\":\"b\"}\n");                 // byte-order mark
  streams.feed("{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"c\",\"params\":{\"v\":\"" + big + "\"}}\n");
  streams.feed("{\"jsonrpc\":\"2.0\",\"id\":2,\"meth");  // split across reads
  streams.feed("od\":\"d\"}");                          // and no final line feed
  streams.end_input();
  StdioTransport transport(streams.reader(), streams.writer());

  std::vector<std::string> methods;
  run_current_thread([&]() -> Task<void> {
    while (auto message = co_await transport.receive()) methods.push_back(message->method());
    // Once ended it stays ended.
    EXPECT_FALSE(co_await transport.receive());
  }());
  EXPECT_EQ(methods, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(streams.written(), invalid_request() + "\n");
}

TEST(StdioTransport, ALineOfAnyLengthIsRead) {
  FakeStreams streams;
  const std::size_t size = (65 << 20) + 1;  // past any bound a reader might think enough
  streams.feed("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"big\",\"params\":{\"v\":\"");
  for (std::size_t fed = 0; fed < size; fed += 1 << 20) streams.feed(std::string(std::min<std::size_t>(1 << 20, size - fed), 'x'));
  streams.feed("\"}}\n");
  streams.end_input();
  StdioTransport transport(streams.reader(), streams.writer());

  std::size_t length = 0;
  run_current_thread([&]() -> Task<void> {
    auto message = co_await transport.receive();
    if (message) length = message->body["params"]["v"].get_ref<const std::string&>().size();
  }());
  EXPECT_EQ(length, size);
  EXPECT_EQ(streams.written(), "");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StdioTransport, TooDeepAndIdCarryingNonMessagesAreAnsweredWithoutAnIdWhileOversizedAndNulLinesAreDropped) {
  FakeStreams streams;
  const std::string deep_call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"a":)" +
                                nested(300000) + "}}}";
  streams.feed(deep_call + "\n");                                                    // -32600, no id
  streams.feed(R"({"jsonrpc":"2.0","id":5,"error":"no object"})" "\n");                // -32600, no id
  streams.feed(R"({"jsonrpc":"2.0","method":"n","params":)" + nested(300) + "}\n");  // no id: none
  streams.feed(R"({"jsonrpc":"2.0","id":"s","method":"a"})" + std::string(1, '\0') + "garbage\n");  // dropped
  streams.feed("{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"long\",\"params\":{\"v\":\"" + std::string(600000, 'x'));
  streams.feed(std::string(600000, 'x'));  // past the cap before its line feed: never held whole
  streams.feed("\"}}\n");
  streams.feed(std::string(1200000, ' ') + "{}\n");  // one complete line past the cap
  streams.feed("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"b\"}\n");
  streams.end_input();
  StdioTransport transport(streams.reader(), streams.writer(), 1 << 20);

  std::vector<std::string> methods;
  run_current_thread([&]() -> Task<void> {
    while (auto message = co_await transport.receive()) methods.push_back(message->method());
  }());
  EXPECT_EQ(methods, std::vector<std::string>{"b"});
  EXPECT_EQ(streams.written(), invalid_request() + "\n" + invalid_request() + "\n" + invalid_request() + "\n");
}

TEST(StdioTransport, ConcurrentSendsStayWholeLinesAndCloseRefusesLaterSends) {
  FakeStreams streams;
  streams.output->max_chunk = 3;  // every frame needs many writes
  StdioTransport transport(streams.reader(), streams.writer());
  run_current_thread([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    json one = {{"id", 1}, {"result", {{"text", std::string(50, 'a')}}}};
    json two = {{"id", 2}, {"result", {{"text", std::string(50, 'b')}}}};
    auto first = transport.send(one);
    auto second = transport.send(two);
    auto both = co_await (std::move(first) && std::move(second));
    EXPECT_TRUE(std::get<0>(both));
    EXPECT_TRUE(std::get<1>(both));
    co_await transport.close();
    json three = {{"id", 3}};
    Status late = co_await transport.send(three);
    EXPECT_FALSE(late);
    EXPECT_EQ(error_text(late), "Transport is closed");
  }());
  const std::string out = streams.written();
  const std::string a = json{{"id", 1}, {"result", {{"text", std::string(50, 'a')}}}}.dump() + "\n";
  const std::string b = json{{"id", 2}, {"result", {{"text", std::string(50, 'b')}}}}.dump() + "\n";
  EXPECT_TRUE(out == a + b || out == b + a) << out;
}

TEST(StdioTransport, WellFormedNonMessageWhoseReplyCannotBeWrittenEndsTheInput) {
  FakeStreams streams;
  streams.feed("[1,2]\n{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n");
  StdioTransport transport(streams.reader(), streams.writer());
  run_current_thread([&]() -> Task<void> {
    co_await transport.close();
    EXPECT_FALSE(co_await transport.receive());
  }());
}

TEST(OutputStallGuard, FailsOnlyAStretchWithoutProgressAndEverythingAfterShutdown) {
  // Slow but steady output: one byte per write never trips a short limit.
  {
    FakeStreams streams;
    streams.output->max_chunk = 1;
    CancellationSignal shutdown;
    StdioTransport transport(streams.reader(),
                             std::make_unique<OutputStallGuard>(streams.writer(), 200ms, shutdown));
    Status sent = run_current_thread(transport.send(json{{"text", std::string(200, 'z')}}));
    EXPECT_TRUE(sent);
    EXPECT_FALSE(shutdown.fired());
  }
  // An output that takes nothing: the send fails and the shutdown signal fires.
  {
    FakeStreams streams;
    streams.output->blocked = true;
    CancellationSignal shutdown;
    StdioTransport transport(streams.reader(), std::make_unique<OutputStallGuard>(streams.writer(), 5ms, shutdown));
    Status sent = run_current_thread(transport.send(json{{"id", 1}}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().what(), "MCP output remained blocked for too long");
    EXPECT_TRUE(shutdown.fired());
    // From now on nothing reaches the output, even though it would take the bytes again.
    streams.output->blocked = false;
    const int writes_before = streams.output->writes;
    Status after = run_current_thread(transport.send(json{{"id", 2}}));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().what(), "MCP transport is shutting down");
    EXPECT_EQ(streams.output->writes, writes_before);
    EXPECT_EQ(streams.written(), "");
  }
}

Task<Status> send_through_guard(int fd, std::size_t text_bytes, CancellationSignal shutdown) {
  auto executor = co_await boost::asio::this_coro::executor;
  FakeStreams streams;
  StdioTransport transport(streams.reader(),
                           std::make_unique<OutputStallGuard>(open_descriptor_writer(executor, fd), 5ms, shutdown));
  json message = {{"text", std::string(text_bytes, 'z')}};
  co_return co_await transport.send(std::move(message));
}

// The standard output as the mode opens it, a pipe: what the pipe takes at once is written without a wait,
// a full pipe still meets the stall limit, and a reader that went away fails the send and shuts down.
TEST(OutputStallGuard, OnAPipeWritesAtOnceAndStillMeetsTheLimitAndTheGoneReader) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::size_t frame_bytes;
    bool close_reader;
    const char* error;  // empty: the send succeeds
  };
  const Case cases[] = {
      {"room in the pipe", 1000, false, ""},
      {"more than the pipe holds, nobody reading", 1 << 20, false, "MCP output remained blocked for too long"},
      {"the reader went away", 1000, true, "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (c.close_reader) ::close(std::exchange(fds[0], -1));
    CancellationSignal shutdown;
    Status sent = run_current_thread(send_through_guard(fds[1], c.frame_bytes, shutdown));
    if (*c.error == '\0') {
      ASSERT_TRUE(sent) << sent.error().what();
      EXPECT_FALSE(shutdown.fired());
      std::string line(c.frame_bytes + 12, '\0');
      ASSERT_EQ(::read(fds[0], line.data(), line.size()), static_cast<ssize_t>(c.frame_bytes + 12));
      EXPECT_EQ(json::parse(line)["text"].get<std::string>().size(), c.frame_bytes);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().what(), c.error);
      EXPECT_TRUE(shutdown.fired());
    }
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(ShutdownTransport, EndOfInputFiresTheSignalsOnceAndWritesStopAfterShutdown) {
  FakeStreams streams;
  streams.end_input();
  CancellationSignal shutdown;
  CancellationSignal input_closed = shutdown.child();
  ServerTimings timings;
  timings.end_of_input_grace = 1ms;
  ShutdownTransport transport(std::make_unique<StdioTransport>(streams.reader(), streams.writer()), input_closed,
                              shutdown, timings);
  run_current_thread([&]() -> Task<void> {
    json one = {{"id", 1}};
    EXPECT_TRUE(co_await transport.send(one));
    EXPECT_FALSE(co_await transport.receive());
    EXPECT_TRUE(input_closed.fired());
    EXPECT_FALSE(co_await transport.receive());  // a second end starts no second grace task
    co_await shutdown.wait();                     // released by the grace task
    json two = {{"id", 2}};
    Status late = co_await transport.send(two);
    EXPECT_FALSE(late);
    EXPECT_EQ(error_text(late), "MCP transport is shutting down");
  }());
  EXPECT_EQ(streams.written(), "{\"id\":1}\n");
}

// Only a failure of the output itself ends the server; an answer that could not be printed is lost alone.
TEST(ShutdownTransport, AFailedWriteShutsDownUnlessTheMessageCouldNotBePrinted) {
  struct Case {
    const char* code;
    bool shuts_down;
  };
  const Case cases[] = {{kUnprintableMessageCode, false}, {"broken_pipe", true}, {"write_failed", true},
                        {"write_zero", true}, {"timed_out", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    CancellationSignal shutdown;
    ShutdownTransport transport(std::make_unique<server_fakes::FailingTransport>(Error("the inner text", c.code)),
                                shutdown.child(), shutdown, ServerTimings{});
    Status sent = run_current_thread(transport.send(json{{"id", 1}}));
    EXPECT_EQ(error_text(sent), "the inner text");
    EXPECT_EQ(shutdown.fired(), c.shuts_down);
  }
}

TEST(ShutdownTransport, CloseFiresBothSignalsAndAbortsTheGraceTask) {
  FakeStreams streams;
  streams.end_input();
  CancellationSignal shutdown;
  CancellationSignal input_closed = shutdown.child();
  ServerTimings timings;
  timings.end_of_input_grace = std::chrono::hours(1);
  auto transport = std::make_unique<ShutdownTransport>(
      std::make_unique<StdioTransport>(streams.reader(), streams.writer()), input_closed, shutdown, timings);
  run_current_thread([&]() -> Task<void> {
    EXPECT_FALSE(co_await transport->receive());
    EXPECT_FALSE(shutdown.fired());
    co_await transport->close();
    EXPECT_TRUE(shutdown.fired());
    EXPECT_TRUE(input_closed.fired());
  }());  // returns only because the hour-long grace task was aborted
}

}  // namespace
}  // namespace tavrin::mcp
