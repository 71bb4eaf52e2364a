#include "chat/media/audio.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numbers>

#include "chat/attachment_policy.hpp"
#include "chat/media/av_handles.hpp"

namespace tavrin::chat::media {
namespace {

constexpr std::string_view kTooLong = "Audio attachments must be 2 minutes or shorter.";
constexpr uint32_t kMaxRate = 192'000;
constexpr int kMaxChannels = 8;

// Demuxers and decoders a hostile file may reach; everything else is refused before it is opened.
constexpr const char* kDemuxers = "mp3,wav,flac,mov,ogg,aac";
constexpr const char* kDecoders =
    "mp3float,mp3,flac,aac,aac_fixed,alac,opus,vorbis,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s32le,pcm_u8,pcm_f32le,"
    "pcm_f64le,pcm_alaw,pcm_mulaw,adpcm_ms,adpcm_ima_wav";

uint64_t frame_limit(uint64_t rate) {
  const uint64_t seconds = builtin_attachment_policy().max_audio_seconds;
  if (rate != 0 && seconds > std::numeric_limits<uint64_t>::max() / rate) return std::numeric_limits<uint64_t>::max();
  return rate * seconds;
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct MemorySource {
  std::string_view bytes;
  int64_t position = 0;
};

int read_memory(void* opaque, uint8_t* buffer, int size) {
  auto* source = static_cast<MemorySource*>(opaque);
  const int64_t left = static_cast<int64_t>(source->bytes.size()) - source->position;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<int64_t>(left, size));
  std::memcpy(buffer, source->bytes.data() + source->position, static_cast<size_t>(n));
  source->position += n;
  return n;
}

int64_t seek_memory(void* opaque, int64_t offset, int whence) {
  auto* source = static_cast<MemorySource*>(opaque);
  const auto size = static_cast<int64_t>(source->bytes.size());
  if (whence == AVSEEK_SIZE) return size;
  int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = source->position + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (target < 0 || target > size) return AVERROR(EINVAL);
  source->position = target;
  return target;
}

// No demuxer may open another file or URL (playlists, references in containers).
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct FormatDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

bool in_list(const char* list, const char* name) {
  const std::string_view names(list);
  const std::string_view wanted(name);
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string_view::npos) end = names.size();
    if (names.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

// One channel value of frame `i` as a float.
float sample_at(const AVFrame& frame, AVSampleFormat format, int channel, int channels, int i) {
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int index = planar ? i : i * channels + channel;
  const uint8_t* data = frame.extended_data[planar ? channel : 0];
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return (static_cast<float>(data[index]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const int16_t*>(data)[index]) / 32768.0f;
    case AV_SAMPLE_FMT_S32: return static_cast<float>(static_cast<double>(reinterpret_cast<const int32_t*>(data)[index]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64: return static_cast<float>(static_cast<double>(reinterpret_cast<const int64_t*>(data)[index]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[index];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(data)[index]);
    default: return 0.0f;
  }
}

}  // namespace

Result<DecodedAudio> decode_audio_samples(std::string_view bytes) {
  av_log_set_level(AV_LOG_QUIET);
  MemorySource source{bytes, 0};
  constexpr int kReadBuffer = 65'536;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kReadBuffer));
  if (!buffer) return fail(av_error_text(AVERROR(ENOMEM)));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(buffer, kReadBuffer, 0, &source, read_memory, nullptr, seek_memory));
  if (!io) {
    av_free(buffer);
    return fail(av_error_text(AVERROR(ENOMEM)));
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return fail(av_error_text(AVERROR(ENOMEM)));
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_whitelist = av_strdup(kDemuxers);
  raw->codec_whitelist = av_strdup(kDecoders);
  raw->protocol_whitelist = av_strdup("none");
  raw->io_open = refuse_io_open;
  if (int r = avformat_open_input(&raw, nullptr, nullptr, nullptr); r < 0) return fail(av_error_text(r));
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
  if (int r = avformat_find_stream_info(format.get(), nullptr); r < 0) return fail(av_error_text(r));

  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return fail("Audio file does not contain a readable track");
  const AVStream* stream = format->streams[track];
  const AVCodecParameters* params = stream->codecpar;
  if (params->sample_rate == 0) return fail("Audio file is missing a sample rate");
  if (params->sample_rate < 1 || static_cast<uint32_t>(params->sample_rate) > kMaxRate) {
    return fail("Audio sample rate exceeds processing limits");
  }
  const auto rate = static_cast<uint32_t>(params->sample_rate);
  const int declared_channels = params->ch_layout.nb_channels;
  if (params->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC || declared_channels != 0) {
    if (declared_channels < 1 || declared_channels > kMaxChannels) return fail("Audio channel count exceeds processing limits");
  }
  const uint64_t limit = frame_limit(rate);
  // A length guessed from the first frames' bit rate is no declared frame count: a variable-rate file
  // that starts quietly would look many times longer than it is. The decoded length is checked anyway.
  const bool length_declared = format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
  if (length_declared && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    const int64_t frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, static_cast<int>(rate)});
    if (frames > 0 && static_cast<uint64_t>(frames) > limit) return fail(std::string(kTooLong));
  }

  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec || !in_list(kDecoders, codec->name)) return fail(av_error_text(AVERROR_DECODER_NOT_FOUND));
  std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return fail(av_error_text(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_to_context(decoder.get(), params); r < 0) return fail(av_error_text(r));
  decoder->thread_count = 1;
  if (int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) return fail(av_error_text(r));

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return fail(av_error_text(AVERROR(ENOMEM)));

  DecodedAudio out;
  out.rate = rate;
  // Takes every frame the decoder has ready; an error text, or nothing.
  auto drain = [&]() -> std::optional<std::string> {
    for (;;) {
      const int r = avcodec_receive_frame(decoder.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return av_error_text(r);
      const int channels = frame->ch_layout.nb_channels;
      if (frame->sample_rate != params->sample_rate || channels < 1 || channels > kMaxChannels) {
        av_frame_unref(frame.get());
        return std::string("Audio stream format changed while decoding");
      }
      const auto count = static_cast<uint64_t>(std::max(frame->nb_samples, 0));
      const uint64_t capacity = frame->linesize[0] > 0
                                    ? static_cast<uint64_t>(frame->linesize[0]) /
                                          static_cast<uint64_t>(av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) *
                                                                (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) ? 1 : channels))
                                    : count;
      if (capacity > limit || out.samples.size() + count > limit) {
        av_frame_unref(frame.get());
        return std::string(kTooLong);
      }
      const auto sample_format = static_cast<AVSampleFormat>(frame->format);
      for (int i = 0; i < frame->nb_samples; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += sample_at(*frame, sample_format, c, channels, i);
        out.samples.push_back(sum / static_cast<float>(channels));
      }
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    const int r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return fail(av_error_text(r));
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent == AVERROR_INVALIDDATA) continue;
    if (sent < 0 && sent != AVERROR(EAGAIN)) return fail(av_error_text(sent));
    if (auto failed = drain()) return fail(std::move(*failed));
  }
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) {
    if (auto failed = drain()) return fail(std::move(*failed));
  }
  if (out.samples.empty()) return fail("Audio file did not decode to samples");
  return out;
}

// --- Ogg Opus --------------------------------------------------------------------------------------

namespace {

constexpr int kOpusRate = 48'000;
constexpr int kMaxOpusFrame = 5'760;  // 120 ms at 48 kHz

struct OggPacket {
  std::string data;
  long serial = 0;
  bool first = false;
  bool last = false;
  int64_t granule = -1;
};

// Packets of every logical stream in the order their pages come.
class OggPacketReader {
 public:
  explicit OggPacketReader(std::string_view bytes) : bytes_(bytes) { ogg_sync_init(&sync_); }
  ~OggPacketReader() {
    ogg_sync_clear(&sync_);
    for (auto& [serial, stream] : streams_) ogg_stream_clear(&stream);
  }
  OggPacketReader(const OggPacketReader&) = delete;
  OggPacketReader& operator=(const OggPacketReader&) = delete;

  // A packet; nothing at the end of the data; 65 for damaged data.
  Converted<std::optional<OggPacket>> next() {
    for (;;) {
      if (current_) {
        ogg_packet packet;
        const int r = ogg_stream_packetout(current_, &packet);
        if (r < 0) return std::unexpected(kInvalid);
        if (r == 1) {
          OggPacket out;
          out.data.assign(reinterpret_cast<const char*>(packet.packet), static_cast<size_t>(packet.bytes));
          out.serial = current_serial_;
          out.first = packet.b_o_s != 0;
          out.last = packet.e_o_s != 0;
          out.granule = packet.granulepos;
          return std::optional<OggPacket>(std::move(out));
        }
        current_ = nullptr;
      }
      ogg_page page;
      const int r = ogg_sync_pageout(&sync_, &page);
      if (r < 0) return std::unexpected(kInvalid);
      if (r == 0) {
        if (offset_ >= bytes_.size()) return std::optional<OggPacket>();
        const size_t chunk = std::min<size_t>(65'536, bytes_.size() - offset_);
        char* buffer = ogg_sync_buffer(&sync_, static_cast<long>(chunk));
        if (!buffer) return std::unexpected(kInternal);
        std::memcpy(buffer, bytes_.data() + offset_, chunk);
        offset_ += chunk;
        ogg_sync_wrote(&sync_, static_cast<long>(chunk));
        continue;
      }
      const long serial = ogg_page_serialno(&page);
      auto found = streams_.find(serial);
      if (found == streams_.end()) {
        found = streams_.emplace(serial, ogg_stream_state{}).first;
        ogg_stream_init(&found->second, static_cast<int>(serial));
      } else if (ogg_page_bos(&page)) {
        // A new stream under a serial already seen (two files joined end to end): its packets come out
        // as the first of a stream rather than as a gap in the old one.
        ogg_stream_reset_serialno(&found->second, static_cast<int>(serial));
      }
      if (ogg_stream_pagein(&found->second, &page) != 0) return std::unexpected(kInvalid);
      current_ = &found->second;
      current_serial_ = serial;
    }
  }

 private:
  std::string_view bytes_;
  size_t offset_ = 0;
  ogg_sync_state sync_{};
  std::map<long, ogg_stream_state> streams_;
  ogg_stream_state* current_ = nullptr;
  long current_serial_ = 0;
};

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

struct OpusDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

}  // namespace

Converted<DecodedAudio> decode_ogg_opus(std::string_view bytes) {
  OggPacketReader reader(bytes);
  auto head = reader.next();
  if (!head || !*head) return std::unexpected(kInvalid);
  const OggPacket& id = **head;
  if (id.data.size() != 19 || !id.data.starts_with("OpusHead") || static_cast<uint8_t>(id.data[8]) > 15 ||
      id.data[18] != 0 || !id.first) {
    return std::unexpected(kUnsupported);
  }
  const int channels = static_cast<uint8_t>(id.data[9]);
  if (channels != 1 && channels != 2) return std::unexpected(kUnsupported);
  const long serial = id.serial;
  const uint64_t pre_skip = le16(id.data, 10);
  const auto gain = static_cast<int16_t>(le16(id.data, 16));

  auto tags = reader.next();
  if (!tags || !*tags) return std::unexpected(kInvalid);
  if ((*tags)->serial != serial || (*tags)->data.size() < 8 || !(*tags)->data.starts_with("OpusTags")) {
    return std::unexpected(kInvalid);
  }

  int error = 0;
  std::unique_ptr<OpusDecoder, OpusDeleter> decoder(opus_decoder_create(kOpusRate, channels, &error));
  if (!decoder || error != OPUS_OK) return std::unexpected(kInvalid);
  if (opus_decoder_ctl(decoder.get(), OPUS_SET_GAIN(gain)) != OPUS_OK) return std::unexpected(kInvalid);

  const uint64_t limit = frame_limit(kOpusRate);
  const uint64_t budget = limit + pre_skip + kMaxOpusFrame;
  std::vector<float> frame(static_cast<size_t>(kMaxOpusFrame * channels));
  DecodedAudio out;
  out.rate = kOpusRate;
  // Opus carries at least one bit per 120 ms frame; a small file cannot ask for a large reservation.
  out.samples.reserve(static_cast<size_t>(std::min<uint64_t>(budget, bytes.size() * 64)));
  // A stream may end on its comment header: then no audio packet may follow it.
  bool ended = (*tags)->last;
  bool last_was_end = ended;
  int64_t end_granule = ended ? (*tags)->granule : -1;
  for (;;) {
    auto packet = reader.next();
    if (!packet) return std::unexpected(packet.error());
    if (!*packet) break;
    const OggPacket& p = **packet;
    if (ended || p.serial != serial || p.first) return std::unexpected(kUnsupported);
    if (p.data.empty()) return std::unexpected(kInvalid);
    const int n = opus_decode_float(decoder.get(), reinterpret_cast<const unsigned char*>(p.data.data()),
                                    static_cast<opus_int32>(p.data.size()), frame.data(), kMaxOpusFrame, 0);
    if (n < 0) return std::unexpected(kInvalid);
    if (out.samples.size() + static_cast<uint64_t>(n) > budget) return std::unexpected(kOverLimits);
    if (channels == 1) {
      out.samples.insert(out.samples.end(), frame.begin(), frame.begin() + n);
    } else {
      for (int i = 0; i < n; ++i) out.samples.push_back((frame[static_cast<size_t>(2 * i)] + frame[static_cast<size_t>(2 * i + 1)]) / 2.0f);
    }
    last_was_end = p.last;
    if (p.last) {
      ended = true;
      end_granule = p.granule;
    }
  }
  if (!last_was_end || end_granule < 0) return std::unexpected(kInvalid);
  const auto g = static_cast<uint64_t>(end_granule);
  if (g < pre_skip || g > out.samples.size()) return std::unexpected(kInvalid);
  if (g - pre_skip > limit) return std::unexpected(kOverLimits);
  out.samples = std::vector<float>(out.samples.begin() + static_cast<std::ptrdiff_t>(pre_skip),
                                   out.samples.begin() + static_cast<std::ptrdiff_t>(g));
  return out;
}

// --- Resampling ------------------------------------------------------------------------------------

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  constexpr uint32_t kTarget = 16'000;
  if (rate == 0 || samples.empty()) return {};
  if (rate == kTarget) return std::vector<float>(samples.begin(), samples.end());
  constexpr int kTaps = 63;
  constexpr int64_t kHalf = 31;
  double taps[kTaps];
  const bool filter = rate > kTarget;
  if (filter) {
    const double fc = 7'200.0 / static_cast<double>(rate);
    double sum = 0.0;
    for (int n = 0; n < kTaps; ++n) {
      const int m = n - static_cast<int>(kHalf);
      const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (kTaps - 1));
      const double h = m == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * m) / (std::numbers::pi * m);
      taps[n] = window * h;
      sum += taps[n];
    }
    if (std::abs(sum) > static_cast<double>(std::numeric_limits<float>::epsilon())) {
      for (double& tap : taps) tap /= sum;
    }
  }
  const auto length = static_cast<int64_t>(samples.size());
  const float* x = samples.data();
  // The filtered value at `i`, computed only where the interpolation reads it.
  auto filtered = [&](int64_t i) -> float {
    if (!filter) return x[i];
    const int64_t from = std::max<int64_t>(0, kHalf - i);
    const int64_t to = std::min<int64_t>(kTaps, length - i + kHalf);
    const float* base = x + (i - kHalf);
    double acc = 0.0;
    for (int64_t j = from; j < to; ++j) acc += taps[j] * base[j];
    return static_cast<float>(acc);
  };
  const double ratio = static_cast<double>(rate) / kTarget;
  const auto out_length = static_cast<size_t>(std::floor(static_cast<double>(length) / ratio));
  std::vector<float> out(out_length);
  int64_t cached_index = -1;
  float cached_value = 0.0f;
  auto value_at = [&](int64_t k) {
    if (k != cached_index) {
      cached_index = k;
      cached_value = filtered(k);
    }
    return cached_value;
  };
  for (size_t i = 0; i < out_length; ++i) {
    const double p = static_cast<double>(i) * ratio;
    const auto k = static_cast<int64_t>(std::floor(p));
    const double fraction = p - static_cast<double>(k);
    const float a = k < length ? value_at(k) : 0.0f;
    // The next value only matters when the position lies past k.
    const float b = fraction == 0.0 ? a : (k + 1 < length ? value_at(k + 1) : a);
    out[i] = static_cast<float>(a + (b - a) * fraction);
  }
  return out;
}

}  // namespace tavrin::chat::media
