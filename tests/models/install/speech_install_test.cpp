// The speech model install and meeting transcription's readiness check against the loopback download host.
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "install_fixture.hpp"
#include "models/asr/config.hpp"
#include "models/install/catalog.hpp"
#include "models/install/progress.hpp"
#include "models/install/sources.hpp"
#include "models/install/speech.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/mod.hpp"
#include "platform/account_context.hpp"
#include "platform/process.hpp"

namespace tavrin::models::install {
namespace {

using testing::InstallFixture;
using testing::write_test_file;

class SpeechInstallTest : public InstallFixture {
 protected:
  SpeechInstallTest() {
    (void)platform::set_account_context("installer-test");
    host().put("/asr.gguf", "speech weights");
    host().put("/asr-mmproj.gguf", "encoder weights");
    sources_.asr_model = {host().url("/asr.gguf"), test::sha256_of("speech weights")};
    sources_.asr_mmproj = {host().url("/asr-mmproj.gguf"), test::sha256_of("encoder weights")};
    settings().sources = sources_;
    app().manage(routing::new_routing_state({}, {}, {}, {}, {}, speech_));
  }
  ~SpeechInstallTest() override {
    if (auto path = asr::asr_config_path()) std::filesystem::remove(*path);
  }
  std::shared_ptr<asr::SpeechState> speech_ = std::make_shared<asr::SpeechState>();
  // (stage, percent, phase) of every asr_model record.
  std::vector<std::tuple<std::string, float, std::string>> records() {
    std::vector<std::tuple<std::string, float, std::string>> out;
    for (const auto& record : events_named(kModelInstallProgressEvent)) {
      EXPECT_EQ(record.at("component"), "asr_model");
      EXPECT_FALSE(record.contains("model_id"));
      out.emplace_back(record.at("stage"), record.at("percent").get<float>(), record.at("phase"));
    }
    return out;
  }
  InstallSources sources_;
};

TEST_F(SpeechInstallTest, InstallsBothFilesWithProgressAndRestartsTheSpeechServer) {
  ASSERT_TRUE(asr::save_asr_config({.enabled = true}));
  for (int round = 0; round < 2; ++round) {  // the second finds both files in place
    SCOPED_TRACE(round);
    clear_events();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run(install_asr_model(app())));
    // Voice Input is on and no runtime is installed: the restart was tried and its failure only logged.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[asr] failed to start ASR server after install: "), std::string::npos);
    EXPECT_EQ(read_file(*asr::asr_model_path()).value_or(""), "speech weights");
    EXPECT_EQ(read_file(*asr::asr_mmproj_path()).value_or(""), "encoder weights");
    auto seen = records();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), std::make_tuple(std::string("Downloading Qwen3-ASR model"), 0.0f, std::string("preparing")));
    EXPECT_EQ(seen.back(), std::make_tuple(std::string("ASR model ready"), 100.0f, std::string("done")));
    bool encoder_record = false;
    float last = 0;
    for (const auto& [stage, percent, phase] : seen) {
      EXPECT_GE(percent, last) << stage;
      last = percent;
      if (stage == "Downloading Qwen3-ASR audio encoder") encoder_record = percent == 60.0f;
    }
    EXPECT_TRUE(encoder_record);
  }
  EXPECT_EQ(std::filesystem::status(asr::asr_model_path()->parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(SpeechInstallTest, AWrongEncoderDigestKeepsTheModelAndSendsNoReadyRecord) {
  sources_.asr_mmproj.sha256 = test::sha256_of("other weights");
  settings().sources = sources_;
  auto done = run(install_asr_model(app()));
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().what().empty());
  EXPECT_EQ(read_file(*asr::asr_model_path()).value_or(""), "speech weights");
  EXPECT_FALSE(std::filesystem::exists(*asr::asr_mmproj_path()));
  for (const auto& [stage, percent, phase] : records()) EXPECT_NE(stage, "ASR model ready");
  EXPECT_TRUE(testing::partial_files(root()).empty());
}

TEST_F(SpeechInstallTest, MeetingTranscriptionNeedsAnInstalledSourceAndItsServer) {
  // No asr.json: the dedicated model, whose files are missing.
  EXPECT_EQ(run(ensure_meeting_transcription(app())).error().what(),
            "asr-model-missing: Install an on-device ASR model before enabling meeting transcription");
  // The chat model as source, installed, with on-device chat off.
  const LocalModelSpec chat = active_chat_model();
  write_test_file(*local_model_file_path(chat), "gguf");
  write_test_file(*chat_mmproj_path(chat), "gguf");
  ASSERT_TRUE(asr::save_asr_config({.model = asr::AsrModel::chat_model}));
  ASSERT_FALSE(routing::local_chat_enabled());
  EXPECT_EQ(run(ensure_meeting_transcription(app())).error().what(),
            "asr-disabled: Enable on-device chat in AI Model settings, or select Qwen3-ASR, before enabling meeting "
            "transcription.");
  EXPECT_FALSE(speech_->meeting_transcription_wanted().load());
  // The dedicated model installed but no runtime to run it: the start's failure, the flag left alone.
  ASSERT_TRUE(run(install_asr_model(app())));
  ASSERT_TRUE(asr::save_asr_config({}));
  auto started = run(ensure_meeting_transcription(app()));
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().what().empty());
  EXPECT_FALSE(speech_->meeting_transcription_wanted().load());
  auto state = app().state<routing::SharedRoutingState::element_type>();
  EXPECT_FALSE(state->lock_blocking()->asr_server);
}

// A start that runs long (here: the runtime update it waits for) and then succeeds switches meeting
// transcription on, unless it was switched off meanwhile: the switch-off is the user's latest word, and
// the speech server nothing else wants goes.
TEST_F(SpeechInstallTest, AStartSwitchesOnUnlessSwitchedOffWhileItRan) {
  sources_.llama_archive = {host().url("/llama.zip"), test::sha256_of("the archive")};
  settings().sources = sources_;
  ASSERT_TRUE(run(install_asr_model(app())));
  // A running speech server, which the start finds in its slot.
  auto state = app().state<routing::SharedRoutingState::element_type>();
  auto child = platform::spawn_process({.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(child) << child.error().what();
  state->lock_blocking()->asr_server.emplace(std::move(*child), platform::UniqueFd(), false);
  for (const bool switched_off : {false, true}) {
    SCOPED_TRACE(switched_off);
    auto release = std::make_shared<test::FakeGate>();
    host().put_stalled("/llama.zip", "not the archive", release);
    write_test_file(root() / "llama" / std::string(kLlamaServerName), "an outdated runtime", 0755);
    publish_runtime_update(app(), LocalRuntimeUpdate::idle());
    const std::size_t before = host().server().requests().size();
    std::thread user([&] {
      EXPECT_TRUE(host().server().wait_for_requests(before + 1));  // the update's download, held
      if (switched_off) speech_->switch_meeting_transcription_off();
      release->open();
    });
    ::testing::internal::CaptureStderr();
    const Status started = run(ensure_meeting_transcription(app()));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    user.join();
    EXPECT_TRUE(started) << started.error().what();
    EXPECT_NE(logged.find("[sre] local AI runtime upgrade failed: "), std::string::npos);
    EXPECT_EQ(speech_->meeting_transcription_wanted().load(), !switched_off);
    EXPECT_EQ(state->lock_blocking()->asr_server.has_value(), !switched_off);
  }
}

}  // namespace
}  // namespace tavrin::models::install
