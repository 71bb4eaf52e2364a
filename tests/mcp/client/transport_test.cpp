// The standard-stream line transport over in-memory pipes, and the checks and hand-back of the wrappers
// every probe connection runs through.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "mcp/client/checked_transport.hpp"
#include "mcp/client/jsonrpc.hpp"
#include "mcp/client/line_transport.hpp"
#include "mcp/client/scripted_transport.hpp"
#include "mcp/server_fakes.hpp"

namespace tavrin::mcp::client {
namespace {

using nlohmann::json;
using mcp::server_fakes::FakeInput;
using mcp::server_fakes::FakeInputState;
using mcp::server_fakes::FakeOutput;
using mcp::server_fakes::FakeOutputState;

struct Pipes {
  std::shared_ptr<FakeInputState> in = std::make_shared<FakeInputState>();
  std::shared_ptr<FakeOutputState> out = std::make_shared<FakeOutputState>();
  LineTransport transport{std::make_unique<LimitedReader>(std::make_unique<FakeInput>(in)),
                          std::make_unique<FakeOutput>(out)};

  void feed(std::vector<std::string> chunks) {
    std::lock_guard lock(in->mutex);
    for (auto& chunk : chunks) in->chunks.push_back(std::move(chunk));
    in->ended = true;
    in->changed.set();
  }
  // Every message the child wrote, until its output ends.
  std::vector<json> drain() {
    std::vector<json> got;
    run_current_thread([&]() -> Task<void> {
      while (auto message = co_await transport.receive()) got.push_back(message->body);
    }());
    return got;
  }
  std::string written() {
    std::lock_guard lock(out->mutex);
    return out->written;
  }
};

const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

std::string line_of(std::size_t bytes) {
  // A JSON text of exactly `bytes` bytes: a string padded with blanks.
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"p":")";
  line += std::string(bytes - line.size() - 3, 'a');
  line += "\"}}";
  return line;
}

TEST(LineTransport, LinesAtTheCapAreReadAndOneByteMoreEndsTheInput) {
  {
    Pipes pipes;
    pipes.feed({line_of(kMaxChildLineBytes) + "\n" + kPing + "\n"});
    EXPECT_EQ(pipes.drain().size(), 2u);
  }
  {
    // Spread over many small reads, the line's 1,048,577th byte still ends everything, the next line too.
    Pipes pipes;
    const std::string line = line_of(kMaxChildLineBytes + 1);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < line.size(); at += 4096) chunks.push_back(line.substr(at, 4096));
    chunks.push_back("\n" + kPing + "\n");
    pipes.feed(std::move(chunks));
    EXPECT_TRUE(pipes.drain().empty());
  }
}

TEST(LineTransport, SkipsWhatIsNoMessageAndAnswersOnlyJsonThatIsNone) {
  Pipes pipes;
  pipes.feed({"\xEF\xBB\xBF" + kPing + "\r\n", "\n\n", "not json\n", "[1,2]\n",
              R"({"method":"broken"})" "\n", kPing + "\n"});
  EXPECT_EQ(pipes.drain().size(), 2u);
  // One answer, for the array; none for the text that is not JSON or the broken notification.
  EXPECT_EQ(pipes.written(), R"({"error":{"code":-32600,"message":"Invalid request"},"jsonrpc":"2.0"})" "\n");
}

TEST(LineTransport, TheLastLineNeedsNoLineFeed) {
  Pipes pipes;
  const std::string answer = R"({"jsonrpc":"2.0","id":2,"result":{}})";
  pipes.feed({kPing + "\n", answer.substr(0, 10), answer.substr(10)});
  const std::vector<json> got = pipes.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["id"], 2);

  Pipes ended_by_cr;
  ended_by_cr.feed({kPing + "\r"});
  EXPECT_EQ(ended_by_cr.drain().size(), 1u);
}

TEST(LineTransport, AFloodOfNotificationsIsDroppedAsItIsRead) {
  Pipes pipes;
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")" +
                           std::string(200, 'x') + "\"}}\n";
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += note;
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < flood.size(); at += 65536) chunks.push_back(flood.substr(at, 65536));
  chunks.push_back(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})" "\n");
  pipes.feed(std::move(chunks));
  // Nothing of the flood is handed on to be kept or answered: the first message is the answer behind it.
  const std::vector<json> got = pipes.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(pipes.written(), "");
}

TEST(LineTransport, SendsLinesUntilClosedWhileInputStillArrives) {
  Pipes pipes;
  ASSERT_TRUE(run_current_thread(pipes.transport.send({{"jsonrpc", "2.0"}, {"method", "a"}})));
  run_current_thread(pipes.transport.close());
  Status after = run_current_thread(pipes.transport.send({{"jsonrpc", "2.0"}, {"method", "b"}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Transport is closed");
  EXPECT_EQ(pipes.written(), R"({"jsonrpc":"2.0","method":"a"})" "\n");
  pipes.feed({kPing + "\n"});
  EXPECT_EQ(pipes.drain().size(), 1u);

  Pipes silent;  // a child that exits without a word
  silent.feed({});
  EXPECT_TRUE(silent.drain().empty());
}

TEST(RequestIds, TextIdsAnswerIntegerRequestsOnlyAsPlainDecimals) {
  struct Case {
    RequestId expected;
    json received;
    bool matches;
  };
  const Case cases[] = {
      {std::int64_t{3}, 3, true},       {std::int64_t{3}, "3", true},     {std::int64_t{3}, "+3", true},
      {std::int64_t{3}, "003", true},   {std::int64_t{-7}, "-7", true},   {std::int64_t{3}, " 3", false},
      {std::int64_t{3}, "3.0", false},  {std::int64_t{3}, "+", false},    {std::int64_t{3}, "", false},
      {std::int64_t{3}, "+-3", false},  {std::int64_t{3}, "99999999999999999999", false},
      {std::int64_t{3}, nullptr, false}, {std::string("a"), "a", true},   {std::string("0"), 0, false},
      {std::string("a"), "a ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(id_matches(c.expected, c.received), c.matches) << c.received.dump();
}

json answer(json id, json result) { return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}}; }
json request(json id, std::string method) { return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}}; }

const json kInitialized = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                           {"serverInfo", {{"name", "s"}}}};

TEST(CheckedTransport, PassesOnlyTheAnswerToThePendingRequest) {
  struct Case {
    const char* name;
    json sent;
    json reply;
    std::optional<std::string> failure;  // none: passed with the assigned id
  };
  const json tools = {{"tools", json::array()}};
  const Case cases[] = {
      {"text id for an integer", request(3, "initialize"), answer("3", kInitialized), std::nullopt},
      {"blank before the digit", request(3, "initialize"), answer(" 3", kInitialized),
       "MCP response ID did not match the pending request"},
      {"nothing pending", nullptr, answer(1, kInitialized), "Unsolicited MCP response"},
      {"ping leaves nothing pending", request(1, "ping"), answer(1, json::object()), "Unsolicited MCP response"},
      {"discovery answered under its wire id", request(0, "server/discover"),
       answer("tavrin-probe-discover-0", {{"supportedVersions", {"2026-07-28"}}, {"resultType", "complete"}}),
       std::nullopt},
      {"discovery answered with an integer", request(0, "server/discover"),
       answer(0, {{"supportedVersions", {"2026-07-28"}}, {"resultType", "complete"}}),
       "MCP response ID did not match the pending request"},
      {"discovery not complete", request(0, "server/discover"),
       answer("tavrin-probe-discover-0", {{"supportedVersions", {"2026-07-28"}}, {"resultType", "input_required"}}),
       "server/discover returned a non-complete result"},
      {"newest version from initialize", request(1, "initialize"),
       answer(1, {{"protocolVersion", "2026-07-28"}, {"capabilities", json::object()}, {"serverInfo", json::object()}}),
       "initialize selected an unsupported legacy protocol"},
      {"tool list for initialize", request(1, "initialize"), answer(1, tools),
       "MCP response result did not match the requested method"},
      {"page without resultType", request(2, "tools/list"), answer(2, tools), std::nullopt},
      {"page not complete", request(2, "tools/list"), answer(2, {{"tools", json::array()}, {"resultType", "input_required"}}),
       "tools/list returned a non-complete result"},
      {"error with the id", request(2, "tools/list"), error_message(2, -32601, "no"), std::nullopt},
      {"error without an id", request(2, "tools/list"), error_message(nullptr, -32601, "no"),
       "MCP response ID did not match the pending request"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<ScriptedTransport::Script>();
    auto state = std::make_shared<ProbeState>();
    CheckedTransport checked(std::make_unique<ScriptedTransport>(script), state);
    if (!c.sent.is_null()) {
      ASSERT_TRUE(run_current_thread(checked.send(c.sent))) << c.name;
    }
    script->incoming.push(c.reply);
    auto got = run_current_thread(checked.receive());
    EXPECT_EQ(recorded_check_failure(*state), c.failure) << c.name;
    if (c.failure) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->body["id"], c.sent["id"]) << c.name;
    }
  }
}

TEST(CheckedTransport, ServerRequestsPassAndASecondAnswerIsRefused) {
  auto script = std::make_shared<ScriptedTransport::Script>();
  auto state = std::make_shared<ProbeState>();
  CheckedTransport checked(std::make_unique<ScriptedTransport>(script), state);
  ASSERT_TRUE(run_current_thread(checked.send(request(0, "server/discover"))));
  EXPECT_EQ(script->sent.at(0)["id"], "tavrin-probe-discover-0");
  script->incoming.push(request(9, "ping"));
  ASSERT_TRUE(run_current_thread(checked.receive()));
  ASSERT_TRUE(run_current_thread(checked.send(answer(9, json::object()))));  // the answer to the ping
  ASSERT_TRUE(run_current_thread(checked.send(request(1, "initialize"))));
  script->incoming.push(answer(1, kInitialized));
  script->incoming.push(answer(1, kInitialized));
  EXPECT_TRUE(run_current_thread(checked.receive()));
  EXPECT_FALSE(run_current_thread(checked.receive()));
  EXPECT_EQ(recorded_check_failure(*state), "Unsolicited MCP response");
}

TEST(ReturningTransport, DroppingHandsTheConnectionToTheSlotReplacingAnEarlierOne) {
  auto slot = std::make_shared<ReturnSlot>();
  auto state = std::make_shared<ProbeState>();
  auto first_script = std::make_shared<ScriptedTransport::Script>();
  auto second_script = std::make_shared<ScriptedTransport::Script>();
  {
    ReturningTransport first(
        std::make_unique<CheckedTransport>(std::make_unique<ScriptedTransport>(first_script), state), slot);
    ReturningTransport second(
        std::make_unique<CheckedTransport>(std::make_unique<ScriptedTransport>(second_script), state), slot);
  }
  // `second` was dropped first, then `first` replaced it in the slot.
  EXPECT_EQ(second_script.use_count(), 1);
  auto held = take_returned(*slot);
  ASSERT_TRUE(held);
  ASSERT_TRUE(run_current_thread(held->send(request(1, "ping"))));
  EXPECT_EQ(first_script->sent.size(), 1u);
  EXPECT_FALSE(take_returned(*slot));
}

}  // namespace
}  // namespace tavrin::mcp::client
