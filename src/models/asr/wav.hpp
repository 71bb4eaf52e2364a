// Reading WAV files: the chunks of a RIFF WAVE file in order, and the fields of its format chunk.
//
//   if (!is_riff_wave(wav)) return ...;
//   for (WavChunks chunks(wav); const std::optional<WavChunk> chunk = chunks.next();) {
//     if (chunk->id == "fmt ") ... read_wav_format(wav, *chunk) ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/asr/chunked.hpp"

namespace tavrin::models::asr {

inline bool is_riff_wave(std::string_view wav) {
  return wav.size() >= 12 && wav.substr(0, 4) == "RIFF" && wav.substr(8, 4) == "WAVE";
}

// One chunk: its four-character id, the size its header declares and where its body starts. The body may
// run past the end of a file cut short; each reader judges that for itself.
struct WavChunk {
  std::string_view id;
  std::uint32_t size = 0;
  std::size_t body = 0;
};

// The chunks after the RIFF header, each on the even byte after the one before; none once fewer than a
// chunk header's eight bytes are left, or after a size that wraps around.
class WavChunks {
 public:
  explicit WavChunks(std::string_view wav) : wav_(wav) {}

  std::optional<WavChunk> next() {
    if (done_ || at_ + 8 > wav_.size()) return std::nullopt;
    const WavChunk chunk{.id = wav_.substr(at_, 4), .size = wav_u32(wav_, at_ + 4), .body = at_ + 8};
    const std::size_t after = chunk.body + chunk.size + (chunk.size & 1);
    done_ = after < chunk.body;
    at_ = after;
    return chunk;
  }

 private:
  std::string_view wav_;
  std::size_t at_ = 12;
  bool done_ = false;
};

// The format chunk's fields; an extensible file's (tag 0xFFFE) format is its sub-format's tag.
struct WavFormat {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
};

// None for a chunk shorter than the sixteen bytes every format chunk has.
inline std::optional<WavFormat> read_wav_format(std::string_view wav, const WavChunk& chunk) {
  if (chunk.size < 16 || chunk.body + 16 > wav.size()) return std::nullopt;
  WavFormat out{.format = wav_u16(wav, chunk.body),
                .channels = wav_u16(wav, chunk.body + 2),
                .rate = wav_u32(wav, chunk.body + 4),
                .bits = wav_u16(wav, chunk.body + 14)};
  if (out.format == 0xFFFE && chunk.size >= 26 && chunk.body + 26 <= wav.size()) out.format = wav_u16(wav, chunk.body + 24);
  return out;
}

}  // namespace tavrin::models::asr
