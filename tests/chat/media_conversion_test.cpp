// The media worker's conversion, run in the test process on the committed fixtures and on hostile
// files: each ends with its output shape or its exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chat/attachment_policy.hpp"
#include "chat/media/audio.hpp"
#include "chat/media/frames.hpp"
#include "chat/media/media_worker.hpp"
#include "chat/media/mp4.hpp"
#include "chat/test_media_fixtures.hpp"
#include "core/encoding.hpp"

namespace tavrin::chat::media {
namespace {

using test::fixture;

std::string decoded_wav(const MediaOutput& output) {
  auto bytes = base64_decode(*output.audio_wav);
  return std::string(bytes->begin(), bytes->end());
}

TEST(MediaConversion, FixturesConvertToTheirShapes) {
  struct Case {
    std::string extension, file;
    size_t images;
    bool audio;
  };
  const Case cases[] = {
      {"png", "still.png", 0, false},  {"jpg", "still.jpg", 0, false},  {"webp", "still.webp", 0, false},
      {"jpg", "still.png", 0, false},  // the format comes from the content
      {"gif", "anim.gif", 4, false},   {"mp4", "clip.mp4", 4, false},   {"mp3", "tone.mp3", 0, true},
      {"flac", "tone.flac", 0, true},  {"m4a", "tone.m4a", 0, true},    {"ogg", "voice.ogg", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension + " " + c.file);
    auto converted = convert_attachment_media(c.extension, fixture(c.file));
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->images.size(), c.images);
    EXPECT_EQ(converted->audio_wav.has_value(), c.audio);
    for (const std::string& image : converted->images) {
      auto jpeg = base64_decode(image);
      ASSERT_TRUE(jpeg);
      ASSERT_GE(jpeg->size(), 3u);
      EXPECT_EQ((*jpeg)[0], 0xFF);
      EXPECT_EQ((*jpeg)[1], 0xD8);
    }
    if (c.audio) {
      const std::string wav = decoded_wav(*converted);
      ASSERT_GE(wav.size(), 44u);
      EXPECT_EQ(wav.substr(0, 4), "RIFF");
      EXPECT_EQ(test::wav_samples(wav).size() * 2 + 44, wav.size());
      // One second of tone, give or take the codecs' padding.
      EXPECT_NEAR(static_cast<double>(test::wav_samples(wav).size()), 16'000.0, 1'200.0);
    }
  }
  EXPECT_EQ(media_output_json(MediaOutput{}), R"({"images":[],"audio_wav":null})");
}

TEST(MediaConversion, HostileAndWrongInputsEndWithTheirCodes) {
  const std::string clip = fixture("clip.mp4");
  const std::string voice = fixture("voice.ogg");
  const std::string gif = fixture("anim.gif");
  const auto box = [](const std::string& type, const std::string& body) {
    std::string out;
    test::put_be(out, 8 + body.size(), 4);
    return out + type + body;
  };
  std::string deep;
  for (int i = 0; i < 40; ++i) deep = box("trak", deep);
  deep = box("moov", deep);
  // The same stream again under another serial: a second logical stream after the first.
  const std::string chained = voice + test::ogg_with_serial(voice, 0x5A5A5A5A);
  const auto silence = [](uint32_t rate, uint64_t seconds, uint64_t extra) {
    return test::wav_file(rate, 1, std::vector<int16_t>(static_cast<size_t>(rate * seconds + extra), 0));
  };
  // A 1 x 1 GIF of `frames` frames.
  const auto frames_gif = [](int frames) {
    std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
    for (int i = 0; i < frames; ++i) gif += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
    return gif + ";";
  };
  // A 1 x 1 GIF whose one frame is drawn `width` x `height`, its image data cut short.
  const auto large_frame_gif = [](uint16_t width, uint16_t height) {
    std::string gif = test::gif_header(1, 1) + std::string("\x2c\x00\x00\x00\x00", 5);
    test::put_le(gif, width, 2);
    test::put_le(gif, height, 2);
    return gif + std::string("\x00\x02\x02\x44\x01\x00", 6) + ";";
  };
  // A Huffman table segment declaring 257 codes (255 of length 1, 2 of length 2) ahead of the image's own.
  const std::string overlong_table = std::string("\xFF\xD8\xFF\xC4\x00\x13\x00\xFF\x02", 9) + std::string(14, '\0') +
                                     fixture("still.jpg").substr(2);
  struct Case {
    std::string name, extension, bytes;
    int code;
  };
  const Case cases[] = {
      {"non-canonical jpeg", "jpeg", fixture("still.jpg"), kUnsupported},
      {"jpeg with a Huffman table of 257 codes", "jpg", overlong_table, kInvalid},
      {"upper-case JPG", "JPG", fixture("still.jpg"), kUnsupported},
      {"opus", "opus", voice, kUnsupported},
      {"heic", "heic", "", kUnsupported},
      {"truncated png", "png", fixture("still.png").substr(0, 60), kInvalid},
      {"png chunk claiming 2 GiB", "png", test::patch_be32(fixture("still.png"), "IDAT", static_cast<size_t>(-4), 0x7FFFFFF0),
       kInvalid},
      {"png too wide", "png", test::png_header(16'001, 1), kOverLimits},
      {"png too many pixels", "png", test::png_header(8'001, 8'000), kOverLimits},
      {"text as an image", "png", "hello", kInvalid},
      // The program's one image decoder reads more formats than a still attachment may be.
      {"gif under a png name", "png", frames_gif(1), kInvalid},
      {"netpbm under a jpg name", "jpg", std::string("P6\n1 1\n255\n\xff\x00\x00", 14), kInvalid},
      {"gif canvas over the decoder memory", "gif", test::gif_header(4'000, 4'000) + ";", kOverLimits},
      {"gif too wide", "gif", test::gif_header(16'001, 1) + ";", kOverLimits},
      {"gif frame over the decoder memory", "gif", large_frame_gif(16'000, 16'000), kOverLimits},
      {"gif frame at the decoder memory", "gif", large_frame_gif(5'000, 2'500), kInvalid},
      {"gif without frames", "gif", test::gif_header(10, 10) + ";", kInvalid},
      {"truncated gif", "gif", gif.substr(0, gif.size() / 2), kInvalid},
      {"gif of 901 frames", "gif", frames_gif(901), kOverLimits},
      {"31-second clip", "mp4", fixture("clip_31s.mp4"), kOverLimits},
      {"mp4 with an audio track", "mp4", fixture("clip_with_audio.mp4"), kUnsupported},
      {"hevc mp4", "mp4", fixture("clip_hevc.mp4"), kUnsupported},
      {"audio-only mp4", "mp4", fixture("tone.m4a"), kUnsupported},
      {"truncated mp4", "mp4", clip.substr(0, clip.size() - 100), kInvalid},
      {"mp4 box larger than the file", "mp4", test::patch_be32(clip, "moov", static_cast<size_t>(-4), 0x7FFFFFFF), kInvalid},
      {"mp4 sample table promising too much", "mp4", test::patch_be32(clip, "stsz", 12, 0xFFFFFFFF), kInvalid},
      {"mp4 boxes nested too deep", "mp4", deep, kInvalid},
      {"m4a holding video", "m4a", clip, kUnsupported},
      {"chained ogg", "ogg", chained, kUnsupported},
      // Two copies of one file joined: the second stream starts under the serial the first ended with.
      {"chained ogg under one serial", "ogg", voice + voice, kUnsupported},
      {"ogg without its end of stream", "ogg", voice.substr(0, voice.rfind("OggS")), kInvalid},
      {"ogg that is not opus", "ogg", std::string("OggS") + std::string(60, '\0'), kInvalid},
      {"audio one sample too long", "wav", silence(1'000, 120, 1), kOverLimits},
      {"garbage as mp3", "mp3", std::string(4'000, '\x55'), kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = convert_attachment_media(c.extension, c.bytes);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), c.code);
  }
  auto most_frames = convert_attachment_media("gif", frames_gif(900));
  ASSERT_TRUE(most_frames) << most_frames.error();
  EXPECT_EQ(most_frames->images.size(), 4u);
  auto exact = convert_attachment_media("wav", silence(1'000, 120, 0));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(test::wav_samples(decoded_wav(*exact)).size(), 1'920'000u);
}

TEST(MediaConversion, WavSamplesAreClampedScaledAndChecked) {
  const float samples[] = {1.0f, -1.0f, 2.5f, 0.5f, -3.0f};
  auto wav = write_wav_16k(samples);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), 44u + 10u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(test::wav_samples(*wav), (std::vector<int16_t>{32'767, -32'767, 32'767, 16'383, -32'767}));
  const float bad[] = {0.0f, std::numeric_limits<float>::quiet_NaN()};
  auto refused = write_wav_16k(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInvalid);
  auto empty = wav_output(std::span<const float>{}, 48'000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(decoded_wav(*empty).size(), 44u);
}

TEST(AudioDecoding, MixesChannelsAndRefusesLayoutsOverTheLimits) {
  std::vector<int16_t> opposite;
  for (int i = 0; i < 800; ++i) {
    opposite.push_back(16'384);
    opposite.push_back(-16'384);
  }
  auto mixed = decode_audio_samples(test::wav_file(8'000, 2, opposite));
  ASSERT_TRUE(mixed) << mixed.error().what();
  EXPECT_EQ(mixed->rate, 8'000u);
  ASSERT_EQ(mixed->samples.size(), 800u);
  for (float s : mixed->samples) EXPECT_FLOAT_EQ(s, 0.0f);

  auto too_long = decode_audio_samples(test::wav_file(1'000, 1, std::vector<int16_t>(120'001, 0)));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().what(), "Audio attachments must be 2 minutes or shorter.");
  auto nine = decode_audio_samples(test::wav_file(8'000, 9, std::vector<int16_t>(9 * 10, 0)));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().what(), "Audio channel count exceeds processing limits");
}

// An MPEG-1 Layer III stream of silent mono 48 kHz frames (1,152 samples each): `quiet` at 32 kbit/s,
// then `loud` at 320 kbit/s. Without a length header the container's length is only a guess from the
// first frames' rate, here far longer than the audio really is.
std::string silent_mp3(int quiet, int loud) {
  auto frame = [](unsigned char rate_index, size_t size) {
    std::string bytes(size, '\0');
    bytes[0] = static_cast<char>(0xFF);
    bytes[1] = static_cast<char>(0xFB);
    bytes[2] = static_cast<char>((rate_index << 4) | 0x04);
    bytes[3] = static_cast<char>(0xC0);
    return bytes;
  };
  std::string out;
  for (int i = 0; i < quiet; ++i) out += frame(0x1, 96);
  for (int i = 0; i < loud; ++i) out += frame(0xE, 960);
  return out;
}

TEST(AudioDecoding, AGuessedLengthDoesNotRefuseAShortFile) {
  // 100 s of audio that the first frames' rate would put at about 15 minutes.
  auto decoded = decode_audio_samples(silent_mp3(400, 3'767));
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(decoded->rate, 48'000u);
  EXPECT_GT(decoded->samples.size(), 90u * 48'000u);
  EXPECT_LE(decoded->samples.size(), 120u * 48'000u);
  // What really decodes is still held to the limit.
  auto too_long = decode_audio_samples(silent_mp3(400, 4'800));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().what(), "Audio attachments must be 2 minutes or shorter.");
}

TEST(AudioDecoding, OggOpusKeepsExactlyTheSamplesBetweenPreSkipAndTheLastGranule) {
  auto decoded = decode_ogg_opus(fixture("voice.ogg"));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->rate, 48'000u);
  EXPECT_EQ(decoded->samples.size(), 48'000u);

  // The fixture: a mono stream with pre-skip 312 whose last page (at byte 2372) ends at granule 48,312.
  const std::string voice = fixture("voice.ogg");
  ASSERT_EQ(voice.substr(2372, 4), "OggS");
  const uint32_t serial = static_cast<uint8_t>(voice[14]) | static_cast<uint8_t>(voice[15]) << 8 |
                          static_cast<uint8_t>(voice[16]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(voice[17])) << 24;
  const auto with_last_granule = [&](uint64_t granule) {
    std::string out = voice;
    for (int i = 0; i < 8; ++i) out[2372 + 6 + i] = static_cast<char>((granule >> (8 * i)) & 0xFF);
    return test::ogg_with_serial(out, serial);
  };
  std::string surround = voice;
  surround[28 + 18] = 1;  // channel mapping family of the identification header
  std::string unended = voice;
  unended[2372 + 5] = static_cast<char>(unended[2372 + 5] & ~0x04);  // the last page without its end-of-stream mark
  std::string ended_early = voice;
  ended_early[47 + 5] = static_cast<char>(ended_early[47 + 5] | 0x04);  // the comment header's page ends the stream
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<int> code;  // else the number of samples
    size_t samples;
  };
  const Case cases[] = {
      {"the last granule at the pre-skip", with_last_granule(312), std::nullopt, 0},
      {"the last granule before the pre-skip", with_last_granule(311), kInvalid, 0},
      {"the last granule past the decoded samples", with_last_granule(48'000 * 3), kInvalid, 0},
      {"mapping family 1", test::ogg_with_serial(surround, serial), kUnsupported, 0},
      {"no end-of-stream mark", test::ogg_with_serial(unended, serial), kInvalid, 0},
      {"audio after a stream that ended on its comment header", test::ogg_with_serial(ended_early, serial),
       kUnsupported, 0},
      {"a stream that ends on its comment header", test::ogg_with_serial(ended_early.substr(0, 137), serial), kInvalid,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_ogg_opus(c.bytes);
    if (c.code) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.code);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->samples.size(), c.samples);
    }
  }
}

TEST(AudioResampling, FiltersDownAndInterpolatesUp) {
  EXPECT_EQ(resample_to_16k(std::vector<float>(44'100, 0.25f), 44'100).size(), 16'000u);
  std::vector<float> ramp(8'000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 8'000.0f;
  const auto up = resample_to_16k(ramp, 8'000);
  ASSERT_EQ(up.size(), 16'000u);
  EXPECT_FLOAT_EQ(up[1], (ramp[0] + ramp[1]) / 2);
  EXPECT_FLOAT_EQ(up.back(), ramp.back());
  EXPECT_TRUE(resample_to_16k(std::vector<float>{}, 44'100).empty());
  EXPECT_TRUE(resample_to_16k(ramp, 0).empty());
  EXPECT_EQ(resample_to_16k(ramp, 16'000), ramp);
  // A constant level passes the normalised low-pass filter unchanged away from the edges.
  EXPECT_NEAR(resample_to_16k(std::vector<float>(48'000, 0.5f), 48'000)[8'000], 0.5f, 1e-4);
}

TEST(FrameSampling, PositionsSizesAndCollectorLimits) {
  const std::pair<uint64_t, std::vector<uint64_t>> positions[] = {
      {1, {0}}, {2, {0, 1}}, {3, {0, 1, 2}}, {4, {0, 1, 2, 3}}, {10, {0, 3, 6, 9}}, {900, {0, 299, 599, 899}}};
  for (const auto& [n, expected] : positions) EXPECT_EQ(sample_frame_positions(n), expected) << n;

  const std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> sizes[] = {
      {{4'000, 1'000}, {1'920, 480}}, {{1'920, 1'080}, {1'920, 1'080}}, {{1'921, 1}, {1'920, 1}}, {{1'000, 3'000}, {640, 1'920}}};
  for (const auto& [from, to] : sizes) EXPECT_EQ(jpeg_target_size(from.first, from.second), to);

  // Area averaging: a 4 x 1 picture of black and white halves shrinks to grey.
  RgbPicture stripes{4, 1, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}};
  EXPECT_EQ(shrink_area_average(stripes, 2, 1).pixels, (std::vector<uint8_t>{128, 128, 128, 128, 128, 128}));

  FrameCollector collector(10);
  EXPECT_EQ(collector.accept(1, 10, 10), FrameCollector::Verdict::take);
  EXPECT_EQ(collector.accept(2, 10, 10), FrameCollector::Verdict::skip);
  EXPECT_EQ(collector.accept(3, 0, 10).error(), kOverLimits);
  EXPECT_EQ(collector.accept(3, 16'001, 1).error(), kOverLimits);
  EXPECT_EQ(FrameCollector(1).finish().error(), kInvalid);
  FrameCollector busy(900);
  for (uint64_t i = 1; i <= 125; ++i) ASSERT_TRUE(busy.accept(i, 2'000, 2'000));
  EXPECT_EQ(busy.accept(126, 2'000, 2'000).error(), kOverLimits);
}

}  // namespace
}  // namespace tavrin::chat::media
