// MP4 files: a box reader that bounds nesting, 64-bit box sizes and every table by the bytes that are
// really there before it allocates, the checks a video must pass, and the H.264 path that decodes it
// with libavcodec and hands the sampled frames to a FrameCollector.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/media/media_worker.hpp"

namespace tavrin::chat::media {

inline constexpr int kMaxBoxDepth = 12;

struct Mp4Track {
  std::string handler;                   // the hdlr handler type, "vide", "soun", ...
  std::vector<std::string> entry_types;  // the sample description entries' types
  uint32_t timescale = 0;
  uint64_t duration = 0;
  uint32_t width = 0;  // of the avc1 entry
  uint32_t height = 0;
  std::string avc_config;  // the avcC box's content
  uint64_t sample_count = 0;
  uint32_t constant_size = 0;
  std::vector<uint32_t> sizes;
  std::vector<std::pair<uint32_t, uint32_t>> time_to_sample;   // count, delta
  std::vector<std::pair<uint32_t, int64_t>> composition;      // count, offset
  struct ChunkRun {
    uint32_t first_chunk = 0;
    uint32_t samples_per_chunk = 0;
  };
  std::vector<ChunkRun> chunk_runs;
  std::vector<uint64_t> chunk_offsets;
};

struct Mp4Movie {
  std::vector<Mp4Track> tracks;
};

// The movie's tracks, or 65 for a box structure that does not hold together.
Converted<Mp4Movie> read_mp4(std::string_view bytes);

struct Mp4Sample {
  uint64_t offset = 0;
  uint32_t size = 0;
  int64_t decode_time = 0;
  int64_t presentation_time = 0;
};

// The samples in decode order, together no larger than the file, each checked to lie inside it and to
// hold length-prefixed NAL units of `nal_length_size` bytes; 65 otherwise.
Converted<std::vector<Mp4Sample>> mp4_video_samples(const Mp4Track& track, std::string_view bytes, int nal_length_size);

// Up to four JPEG frames of a short H.264 video.
Converted<MediaOutput> mp4_frames(std::string_view bytes);

}  // namespace tavrin::chat::media
