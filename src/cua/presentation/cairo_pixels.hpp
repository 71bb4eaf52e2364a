// Small cairo helpers shared by the banner and the recording stop pill.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrin::cua::presentation::cairo_pixels {

inline void set_rgb(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// An ARGB32 image surface's pixels, row after row without the stride's padding.
inline std::vector<std::uint32_t> surface_pixels(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
  for (int row = 0; row < h; ++row) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(row) * w, data + static_cast<std::size_t>(row) * stride,
                static_cast<std::size_t>(w) * 4);
  }
  return pixels;
}

}  // namespace tavrin::cua::presentation::cairo_pixels
