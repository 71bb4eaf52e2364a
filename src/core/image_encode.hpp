// Raw pixels encoded in memory as PNG or JPEG. The encoder is compiled here once for the whole program.
//
//   auto png = encode_png(rgba.data(), width, height, 4);  // none: the encoder refused the image
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// `pixels` holds `height` rows of `width` pixels of `channels` bytes each (1 to 4: grey, grey and alpha, RGB,
// RGBA), with no padding between rows. None when the encoder refuses the image (no pixels, a channel count
// it does not know).
std::optional<std::string> encode_png(const std::uint8_t* pixels, int width, int height, int channels);
// `quality` from 1 to 100; an alpha channel is dropped.
std::optional<std::string> encode_jpeg(const std::uint8_t* pixels, int width, int height, int channels, int quality);

}  // namespace tavrin
