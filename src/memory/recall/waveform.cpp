#include "memory/recall/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/time.hpp"

namespace tavrin::memory::recall {

namespace {

constexpr std::size_t kWavHeader = 44;
constexpr std::size_t kMostChunksRead = 600;
constexpr std::uint32_t kMostBuckets = 400;

std::int64_t saturating_ms(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<WaveformEnvelope> decode_waveform_envelope(ByteView wav) {
  if (wav.size() < kWavHeader) return std::nullopt;
  if (std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) return std::nullopt;
  const std::uint32_t rate = std::uint32_t{wav[24]} | std::uint32_t{wav[25]} << 8 | std::uint32_t{wav[26]} << 16 |
                             std::uint32_t{wav[27]} << 24;
  if (rate == 0) return std::nullopt;
  const std::size_t data = wav.size() - kWavHeader;
  const std::size_t samples = data / 2;
  if (samples == 0) return std::nullopt;
  WaveformEnvelope envelope;
  envelope.duration_ms = saturating_ms(static_cast<double>(samples) / rate * 1000.0);
  const std::size_t step = std::max<std::size_t>(data / 800, 1);
  envelope.points.reserve(401);
  for (std::size_t i = 0; i < samples; i += step) {
    const auto sample = static_cast<std::int16_t>(std::uint16_t{wav[kWavHeader + 2 * i]} |
                                                  std::uint16_t{wav[kWavHeader + 2 * i + 1]} << 8);
    const float position = static_cast<float>(i) / static_cast<float>(samples);
    const float amplitude = std::min(std::abs(static_cast<float>(sample) / 32767.0F), 1.0F);
    envelope.points.emplace_back(position, amplitude);
  }
  return envelope;
}

std::shared_ptr<const WaveformEnvelope> WaveformEnvelopeCache::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

void WaveformEnvelopeCache::insert(const std::string& path, std::shared_ptr<const WaveformEnvelope> envelope) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_) entries_.clear();
  entries_.insert_or_assign(path, std::move(envelope));
}

std::size_t WaveformEnvelopeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<const WaveformEnvelope> waveform_envelope(WaveformEnvelopeCache& cache, const std::string& path,
                                                          const ChunkFileReader& read) {
  if (auto cached = cache.find(path)) return cached;
  Result<SecretBytes> bytes = read(std::filesystem::path(path));
  if (!bytes) return nullptr;
  std::optional<WaveformEnvelope> decoded = decode_waveform_envelope(bytes->view());
  if (!decoded) return nullptr;
  auto envelope = std::make_shared<const WaveformEnvelope>(std::move(*decoded));
  cache.insert(path, envelope);
  return envelope;
}

std::uint32_t waveform_bucket_count(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 1, kMostBuckets); }

std::int64_t waveform_time_ms(std::string_view text) {
  // Read in milliseconds, not nanoseconds: a window past 2262 is still a window, and a moment before
  // the epoch keeps its floor (whole seconds times 1000 plus the fraction's milliseconds).
  std::string with_t(text);
  if (with_t.size() > 10 && with_t[10] == ' ') with_t[10] = 'T';
  Result<std::int64_t> ms = parse_rfc3339_ms(with_t);
  return ms ? *ms : 0;
}

std::vector<float> fill_waveform_peaks(const std::vector<WaveformChunk>& chunks, std::uint32_t buckets,
                                       std::int64_t start_ms, double span_ms, WaveformEnvelopeCache& cache,
                                       const ChunkFileReader& read) {
  std::vector<float> peaks(buckets, 0.0F);
  const std::size_t stride = std::max<std::size_t>((chunks.size() + kMostChunksRead - 1) / kMostChunksRead, 1);
  for (std::size_t at = 0; at < chunks.size(); at += stride) {
    const WaveformChunk& chunk = chunks[at];
    auto envelope = waveform_envelope(cache, chunk.file_path, read);
    if (!envelope || envelope->points.empty()) continue;
    // The chunk's audio is taken to start its duration before the moment it ends.
    const std::int64_t base = chunk.end_ms - envelope->duration_ms - start_ms;
    for (const auto& [position, amplitude] : envelope->points) {
      // Whole milliseconds into the chunk, then added: a point a fraction of a millisecond before the
      // window's start stays before it.
      std::int64_t offset = 0;
      if (__builtin_add_overflow(base, saturating_ms(static_cast<double>(envelope->duration_ms) * position), &offset)) {
        offset = base < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      }
      const double x = static_cast<double>(offset) / span_ms;
      if (x < 0.0 || x > 1.0) continue;
      const auto bucket = std::min<std::uint32_t>(static_cast<std::uint32_t>(x * buckets), buckets - 1);
      peaks[bucket] = std::max(peaks[bucket], amplitude);
    }
  }
  return peaks;
}

}  // namespace tavrin::memory::recall
