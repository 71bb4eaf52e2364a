#include "core/image_encode.hpp"

#include "core/stb_image_write_impl.hpp"

namespace tavrin {
namespace {

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> encode_png(const std::uint8_t* pixels, int width, int height, int channels) {
  std::string out;
  if (width <= 0 || height <= 0 || channels < 1 || channels > 4 ||
      stbi_write_png_to_func(append_bytes, &out, width, height, channels, pixels, width * channels) == 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> encode_jpeg(const std::uint8_t* pixels, int width, int height, int channels, int quality) {
  std::string out;
  if (stbi_write_jpg_to_func(append_bytes, &out, width, height, channels, pixels, quality) == 0) return std::nullopt;
  return out;
}

}  // namespace tavrin
