#include "web/image_info.hpp"

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_ONLY_PNM
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#define STBI_NO_SIMD
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <climits>

namespace tavrin::web {

std::optional<std::pair<int, int>> image_dimensions(std::string_view body) {
  if (body.empty() || body.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(body.data()), static_cast<int>(body.size()), &width,
                            &height, &channels) != 1) {
    return std::nullopt;
  }
  return std::pair{width, height};
}

std::optional<ImageHeader> png_or_jpeg_header(std::string_view bytes, int max_side) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  stbi__context context;
  stbi__start_mem(&context, reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()));
  ImageHeader header;
  // The two readers stbi_info_from_memory tries first, in its order.
  if (!stbi__jpeg_info(&context, &header.width, &header.height, &header.channels) &&
      !stbi__png_info(&context, &header.width, &header.height, &header.channels)) {
    return std::nullopt;
  }
  if (header.width > max_side || header.height > max_side) return std::nullopt;
  return header;
}

}  // namespace tavrin::web
