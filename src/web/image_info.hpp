// The size of an image read from its header alone, never decoding its pixels.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace tavrin::web {

// Width and height (at least 1 each) of a PNG, JPEG, GIF, BMP, PNM or Radiance HDR image; nothing for
// other formats or a header the decoder refuses.
std::optional<std::pair<int, int>> image_dimensions(std::string_view body);

}  // namespace tavrin::web
