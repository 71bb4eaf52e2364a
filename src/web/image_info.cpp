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

#include <algorithm>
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

// ---- the formats the decoder above does not read: their sizes sit at fixed places of the header ----

using Size = std::optional<std::pair<int, int>>;

bool has_bytes(std::string_view body, std::size_t at, std::string_view magic) {
  return body.size() >= at + magic.size() && body.substr(at, magic.size()) == magic;
}

std::uint32_t le16(std::string_view body, std::size_t at) { return byte_at(body, at) | byte_at(body, at + 1) << 8; }
std::uint32_t le24(std::string_view body, std::size_t at) { return le16(body, at) | byte_at(body, at + 2) << 16; }
std::uint32_t le32(std::string_view body, std::size_t at) { return le24(body, at) | byte_at(body, at + 3) << 24; }
std::uint32_t be16(std::string_view body, std::size_t at) { return byte_at(body, at) << 8 | byte_at(body, at + 1); }
std::uint32_t be32(std::string_view body, std::size_t at) { return be16(body, at) << 16 | be16(body, at + 2); }

Size sized(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) return std::nullopt;
  return std::pair{static_cast<int>(width), static_cast<int>(height)};
}

Size webp_size(std::string_view body) {
  if (body.size() < 30) return std::nullopt;
  if (has_bytes(body, 12, "VP8 ")) {
    if (!has_bytes(body, 23, "\x9d\x01\x2a")) return std::nullopt;
    return sized(le16(body, 26) & 0x3fff, le16(body, 28) & 0x3fff);
  }
  if (has_bytes(body, 12, "VP8L")) {
    if (byte_at(body, 20) != 0x2f) return std::nullopt;
    const std::uint32_t bits = le32(body, 21);
    return sized((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (has_bytes(body, 12, "VP8X")) return sized(std::int64_t{le24(body, 24)} + 1, std::int64_t{le24(body, 27)} + 1);
  return std::nullopt;
}

// The first image file directory's ImageWidth and ImageLength.
Size tiff_size(std::string_view body) {
  const bool little = body[0] == 'I';
  auto u16 = [&](std::size_t at) { return little ? le16(body, at) : be16(body, at); };
  auto u32 = [&](std::size_t at) { return little ? le32(body, at) : be32(body, at); };
  if (body.size() < 8) return std::nullopt;
  const std::size_t directory = u32(4);
  if (directory > body.size() || body.size() - directory < 2) return std::nullopt;
  const std::size_t entries = u16(directory);
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = directory + 2 + 12 * i;
    if (at + 12 > body.size()) return std::nullopt;
    const std::uint32_t tag = u16(at);
    const std::uint32_t type = u16(at + 2);
    if (tag != 256 && tag != 257) continue;
    if (u32(at + 4) != 1 || (type != 3 && type != 4)) return std::nullopt;
    const std::uint32_t value = type == 3 ? u16(at + 8) : u32(at + 8);
    (tag == 256 ? width : height) = value;
  }
  if (!width || !height) return std::nullopt;
  return sized(*width, *height);
}

// The largest image of the icon; a side of 0 in the directory stands for 256.
Size ico_size(std::string_view body) {
  if (body.size() < 6) return std::nullopt;
  const std::size_t count = le16(body, 4);
  if (count == 0 || body.size() < 6 + 16 * count) return std::nullopt;
  std::pair<int, int> best{0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    const int width = byte_at(body, at) == 0 ? 256 : static_cast<int>(byte_at(body, at));
    const int height = byte_at(body, at + 1) == 0 ? 256 : static_cast<int>(byte_at(body, at + 1));
    best = std::max(best, std::pair{width, height});
  }
  return best;
}

// The header's dataWindow, a box of four 32-bit corners: a name, a type name, a size, then the value.
Size exr_size(std::string_view body) {
  std::size_t at = 8;
  for (;;) {
    const std::size_t name_end = body.find('\0', at);
    if (name_end == std::string_view::npos || name_end == at) return std::nullopt;
    const std::size_t type_end = body.find('\0', name_end + 1);
    if (type_end == std::string_view::npos || type_end + 5 > body.size()) return std::nullopt;
    const std::size_t size = le32(body, type_end + 1);
    const std::size_t value = type_end + 5;
    if (size > body.size() - value) return std::nullopt;
    const std::string_view name = body.substr(at, name_end - at);
    const std::string_view type = body.substr(name_end + 1, type_end - name_end - 1);
    if (name == "dataWindow" && type == "box2i") {
      if (size != 16) return std::nullopt;
      auto corner = [&](std::size_t i) -> std::int64_t {
        return static_cast<std::int32_t>(le32(body, value + 4 * i));
      };
      return sized(corner(2) - corner(0) + 1, corner(3) - corner(1) + 1);
    }
    at = value + size;
  }
}

// The plain and bitmap text forms (P1 to P4), whose header the decoder above does not read, and P7's
// WIDTH and HEIGHT lines.
Size pnm_size(std::string_view body) {
  std::size_t at = 2;
  auto token = [&]() -> std::string_view {
    for (;;) {
      while (at < body.size() && (body[at] == ' ' || (body[at] >= '\t' && body[at] <= '\r'))) ++at;
      if (at < body.size() && body[at] == '#') {
        while (at < body.size() && body[at] != '\n' && body[at] != '\r') ++at;
        continue;
      }
      break;
    }
    const std::size_t start = at;
    while (at < body.size() && !(body[at] == ' ' || (body[at] >= '\t' && body[at] <= '\r')) && body[at] != '#') ++at;
    return body.substr(start, at - start);
  };
  auto number = [](std::string_view text) -> std::optional<std::int64_t> {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  if (body[1] == '7') {
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    for (std::string_view word = token(); !word.empty() && word != "ENDHDR"; word = token()) {
      if (word == "WIDTH") width = number(token());
      if (word == "HEIGHT") height = number(token());
    }
    if (!width || !height) return std::nullopt;
    return sized(*width, *height);
  }
  std::optional<std::int64_t> width = number(token());
  std::optional<std::int64_t> height = number(token());
  if (!width || !height) return std::nullopt;
  return sized(*width, *height);
}

Size header_size(std::string_view body) {
  if (has_bytes(body, 0, "RIFF") && has_bytes(body, 8, "WEBP")) return webp_size(body);
  if (has_bytes(body, 0, std::string_view("II*\0", 4)) || has_bytes(body, 0, std::string_view("MM\0*", 4))) {
    return tiff_size(body);
  }
  if (has_bytes(body, 0, std::string_view("\0\0\1\0", 4))) return ico_size(body);
  if (has_bytes(body, 0, "DDS ") && body.size() >= 20) return sized(le32(body, 16), le32(body, 12));
  if (has_bytes(body, 0, "qoif") && body.size() >= 12) return sized(be32(body, 4), be32(body, 8));
  if (has_bytes(body, 0, "farbfeld") && body.size() >= 16) return sized(be32(body, 8), be32(body, 12));
  if (has_bytes(body, 0, "v/1\x01")) return exr_size(body);
  if (body.size() >= 2 && body[0] == 'P' && body[1] >= '1' && body[1] <= '7') return pnm_size(body);
  // PCX: the manufacturer byte, a known version and run-length encoding, then the picture's corners.
  const unsigned version = body.size() >= 2 ? byte_at(body, 1) : 1;
  if (body.size() >= 12 && byte_at(body, 0) == 0x0a && (version == 0 || (version >= 2 && version <= 5)) &&
      byte_at(body, 2) == 1) {
    return sized(std::int64_t{le16(body, 8)} - le16(body, 4) + 1, std::int64_t{le16(body, 10)} - le16(body, 6) + 1);
  }
  // TGA is known by the footer of a version 2 file alone.
  if (body.size() >= 44 && body.ends_with(std::string_view("TRUEVISION-XFILE.\0", 18))) {
    return sized(le16(body, 12), le16(body, 14));
  }
  return std::nullopt;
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
                            &height, &channels) == 1) {
    // A header may declare no pixels at all (a PNM's width that is no number reads as 0).
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::pair{width, height};
  }
  return header_size(body);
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
