// The loudness profile of the recorded sound in a window: each audio chunk is reduced to an envelope of
// about 400 sampled amplitudes, kept in a cache shared by the program's requests, and the envelopes are
// spread over equal buckets of the window, each bucket keeping its highest amplitude.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"

namespace tavrin::memory::recall {

struct WaveformEnvelope {
  std::vector<std::pair<float, float>> points;  // (place in the chunk, 0 ≤ p < 1; amplitude 0..1)
  std::int64_t duration_ms = 0;
};

// A 44-byte-header 16-bit WAV reduced to every step-th sample; none unless "RIFF"/"WAVE", a sample rate
// and at least one sample.
std::optional<WaveformEnvelope> decode_waveform_envelope(ByteView wav);

// Envelopes by chunk path. Entries are never refreshed; a full cache is emptied before the next insert.
class WaveformEnvelopeCache {
 public:
  explicit WaveformEnvelopeCache(std::size_t capacity = 8192) : capacity_(capacity) {}
  std::shared_ptr<const WaveformEnvelope> find(const std::string& path) const;
  void insert(const std::string& path, std::shared_ptr<const WaveformEnvelope> envelope);
  std::size_t size() const;

 private:
  const std::size_t capacity_;  // constant after construction
  mutable std::mutex mutex_;    // guards entries_; never held while a file is read
  std::unordered_map<std::string, std::shared_ptr<const WaveformEnvelope>> entries_;
};

using ChunkFileReader = std::function<Result<SecretBytes>(const std::filesystem::path&)>;

// The cached envelope, else the chunk read and decoded (and cached). None for an unreadable or
// unrecognised chunk, which is not cached. Blocking.
std::shared_ptr<const WaveformEnvelope> waveform_envelope(WaveformEnvelopeCache& cache, const std::string& path,
                                                          const ChunkFileReader& read);

struct WaveformChunk {
  std::string file_path;
  std::int64_t end_ms = 0;  // the moment the chunk's audio ends
};

// 0 → 1, capped at 400.
std::uint32_t waveform_bucket_count(std::uint32_t requested);
// Unix ms of an RFC 3339 text (a blank may join date and time); 0 when it does not read as one.
std::int64_t waveform_time_ms(std::string_view text);

// `buckets` peaks over [start_ms, start_ms + span_ms]; at most 600 chunks are read, evenly strided.
// Blocking.
std::vector<float> fill_waveform_peaks(const std::vector<WaveformChunk>& chunks, std::uint32_t buckets,
                                       std::int64_t start_ms, double span_ms, WaveformEnvelopeCache& cache,
                                       const ChunkFileReader& read);

}  // namespace tavrin::memory::recall
