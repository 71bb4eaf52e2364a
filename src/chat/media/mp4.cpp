#include "chat/media/mp4.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "chat/media/av_handles.hpp"
#include "chat/media/frames.hpp"

namespace tavrin::chat::media {
namespace {

constexpr uint64_t kMaxVideoMicros = 30'000'000;
constexpr uint64_t kMaxDecodedFrames = 1'816;

uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}
uint64_t be64(std::string_view b, size_t at) { return (static_cast<uint64_t>(be32(b, at)) << 32) | be32(b, at + 4); }
uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

struct Box {
  std::string type;
  std::string_view body;
};

// The boxes of `data` one after another; false when one does not fit what is left.
bool split_boxes(std::string_view data, std::vector<Box>& out) {
  size_t at = 0;
  while (at < data.size()) {
    const size_t left = data.size() - at;
    if (left < 8) return false;
    uint64_t size = be32(data, at);
    size_t header = 8;
    if (size == 1) {
      if (left < 16) return false;
      size = be64(data, at + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return false;
    out.push_back(Box{std::string(data.substr(at + 4, 4)), data.substr(at + header, static_cast<size_t>(size) - header)});
    at += static_cast<size_t>(size);
  }
  return true;
}

const Box* find_box(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// Boxes inside a container box, one level further down.
bool children(const Box& box, int depth, std::vector<Box>& out) {
  if (depth > kMaxBoxDepth) return false;
  return split_boxes(box.body, out);
}

// A full box's table: `count` entries of `entry_size` bytes must fit in what follows the header.
bool table_fits(std::string_view body, size_t header, uint64_t count, uint64_t entry_size) {
  return body.size() >= header && count <= (body.size() - header) / entry_size;
}

// A full box's table after its version, flags and entry count: `entry` reads each entry at its offset.
// No box is no entries.
template <class Entry, class Read>
bool read_entries(const Box* box, uint64_t entry_size, std::vector<Entry>& out, Read entry) {
  if (!box) return true;
  const std::string_view b = box->body;
  if (b.size() < 8) return false;
  const uint32_t count = be32(b, 4);
  if (!table_fits(b, 8, count, entry_size)) return false;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(entry(b, 8 + entry_size * i));
  return true;
}

bool read_sample_description(const Box& stsd, int depth, Mp4Track& track) {
  if (stsd.body.size() < 8) return false;
  const uint32_t count = be32(stsd.body, 4);
  std::vector<Box> entries;
  if (depth > kMaxBoxDepth || !split_boxes(stsd.body.substr(8), entries)) return false;
  if (entries.size() != count) return false;
  for (const Box& entry : entries) {
    track.entry_types.push_back(entry.type);
    if (entry.type != "avc1") continue;
    // Visual sample entry: 8 bytes of sample entry, 16 reserved, width, height, ... 78 bytes in all.
    if (entry.body.size() < 78) return false;
    track.width = be16(entry.body, 24);
    track.height = be16(entry.body, 26);
    std::vector<Box> inner;
    if (depth + 1 > kMaxBoxDepth || !split_boxes(entry.body.substr(78), inner)) return false;
    if (const Box* config = find_box(inner, "avcC")) track.avc_config = std::string(config->body);
  }
  return true;
}

bool read_sample_table(const Box& stbl, int depth, Mp4Track& track) {
  std::vector<Box> boxes;
  if (!children(stbl, depth, boxes)) return false;
  if (const Box* stsd = find_box(boxes, "stsd")) {
    if (!read_sample_description(*stsd, depth + 1, track)) return false;
  }
  if (const Box* stsz = find_box(boxes, "stsz")) {
    const auto& b = stsz->body;
    if (b.size() < 12) return false;
    track.constant_size = be32(b, 4);
    track.sample_count = be32(b, 8);
    if (track.constant_size == 0) {
      if (!table_fits(b, 12, track.sample_count, 4)) return false;
      track.sizes.reserve(static_cast<size_t>(track.sample_count));
      for (uint64_t i = 0; i < track.sample_count; ++i) track.sizes.push_back(be32(b, 12 + 4 * i));
    }
  }
  const auto time_to_sample = [](std::string_view b, size_t at) {
    return std::pair<uint32_t, uint32_t>(be32(b, at), be32(b, at + 4));
  };
  if (!read_entries(find_box(boxes, "stts"), 8, track.time_to_sample, time_to_sample)) return false;
  const Box* ctts = find_box(boxes, "ctts");
  const bool signed_offsets = ctts && !ctts->body.empty() && static_cast<uint8_t>(ctts->body[0]) >= 1;
  const auto composition = [signed_offsets](std::string_view b, size_t at) {
    const uint32_t raw = be32(b, at + 4);
    const int64_t offset = signed_offsets ? static_cast<int64_t>(static_cast<int32_t>(raw)) : static_cast<int64_t>(raw);
    return std::pair<uint32_t, int64_t>(be32(b, at), offset);
  };
  if (!read_entries(ctts, 8, track.composition, composition)) return false;
  const auto chunk_run = [](std::string_view b, size_t at) { return Mp4Track::ChunkRun{be32(b, at), be32(b, at + 4)}; };
  if (!read_entries(find_box(boxes, "stsc"), 12, track.chunk_runs, chunk_run)) return false;
  if (const Box* stco = find_box(boxes, "stco")) {
    const auto offset = [](std::string_view b, size_t at) { return uint64_t{be32(b, at)}; };
    if (!read_entries(stco, 4, track.chunk_offsets, offset)) return false;
  } else {
    if (!read_entries(find_box(boxes, "co64"), 8, track.chunk_offsets, be64)) return false;
  }
  return true;
}

bool read_track(const Box& trak, int depth, Mp4Track& track) {
  std::vector<Box> boxes;
  if (!children(trak, depth, boxes)) return false;
  const Box* mdia = find_box(boxes, "mdia");
  if (!mdia) return true;
  std::vector<Box> media;
  if (!children(*mdia, depth + 1, media)) return false;
  if (const Box* hdlr = find_box(media, "hdlr")) {
    if (hdlr->body.size() < 12) return false;
    track.handler = std::string(hdlr->body.substr(8, 4));
  }
  if (const Box* mdhd = find_box(media, "mdhd")) {
    const auto& b = mdhd->body;
    if (b.empty()) return false;
    if (static_cast<uint8_t>(b[0]) == 1) {
      if (b.size() < 32) return false;
      track.timescale = be32(b, 20);
      track.duration = be64(b, 24);
    } else {
      if (b.size() < 20) return false;
      track.timescale = be32(b, 12);
      track.duration = be32(b, 16);
    }
  }
  const Box* minf = find_box(media, "minf");
  if (!minf) return true;
  std::vector<Box> info;
  if (!children(*minf, depth + 2, info)) return false;
  if (const Box* stbl = find_box(info, "stbl")) return read_sample_table(*stbl, depth + 3, track);
  return true;
}

struct NalConfig {
  int length_size = 0;
};

// Steps `at` over `count` length-prefixed parameter sets; false when one runs past the record.
bool skip_parameter_sets(std::string_view c, int count, size_t& at) {
  for (int i = 0; i < count; ++i) {
    if (at + 2 > c.size()) return false;
    const size_t length = be16(c, at);
    at += 2;
    if (at + length > c.size()) return false;
    at += length;
  }
  return true;
}

// The NAL length size of an avcC record with at least one sequence and one picture parameter set.
std::optional<NalConfig> read_avc_config(std::string_view c) {
  if (c.size() < 7) return std::nullopt;
  NalConfig config{(static_cast<uint8_t>(c[4]) & 0x03) + 1};
  size_t at = 5;
  const int sps = static_cast<uint8_t>(c[at++]) & 0x1F;
  if (!skip_parameter_sets(c, sps, at)) return std::nullopt;
  if (at >= c.size()) return std::nullopt;
  const int pps = static_cast<uint8_t>(c[at++]);
  if (!skip_parameter_sets(c, pps, at)) return std::nullopt;
  if (sps < 1 || pps < 1) return std::nullopt;
  return config;
}

bool nal_units_fill(std::string_view sample, int length_size) {
  size_t at = 0;
  while (at < sample.size()) {
    if (sample.size() - at < static_cast<size_t>(length_size)) return false;
    uint64_t length = 0;
    for (int i = 0; i < length_size; ++i) length = (length << 8) | static_cast<uint8_t>(sample[at + static_cast<size_t>(i)]);
    at += static_cast<size_t>(length_size);
    if (length == 0 || length > sample.size() - at) return false;
    at += static_cast<size_t>(length);
  }
  return !sample.empty();
}

struct ScaleDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

Converted<RgbPicture> frame_to_rgb(const AVFrame& frame, uint32_t track_width, uint32_t track_height) {
  const auto width = std::min<uint32_t>(track_width, static_cast<uint32_t>(frame.width));
  const auto height = std::min<uint32_t>(track_height, static_cast<uint32_t>(frame.height));
  if (width == 0 || height == 0) return std::unexpected(kInvalid);
  std::unique_ptr<SwsContext, ScaleDeleter> scale(
      sws_getContext(static_cast<int>(width), static_cast<int>(height), static_cast<AVPixelFormat>(frame.format),
                     static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr));
  if (!scale) return std::unexpected(kInvalid);
  // The converter's vector code writes whole blocks of pixels, past the end of a row that is not a
  // multiple of its block: it writes into padded rows, which are then copied out.
  const size_t row = static_cast<size_t>(width) * 3;
  const size_t padded_row = (row + 64 + 63) / 64 * 64;
  std::vector<uint8_t> padded(padded_row * (static_cast<size_t>(height) + 1));
  uint8_t* planes[4] = {padded.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(padded_row), 0, 0, 0};
  if (sws_scale(scale.get(), frame.data, frame.linesize, 0, static_cast<int>(height), planes, strides) != static_cast<int>(height)) {
    return std::unexpected(kInvalid);
  }
  RgbPicture picture{width, height, std::vector<uint8_t>(row * height)};
  for (size_t y = 0; y < height; ++y) std::memcpy(picture.pixels.data() + y * row, padded.data() + y * padded_row, row);
  return picture;
}

// Decodes the samples in decode order and offers every frame, numbered from 1 as the decoder delivers
// them, to the collector.
Converted<void> decode_h264(std::string_view bytes, const Mp4Track& track, const std::vector<Mp4Sample>& samples,
                            FrameCollector& collector) {
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return std::unexpected(kUnsupported);
  std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(kInternal);
  decoder->thread_count = 1;
  decoder->max_pixels = kMaxFramePixels;
  decoder->extradata = static_cast<uint8_t*>(av_mallocz(track.avc_config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!decoder->extradata) return std::unexpected(kInternal);
  std::memcpy(decoder->extradata, track.avc_config.data(), track.avc_config.size());
  decoder->extradata_size = static_cast<int>(track.avc_config.size());
  decoder->width = static_cast<int>(track.width);
  decoder->height = static_cast<int>(track.height);
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return std::unexpected(kUnsupported);

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(kInternal);
  uint64_t number = 0;
  auto drain = [&]() -> Converted<void> {
    for (;;) {
      const int r = avcodec_receive_frame(decoder.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(kInvalid);
      if (++number > kMaxDecodedFrames) return std::unexpected(kOverLimits);
      auto verdict = collector.accept(number, static_cast<uint64_t>(frame->width), static_cast<uint64_t>(frame->height));
      if (!verdict) return std::unexpected(verdict.error());
      if (*verdict == FrameCollector::Verdict::take) {
        auto picture = frame_to_rgb(*frame, track.width, track.height);
        if (!picture) return std::unexpected(picture.error());
        if (auto pushed = collector.push(number, *picture); !pushed) return pushed;
      }
      av_frame_unref(frame.get());
    }
  };
  for (const Mp4Sample& sample : samples) {
    if (av_new_packet(packet.get(), static_cast<int>(sample.size)) < 0) return std::unexpected(kInternal);
    std::memcpy(packet->data, bytes.data() + sample.offset, sample.size);
    packet->pts = sample.presentation_time;
    packet->dts = sample.decode_time;
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(kInvalid);
    if (auto drained = drain(); !drained) return drained;
  }
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) {
    if (auto drained = drain(); !drained) return drained;
  }
  return {};
}

}  // namespace

Converted<Mp4Movie> read_mp4(std::string_view bytes) {
  std::vector<Box> top;
  if (!split_boxes(bytes, top)) return std::unexpected(kInvalid);
  const Box* moov = find_box(top, "moov");
  if (!moov) return std::unexpected(kInvalid);
  std::vector<Box> boxes;
  if (!children(*moov, 1, boxes)) return std::unexpected(kInvalid);
  Mp4Movie movie;
  for (const Box& box : boxes) {
    if (box.type != "trak") continue;
    Mp4Track track;
    if (!read_track(box, 2, track)) return std::unexpected(kInvalid);
    movie.tracks.push_back(std::move(track));
  }
  return movie;
}

Converted<std::vector<Mp4Sample>> mp4_video_samples(const Mp4Track& track, std::string_view bytes, int nal_length_size) {
  const uint64_t n = track.sample_count;
  // The samples together must fit in the file; checked before the count sizes anything.
  unsigned __int128 total = 0;
  if (track.constant_size) {
    total = static_cast<unsigned __int128>(track.constant_size) * n;
  } else {
    for (uint32_t size : track.sizes) total += size;
  }
  if (total > bytes.size()) return std::unexpected(kInvalid);
  std::vector<Mp4Sample> samples;
  samples.reserve(static_cast<size_t>(n));
  // Offsets: chunk by chunk, each run of the sample-to-chunk table until the next run's first chunk.
  for (size_t run = 0; run < track.chunk_runs.size() && samples.size() < n; ++run) {
    const uint64_t first = track.chunk_runs[run].first_chunk;
    const uint64_t end = run + 1 < track.chunk_runs.size() ? track.chunk_runs[run + 1].first_chunk : track.chunk_offsets.size() + 1;
    if (first == 0 || end < first) return std::unexpected(kInvalid);
    for (uint64_t chunk = first; chunk < end && samples.size() < n; ++chunk) {
      if (chunk > track.chunk_offsets.size()) return std::unexpected(kInvalid);
      uint64_t offset = track.chunk_offsets[static_cast<size_t>(chunk - 1)];
      for (uint32_t k = 0; k < track.chunk_runs[run].samples_per_chunk && samples.size() < n; ++k) {
        const uint32_t size = track.constant_size ? track.constant_size : track.sizes[samples.size()];
        if (offset > bytes.size() || size > bytes.size() - offset) return std::unexpected(kInvalid);
        samples.push_back(Mp4Sample{offset, size, 0, 0});
        offset += size;
      }
    }
  }
  if (samples.size() != n) return std::unexpected(kInvalid);
  // Times: decode times from the time-to-sample runs, presentation times with the composition offsets.
  size_t index = 0;
  int64_t time = 0;
  for (const auto& [count, delta] : track.time_to_sample) {
    for (uint32_t k = 0; k < count && index < n; ++k, ++index) {
      samples[index].decode_time = time;
      if (time > std::numeric_limits<int64_t>::max() - delta) return std::unexpected(kInvalid);
      time += delta;
    }
  }
  if (index != n) return std::unexpected(kInvalid);
  index = 0;
  for (const auto& [count, offset] : track.composition) {
    for (uint32_t k = 0; k < count && index < n; ++k, ++index) {
      int64_t presentation = 0;
      if (__builtin_add_overflow(samples[index].decode_time, offset, &presentation)) return std::unexpected(kInvalid);
      samples[index].presentation_time = presentation;
    }
  }
  for (; index < n; ++index) samples[index].presentation_time = samples[index].decode_time;
  for (const Mp4Sample& sample : samples) {
    if (!nal_units_fill(bytes.substr(static_cast<size_t>(sample.offset), sample.size), nal_length_size)) {
      return std::unexpected(kInvalid);
    }
  }
  return samples;
}

Converted<MediaOutput> mp4_frames(std::string_view bytes) {
  auto movie = read_mp4(bytes);
  if (!movie) return std::unexpected(kInvalid);
  if (movie->tracks.size() != 1) return std::unexpected(kUnsupported);
  const Mp4Track& track = movie->tracks.front();
  if (track.handler == "soun" || track.handler == "sbtl") return std::unexpected(kUnsupported);
  if (track.handler != "vide") return std::unexpected(kInvalid);
  const auto& types = track.entry_types;
  auto has = [&types](std::string_view type) { return std::find(types.begin(), types.end(), type) != types.end(); };
  if (!has("avc1")) {
    for (std::string_view other : {"hvc1", "hev1", "vp09", "mp4a", "tx3g", "wvtt", "stpp"}) {
      if (has(other)) return std::unexpected(kUnsupported);
    }
    return std::unexpected(kInvalid);
  }
  if (track.timescale < 1 || track.timescale > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(kInvalid);
  }
  const uint64_t n = track.sample_count;
  if (n < 1 || n > kMaxFrames) return std::unexpected(kOverLimits);
  const unsigned __int128 micros = static_cast<unsigned __int128>(track.duration) * 1'000'000u / track.timescale;
  if (micros > kMaxVideoMicros) return std::unexpected(kOverLimits);
  const uint64_t width = track.width;
  const uint64_t height = track.height;
  if (!image_dimensions_fit(width, height) || width * height * n > kMaxTotalPixels) return std::unexpected(kOverLimits);
  auto config = read_avc_config(track.avc_config);
  if (!config) return std::unexpected(kInvalid);

  auto samples = mp4_video_samples(track, bytes, config->length_size);
  if (!samples) return std::unexpected(samples.error());
  std::vector<Mp4Sample> by_presentation = *samples;
  std::stable_sort(by_presentation.begin(), by_presentation.end(),
                   [](const Mp4Sample& a, const Mp4Sample& b) { return a.presentation_time < b.presentation_time; });
  for (size_t i = 1; i < by_presentation.size(); ++i) {
    if (by_presentation[i].presentation_time == by_presentation[i - 1].presentation_time) return std::unexpected(kInvalid);
  }

  FrameCollector collector(n);
  if (auto decoded = decode_h264(bytes, track, *samples, collector); !decoded) return std::unexpected(decoded.error());
  auto images = collector.finish();
  if (!images) return std::unexpected(images.error());
  MediaOutput output;
  output.images = std::move(*images);
  return output;
}

}  // namespace tavrin::chat::media
