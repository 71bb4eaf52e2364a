// Computer use reads a window's text through the Time Machine's recogniser: a recognition failure on
// that path is told once on standard error, as a failure of a captured frame is, and the step agent gets
// its "no text" answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture/ocr.hpp"
#include "cua/computer/fake_desktop.hpp"
#include "cua/step_agent/screen_text.hpp"

namespace tavrin::capture {
namespace {

TEST(ScreenTextRecognizer, AFailureReadingAWindowIsToldOnce) {
  auto desktop = std::make_shared<cua::computer::testing::FakeDesktop>();
  desktop->add_window(7, 70, "Mousepad", "notes.txt - Mousepad", {0, 0, 40, 30});
  cua::computer::DesktopContext context;
  context.desktop = desktop;
  int reads = 0;
  const cua::ocr::ScreenTextRecognizer recognize =
      screen_text_recognizer(std::make_shared<OcrWarnings>(), [&reads](std::string_view bytes) {
        ++reads;
        EXPECT_TRUE(bytes.starts_with("\xFF\xD8")) << "the window's capture as a JPEG";
        return std::optional<Result<cua::ocr::OcrPage>>(
            std::unexpected(Error("the language data could not be loaded (screen reading test)")));
      });

  ::testing::internal::CaptureStderr();
  const auto first = cua::step_agent::read_window_text(context, "mousepad", recognize);
  const auto second = cua::step_agent::read_window_text(context, "mousepad", recognize);
  const std::string told = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(reads, 2);
  for (const auto& reply : {first, second}) {
    EXPECT_EQ(reply, (std::pair<std::string, bool>{"OCR found no text in the 'mousepad' window.", false}));
  }
  EXPECT_EQ(told,
            "recall ocr (tesseract): the language data could not be loaded (screen reading test) — screen text "
            "won't be recognized (is tesseract-ocr-eng installed?); repeats suppressed\n");
}

TEST(ScreenTextRecognizer, TheLinesComeAsFractionsOfThePicture) {
  const cua::ocr::ScreenTextRecognizer recognize =
      screen_text_recognizer(std::make_shared<OcrWarnings>(), [](std::string_view) {
        cua::ocr::OcrPage page{.width = 200, .height = 100};
        page.lines.push_back({"Total", 20, 10, 50, 20});
        return std::optional<Result<cua::ocr::OcrPage>>(std::move(page));
      });
  const std::vector<cua::ocr::RecognizedLine> lines = recognize("picture");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Total");
  EXPECT_DOUBLE_EQ(lines[0].x, 0.1);
  EXPECT_DOUBLE_EQ(lines[0].y, 0.1);
  EXPECT_DOUBLE_EQ(lines[0].w, 0.25);
  EXPECT_DOUBLE_EQ(lines[0].h, 0.2);
}

}  // namespace
}  // namespace tavrin::capture
