#include "capture/ocr.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "cua/ocr/vision.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::capture {

using status::record_status_error;
using status::record_status_heartbeat;
using status::record_status_ok;

namespace {

double fraction(int value, int whole) { return std::clamp(static_cast<double>(value) / whole, 0.0, 1.0); }

void record_failure(OcrWarnings& warnings, const std::string& text) {
  record_status_error(kOcrCell, text);
  report_ocr_failure(warnings, text);
}

}  // namespace

bool OcrWarnings::first_time(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (seen_.size() >= 32 || seen_.contains(message)) return false;
  seen_.insert(message);
  return true;
}

void report_ocr_failure(OcrWarnings& warnings, const std::string& message) {
  if (!warnings.first_time(message)) return;
  print_stderr_line("recall ocr (tesseract): " + message +
                    " — screen text won't be recognized (is tesseract-ocr-eng installed?); repeats suppressed");
}

std::vector<OcrLine> recognize_text(OcrWarnings& warnings, std::string_view image_bytes, const PageReader& read) {
  try {
    auto page = read(image_bytes);
    if (!page) {
      record_failure(warnings, "the picture could not be decoded");
      return {};
    }
    if (!*page) {
      record_failure(warnings, page->error().what());
      return {};
    }
    std::vector<OcrLine> lines;
    const int w = (*page)->width, h = (*page)->height;
    if (w >= 1 && h >= 1) {
      for (auto& line : (*page)->lines) {
        lines.push_back({std::move(line.text), fraction(line.left, w), fraction(line.top, h), fraction(line.width, w),
                         fraction(line.height, h), 1.0});
      }
    }
    record_status_ok(kOcrCell);
    return lines;
  } catch (const std::exception&) {
    record_status_error(kOcrCell, "OCR recognition panicked");
    report_ocr_failure(warnings, "recognition panicked");
    return {};
  }
}

cua::ocr::ScreenTextRecognizer screen_text_recognizer(std::shared_ptr<OcrWarnings> warnings, PageReader read) {
  return [warnings = std::move(warnings), read = std::move(read)](std::string_view image_bytes) {
    std::vector<cua::ocr::RecognizedLine> lines;
    for (OcrLine& line : recognize_text(*warnings, image_bytes, read)) {
      lines.push_back({std::move(line.text), line.left, line.top, line.width, line.height});
    }
    return lines;
  };
}

}  // namespace tavrin::capture
