#include "capture/voice_activity.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <stdlib.h>
#include <string>
#include <string_view>

namespace tavrin::capture {
namespace {

float rms(std::span<const float> samples) {
  float sum = 0;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

// A decimal float as people write one, a leading "+" included (which from_chars alone refuses). A number
// beyond a float's range is still a float, rounded to infinity or zero, where from_chars gives up on it.
std::optional<float> parse_float(std::string_view text) {
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The text is a well-formed decimal number here; strtof rounds it, read with "." whatever the locale.
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0)) return std::nullopt;
    const std::string whole(text);
    value = strtof_l(whole.c_str(), nullptr, c_locale);
    freelocale(c_locale);
    return value;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

VadConfig vad_config_from(const char* frame_ms, const char* min_active_ratio, const char* energy_threshold) {
  VadConfig config;
  if (frame_ms != nullptr) {
    std::string_view text(frame_ms);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) config.frame_ms = std::max<std::uint32_t>(value, 1);
  }
  if (min_active_ratio != nullptr) {
    if (auto value = parse_float(min_active_ratio); value && !std::isnan(*value)) {
      config.min_active_ratio = std::clamp(*value, 0.0f, 1.0f);
    }
  }
  if (energy_threshold != nullptr) {
    if (auto value = parse_float(energy_threshold)) config.energy_threshold = *value > 0 ? *value : 0.0f;
  }
  return config;
}

VadConfig read_vad_config() {
  return vad_config_from(std::getenv("TAVRIN_VAD_FRAME_MS"), std::getenv("TAVRIN_VAD_MIN_ACTIVE_RATIO"),
                         std::getenv("TAVRIN_VAD_ENERGY_THRESHOLD"));
}

bool chunk_has_speech(std::span<const float> samples, std::uint32_t sample_rate, const VadConfig& config) {
  if (samples.empty() || sample_rate == 0) return false;
  const auto frame = static_cast<std::size_t>(
      std::max<std::uint64_t>(static_cast<std::uint64_t>(sample_rate) * config.frame_ms / 1000, 1));
  std::size_t frames = 0;
  std::size_t active = 0;
  for (std::size_t at = 0; at < samples.size(); at += frame) {
    const float level = rms(samples.subspan(at, std::min(frame, samples.size() - at)));
    ++frames;
    if (level >= config.energy_threshold) ++active;  // false for NaN
  }
  return static_cast<float>(active) / static_cast<float>(frames) >= config.min_active_ratio;
}

std::vector<float> amplitude_profile(std::span<const float> samples, float bin_width) {
  std::vector<float> bins(kSpeakerEmbeddingSize, 0.0f);
  const std::size_t n = samples.size();
  for (std::size_t k = 0; k < kSpeakerEmbeddingSize; ++k) {
    auto from = static_cast<std::size_t>(std::floor(static_cast<float>(k) * bin_width));
    auto to = static_cast<std::size_t>(std::ceil(static_cast<float>(k + 1) * bin_width));
    from = std::min(from, n);
    to = std::min(std::max(to, from + 1), n);
    // A range shorter than the bins leaves some empty: they read 0.
    if (from >= to) continue;
    float sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += std::fabs(samples[i]);
    bins[k] = sum / static_cast<float>(to - from);
  }
  return bins;
}

SpeechSegment build_speech_segment(std::span<const float> samples, std::uint32_t sample_rate, std::size_t start,
                                   std::size_t end) {
  start = std::min(start, samples.size());
  end = std::max(std::min(end, samples.size()), start);
  SpeechSegment segment;
  segment.start_seconds = static_cast<double>(start) / sample_rate;
  segment.end_seconds = static_cast<double>(end) / sample_rate;
  const std::span<const float> range = samples.subspan(start, end - start);
  if (range.empty()) {
    segment.embedding.assign(kSpeakerEmbeddingSize, 0.0f);
    return segment;
  }
  double sum = 0;
  for (float x : range) sum += std::fabs(x);
  segment.confidence = std::clamp(sum / static_cast<double>(range.size()), 0.0, 1.0);
  const float width = static_cast<float>(std::max(range.size(), kSpeakerEmbeddingSize)) / static_cast<float>(kSpeakerEmbeddingSize);
  segment.embedding = amplitude_profile(range, width);
  return segment;
}

std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, std::uint32_t sample_rate) {
  std::vector<SpeechSegment> segments;
  if (samples.empty() || sample_rate == 0) return segments;
  const std::size_t window = std::max<std::size_t>(sample_rate / 10, 1);
  // A flag beside the start rather than an optional start: GCC 12 at -O1 loses track of the optional's
  // engaged flag across the loop and warns that the start may be read uninitialised.
  bool open = false;
  std::size_t start = 0;
  for (std::size_t at = 0; at < samples.size(); at += window) {
    const bool voiced = rms(samples.subspan(at, std::min(window, samples.size() - at))) >= 0.02f;
    if (voiced && !open) {
      open = true;
      start = at;
    }
    if (!voiced && open) {
      segments.push_back(build_speech_segment(samples, sample_rate, start, at));
      open = false;
    }
  }
  if (open) segments.push_back(build_speech_segment(samples, sample_rate, start, samples.size()));
  return segments;
}

}  // namespace tavrin::capture
