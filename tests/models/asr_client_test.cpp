#include "models/asr/client.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"

namespace tavrin::models::asr {
namespace {

std::string repeated(const std::string& unit, int times, const std::string& separator = " ") {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? separator : "") + unit;
  return out;
}

TEST(AsrOutput, CleaningRulesInStrictAndLenientMode) {
  struct Case {
    std::string name;
    bool dedicated;
    std::string text;
    std::optional<std::uint32_t> tokens;
    std::string lenient;               // the lenient result
    std::optional<std::string> strict;  // the strict failure, or none when strict gives the same text
  };
  const std::string cjk = repeated("\u4f60", 32, "");
  const Case cases[] = {
      {"padded dedicated answer", true, "language English<asr_text>  Hello there.  ", {}, "Hello there.", {}},
      {"no marker", true, "Hello there.", {}, "", {}},
      {"no language, empty", true, "LANGUAGE None<asr_text>", {}, "", {}},
      {"no language, text", true, "language none<asr_text>hm", {}, "hm", "Qwen3-ASR could not identify a language"},
      {"chat model without marker", false, "  plain text ", {}, "plain text", {}},
      {"255 tokens", false, "ok", 255u, "ok", {}},
      {"256 tokens", false, "ok", 256u, "ok", "ASR decoder exhausted its 256-token output limit"},
      {"prompt leak", false, "Transcribe Audio To Text please", {}, "Transcribe Audio To Text please",
       "ASR response leaked its internal transcription prompt"},
      {"character loop", false, cjk, {}, cjk, "ASR decoder produced a repetitive output loop"},
      {"word loop of 20", false, repeated("yes", 20), {}, "yes", "ASR decoder produced a repetitive output loop"},
      {"19 words stay", false, repeated("yes", 19), {}, repeated("yes", 19), {}},
      {"keys ignore case and punctuation", false, repeated("Yes,", 10) + " " + repeated("yes!", 10), {}, "Yes,",
       "ASR decoder produced a repetitive output loop"},
      {"keys fold non-ASCII case", false, repeated("\u0414\u0430", 10) + " " + repeated("\u0434\u0430", 10), {},
       "\u0414\u0430", "ASR decoder produced a repetitive output loop"},
      // Letters and digits as the character database has them: marks of other scripts and emoji are
      // no part of a key, while circled digits and Roman numerals are.
      {"keys drop non-ASCII punctuation", false, repeated("\u0644\u0627\u061F", 10) + " " + repeated("\u0644\u0627", 10), {},
       "\u0644\u0627\u061F", "ASR decoder produced a repetitive output loop"},
      {"keys drop emoji", false, repeated("ok\U0001F600", 10) + " " + repeated("ok", 10), {}, "ok\U0001F600",
       "ASR decoder produced a repetitive output loop"},
      {"keys keep circled digits", false, repeated("step\u2460", 10) + " " + repeated("step\u2461", 10), {},
       repeated("step\u2460", 10) + " " + repeated("step\u2461", 10), {}},
      {"keys keep Roman numerals", false, repeated("act\u216B", 10) + " " + repeated("act", 10), {},
       repeated("act\u216B", 10) + " " + repeated("act", 10), {}},
      {"sentence five times", false, repeated("we go there now", 5), {}, "we go there now",
       "ASR decoder produced a repetitive output loop"},
      {"sentence four times", false, repeated("we go there now", 4), {}, repeated("we go there now", 4), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TranscriptionResponse response{c.text, c.tokens};
    testing::internal::CaptureStderr();
    auto lenient = parse_asr_output(c.dedicated, response, false);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lenient) << lenient.error().what();
    EXPECT_EQ(*lenient, c.lenient);
    testing::internal::CaptureStderr();
    auto strict = parse_asr_output(c.dedicated, response, true);
    (void)testing::internal::GetCapturedStderr();
    if (c.strict) {
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().what(), *c.strict);
    } else {
      ASSERT_TRUE(strict);
      EXPECT_EQ(*strict, c.lenient);
    }
  }
}

TEST(AsrRequest, FormFieldsStatusesAndTheAlert) {
  std::vector<std::string> alerts;
  SpeechState speech;
  speech.set_feature_alerts({.report = [&](std::string_view key, std::string_view, std::string_view body) {
                        alerts.push_back(std::string(key) + ": " + std::string(body));
                      },
                      .clear = [&](std::string_view key) {
                        alerts.push_back("cleared " + std::string(key));
                        return true;
                      }});
  test::FakeHttpServer server;
  server.on("POST", "/v1/audio/transcriptions", {.status = 500, .body = "boom"});
  server.on("POST", "/missing/v1/audio/transcriptions", {.status = 404, .body = "nope"});
  server.on("POST", "/ok/v1/audio/transcriptions", {.status = 200, .body = R"({"text":"hello","usage":null})"});

  auto empty = run_current_thread(post_transcription_request(speech, server.url(), "", "auto", false, false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "No audio data provided");
  EXPECT_TRUE(server.requests().empty());

  auto failed = run_current_thread(post_transcription_request(speech, server.url(), "RIFF", "auto", false, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "ASR endpoint returned 500 Internal Server Error: boom");
  auto missing = run_current_thread(post_transcription_request(speech, server.url("/missing"), "RIFF", "Auto", false, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "ASR endpoint returned 404 Not Found: nope");
  auto done = run_current_thread(post_transcription_request(speech, server.url("/ok"), "RIFF", "de", false, true));
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(*done, "hello");
  EXPECT_EQ(alerts, (std::vector<std::string>{
                        "timeline-asr: The speech recognition server returned an error. Open Settings → System Status to repair it.",
                        "cleared timeline-asr"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body.find("name=\"language\""), std::string::npos) << "auto sends no language";
  EXPECT_NE(requests[1].body.find("Auto"), std::string::npos);
  for (const char* field : {"name=\"file\"; filename=\"recording.wav\"", "Content-Type: audio/wav", "name=\"response_format\"",
                            "name=\"max_tokens\""}) {
    EXPECT_NE(requests[2].body.find(field), std::string::npos) << field;
  }
}

// A server that answered and then broke off its body answered: a 2xx is an unreadable answer and a 5xx
// is the server's error, and neither is the server not responding.
TEST(AsrRequest, ABodyThatBreaksOffIsAnAnswerNotASilentServer) {
  std::vector<std::string> alerts;
  SpeechState speech;
  speech.set_feature_alerts({.report = [&](std::string_view key, std::string_view, std::string_view body) {
                               alerts.push_back(std::string(key) + ": " + std::string(body));
                             },
                             .clear = [&](std::string_view) { return true; }});
  test::FakeHttpServer server;
  server.on("POST", "/ok/v1/audio/transcriptions", {.status = 200, .chunks = {R"({"text":)"}, .cut_after_chunks = true});
  server.on("POST", "/err/v1/audio/transcriptions", {.status = 502, .chunks = {"bad "}, .cut_after_chunks = true});

  auto cut_ok = run_current_thread(post_transcription_request(speech, server.url("/ok"), "RIFF", "auto", false, false));
  ASSERT_FALSE(cut_ok);
  EXPECT_TRUE(cut_ok.error().what().starts_with("parse ASR response: ")) << cut_ok.error().what();
  EXPECT_TRUE(alerts.empty());

  auto cut_err = run_current_thread(post_transcription_request(speech, server.url("/err"), "RIFF", "auto", false, false));
  ASSERT_FALSE(cut_err);
  EXPECT_EQ(cut_err.error().what(), "ASR endpoint returned 502 Bad Gateway: ");
  EXPECT_EQ(alerts, (std::vector<std::string>{"timeline-asr: The speech recognition server returned an error. Open "
                                              "Settings → System Status to repair it."}));
}

TEST(AsrRequest, TheAnswersUsageIsReadAsItsRecordSaysOrNotAtAll) {
  test::FakeHttpServer server;
  SpeechState speech;
  const struct {
    const char* path;
    const char* body;
    const char* outcome;  // the transcript, or the start of the failure
  } cases[] = {
      {"/none", R"({"text":"hello","usage":{"output_tokens":null}})", "hello"},
      {"/within", R"({"text":"hello","usage":{"output_tokens":255}})", "hello"},
      {"/budget", R"({"text":"hello","usage":{"output_tokens":256}})", "ASR decoder exhausted its 256-token output limit"},
      // 2^32 would read as 0 tokens if it were cut to 32 bits.
      {"/wide", R"({"text":"hello","usage":{"output_tokens":4294967296}})", "parse ASR response: "},
      {"/negative", R"({"text":"hello","usage":{"output_tokens":-1}})", "parse ASR response: "},
      {"/usage", R"({"text":"hello","usage":"many"})", "parse ASR response: "},
      {"/text", R"({"usage":null})", "parse ASR response: "},
  };
  for (const auto& c : cases) server.on("POST", std::string(c.path) + "/v1/audio/transcriptions", {.status = 200, .body = c.body});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = run_current_thread(post_transcription_request(speech, server.url(c.path), "RIFF", "auto", false, true));
    const std::string got = result ? *result : result.error().what();
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
  }
}

// The speech probes ask "/health" in the scheme of the endpoint the server was started on, as the
// transcription request does: a plain endpoint is asked over plain HTTP.
TEST(AsrProbe, SpeechProbesFollowTheRecordedEndpointsScheme) {
  test::FakeHttpServer server;
  auto answer = std::make_shared<std::atomic<int>>(200);
  server.on("GET", "/health", std::function<test::FakeReply(const test::RecordedRequest&)>(
                                  [answer](const test::RecordedRequest&) {
                                    return test::FakeReply{.status = answer->load(), .body = "{}"};
                                  }));
  record_local_server_port(LocalServerRole::asr, LocalServerPort{server.port(), true});
  record_local_server_port(LocalServerRole::chat, LocalServerPort{server.port(), true});
  const std::pair<int, LocalServerState> cases[] = {
      {200, LocalServerState::up}, {503, LocalServerState::loading}, {404, LocalServerState::down}};
  for (const auto& [status, state] : cases) {
    answer->store(status);
    for (bool dedicated : {true, false}) {
      EXPECT_EQ(run_current_thread(probe_asr_server(std::chrono::seconds(3), dedicated)), state) << status;
      EXPECT_EQ(run_current_thread(asr_server_healthy(std::chrono::seconds(3), dedicated)), status == 200) << status;
    }
  }
  record_local_server_port(LocalServerRole::asr, std::nullopt);
  record_local_server_port(LocalServerRole::chat, std::nullopt);
  EXPECT_EQ(server.requests().size(), 12u);
}
}  // namespace
}  // namespace tavrin::models::asr
