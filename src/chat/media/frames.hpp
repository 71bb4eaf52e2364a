// Frames of animations and videos: which frames are sampled, the per-frame and per-file pixel limits,
// the JPEG of a frame (shrunk by area averaging to fit 1920 x 1920), and the GIF path, decoded with
// giflib and composited here.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/media/media_worker.hpp"

namespace tavrin::chat::media {

inline constexpr uint64_t kMaxSide = 16'000;
inline constexpr uint64_t kMaxFramePixels = 64'000'000;
inline constexpr uint64_t kMaxFrames = 900;
inline constexpr uint64_t kMaxTotalPixels = 500'000'000;
inline constexpr uint64_t kMaxGifCanvasBytes = 50'000'000;
inline constexpr uint32_t kJpegMaxSide = 1920;

// Width and height 1 to 16,000 with at most 64,000,000 pixels.
bool image_dimensions_fit(uint64_t width, uint64_t height);

// { floor((n - 1) k / 3) : k = 0..3 }, duplicates collapsed, ascending.
std::vector<uint64_t> sample_frame_positions(uint64_t n);

struct RgbPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width x height x 3 (R, G, B)
};

// The size a picture is shrunk to: unchanged within 1920 x 1920.
std::pair<uint32_t, uint32_t> jpeg_target_size(uint32_t width, uint32_t height);
// Each target pixel the area-weighted mean of the source pixels it covers.
RgbPicture shrink_area_average(const RgbPicture& source, uint32_t width, uint32_t height);
// Base64 of the JPEG (quality 85), or 65/67.
Converted<std::string> encode_frame_jpeg(const RgbPicture& picture);

// A full decode of a JPEG file by libjpeg, pixels dropped: nothing when it decodes, 65 for damage (a
// warning about corrupt data included), 67 past the image limits.
std::optional<int> jpeg_decode_failure(std::string_view bytes);

// Keeps the JPEGs of the sampled frames of an n-frame stream whose frames are numbered from 1.
class FrameCollector {
 public:
  enum class Verdict { take, skip };
  explicit FrameCollector(uint64_t n);
  // 67 for a frame over the limits or a pixel total over 500,000,000.
  Converted<Verdict> accept(uint64_t number, uint64_t width, uint64_t height);
  Converted<void> push(uint64_t number, const RgbPicture& picture);
  // The texts by ascending frame number; 65 when nothing was collected.
  Converted<std::vector<std::string>> finish();

 private:
  std::set<uint64_t> selected_;
  std::vector<std::pair<uint64_t, std::string>> collected_;
  uint64_t pixel_total_ = 0;
};

Converted<MediaOutput> gif_frames(std::string_view bytes);

}  // namespace tavrin::chat::media
