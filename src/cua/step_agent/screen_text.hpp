// What `read_screen` gives the model: the visible text of the application window (a Composite capture
// read by the Time Machine's recogniser) as lines "(x, y) "text"" in reading order, x and y screen points that `click_at`
// takes; a web page's screenshot lines in page coordinates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cua/computer/computer_tools.hpp"
#include "cua/ocr/vision.hpp"

namespace tavrin::cua::step_agent {

// A recognised line and its centre, as fractions of the image (before mapping) or as points (after).
struct OcrLine {
  std::string text;
  double x = 0;
  double y = 0;
};

// The recogniser's lines with their texts trimmed, blank ones left out, each at the centre of its box.
std::vector<OcrLine> centred_lines(std::vector<ocr::RecognizedLine> recognized);
// The header and at most 200 lines, sorted by row (round(y / 12)) then x; the points are rounded.
std::string render_screen_listing(std::vector<OcrLine> lines);
// A JPEG of quality 90 of RGBA pixels, alpha dropped; none when the pixels are fewer than width × height
// (an empty buffer with a non-zero size included) or the encoder fails. A longer buffer is accepted.
std::optional<std::string> rgba_to_jpeg(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);
// The image enlarged `factor` times (bilinear) as a JPEG; the bytes unchanged when they do not decode, the
// factor is not above 1 or a side would pass 4000.
std::string upscale_image(std::string_view bytes, int factor);
// A page screenshot's lines mapped onto the viewport.
std::string render_page_text(std::vector<OcrLine> lines, double viewport_width, double viewport_height);
// The listing of the application's window read by `recognize`, or why there is none; and whether it was
// read. A recogniser that is not set reads nothing. A protected application's window or this program's
// own is never picked, by name or by title.
std::pair<std::string, bool> read_window_text(computer::DesktopContext& desktop, std::string_view app,
                                              const ocr::ScreenTextRecognizer& recognize);

}  // namespace tavrin::cua::step_agent
