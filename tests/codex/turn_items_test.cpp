// The runtime's turn and item notifications as interface chunks, the close of a turn, and a stored
// turn as transcript messages.
#include "codex/turn/items.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/turn/transcript.hpp"
#include "codex/turn/turn_start.hpp"

namespace tavrin::codex::turn {
namespace {

using nlohmann::json;

struct ItemsEvent {
  std::string method;
  json params;
};

// Every chunk of the events, compact, one per entry; the last event's finished flag.
std::pair<std::vector<std::string>, bool> items_convert(const std::vector<ItemsEvent>& events) {
  ItemConversionState state;
  std::vector<std::string> out;
  bool finished = false;
  for (const auto& event : events) {
    auto converted = convert_item_event(state, event.method, event.params);
    for (const auto& chunk : converted.chunks) out.push_back(chunk.dump());
    finished = converted.finished;
  }
  return {out, finished};
}

json agent_item(const std::string& text) { return {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", text}}}}; }

TEST(ItemConversionTest, AFileIsTitledByItsLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"src/a.rs", "a.rs"}, {"a.rs", "a.rs"}, {"docs/a\\b.md", "a\\b.md"},
      {"dir/", "dir"},      {"src/dir//", "dir"}, {"/", "/"}, {"", ""},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(last_path_component(path), title) << path;
}

TEST(ItemConversionTest, StreamsAndCompletionsBecomeChunks) {
  struct Case {
    const char* name;
    std::vector<ItemsEvent> events;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"streamed text is not repeated at completion",
       {{"item/started", agent_item("")},
        {"item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "Hel"}}},
        {"item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "lo"}}},
        {"item/completed", agent_item("Hello")}},
       {R"({"type":"text-start","id":"m1"})", R"({"type":"text-delta","id":"m1","delta":"Hel"})",
        R"({"type":"text-delta","id":"m1","delta":"lo"})", R"({"type":"text-end","id":"m1"})"}},
      {"a completion without deltas carries the whole text once",
       {{"item/completed", agent_item("Hi")}},
       {R"({"type":"text-start","id":"m1"})", R"({"type":"text-delta","id":"m1","delta":"Hi"})",
        R"({"type":"text-end","id":"m1"})"}},
      {"an empty text gives start and end only",
       {{"item/completed", agent_item("")}},
       {R"({"type":"text-start","id":"m1"})", R"({"type":"text-end","id":"m1"})"}},
      {"late deltas and second completions add nothing",
       {{"item/completed", agent_item("Hi")},
        {"item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "late"}}},
        {"item/completed", agent_item("Hi")}},
       {R"({"type":"text-start","id":"m1"})", R"({"type":"text-delta","id":"m1","delta":"Hi"})",
        R"({"type":"text-end","id":"m1"})"}},
      {"reasoning deltas by id or itemId share one stream; text deltas need itemId",
       {{"item/reasoning/summaryTextDelta", {{"itemId", "r1"}, {"delta", "a"}}},
        {"item/reasoning/textDelta", {{"id", "r1"}, {"delta", "b"}}},
        {"item/agentMessage/delta", {{"id", "m1"}, {"delta", "x"}}},
        {"item/completed", {{"item", {{"type", "reasoning"}, {"id", "r1"}, {"summary", {"s"}}}}}}},
       {R"({"type":"reasoning-start","id":"r1"})", R"({"type":"reasoning-delta","id":"r1","delta":"a"})",
        R"({"type":"reasoning-delta","id":"r1","delta":"b"})", R"({"type":"reasoning-end","id":"r1"})"}},
      {"reasoning completion joins summary and content texts",
       {{"item/completed",
         {{"item", {{"type", "reasoning"}, {"id", "r2"}, {"summary", {"one", {{"text", ""}}}},
                    {"content", {{{"text", "two"}}, 3}}}}}}},
       {R"({"type":"reasoning-start","id":"r2"})", R"({"type":"reasoning-delta","id":"r2","delta":"one\ntwo"})",
        R"({"type":"reasoning-end","id":"r2"})"}},
      {"a command that exits 0 without output",
       {{"item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"command", "ls"}}}}},
        {"item/completed", {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"exitCode", 0}}}}}},
       {R"({"type":"tool-input-start","toolCallId":"c1","toolName":"shell","dynamic":true})",
        R"({"type":"tool-input-available","toolCallId":"c1","toolName":"shell","input":{"command":"ls","cwd":null},"dynamic":true})",
        R"({"type":"tool-output-available","toolCallId":"c1","output":{"output":""},"dynamic":true})"}},
      {"a command without an exit code, and one that failed with output",
       {{"item/completed", {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"exitCode", 0.0}}}}},
        {"item/completed",
         {{"item", {{"type", "commandExecution"}, {"id", "c2"}, {"exitCode", 2}, {"aggregatedOutput", "boom"}}}}}},
       {R"({"type":"tool-output-error","toolCallId":"c1","errorText":"command did not report an exit status","dynamic":true})",
        R"({"type":"tool-output-error","toolCallId":"c2","errorText":"command exited with status 2\nboom","dynamic":true})"}},
      {"MCP calls: declined, failed without text, error message, tool name defaults",
       {{"item/started", {{"item", {{"type", "mcpToolCall"}, {"id", "p0"}, {"server", 5}}}}},
        {"item/completed", {{"item", {{"type", "mcpToolCall"}, {"id", "p1"}, {"status", "declined"}}}}},
        {"item/completed",
         {{"item", {{"type", "mcpToolCall"}, {"id", "p2"}, {"status", "completed"}, {"result", {{"isError", true}}}}}}},
        {"item/completed",
         {{"item", {{"type", "mcpToolCall"}, {"id", "p3"}, {"status", "failed"}, {"error", {{"message", "nope"}}}}}}}},
       {R"({"type":"tool-input-start","toolCallId":"p0","toolName":"mcp.call","dynamic":true})",
        R"({"type":"tool-input-available","toolCallId":"p0","toolName":"mcp.call","input":null,"dynamic":true})",
        R"({"type":"tool-output-error","toolCallId":"p1","errorText":"MCP tool was declined","dynamic":true})",
        R"({"type":"tool-output-error","toolCallId":"p2","errorText":"MCP tool failed","dynamic":true})",
        R"({"type":"tool-output-error","toolCallId":"p3","errorText":"nope","dynamic":true})"}},
      {"a web search without status succeeds; a file change must complete",
       {{"item/completed", {{"item", {{"type", "webSearch"}, {"id", "w1"}}}}},
        {"item/completed",
         {{"item", {{"type", "fileChange"}, {"id", "f1"}, {"status", "completed"},
                    {"changes", {{{"path", "src/a.rs"}, {"kind", {{"type", "add"}}}}}}}}}},
        {"item/completed", {{"item", {{"type", "fileChange"}, {"id", "f2"}}}}}},
       {R"({"type":"tool-output-available","toolCallId":"w1","output":null,"dynamic":true})",
        R"({"type":"tool-output-available","toolCallId":"f1","output":{"changes":[{"path":"src/a.rs","name":"a.rs","kind":"add","diff":""}]},"dynamic":true})",
        R"({"type":"tool-output-error","toolCallId":"f2","errorText":"File change did not complete","dynamic":true})"}},
      {"computer-use results lose the accessibility tree; text that is not JSON stays text",
       {{"item/completed",
         {{"item", {{"type", "mcpToolCall"}, {"id", "u1"}, {"status", "completed"}, {"server", "tavrin"},
                    {"tool", "computer.screenshot"},
                    {"result", {{"structuredContent", {{"window", "w"}, {"accessibility", {1}}}}}}}}}},
        {"item/completed",
         {{"item", {{"type", "mcpToolCall"}, {"id", "u2"}, {"status", "completed"}, {"server", "tavrin"},
                    {"tool", "computer.click"}, {"result", {{"content", {{{"type", "text"}, {"text", "ok!"}}}}}}}}}}},
       {R"({"type":"tool-output-available","toolCallId":"u1","output":{"window":"w"},"dynamic":true})",
        R"({"type":"tool-output-available","toolCallId":"u2","output":"ok!","dynamic":true})"}},
      {"items without an id or of other types give nothing",
       {{"item/started", {{"item", {{"type", "agentMessage"}, {"id", ""}}}}},
        {"item/completed", {{"item", {{"type", "todo"}, {"id", "t"}}}}},
        {"warning", json::object()},
        {"item/autoApprovalReview/started", {{"review", 1}}},
        {"item/agentMessage/delta", {{"itemId", ""}, {"delta", "x"}}},
        {"item/reasoning/textDelta", {{"itemId", ""}, {"id", "r9"}, {"delta", "x"}}},
        {"item/reasoning/summaryTextDelta", {{"id", ""}, {"delta", "x"}}}},
       {}},
      {"an auto-approval review with an id",
       {{"item/autoApprovalReview/completed", {{"reviewId", "rv"}, {"action", "allow"}}}},
       {R"({"type":"data-auto-approval-review","id":"rv","data":{"review":null,"action":"allow"}})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items_convert(c.events).first, c.chunks) << c.name;
  }
}

TEST(ItemConversionTest, OnlyTheTurnsEndFinishesIt) {
  struct Case {
    ItemsEvent event;
    std::vector<std::string> chunks;
    bool finished;
  };
  const std::vector<Case> cases = {
      {{"error", {{"willRetry", true}, {"error", {{"message", "retrying"}}}}}, {}, false},
      {{"error", {{"willRetry", false}, {"error", {{"message", "gateway down"}}}}},
       {R"({"type":"error","errorText":"gateway down"})"},
       true},
      {{"error", json::object()}, {R"({"type":"error","errorText":"the agent reported an error"})"}, true},
      {{"turn/failed", {{"turn", {{"error", {{"message", "inner"}}}}}, {"error", {{"message", "outer"}}}}},
       {R"({"type":"error","errorText":"inner"})"},
       true},
      {{"turn/failed", {{"turn", json::object()}}}, {R"({"type":"error","errorText":"the turn failed"})"}, true},
      {{"turn/started", json::object()}, {R"({"type":"start"})", R"({"type":"start-step"})"}, false},
      {{"turn/completed", {{"turn", {{"status", "weird"}}}}},
       {R"({"type":"error","errorText":"Codex ended the turn with an unsupported status: weird"})"},
       true},
      {{"turn/completed", {{"turn", json::object()}}},
       {R"({"type":"error","errorText":"Codex ended the turn without a terminal status"})"},
       true},
  };
  for (const auto& c : cases) {
    auto [chunks, finished] = items_convert({c.event});
    EXPECT_EQ(chunks, c.chunks) << c.event.method << " " << c.event.params.dump();
    EXPECT_EQ(finished, c.finished) << c.event.method << " " << c.event.params.dump();
  }
}

TEST(TurnCompletionTest, SummarisesDiffUsageAndDuration) {
  const std::string diff =
      "diff --git a/notes.md b/notes.md\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/notes.md\n"
      "@@ -0,0 +1,3 @@\n"
      "+one\r\n"
      "+two\n"
      "+++three\n"
      "diff --git a/my file.txt b/my file.txt\n"
      "+lost\n"
      // Any Unicode white space splits the header, not only a plain space.
      "diff --git a/wide\u3000name.md b/wide\u3000name.md\n"
      "+lost too\n"
      "diff --git a/form\ffeed.md b/form\ffeed.md\n"
      "-lost as well\n"
      // A backslash belongs to the file's name.
      "diff --git a/docs/a\\b.md b/docs/a\\b.md\n"
      "+kept\n"
      "diff --git a/old.rs b/old.rs\n"
      "deleted file mode 100644\n"
      "-gone\n"
      "---also not counted\n";
  struct Case {
    const char* name;
    std::vector<ItemsEvent> events;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"diff, usage and duration",
       {{"turn/diff/updated", {{"diff", diff}}},
        {"thread/tokenUsage/updated", {{"tokenUsage", {{"last", {{"inputTokens", 5}, {"totalTokens", 9}}}}}}},
        {"turn/completed", {{"turn", {{"status", "completed"}, {"durationMs", 1200}}}}}},
       {R"({"type":"data-turn-diff","id":"turn-diff","data":{"files":[{"relPath":"notes.md","title":"notes.md","status":"added","additions":2,"deletions":0},{"relPath":"docs/a\\b.md","title":"a\\b.md","status":"modified","additions":1,"deletions":0},{"relPath":"old.rs","title":"old.rs","status":"deleted","additions":0,"deletions":1}],"totalAdditions":3,"totalDeletions":1}})",
        R"({"type":"data-usage","id":"usage","data":{"inputTokens":5,"totalTokens":9,"durationMs":1200}})",
        R"({"type":"finish-step"})"}},
      {"interrupted with only a duration",
       {{"turn/completed", {{"turn", {{"status", "interrupted"}, {"durationMs", 7}}}}}},
       {R"({"type":"data-usage","id":"usage","data":{"durationMs":7}})", R"({"type":"finish-step"})"}},
      {"a later diff replaces the earlier; a cleared usage gives none",
       {{"turn/diff/updated", {{"diff", diff}}},
        {"turn/diff/updated", {{"diff", 3}}},
        {"thread/tokenUsage/updated", {{"tokenUsage", {{"last", {{"inputTokens", 5}}}}}}},
        {"thread/tokenUsage/updated", json::object()},
        {"turn/completed", {{"turn", {{"status", "completed"}, {"durationMs", -1}}}}}},
       {R"({"type":"finish-step"})"}},
      {"a failed turn gives only its error",
       {{"turn/diff/updated", {{"diff", diff}}},
        {"turn/completed", {{"turn", {{"status", "failed"}, {"error", {{"message", "quota"}}}}}}}},
       {R"({"type":"error","errorText":"quota"})"}},
  };
  for (const auto& c : cases) {
    auto [chunks, finished] = items_convert(c.events);
    EXPECT_EQ(chunks, c.chunks) << c.name;
    EXPECT_TRUE(finished) << c.name;
  }
}

TEST(TurnCompletionTest, EventTurnIdPrefersTurnId) {
  EXPECT_EQ(event_turn_id({{"turnId", "a"}, {"turn", {{"id", "b"}}}}), "a");
  EXPECT_EQ(event_turn_id({{"turnId", 1}, {"turn", {{"id", "b"}}}}), "b");
  EXPECT_EQ(event_turn_id({{"threadId", "t"}}), std::nullopt);
}

TEST(TranscriptTest, StoredTurnsBecomeRoleMessages) {
  auto user = [](json content) { return json{{"type", "userMessage"}, {"content", std::move(content)}}; };
  auto agent = [](json text) { return json{{"type", "agentMessage"}, {"text", std::move(text)}}; };
  struct Case {
    const char* name;
    json turn;
    std::string messages;
  };
  const std::vector<Case> cases = {
      {"user and two answers",
       {{"items", {user({{{"type", "text"}, {"text", "hi"}}, {{"type", "image"}, {"url", "x"}}}), agent("a"), agent("b")}}},
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"a\n\nb"}])"},
      {"a blank answer contributes nothing", {{"items", {user({{{"type", "text"}, {"text", "hi"}}}), agent("   ")}}}, "[]"},
      {"an answer without user text", {{"items", {user({{{"type", "text"}, {"text", " "}}}), agent("a")}}},
       R"([{"role":"assistant","content":"a"}])"},
      {"every text of the user message is kept as it is stored",
       {{"items", {user({{{"type", "text"}, {"text", "<current_time>t</current_time>"}},
                         {{"type", "image"}, {"text", "not a text part"}}, {{"type", "text"}, {"text", " hi "}}}),
                   agent("a")}}},
       R"([{"role":"user","content":"<current_time>t</current_time>\n\n hi "},{"role":"assistant","content":"a"}])"},
      {"items that are not an array", {{"items", "x"}}, "[]"},
      {"no items", json::object(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::ordered_json(turn_transcript_messages(c.turn)).dump(), c.messages) << c.name;
  }
}

TEST(TurnStartParamsTest, CarriesInputEffortAndInstructions) {
  auto plain = build_turn_start_params("th-1", {}, "gpt-5", std::nullopt, "");
  EXPECT_EQ(plain["threadId"], "th-1");
  EXPECT_EQ(plain["input"], nlohmann::ordered_json::array());
  EXPECT_EQ(plain["effort"], "high");
  EXPECT_EQ(plain["collaborationMode"]["mode"], "default");
  EXPECT_EQ(plain["collaborationMode"]["settings"]["model"], "gpt-5");
  EXPECT_EQ(plain["collaborationMode"]["settings"]["reasoning_effort"], "high");
  const std::string base = plain["collaborationMode"]["settings"]["developer_instructions"];
  EXPECT_EQ(base, base_developer_instructions());
  EXPECT_TRUE(base.starts_with("You are Tavrin, the user's AI assistant"));
  EXPECT_TRUE(base.ends_with("using verified information.\r\n"));
  std::size_t lines = 0;
  for (std::size_t at = base.find("\r\n"); at != std::string::npos; at = base.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 16u);
  EXPECT_NE(base.find("When asked \"who are you\" or introducing yourself"), std::string::npos);

  auto full = build_turn_start_params(
      "th-2", {InputItem::make_text("hi"), InputItem::local_image("/i.png"), InputItem::skill("s", "/s")}, "m",
      std::string("low"), "Be brief.");
  EXPECT_EQ(full["input"].dump(),
            R"([{"type":"text","text":"hi"},{"type":"localImage","path":"/i.png"},{"type":"skill","name":"s","path":"/s"}])");
  EXPECT_EQ(full["effort"], "low");
  EXPECT_EQ(full["collaborationMode"]["settings"]["reasoning_effort"], "low");
  EXPECT_EQ(full["collaborationMode"]["settings"]["developer_instructions"], base + "\n\nBe brief.");
}

}  // namespace
}  // namespace tavrin::codex::turn
