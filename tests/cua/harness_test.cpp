// The model harness against a scripted completion: the computer-use model and cache key, the key's
// withdrawal, retry flags, the one-tool-call turn with its back-off, the forced named tool, transcript
// elision and text fitting; also the debug log and the worker thread's observation table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <deque>
#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "cua/harness/debug_log.hpp"
#include "cua/harness/runner.hpp"
#include "cua/harness/transport.hpp"
#include "cua/records.hpp"
#include "cua/session_state.hpp"
#include "cua/tool_error.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using Outcome = std::expected<HarnessCompletionSuccess, HarnessCompletionFailure>;

HarnessCompletionFailure failure(HarnessCompletionFailure::Kind kind, std::string text, std::uint8_t backend = 0,
                                 std::optional<std::uint16_t> status = std::nullopt) {
  HarnessCompletionFailure f;
  f.kind = kind;
  f.text = std::move(text);
  f.backend_kind = backend;
  f.status = status;
  return f;
}

// Answers each send with the next scripted outcome and keeps every body it was sent; the debug log
// records land in memory; back-off waits are noted, not slept.
class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.completion = [this](std::string operation, json body) -> Task<Outcome> {
      EXPECT_EQ(operation, "cua");
      sent_.push_back(std::move(body));
      Outcome next = script_.empty() ? Outcome(HarnessCompletionSuccess{json::object(), {}, {}}) : script_.front();
      if (!script_.empty()) script_.pop_front();
      co_return next;
    };
    harness_.sleep = [this](std::chrono::milliseconds delay) -> Task<void> {
      waits_.push_back(delay);
      co_return;
    };
    log_ = std::tmpfile();
    harness_.debug_log = std::make_shared<DebugLogWriter>(
        "key-1", [](std::string_view text) -> Result<std::string> { return "sealed:" + std::string(text); }, log_);
  }

  // The records written so far, opened.
  std::vector<json> records() {
    std::vector<json> out;
    std::fflush(log_);
    std::rewind(log_);
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, log_) != nullptr) {
      const json line = json::parse(buffer);
      const std::string value = line.at("value");
      auto decoded = base64_decode(std::string_view(value).substr(7));
      out.push_back(json::parse(std::string(decoded->begin(), decoded->end())));
    }
    return out;
  }

  static Outcome reply(json message) { return HarnessCompletionSuccess{std::move(message), "classifier", {1, 2, 3, 4}}; }
  static json tool_reply(json function, json id = "call-1") {
    return json{{"role", "assistant"}, {"tool_calls", json::array({json{{"id", id}, {"function", function}}})}};
  }

  HarnessServices harness_;
  std::deque<Outcome> script_;
  std::vector<json> sent_;
  std::vector<std::chrono::milliseconds> waits_;
  std::FILE* log_ = nullptr;  // owned by the installed writer
};

TEST_F(Harness, SendsTheComputerUseModelWithACacheKeyAndRecordsTheCall) {
  script_.push_back(reply(json{{"role", "assistant"}, {"content", "hi"}}));
  json body{{"model", "other"}, {"messages", json::array({json{{"role", "system"}, {"content", "S"}}})}};
  auto answer = run_current_thread(send_harness_completion(harness_, body, "synthesis"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["content"], "hi");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0]["model"], "tavrin:auto-cua");
  const std::string key = sent_[0]["prompt_cache_key"];
  EXPECT_EQ(key, *harness_prompt_cache_key(body, false));
  EXPECT_EQ(key.size(), 20u);
  EXPECT_EQ(harness_prompt_cache_key(json{{"messages", json::array({json{{"content", "S"}, {"role", "system"}}})}}, false),
            key)
      << "member order does not matter";
  EXPECT_EQ(harness_prompt_cache_key(json{{"messages", json::array()}}, false), std::nullopt);
  EXPECT_EQ(harness_prompt_cache_key(body, true), std::nullopt);

  auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["kind"], "model_call");
  EXPECT_EQ(logged[0]["task"], "synthesis");
  EXPECT_EQ(logged[0]["cacheKey"], key);
  EXPECT_EQ(logged[0]["mode"], "classifier");
  EXPECT_EQ(logged[0]["usage"], json({{"input", 1}, {"cachedInput", 2}, {"output", 3}, {"reasoningOutput", 4}}));
  EXPECT_TRUE(logged[0]["error"].is_null());

  EXPECT_EQ(run_current_thread(send_harness_completion(harness_, json::array(), "x")).error(),
            (HarnessCompletionError{"CUA completion body must be an object", false}));
  EXPECT_EQ(sent_.size(), 1u) << "a body that is no object is never sent";
}

TEST(HarnessTransport, SipHashMatchesItsReferenceVector) {
  // The published SipHash-1-3 vectors use the key 00 01 … 0f; the first is the empty input.
  EXPECT_EQ(siphash13("", 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL), 0xabac0158050fc4dcULL);
}

TEST_F(Harness, ARefusedCacheKeyIsWithdrawnOnceForTheRestOfTheProcess) {
  using Kind = HarnessCompletionFailure::Kind;
  script_.push_back(std::unexpected(failure(Kind::message, "cloud_error_400: Unknown parameter: PROMPT_CACHE_KEY")));
  script_.push_back(reply(json::object()));
  json body{{"messages", json::array({json{{"role", "system"}, {"content", "S"}}})}};
  ::testing::internal::CaptureStderr();
  const bool answered = run_current_thread(send_harness_completion(harness_, body, "t")).has_value();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cua: backend rejected prompt_cache_key \xE2\x80\x94 continuing without it\n");
  ASSERT_TRUE(answered);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(sent_[0].contains("prompt_cache_key"));
  EXPECT_FALSE(sent_[1].contains("prompt_cache_key"));
  EXPECT_TRUE(harness_.prompt_cache_key_disabled->load());
  EXPECT_FALSE(records().back()["cacheKey"].is_null()) << "the record still shows the withdrawn key";
  // Every agent of the process gets its copy of the one record, and no copy sends the key again.
  const HarnessServices another_agents = harness_;
  ASSERT_TRUE(run_current_thread(send_harness_completion(another_agents, body, "t")));
  EXPECT_FALSE(sent_[2].contains("prompt_cache_key"));

  for (auto [text, rejection] :
       {std::pair{"cloud_error_400: prompt_cache_key is not supported", true},
        std::pair{"cloud_error_400: prompt_cache_key too long", false},
        std::pair{"cloud_error_404: unknown prompt_cache_key", false}, std::pair{"unknown prompt_cache_key", false}}) {
    EXPECT_EQ(is_prompt_cache_key_rejection(text), rejection) << text;
  }
}

TEST_F(Harness, ARefusalOfAKeyThatWasNotSentOrNotNamedAsUnsupportedIsReturnedAsItIs) {
  using Kind = HarnessCompletionFailure::Kind;
  const std::string refusal = "cloud_error_400: unsupported parameter prompt_cache_key";
  struct Case {
    json body;
    std::string failure;
  } cases[] = {
      {json{{"input", "x"}}, refusal},
      {json{{"messages", json::array()}}, refusal},
      {json{{"messages", json::array({json{{"role", "system"}, {"content", "S"}}})}},
       "cloud_error_400: prompt_cache_key must be shorter"},
      {json{{"messages", json::array({json{{"role", "system"}, {"content", "S"}}})}},
       "cloud_error_422: unsupported prompt_cache_key"},
  };
  for (const Case& c : cases) {
    sent_.clear();
    script_.push_back(std::unexpected(failure(Kind::message, c.failure)));
    auto answer = run_current_thread(send_harness_completion(harness_, c.body, "t"));
    EXPECT_EQ(sent_.size(), 1u) << c.body.dump() << " " << c.failure;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (HarnessCompletionError{c.failure, false}));
  }
  EXPECT_FALSE(harness_.prompt_cache_key_disabled->load());
}

TEST(HarnessTransport, TheKeyHashesTheFirstMessageInItsCanonicalCompactForm) {
  // Members sorted by their bytes, no blanks, control characters escaped (short forms where there are
  // some, else \u and lowercase hex), everything else as its UTF-8 bytes.
  const json first{{"role", "system"}, {"content", "a\x01\t\"\\\x7F/\xC3\xA9"}, {"Z", json::array({1, true, nullptr})}};
  const std::string canonical = "{\"Z\":[1,true,null],\"content\":\"a\\u0001\\t\\\"\\\\\x7F/\xC3\xA9\",\"role\":\"system\"}";
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(canonical + "\xFF")));
  EXPECT_EQ(harness_prompt_cache_key(json{{"messages", json::array({first, json{{"role", "user"}}})}}, false),
            "cua-" + std::string(hex));
}

TEST(HarnessTransport, RetryFlagsFollowTheKindOfFailure) {
  using Kind = HarnessCompletionFailure::Kind;
  struct Case {
    HarnessCompletionFailure failure;
    HarnessCompletionError expected;
  } cases[] = {
      {failure(Kind::message, "cloud_error_500: x"), {"cloud_error_500: x", false}},
      {failure(Kind::unconfirmed, ""), {"Cloud request unconfirmed. Check your connection.", false}},
      {failure(Kind::backend, "t", 1), {"t", true}},
      {failure(Kind::backend, "t", 3), {"t", true}},
      {failure(Kind::backend, "t", 2, 408), {"t", true}},
      {failure(Kind::backend, "t", 2, 429), {"t", true}},
      {failure(Kind::backend, "t", 2, 503), {"t", true}},
      {failure(Kind::backend, "t", 2, 404), {"t", false}},
      {failure(Kind::backend, "t", 2), {"t", false}},
      {failure(Kind::backend, "t", 0), {"t", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(harness_failure(c.failure), c.expected) << c.failure.text;
}

TEST_F(Harness, ATurnEndsInOneToolCallAfterRetryingWithBackOff) {
  using Kind = HarnessCompletionFailure::Kind;
  // The jitter comes from the harness clock's nanoseconds: 100 of them are no jitter at all.
  harness_.clock = std::make_shared<test::ManualClock>(SystemTime(std::chrono::nanoseconds(100)));
  HarnessTranscript transcript = new_transcript("agent", "system prompt");
  transcript.reasoning_effort = "medium";
  script_.push_back(std::unexpected(failure(Kind::backend, "down", 1)));
  script_.push_back(std::unexpected(failure(Kind::backend, "down", 1)));
  json two_calls = tool_reply(json{{"name", "click"}, {"arguments", R"({"x":1})"}});
  two_calls["tool_calls"].push_back(json{{"id", "call-2"}});
  script_.push_back(reply(two_calls));
  auto call = run_current_thread(request_tool_call(harness_, transcript, {json{{"type", "function"}}}, "required"));
  ASSERT_TRUE(call) << call.error().what();
  EXPECT_EQ(call->id, "call-1");
  EXPECT_EQ(call->name, "click");
  EXPECT_EQ(call->arguments, json({{"x", 1}}));
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(2000)}));
  EXPECT_EQ(sent_[0]["tool_choice"], "required");
  EXPECT_EQ(sent_[0]["reasoning"], json({{"effort", "medium"}}));
  ASSERT_EQ(transcript.messages.size(), 2u);
  EXPECT_EQ(transcript.messages[1]["tool_calls"].size(), 1u) << "only the first call is kept";

  struct Case {
    std::vector<Outcome> replies;
    std::string error;
  } failures[] = {
      {{reply(json::object()), reply(json{{"tool_calls", json::array()}}), reply(json::object())},
       "response carried no tool call"},
      {{reply(json{{"tool_calls", json::array({json{{"id", "x"}}})}})}, "tool call missing function"},
      {{std::unexpected(failure(Kind::message, "refused"))}, "refused"},
      {{std::unexpected(failure(Kind::backend, "a", 1)), std::unexpected(failure(Kind::backend, "b", 1)),
        std::unexpected(failure(Kind::backend, "c", 1))},
       "c"},
  };
  for (const Case& c : failures) {
    script_.assign(c.replies.begin(), c.replies.end());
    sent_.clear();
    HarnessTranscript fresh = new_transcript("agent", "p");
    EXPECT_EQ(run_current_thread(request_tool_call(harness_, fresh, {}, "required")).error().what(), c.error);
    EXPECT_EQ(sent_.size(), c.replies.size()) << c.error;
    EXPECT_EQ(fresh.messages.size(), 1u) << "a failed turn appends nothing";
  }

  for (auto [function, name, arguments] :
       {std::tuple{json{{"arguments", "not json"}}, "", json::object()},
        std::tuple{json{{"name", 5}}, "", json::object()}, std::tuple{json{{"name", "n"}, {"arguments", "[1]"}}, "n", json::array({1})}}) {
    script_.assign({reply(tool_reply(function, nullptr))});
    HarnessTranscript fresh = new_transcript("agent", "p");
    auto parsed = run_current_thread(request_tool_call(harness_, fresh, {}, "required"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, "");
    EXPECT_EQ(parsed->name, name);
    EXPECT_EQ(parsed->arguments, arguments);
  }
}

TEST_F(Harness, ANamedToolFeedsRejectionsBackUntilTheValidatorAccepts) {
  HarnessTranscript transcript = new_transcript("verify", "p");
  script_.push_back(reply(tool_reply(json{{"name", "submit"}, {"arguments", "{}"}})));
  script_.push_back(reply(tool_reply(json{{"name", "submit"}, {"arguments", R"({"ok":true})"}}, "call-2")));
  int seen = 0;
  auto validator = [&](const json& message) -> Result<json> {
    if (++seen == 1) return fail("missing ok");
    return message["tool_calls"][0]["id"];
  };
  auto value = run_current_thread(request_named_tool_call(harness_, transcript, {}, "submit", 3, validator));
  ASSERT_TRUE(value) << value.error().what();
  EXPECT_EQ(*value, "call-2");
  EXPECT_EQ(sent_[0]["tool_choice"], json({{"type", "function"}, {"function", {{"name", "submit"}}}}));
  ASSERT_EQ(transcript.messages.size(), 3u);
  EXPECT_EQ(transcript.messages[2],
            json({{"role", "tool"},
                  {"tool_call_id", "call-1"},
                  {"content", "Your `submit` arguments were rejected: missing ok. Call `submit` again with corrected arguments."}}));
  EXPECT_EQ(sent_[1]["messages"].size(), 3u) << "the feedback is part of the next request";

  sent_.clear();
  EXPECT_EQ(
      run_current_thread(request_named_tool_call(harness_, transcript, {}, "submit", 0, validator)).error().what(),
      "no attempts made");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Harness, OldToolResultsAreElidedPastTheBudget) {
  HarnessTranscript transcript = new_transcript("long", "p");
  const std::string big = "first line\r\n" + std::string(40000, 'x');
  for (int i = 0; i < 9; ++i) transcript.messages.push_back(json{{"role", "tool"}, {"content", big}});
  transcript.messages.push_back(json{{"role", "tool"}, {"content", std::string(240, 'y')}});
  elide_old_tool_results(transcript, harness_.debug_log);
  const std::string marker = "first line\n[\xE2\x80\xA6 elided to keep the transcript within budget: this result was " +
                             std::to_string(big.size()) + " chars; re-run the tool if it's needed again]";
  EXPECT_EQ(transcript.messages[1]["content"], marker);
  EXPECT_LE(estimate_message_tokens(transcript.messages), kTranscriptTokenBudget);
  EXPECT_EQ(transcript.messages[6]["content"], big) << "shortening stops once the budget is met; the last four stay";
  auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["kind"], "transcript_elided");
  EXPECT_EQ(logged[0]["over_budget"], false);

  HarnessTranscript small = new_transcript("small", "p");
  elide_old_tool_results(small, harness_.debug_log);
  EXPECT_EQ(records().size(), 1u) << "within budget: no record";
  EXPECT_EQ(estimate_message_tokens({}), 1u);

  // A result of one line (80 three-byte characters and a carriage return, 241 bytes) is its own first line:
  // its carriage return ends no line, so it stays.
  std::string euros;
  for (int i = 0; i < 80; ++i) euros += "\xE2\x82\xAC";
  const std::string one_line = euros + "\r";
  HarnessTranscript unbroken = new_transcript("unbroken", "p");
  unbroken.messages.push_back(json{{"role", "tool"}, {"content", one_line}});
  for (int i = 0; i < 4; ++i) unbroken.messages.push_back(json{{"role", "tool"}, {"content", std::string(50000, 'x')}});
  elide_old_tool_results(unbroken, harness_.debug_log);
  EXPECT_EQ(unbroken.messages[1]["content"],
            one_line + "\n[\xE2\x80\xA6 elided to keep the transcript within budget: this result was 241 chars; re-run "
                       "the tool if it's needed again]");
}

TEST(HarnessRunner, FitsTextIntoABudgetKeepingHeadAndTail) {
  EXPECT_EQ(fit_text_to_budget("a\r\nb", 10, "log"), "a\r\nb");
  EXPECT_EQ(fit_text_to_budget(std::string(100, 'z'), 2, "log"),
            "\n[\xE2\x80\xA6 log truncated: 1 of 1 lines omitted to fit the context budget]");
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line" + std::to_string(i) + "\r\n";
  const std::string fitted = fit_text_to_budget(lines, 10, "out");
  EXPECT_EQ(fitted, "line0\nline1\nline2\nline3\n[\xE2\x80\xA6 out truncated: 14 of 20 lines omitted to fit the "
                    "context budget]\nline18\nline19");
  EXPECT_EQ(backoff_delay(0, 100), std::chrono::milliseconds(1000));
  EXPECT_EQ(backoff_delay(9, 0), std::chrono::milliseconds(16000 - 1600));
  EXPECT_EQ(backoff_delay(1, -1), std::chrono::milliseconds(1800));
  EXPECT_EQ(take_rows_argument(json{{"rows", json::array({1})}}), (std::vector<json>{1}));
  EXPECT_EQ(take_rows_argument(json{{"rows", "x"}}), std::nullopt);
}

TEST(DebugLog, WithoutAWriterNothingIsWrittenAndFieldsMerge) {
  test::TempDir temp("tavrin-debug-log");
  const std::string path = (temp.path() / "debug.log").string();
  debug_log_record(nullptr, "step", json{{"a", 1}});  // dropped, no failure
  end_debug_log(nullptr);
  const auto log = std::make_shared<DebugLogWriter>(
      "kid", [](std::string_view text) -> Result<std::string> { return std::string(text); },
      std::fopen(path.c_str(), "a"));
  std::thread a([log] { debug_log_record(log, "web", json{{"kind", "replaced"}, {"z", 1}}); });
  std::thread b([log] { debug_log_record(log, "item", json::array({1})); });
  a.join();
  b.join();
  end_debug_log(log);  // closes the file
  debug_log_record(log, "after", json::object());
  std::ifstream file(path);
  std::vector<json> lines;
  for (std::string stored; std::getline(file, stored);) {
    EXPECT_TRUE(stored.starts_with(R"({"key_id":"kid","value":")")) << stored;
    auto decoded = base64_decode(json::parse(stored).at("value").get<std::string>());
    const std::string line(decoded->begin(), decoded->end());
    EXPECT_TRUE(line.ends_with("\n"));
    lines.push_back(json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u) << "two records and the end; nothing after the log was closed";
  std::set<std::string> kinds;
  for (const json& line : lines) {
    kinds.insert(line["kind"]);
    EXPECT_TRUE(line["ts"].is_number_unsigned());
    EXPECT_FALSE(line.contains("0")) << "fields that are no object add nothing";
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"replaced", "item", "end"}));
}

TEST(DebugLog, AWriterThatFailsSaysSoInTheLogOnce) {
  auto capture = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {capture}}));
  const auto log = std::make_shared<DebugLogWriter>(
      "kid", [](std::string_view) -> Result<std::string> { return fail("no key"); }, nullptr);
  debug_log_record(log, "step", json::object());
  debug_log_record(log, "step", json::object());
  flush_log();
  shutdown_logging();
  EXPECT_EQ(capture->lines(),
            std::vector<std::string>{"[computer-use] debug log records are being lost: Cannot encrypt log record"});
}

TEST(SessionObservations, ObservationsAreBoundedPerSessionAndScoped) {
  auto table = std::make_shared<SessionObservations>();
  EXPECT_EQ(computer_use_error_text(session_scope(" ", table).error()), "invalid Computer Use session id");
  EXPECT_EQ(SessionScope{}.key, "direct:" + std::to_string(::getpid()));
  auto scope = session_scope("s ", table);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->key, "s ");
  for (std::uint32_t id = 1; id <= 9; ++id) {
    if (id == 9) store_window_observation(*scope, 5, WindowObservation{});
    store_window_observation(*scope, id, WindowObservation{});
  }
  EXPECT_FALSE(latest_window_observation(*scope, 1)) << "the least recently stored goes first";
  EXPECT_TRUE(latest_window_observation(*scope, 5)) << "storing again made window 5 recent";
  EXPECT_EQ(computer_use_error_text(latest_window_observation(*scope, 99).error()),
            "AX error: window 99 has not been observed in this session; call computer.observe first");
  EXPECT_FALSE(latest_window_observation(*session_scope("t", table), 5)) << "another session sees none of them";
  EXPECT_FALSE(latest_window_observation(*session_scope("s ", nullptr), 5)) << "nor does another table";

  ComputerWindow window;
  window.id = 3;
  reset_window_observation(*scope, window);
  EXPECT_TRUE(latest_window_observation(*scope, 3));
  EXPECT_TRUE(keyboard_target_observation(*scope, 3).error().what().find("since it was launched or activated") !=
              std::string::npos);
  WindowObservation seen;
  seen.keyboard_ready = true;
  seen.screenshot = ComputerScreenshot{"shot", "/p", "image/jpeg", 1, 1};
  seen.elements.push_back(std::make_shared<AccessibleElement>());
  store_window_observation(*scope, 3, seen);
  invalidate_window_observation(*scope, 3);
  auto after = keyboard_target_observation(*scope, 3);
  ASSERT_TRUE(after) << "an input action leaves the keyboard target ready";
  EXPECT_FALSE(after->screenshot);
  EXPECT_EQ(computer_use_error_text(observed_element(*after, 0).error()),
            "AX error: element index 0 is absent from the latest accessibility tree; observe again");

  for (int s = 0; s < 16; ++s) store_window_observation(*session_scope("other-" + std::to_string(s), table), 1, {});
  EXPECT_FALSE(latest_window_observation(*scope, 5)) << "the earliest session is pushed out by the seventeenth";
  // The broker ends a session on a thread of its own, not the one whose tools stored it.
  std::thread([&] { table->forget("other-15"); }).join();
  EXPECT_FALSE(latest_window_observation(*session_scope("other-15", table), 1));
  EXPECT_TRUE(latest_window_observation(*session_scope("other-14", table), 1));

  EXPECT_TRUE(ensure_action_not_abandoned(nullptr));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(ensure_action_not_abandoned(flag));
  flag->store(true);
  EXPECT_EQ(
      computer_use_error_text(ensure_action_not_abandoned(flag).error()),
      "agent error: the broker gave up on this action before it ran; observe again and repeat it if still needed");
}

TEST(ComputerRecords, JsonFormsAndWindowNames) {
  ComputerWindow notepad{7, "Notepad", "notepad", "Untitled", -5, 3, 640, 480, false, false};
  EXPECT_EQ(to_json(notepad).dump(),
            R"({"app":"Notepad","focused":false,"height":480,"id":7,"minimized":false,"process":"notepad","title":"Untitled","width":640,"x":-5,"y":3})");
  EXPECT_EQ(to_json(ComputerObservation{notepad, std::nullopt, std::string("tree")}).contains("screenshot"), false);
  EXPECT_EQ(to_json(ComputerCursor{"s", "click", 1.5, 2, std::nullopt, std::nullopt, std::string("left")}).dump(),
            R"({"button":"left","kind":"click","screenshotId":"s","x":1.5,"y":2.0})");
  EXPECT_EQ(to_json(ComputerClipboardResult{"read", "hé", 2}).dump(), R"({"action":"read","characters":2,"text":"hé"})");

  ComputerWindow titled{8, "Editor", "ed", "notepad notes", 0, 0, 10, 10, true, false};
  ComputerWindow focused_notepad = notepad;
  focused_notepad.id = 9;
  focused_notepad.focused = true;
  EXPECT_EQ(find_window_by_name({notepad, titled, focused_notepad}, "notepad"), 2u);
  EXPECT_EQ(find_window_by_name({titled, notepad}, "NOTE\xE2\x80\x8BPAD"), 1u) << "app beats a focused title";
  EXPECT_EQ(find_window_by_name({notepad}, "word"), std::nullopt);
  EXPECT_TRUE(window_matches_app_names(titled, {"", "notes"}));
  // The program's name is asked only when no application or title matches.
  ComputerWindow calculator{10, "Calculator", "gnome-calculator", "Calculator", 0, 0, 10, 10, false, false};
  ComputerWindow terminal{11, "Terminal", "bash", "man gnome-calculator", 0, 0, 10, 10, true, false};
  EXPECT_EQ(find_window_by_name({calculator, terminal}, "gnome-calculator"), 1u) << "a title beats a process";
  EXPECT_EQ(find_window_by_name({calculator, notepad}, "Gnome-Calculator"), 0u);
  EXPECT_FALSE(window_matches_app_names(calculator, {"gnome-calculator"}));
  auto ids = [](const std::vector<ComputerWindow>& windows) {
    std::vector<std::uint32_t> out;
    for (const ComputerWindow& w : windows) out.push_back(w.id);
    return out;
  };
  EXPECT_EQ(ids(windows_matching_app_names({calculator, terminal}, {"gnome-calculator"})), std::vector<std::uint32_t>{11});
  EXPECT_EQ(ids(windows_matching_app_names({calculator, notepad}, {"gnome-calculator"})), std::vector<std::uint32_t>{10});
  EXPECT_EQ(ids(windows_matching_app_names({calculator, notepad}, {"word"})), std::vector<std::uint32_t>{});
  EXPECT_EQ(first_quoted_text(R"(Button "OK")"), "OK");
  EXPECT_EQ(first_quoted_text(R"(Button "OK)"), "OK");
  EXPECT_EQ(first_quoted_text("Button"), "");
  EXPECT_EQ(typed_detail(false, 12), "Typed 12 character(s)");
  EXPECT_EQ(typed_detail(true, 1), "Replaced with 1 character(s)");
}

}  // namespace
}  // namespace tavrin::cua
