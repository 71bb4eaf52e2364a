// The warning a text-recognition failure leaves on standard error: once per distinct failure, and no
// more once 32 failures were told.
#include "capture/ocr.hpp"

#include <gtest/gtest.h>

namespace tavrin::capture {
namespace {

TEST(OcrFailureReport, EachDistinctFailureIsToldOnceAndAtMostThirtyTwo) {
  OcrWarnings warnings;
  EXPECT_TRUE(warnings.first_time("no language data"));
  EXPECT_FALSE(warnings.first_time("no language data"));
  for (int i = 1; i < 32; ++i) EXPECT_TRUE(warnings.first_time("failure " + std::to_string(i)));
  EXPECT_FALSE(warnings.first_time("failure 32"));
  EXPECT_FALSE(warnings.first_time("failure 1"));

  OcrWarnings warnings_told;
  ::testing::internal::CaptureStderr();
  report_ocr_failure(warnings_told, "the picture could not be decoded (ocr test)");
  report_ocr_failure(warnings_told, "the picture could not be decoded (ocr test)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "recall ocr (tesseract): the picture could not be decoded (ocr test) — screen text won't be recognized "
            "(is tesseract-ocr-eng installed?); repeats suppressed\n");
}

}  // namespace
}  // namespace tavrin::capture
