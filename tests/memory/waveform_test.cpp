// Waveform peaks from small WAV fixtures: the envelope's sampling and limits, where a chunk's points land
// in the window's buckets, the stride over many chunks, and the cache that spares second reads.
#include "memory/recall/waveform.hpp"

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::memory::recall {
namespace {

// A mono 16-bit WAV at `rate` holding `samples`.
std::vector<std::uint8_t> wav(const std::vector<std::int16_t>& samples, std::uint32_t rate = 1000) {
  std::vector<std::uint8_t> out(44, 0);
  std::memcpy(out.data(), "RIFF", 4);
  std::memcpy(out.data() + 8, "WAVE", 4);
  for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// Files by path, counting the reads.
struct Files {
  std::map<std::string, std::vector<std::uint8_t>> bytes;
  std::map<std::string, int> reads;
  ChunkFileReader reader() {
    return [this](const std::filesystem::path& path) -> Result<SecretBytes> {
      ++reads[path.string()];
      auto it = bytes.find(path.string());
      if (it == bytes.end()) return fail("Cannot read local file");
      return SecretBytes(ByteView(it->second));
    };
  }
};

TEST(WaveformEnvelope, SamplesEveryStepAndRefusesWhatIsNoClip) {
  auto clip = decode_waveform_envelope(wav({0, 32767, -32768, -16384}));
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->duration_ms, 4);
  ASSERT_EQ(clip->points.size(), 4u);
  EXPECT_FLOAT_EQ(clip->points[1].first, 0.25F);
  EXPECT_EQ(clip->points[0].second, 0.0F);
  EXPECT_EQ(clip->points[1].second, 1.0F);
  EXPECT_EQ(clip->points[2].second, 1.0F);
  EXPECT_NEAR(clip->points[3].second, 0.5F, 1e-4);

  // 30 s at 16 kHz: one sample in 1200, 400 points.
  auto long_clip = decode_waveform_envelope(wav(std::vector<std::int16_t>(480000, 100), 16000));
  ASSERT_TRUE(long_clip);
  EXPECT_EQ(long_clip->points.size(), 400u);
  EXPECT_FLOAT_EQ(long_clip->points[1].first, 0.0025F);
  EXPECT_EQ(long_clip->duration_ms, 30000);

  auto bad_rate = wav({1}, 0);
  auto not_wave = wav({1});
  std::memcpy(not_wave.data() + 8, "AVI ", 4);
  for (const auto& bytes : {wav({}), bad_rate, not_wave, std::vector<std::uint8_t>(20, 0)}) {
    EXPECT_FALSE(decode_waveform_envelope(bytes));
  }
}

TEST(WaveformPeaks, PointsLandInTheirBucketsWithinTheWindowOnly) {
  Files files;
  // Four 1 s chunks of 1000 samples, loud in one place each.
  auto loud_at = [](std::size_t at, std::int16_t value) {
    std::vector<std::int16_t> s(1000, 0);
    s[at] = value;
    return wav(s);
  };
  files.bytes["early"] = loud_at(500, 32767);   // 9.5 s: before the window
  files.bytes["first"] = loud_at(0, 16384);     // 10.0 s: the window's start, bucket 0
  files.bytes["middle"] = loud_at(500, 32767);  // 11.5 s: bucket 1 of 4 over 10..14 s
  files.bytes["late"] = loud_at(0, 8192);       // 14.0 s: the window's end, the last bucket
  files.bytes["after"] = loud_at(500, 32767);   // 15.5 s: after it
  const std::vector<WaveformChunk> chunks = {
      {"early", 10000}, {"first", 11000}, {"middle", 12000}, {"late", 15000}, {"after", 16000}, {"missing", 12000}};
  WaveformEnvelopeCache cache;
  auto peaks = fill_waveform_peaks(chunks, 4, 10000, 4000, cache, files.reader());
  ASSERT_EQ(peaks.size(), 4u);
  EXPECT_NEAR(peaks[0], 0.5F, 1e-4);
  EXPECT_NEAR(peaks[1], 1.0F, 1e-4);
  EXPECT_EQ(peaks[2], 0.0F);
  EXPECT_NEAR(peaks[3], 0.25F, 1e-4);

  // A second request reads nothing it decoded before; the unreadable file is tried again.
  fill_waveform_peaks(chunks, 4, 10000, 4000, cache, files.reader());
  EXPECT_EQ(files.reads["middle"], 1);
  EXPECT_EQ(files.reads["missing"], 2);
  EXPECT_EQ(cache.size(), 5u);
}

TEST(WaveformPeaks, APointsPlaceInItsChunkIsTruncatedBeforeTheChunkStartIsAdded) {
  Files files;
  // 3 samples at 2 Hz: 1500 ms, points at 0, 1/3 and 2/3 (in single precision); the loud one lies
  // 1000.00003 ms into the chunk, which counts as 1000 ms. Starting 1001 ms before the window, it lies
  // -1 ms away and stays out; starting 1000 ms before, it falls on the window's start.
  files.bytes["edge"] = wav({0, 0, 32767}, 2);
  WaveformEnvelopeCache cache;
  auto outside = fill_waveform_peaks({{"edge", 10000 - 1001 + 1500}}, 4, 10000, 4000, cache, files.reader());
  EXPECT_EQ(outside, std::vector<float>(4, 0.0F));
  auto at_start = fill_waveform_peaks({{"edge", 10000 - 1000 + 1500}}, 4, 10000, 4000, cache, files.reader());
  EXPECT_EQ(at_start, (std::vector<float>{1.0F, 0.0F, 0.0F, 0.0F}));
}

TEST(WaveformPeaks, ManyChunksAreStridedAndAFullCacheStartsOver) {
  Files files;
  std::vector<WaveformChunk> chunks;
  for (int i = 0; i < 1200; ++i) {
    const std::string path = "c" + std::to_string(i);
    files.bytes[path] = wav({1000});
    chunks.push_back({path, 1000 + i});
  }
  WaveformEnvelopeCache cache;
  fill_waveform_peaks(chunks, 10, 0, 5000, cache, files.reader());
  EXPECT_EQ(files.reads.size(), 600u);
  EXPECT_EQ(files.reads.count("c1198"), 1u);
  EXPECT_EQ(files.reads.count("c1"), 0u);
  // 600 chunks: every one is read.
  files.reads.clear();
  chunks.resize(600);
  WaveformEnvelopeCache fresh;
  fill_waveform_peaks(chunks, 10, 0, 5000, fresh, files.reader());
  EXPECT_EQ(files.reads.size(), 600u);

  // A full cache is emptied before the next new envelope goes in.
  WaveformEnvelopeCache small(8);
  for (int i = 0; i < 8; ++i) waveform_envelope(small, "c" + std::to_string(i), files.reader());
  EXPECT_EQ(small.size(), 8u);
  waveform_envelope(small, "c8", files.reader());
  EXPECT_EQ(small.size(), 1u);
  EXPECT_TRUE(small.find("c8"));

  EXPECT_EQ(waveform_bucket_count(0), 1u);
  EXPECT_EQ(waveform_bucket_count(1000), 400u);
  EXPECT_EQ(waveform_time_ms("2026-01-05 09:00:00.5Z"), waveform_time_ms("2026-01-05T09:00:00.500Z"));
  EXPECT_EQ(waveform_time_ms("yesterday"), 0);
  // Moments outside the years a nanosecond count holds, and a fraction of a second before the epoch.
  EXPECT_EQ(waveform_time_ms("2300-01-01T00:00:00Z"), 10'413'792'000'000);
  EXPECT_EQ(waveform_time_ms("1969-12-31T23:59:59.9995Z"), -1);
}

}  // namespace
}  // namespace tavrin::memory::recall
