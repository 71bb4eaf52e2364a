// The speech commands as the interface reaches them: arguments in, replies (texts or structured
// errors) out, the meeting switch's effect on the audio status.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_app.hpp"
#include "capture/audio_status.hpp"
#include "capture/timeline_capture.hpp"
#include "fakes/fake_http_server.hpp"
#include "models/chat_models.hpp"
#include "models/asr/config.hpp"
#include "models/asr/dictation.hpp"
#include "models/routing/mod.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::app::commands {
namespace {

namespace fw = platform::framework;
using nlohmann::json;

class SpeechCommands : public testing_support::CommandApp {
 protected:
  void SetUp() override {
    start_app("speech-commands", [this](fw::AppBuilder& builder) {
      builder.manage(models::routing::new_routing_state({}, {}, {}, {}, {}, speech_));
      builder.manage(clips_);
      builder.manage(capture_);
    });
  }
  std::shared_ptr<capture::CaptureState> capture_ = std::make_shared<capture::CaptureState>();
  std::shared_ptr<models::asr::SpeechState> speech_ = std::make_shared<models::asr::SpeechState>();
  std::shared_ptr<models::asr::DictationClips> clips_ = std::make_shared<models::asr::DictationClips>();
};

TEST_F(SpeechCommands, AnswerTheirOwnTextsAndShapes) {
  using Reply = std::pair<bool, nlohmann::ordered_json>;
  EXPECT_EQ(call("set_asr_config", {{"enabled", false}, {"model", "qwen3-asr"}, {"language", "nl"}}), Reply(true, nullptr));
  EXPECT_EQ(models::asr::load_asr_config().language, "nl");
  EXPECT_EQ(call("get_asr_status", json::object()).second.dump(),
            R"({"enabled":false,"language":"nl","chat_model_available":false,"qwen3_asr_installed":false,)"
            R"("qwen3_asr_running":false,"qwen3_asr_state":"down","active_model":"qwen3-asr"})");
  EXPECT_EQ(call("begin_workflow_dictation", {{"leaseId", "not-a-uuid"}}), Reply(false, "Invalid dictation clip ID"));
  EXPECT_EQ(call("begin_workflow_dictation", {{"leaseId", "6f9619ff-8b86-4011-b42d-00c04fc964ff"}}),
            Reply(false, "Install an on-device speech model in Settings, or type your explanation."));
  EXPECT_EQ(call("transcribe_workflow_audio", {{"leaseId", "x"}, {"audioData", json::array({1, 2})}}),
            Reply(false, "Dictation clip is no longer active"));
  EXPECT_EQ(call("end_workflow_dictation", {{"leaseId", "x"}}), Reply(true, nullptr));
  EXPECT_EQ(call("attachment_audio_supported", json::object()), Reply(true, false));
  const auto refused = call("transcribe_attachment_audio", {{"bytes", json::array({1, 2, 3})}});
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second.dump(),
            R"({"code":"unavailable","message":"Audio transcription is unavailable. Enable Voice Input."})");
  EXPECT_EQ(call("ensure_meeting_transcription", json::object()),
            Reply(false, "asr-model-missing: Install an on-device ASR model before enabling meeting transcription"));
}

// A clip too long to copy is refused unread, but only once its id is known to be open.
TEST_F(SpeechCommands, AnOversizedClipIsNamedAfterItsClip) {
  using Reply = std::pair<bool, nlohmann::ordered_json>;
  const std::string open = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  clips_->sessions.emplace(open, std::make_shared<models::asr::DictationSession>(models::asr::AsrConfig{}, nullptr,
                                                                                speech_, Executor{}));
  const json oversized = json(std::vector<int>(996'097, 0));
  const std::pair<std::string, std::string> cases[] = {
      {open, "Dictation clips must be 30 seconds or shorter"},
      {"7f9619ff-8b86-4011-b42d-00c04fc964ff", "Dictation clip is no longer active"},
  };
  for (const auto& [lease, text] : cases) {
    EXPECT_EQ(call("transcribe_workflow_audio", {{"leaseId", lease}, {"audioData", oversized}}), Reply(false, text)) << lease;
  }
  clips_->sessions.clear();
  EXPECT_EQ(speech_->dictation_sessions().load(), 0u);
}

// The recording reaches the speech server byte for byte, whichever form the interface sent it in.
TEST_F(SpeechCommands, TranscribeAudioSendsTheBytesAsReceived) {
  using Reply = std::pair<bool, nlohmann::ordered_json>;
  test::FakeHttpServer server;
  server.on("POST", "/v1/audio/transcriptions", {.status = 200, .body = R"({"text":"language English<asr_text>hello"})"});
  models::record_local_server_port(models::LocalServerRole::asr, models::LocalServerPort{server.port(), true});
  const std::string recording = std::string("RIFF\0\xff", 6);
  EXPECT_EQ(call("transcribe_audio", {{"audioData", json::binary({'R', 'I', 'F', 'F', 0, 0xff})}}), Reply(true, "hello"));
  EXPECT_EQ(call("transcribe_audio", {{"audioData", json::array({'R', 'I', 'F', 'F', 0, 0xff})}, {"language", "de"}}),
            Reply(true, "hello"));
  models::record_local_server_port(models::LocalServerRole::asr, std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_NE(request.body.find(recording), std::string::npos);
  EXPECT_EQ(requests[0].body.find("name=\"language\""), std::string::npos) << "the saved language is auto";
  EXPECT_NE(requests[1].body.find("name=\"language\""), std::string::npos);
}

TEST_F(SpeechCommands, MeetingTranscriptionIsOnlySwitchedOffHere) {
  speech_->meeting_transcription_wanted() = true;
  EXPECT_EQ(call("set_meeting_transcription_enabled", {{"enabled", true}}).second,
            "enable via ensure_meeting_transcription (validates the transcription backend)");
  EXPECT_TRUE(speech_->meeting_transcription_wanted().load());
  capture_->audio_status.transcription_unavailable_logged = true;
  (void)capture_->audio_status.update([](capture::AudioCaptureStatus& status) {
    status.transcription_degraded = true;
    status.transcription_error = "speech server down";
  });
  const auto off = call("set_meeting_transcription_enabled", {{"enabled", false}});
  EXPECT_TRUE(off.first);
  EXPECT_FALSE(speech_->meeting_transcription_wanted().load());
  EXPECT_FALSE(capture_->audio_status.transcription_unavailable_logged.load());
  const capture::AudioCaptureStatus status = capture_->audio_status.get();
  EXPECT_FALSE(status.transcription_degraded);
  EXPECT_EQ(status.to_json().at("transcription_error"), nullptr);
}

}  // namespace
}  // namespace tavrin::app::commands
