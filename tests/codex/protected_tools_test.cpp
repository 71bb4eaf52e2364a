// The runtime's calls of `rerod_call`: which requests the turn refuses before anything runs, and what the
// chat and the agent see of a call that runs, fails, or is stopped while it waits for the user.
#include "codex/turn/protected_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"

namespace tavrin::codex::turn {
namespace {

using nlohmann::json;

class CollectingSink : public RunChunkSink {
 public:
  void push_chunk(UiChunk chunk) override { chunks.push_back(json(chunk)); }
  void turn_started(std::string /*turn_id*/) override {}
  std::string types() const {
    std::string out;
    for (const auto& chunk : chunks) out += chunk["type"].get<std::string>() + " ";
    return out;
  }
  std::vector<json> chunks;
};

json request(json changes = json::object()) {
  json params = {{"threadId", "th-1"},
                 {"turnId", "turn-1"},
                 {"tool", "rerod_call"},
                 {"callId", "c1"},
                 {"arguments", {{"connection_id", "k"}, {"tool", "create_issue"}, {"arguments", {{"title", "x"}}}}}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_string() && value == "<absent>") {
      params.erase(key);
    } else {
      params[key] = value;
    }
  }
  return params;
}

struct TurnFixture {
  explicit TurnFixture(ProtectedActionRunner runner = {}, bool available = true, std::string turn_id = "turn-1")
      : turn("chat-1", "th-1", std::move(turn_id), run, true, available, std::move(runner)) {}
  CancelToken run;
  ProtectedTurnContext turn;
};

json answer(TurnFixture& fixture, json params, CollectingSink& sink) {
  return run_current_thread(answer_protected_tool_call(fixture.turn, std::move(params), sink));
}

json reply_text(const json& reply) { return reply["contentItems"][0]["text"]; }

TEST(ProtectedToolRequest, RefusedRequestsShowNothingAndRunNothing) {
  constexpr const char* kUnavailable = "Rerod is unavailable for this run.";
  constexpr const char* kForeign = "The protected tool request does not belong to this run.";
  constexpr const char* kNoIdentity = "The protected tool request has no valid call identity.";
  constexpr const char* kInvalid = "Invalid Rerod operation arguments.";
  const json good_inner = {{"connection_id", "k"}, {"tool", "t"}, {"arguments", json::object()}};
  const struct {
    const char* name;
    json changes;
    bool available;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"unavailable comes before the thread check", {{"threadId", "th-9"}}, false, kUnavailable},
      {"another thread", {{"threadId", "th-9"}}, true, kForeign},
      {"another turn", {{"turnId", "turn-0"}}, true, kForeign},
      {"a turn id that is no text", {{"turnId", 1}}, true, kForeign},
      {"another tool", {{"tool", "shell"}}, true, kForeign},
      {"a namespace", {{"namespace", "rerod"}}, true, kForeign},
      {"a null namespace", {{"namespace", nullptr}}, true, nullptr},
      {"no call id", {{"callId", "<absent>"}}, true, kNoIdentity},
      {"a numeric call id", {{"callId", 7}}, true, kNoIdentity},
      {"an empty call id", {{"callId", ""}}, true, kNoIdentity},
      {"a line feed in the call id", {{"callId", "c\n1"}}, true, kNoIdentity},
      {"a tab in the call id", {{"callId", "c\t1"}}, true, kNoIdentity},
      {"a C1 control in the call id", {{"callId", "c\u00851"}}, true, kNoIdentity},
      {"a non-ASCII call id", {{"callId", "c\u00e91"}}, true, nullptr},
      {"no arguments", {{"arguments", "<absent>"}}, true, kInvalid},
      {"a fourth member", {{"arguments", {{"connection_id", "k"}, {"tool", "t"}, {"arguments", json::object()}, {"x", 1}}}},
       true, kInvalid},
      {"a missing member", {{"arguments", {{"connection_id", "k"}, {"tool", "t"}}}}, true, kInvalid},
      {"an empty tool", {{"arguments", {{"connection_id", "k"}, {"tool", ""}, {"arguments", json::object()}}}}, true,
       kInvalid},
      {"an empty connection", {{"arguments", {{"connection_id", ""}, {"tool", "t"}, {"arguments", json::object()}}}},
       true, kInvalid},
      {"inner arguments that are an array",
       {{"arguments", {{"connection_id", "k"}, {"tool", "t"}, {"arguments", json::array()}}}}, true, kInvalid},
      {"a connection id that is no text", {{"arguments", {{"connection_id", 3}, {"tool", "t"}, {"arguments", json::object()}}}},
       true, kInvalid},
      {"well formed", {{"arguments", good_inner}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    TurnFixture fixture(
        [&runs](ProtectedCallContext, RerodArguments) -> Task<Result<json>> {
          ++runs;
          co_return json{{"content", json::array()}};
        },
        c.available);
    CollectingSink sink;
    json reply = answer(fixture, request(c.changes), sink);
    if (c.refusal == nullptr) {
      EXPECT_EQ(reply["success"], true) << reply.dump();
      EXPECT_EQ(runs, 1);
      continue;
    }
    EXPECT_EQ(reply, (json{{"contentItems", {{{"type", "inputText"}, {"text", c.refusal}}}}, {"success", false}}));
    EXPECT_TRUE(sink.chunks.empty()) << sink.types();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(fixture.turn.handled_call_ids.empty()) << "a refused request takes no call id";
  }
}

TEST(ProtectedToolRequest, ACallIdIsTakenOncePerTurnWhateverItsOutcome) {
  int runs = 0;
  ProtectedActionRunner failing = [&runs](ProtectedCallContext, RerodArguments) -> Task<Result<json>> {
    ++runs;
    co_return fail("Tool is unavailable on this connection");
  };
  TurnFixture first(failing);
  CollectingSink sink;
  EXPECT_EQ(reply_text(answer(first, request(), sink)), "Tool is unavailable on this connection");
  sink.chunks.clear();
  json replayed = answer(first, request(), sink);
  EXPECT_EQ(replayed["success"], false);
  EXPECT_EQ(reply_text(replayed), "This protected tool request was already handled; it cannot be replayed.");
  EXPECT_TRUE(sink.chunks.empty()) << sink.types();
  EXPECT_EQ(runs, 1);

  TurnFixture next(failing, true, "turn-2");
  json again = answer(next, request({{"turnId", "turn-2"}}), sink);
  EXPECT_EQ(reply_text(again), "Tool is unavailable on this connection") << "the next turn takes the same call id";
  EXPECT_EQ(runs, 2);
}

TEST(ProtectedToolRequest, TheOutcomeReachesTheChatAfterTheServicesOwnChunks) {
  const json remote_failure = {{"content", {{{"type", "text"}, {"text", "no such repo"}}}}, {"isError", true}};
  const json remote_success = {{"content", {{{"type", "text"}, {"text", "made"}}}}, {"isError", "true"}};
  const struct {
    const char* name;
    Result<json> outcome;
    bool success;
    std::string final_type;
  } cases[] = {
      {"a refused action", fail("The Rerod operation was declined. Do not retry this action."), false,
       "tool-output-error"},
      {"a remote result marked as an error", remote_failure, false, "tool-output-error"},
      {"an isError that is no boolean", remote_success, true, "tool-output-available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFixture fixture([&c](ProtectedCallContext context, RerodArguments arguments) -> Task<Result<json>> {
      EXPECT_EQ(context.call_id, "c1");
      EXPECT_EQ(context.run_key, "chat-1");
      EXPECT_EQ(context.turn_id, "turn-1");
      EXPECT_TRUE(context.call_approval);
      EXPECT_EQ(arguments.connection_id, "k");
      EXPECT_EQ(arguments.tool, "create_issue");
      EXPECT_EQ(arguments.arguments, (json{{"title", "x"}}));
      // Sent just before the result: it must still reach the chat ahead of the final chunk.
      EXPECT_TRUE(send_protected_call_chunk(context, UiChunk{{"type", "data-approval-request"}, {"id", "managed:1"}}));
      co_return c.outcome;
    });
    CollectingSink sink;
    json reply = answer(fixture, request(), sink);
    const std::string text = c.outcome ? c.outcome->dump() : c.outcome.error().what();
    EXPECT_EQ(reply, (json{{"contentItems", {{{"type", "inputText"}, {"text", text}}}}, {"success", c.success}}));
    ASSERT_EQ(sink.types(), "tool-input-start tool-input-available data-approval-request " + c.final_type + " ");
    EXPECT_EQ(sink.chunks[0], (json{{"type", "tool-input-start"}, {"toolCallId", "c1"}, {"toolName", "rerod_call"},
                                    {"dynamic", true}}));
    EXPECT_EQ(sink.chunks[1]["input"], request()["arguments"]);
    const json& last = sink.chunks[3];
    EXPECT_EQ(last["toolCallId"], "c1");
    EXPECT_EQ(last["dynamic"], true);
    if (c.success) {
      EXPECT_EQ(last["output"], *c.outcome);
    } else {
      EXPECT_EQ(last["errorText"], text);
    }
  }
}

TEST(ProtectedToolRequest, StoppingTheRunWhileTheCardWaitsEndsTheCallAndLaterRequests) {
  TurnFixture fixture;
  fixture.turn.runner = [&fixture](ProtectedCallContext context, RerodArguments) -> Task<Result<json>> {
    EXPECT_TRUE(send_protected_call_chunk(context, UiChunk{{"type", "data-approval-request"}, {"id", "managed:2"}}));
    fixture.run.cancel();  // the user stops the run while the card is open
    AsyncEvent cancelled;
    auto wake = [cancelled] { cancelled.set(); };
    std::stop_callback<decltype(wake)> on_cancel(context.cancel.stop_token(), wake);
    while (!context.cancel.cancelled()) (void)co_await cancelled.wait();
    co_return json{{"content", json::array()}};
  };
  CollectingSink sink;
  json reply = answer(fixture, request(), sink);
  const std::string cancelled = "The run was cancelled. A submitted action may have completed; do not resend automatically.";
  EXPECT_EQ(reply, (json{{"contentItems", {{{"type", "inputText"}, {"text", cancelled}}}}, {"success", false}}));
  EXPECT_EQ(sink.types(), "tool-input-start tool-input-available data-approval-request tool-output-error ");
  EXPECT_EQ(sink.chunks.back()["errorText"], cancelled);

  sink.chunks.clear();
  EXPECT_EQ(reply_text(answer(fixture, request({{"callId", "c2"}}), sink)), "Rerod is unavailable for this run.");
  EXPECT_TRUE(sink.chunks.empty());
}

}  // namespace
}  // namespace tavrin::codex::turn
