// Screen text recognition for captured frames: an encoded picture in, its text lines with boxes out (as
// fractions of the picture). Never fails towards the caller: a problem gives no lines, an error on the
// status cell timeline-ocr and one warning line per distinct problem.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/ocr/vision.hpp"

namespace tavrin::capture {

inline constexpr std::string_view kOcrCell = "timeline-ocr";

struct OcrLine {
  std::string text;
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  double confidence = 1.0;

  friend bool operator==(const OcrLine&, const OcrLine&) = default;
};

// The warnings written so far: each distinct text once, at most 32.
class OcrWarnings {
 public:
  // Whether the text was new and is to be written.
  bool first_time(const std::string& message);

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;  // guarded by mutex_
};
// Writes the failure's warning line to standard error the first time `warnings` meets it.
void report_ocr_failure(OcrWarnings& warnings, const std::string& message);

// The engine under the recogniser: an encoded picture's lines with their boxes in pixels, none when the
// bytes do not decode.
using PageReader = std::function<std::optional<Result<cua::ocr::OcrPage>>(std::string_view)>;

// Failures are told through `warnings`, the capture state's in the program.
std::vector<OcrLine> recognize_text(OcrWarnings& warnings, std::string_view image_bytes,
                                    const PageReader& read = cua::ocr::ocr_encoded_image_lines);

// The same recogniser for computer use's screen reading, its failures told through the same `warnings`.
cua::ocr::ScreenTextRecognizer screen_text_recognizer(std::shared_ptr<OcrWarnings> warnings,
                                                      PageReader read = cua::ocr::ocr_encoded_image_lines);

}  // namespace tavrin::capture
