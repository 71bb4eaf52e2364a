// The size of an image read from its header alone, never decoding its pixels.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace tavrin::web {

// Width and height (at least 1 each) of a PNG, JPEG, GIF, BMP, PNM or Radiance HDR image; nothing for
// other formats or a header the decoder refuses.
std::optional<std::pair<int, int>> image_dimensions(std::string_view body);

// False for a JPEG with a Huffman table of more than 256 codes. The image decoder (stb_image 2.27) builds
// such a table past the end of its arrays instead of refusing it, so every caller of the decoder refuses
// it first, as damage. True for everything else, other formats included.
bool jpeg_huffman_tables_fit(std::string_view body);

}  // namespace tavrin::web
