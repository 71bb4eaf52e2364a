// The capture state as a record: two of them side by side (two applications in one process) share
// nothing, neither the bus nor the app in front, the audio status, the transcription latch or the
// recognition warnings told.
#include "capture/timeline_capture.hpp"

#include <gtest/gtest.h>

namespace tavrin::capture {
namespace {

TEST(CaptureStateRecord, TwoStatesSideBySideShareNothing) {
  CaptureState one;
  CaptureState two;

  CaptureReceiver heard_by_two = two.bus.subscribe();
  one.bus.publish(AppSwitch{"xterm"});
  two.bus.close();
  EXPECT_TRUE(std::holds_alternative<CaptureBusClosed>(run_current_thread(heard_by_two.receive())))
      << "the event went to the other state's bus";

  one.foreground.set("xterm");
  EXPECT_EQ(two.foreground.get(), std::nullopt);

  // Each state logs its own first failure and keeps its own degraded status.
  ::testing::internal::CaptureStderr();
  report_transcription_health(one.audio_status, "refused", {});
  EXPECT_TRUE(one.audio_status.get().transcription_degraded);
  EXPECT_FALSE(two.audio_status.get().transcription_degraded);
  EXPECT_FALSE(two.audio_status.transcription_unavailable_logged.load());
  report_transcription_health(two.audio_status, "refused", {});
  report_ocr_failure(one.ocr_warnings, "no language data (capture state test)");
  report_ocr_failure(two.ocr_warnings, "no language data (capture state test)");
  const std::string told = ::testing::internal::GetCapturedStderr();
  const std::string asr = "recall transcribe: on-device ASR unavailable (refused)";
  const std::string ocr = "recall ocr (tesseract): no language data (capture state test)";
  EXPECT_NE(told.find(asr), told.rfind(asr)) << told;
  EXPECT_NE(told.find(ocr), told.rfind(ocr)) << told;
}

}  // namespace
}  // namespace tavrin::capture
