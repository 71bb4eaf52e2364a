// Two single-pass analyses of one 16 kHz mono audio chunk: whether it holds speech at all (by frame
// energy), and the stretches of speech in it with a coarse amplitude profile each, stored as the chunk's
// speaker segments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::capture {

struct VadConfig {
  std::uint32_t frame_ms = 30;
  float min_active_ratio = 0.2f;
  float energy_threshold = 0.0005f;
};

// From TAVRIN_VAD_FRAME_MS, TAVRIN_VAD_MIN_ACTIVE_RATIO and TAVRIN_VAD_ENERGY_THRESHOLD, read on each call.
VadConfig read_vad_config();
// The same from the three texts (null: not set).
VadConfig vad_config_from(const char* frame_ms, const char* min_active_ratio, const char* energy_threshold);

bool chunk_has_speech(std::span<const float> samples, std::uint32_t sample_rate, const VadConfig& config);

inline constexpr std::size_t kSpeakerEmbeddingSize = 192;
struct SpeechSegment {
  double start_seconds = 0;
  double end_seconds = 0;
  double confidence = 0;
  std::vector<float> embedding;  // kSpeakerEmbeddingSize values
};

// Stretches of 100 ms windows whose level reaches 0.02, in time order; the segmentation "baseline".
std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, std::uint32_t sample_rate);
SpeechSegment build_speech_segment(std::span<const float> samples, std::uint32_t sample_rate, std::size_t start,
                                   std::size_t end);
std::vector<float> amplitude_profile(std::span<const float> samples, float bin_width);

}  // namespace tavrin::capture
