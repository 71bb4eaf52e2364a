// Audio front ends of the media worker: any container and codec of the allowed set decoded to mono
// float samples (through libavformat and libavcodec, confined to in-memory input, a list of demuxers
// and decoders, no other file or URL, one thread), Ogg Opus decoded through libogg and libopus, and the
// resampler to 16 kHz that speech recognition takes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "chat/media/media_worker.hpp"
#include "core/error.hpp"

namespace tavrin::chat::media {

struct DecodedAudio {
  std::vector<float> samples;  // mono
  uint32_t rate = 0;
};

// Failures carry the texts "Audio file does not contain a readable track", "Audio file is missing a
// sample rate", "Audio sample rate exceeds processing limits", "Audio channel count exceeds processing
// limits", "Audio attachments must be 2 minutes or shorter.", "Audio stream format changed while
// decoding", "Audio file did not decode to samples", or the library's own text.
[[nodiscard]] Result<DecodedAudio> decode_audio_samples(std::string_view bytes);

// Mono samples at 48 kHz, or 65 (invalid), 66 (a layout other than one stream of one or two channels
// with mapping family 0), 67 (longer than the audio length limit).
Converted<DecodedAudio> decode_ogg_opus(std::string_view bytes);

// Low-pass filtered when coming down, then linearly interpolated.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate);

}  // namespace tavrin::chat::media
