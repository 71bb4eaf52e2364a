// The live desktop as the window-text reader sees it: whether an application runs with a window that
// has an accessibility element, and a capture of that application's window for OCR.
//
//   computer::DesktopWindowSource windows(desktop.context());
//   auto text = ocr::read_app_window_text("mousepad", windows);
#pragma once

#include "cua/computer/computer_tools.hpp"
#include "cua/ocr/vision.hpp"

namespace tavrin::cua::computer {

class DesktopWindowSource final : public ocr::AppWindowSource {
 public:
  explicit DesktopWindowSource(DesktopContext& context) : context_(context) {}
  bool has_window_with_element(std::string_view app) override;
  // The first window whose application, normalised, is the name, else (for a name) whose title holds it;
  // none when that window is a protected program's.
  std::optional<ocr::OcrImage> capture_app_window_image(std::string_view app) override;

 private:
  DesktopContext& context_;
};

}  // namespace tavrin::cua::computer
