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
// The decoder's arithmetic overflows on damaged images. This file is built with -fwrapv, where that is
// defined wraparound (wrong pixels of an image that is damaged anyway), so the sanitizer's signed-overflow
// check is left out of the decoder's functions; so is its null check, which an empty first image data
// chunk meets (a copy of no bytes to a buffer not made yet).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("signed-integer-overflow", "nonnull-attribute"))), \
                             apply_to = function)
#endif
#include <stb/stb_image.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
#pragma GCC diagnostic pop

#include <climits>
#include <cstdint>
#include <vector>

namespace tavrin::web {

namespace {

unsigned byte_at(std::string_view body, std::size_t at) { return static_cast<unsigned char>(body[at]); }

long segment_length(std::string_view body, std::size_t at) {
  return at + 1 < body.size() ? static_cast<long>(byte_at(body, at) << 8 | byte_at(body, at + 1)) : 0;
}

// False for a JPEG with a Huffman table of more than 256 codes. The decoder (stb_image 2.27) builds such
// a table past the end of its arrays instead of refusing it, so it is refused here first, as damage. True
// for everything else, other formats included.
bool jpeg_huffman_tables_fit(std::string_view body) {
  // A JPEG to the decoder: its start marker, after any number of fill bytes.
  const std::size_t start = body.find_first_not_of('\xFF');
  if (start == 0 || start == std::string_view::npos || byte_at(body, start) != 0xD8) return true;
  // The decoder steps over bytes that are no marker until it meets one, both between segments and after
  // a scan, so any DHT marker in the file may be one it reads. One inside another segment's payload (an
  // embedded thumbnail's) is read as a table too: a sound one passes.
  const std::string_view dht("\xFF\xC4", 2);
  if (body.find(dht, 2) == std::string_view::npos) return true;
  // A segment's tables follow each other: a class and slot byte, 16 code counts, then as many symbols.
  // For every place a table could start, how far it is from there along that chain to the first table
  // of too many codes: built from the end, so that every marker costs one look-up.
  constexpr std::uint32_t kNever = UINT32_MAX;
  const std::size_t size = body.size();
  std::vector<std::uint32_t> to_overlong(size + 1, kNever);
  unsigned codes = 0;  // the 16 bytes after `at`; past the end of the input the decoder reads zeros
  for (std::size_t at = size; at-- > 0;) {
    if (at + 1 < size) codes += byte_at(body, at + 1);
    if (at + 17 < size) codes -= byte_at(body, at + 17);
    const unsigned slot = byte_at(body, at);
    if (slot >> 4 > 1 || (slot & 15) > 3) continue;  // refused by the decoder itself
    if (codes > 256) {
      to_overlong[at] = 0;
      continue;
    }
    const std::size_t next = at + 17 + codes;
    if (next < size && to_overlong[next] != kNever) {
      to_overlong[at] = static_cast<std::uint32_t>(17 + codes + to_overlong[next]);
    }
  }
  for (std::size_t at = body.find(dht, 2); at != std::string_view::npos; at = body.find(dht, at + 1)) {
    // The segment's tables are read while its length (less the two length bytes) is not used up.
    const long length = segment_length(body, at + 2) - 2;
    if (at + 4 < size && to_overlong[at + 4] != kNever && static_cast<long>(to_overlong[at + 4]) < length) return false;
  }
  return true;
}

}  // namespace

std::optional<std::pair<int, int>> image_dimensions(std::string_view body) {
  if (body.empty() || body.size() > static_cast<std::size_t>(INT_MAX) || !jpeg_huffman_tables_fit(body)) {
    return std::nullopt;
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(body.data()), static_cast<int>(body.size()), &width,
                            &height, &channels) != 1) {
    return std::nullopt;
  }
  // A header may declare no pixels at all (a PNM's width that is no number reads as 0).
  if (width <= 0 || height <= 0) return std::nullopt;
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
