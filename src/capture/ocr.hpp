// Screen text recognition for captured frames: an encoded picture in, its text lines with boxes out (as
// fractions of the picture). Never fails towards the caller: a problem gives no lines, an error on the
// status cell timeline-ocr and one warning line per distinct problem.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Failures are told through `warnings`, the capture state's in the program.
std::vector<OcrLine> recognize_text(OcrWarnings& warnings, std::string_view image_bytes);

}  // namespace tavrin::capture
