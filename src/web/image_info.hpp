// The size of an image read from its header alone, never decoding its pixels.
//
// stb_image is compiled once for the whole program, in image_info.cpp: PNG, JPEG, GIF, BMP, PNM and Radiance
// HDR, read from memory. Other units include <stb/stb_image.h> for its declarations and link this library.
// Its decoder takes any of those formats: a caller that accepts fewer asks png_or_jpeg_header first.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace tavrin::web {

// Width and height (at least 1 each) of an image whose format the web cache names: PNG, JPEG, GIF, BMP,
// PNM and Radiance HDR from the decoder, WebP, TIFF, ICO (its largest image), DDS, QOI, farbfeld, OpenEXR,
// PCX and TGA (a version 2 file) from their headers; nothing for AVIF, other formats or a refused header.
std::optional<std::pair<int, int>> image_dimensions(std::string_view body);

struct ImageHeader {
  int width = 0;
  int height = 0;
  int channels = 0;
};

// The header of a PNG or JPEG image as the decoder reads it; nothing for another format, a header it
// refuses, or a side longer than `max_side`. A decoder built for these two formats alone with
// STBI_MAX_DIMENSIONS `max_side` answers the same.
std::optional<ImageHeader> png_or_jpeg_header(std::string_view bytes, int max_side);

}  // namespace tavrin::web
