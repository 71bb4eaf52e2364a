#include "chat/media/media_worker.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <stb/stb_image.h>
#include <webp/decode.h>

#include "chat/attachment_policy.hpp"
#include "chat/media/audio.hpp"
#include "chat/media/frames.hpp"
#include "chat/media/mp4.hpp"
#include "core/encoding.hpp"
#include "platform/worker_stdio.hpp"
#include "web/image_info.hpp"

namespace tavrin::chat::media {
namespace {

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

Converted<MediaOutput> check_webp(std::string_view bytes) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(as_bytes(bytes).data(), bytes.size(), &width, &height)) return std::unexpected(kInvalid);
  if (!image_dimensions_fit(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) return std::unexpected(kOverLimits);
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxImageAllocation) return std::unexpected(kOverLimits);
  uint8_t* pixels = WebPDecodeRGBA(as_bytes(bytes).data(), bytes.size(), &width, &height);
  if (!pixels) return std::unexpected(kInvalid);
  WebPFree(pixels);
  return MediaOutput{};
}

uint32_t be(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The dimensions a PNG header declares, read before the decoder so that a size over its limit is told
// apart from damage (the decoder reports both alike).
std::optional<std::pair<uint64_t, uint64_t>> declared_png_size(std::string_view b) {
  if (b.size() >= 24 && b.starts_with(kPngSignature) && b.substr(12, 4) == "IHDR") {
    return std::pair<uint64_t, uint64_t>{be(b, 16, 4), be(b, 20, 4)};
  }
  return std::nullopt;
}

// Whether every chunk of a PNG (the first one may be Apple's CgBI before IHDR) holds no more bytes than
// the file has left. stb grows its buffer for a
// chunk to the length the chunk claims before reading it: a few bytes claiming 2 GiB would cost 2 GiB,
// and past that its size doubling wraps to 0 and never ends.
bool png_chunks_fit(std::string_view b) {
  std::size_t at = 8;
  while (at + 8 <= b.size()) {
    const uint64_t length = be(b, at, 4);
    if (length + 12 > b.size() - at) return false;
    const bool end = b.substr(at + 4, 4) == "IEND";
    at += 12 + static_cast<std::size_t>(length);
    if (end) break;
  }
  return true;
}

}  // namespace

std::string media_output_json(const MediaOutput& output) {
  // Base64 needs no escaping, so the document is put together directly, in its key order.
  std::string json = "{\"images\":[";
  for (size_t i = 0; i < output.images.size(); ++i) {
    if (i) json += ',';
    json += '"';
    json += output.images[i];
    json += '"';
  }
  json += "],\"audio_wav\":";
  if (output.audio_wav) {
    json += '"';
    json += *output.audio_wav;
    json += '"';
  } else {
    json += "null";
  }
  json += '}';
  return json;
}

Converted<MediaOutput> check_still_image(std::string_view bytes) {
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return check_webp(bytes);
  // JPEG through libjpeg: stb's JPEG decoder meets damaged files with undefined behaviour.
  if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == 0xFF) {
    if (auto failed = jpeg_decode_failure(bytes)) return std::unexpected(*failed);
    return MediaOutput{};
  }
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::unexpected(kOverLimits);
  const auto* data = as_bytes(bytes).data();
  const int length = static_cast<int>(bytes.size());
  if (auto declared = declared_png_size(bytes); declared && !image_dimensions_fit(declared->first, declared->second)) {
    return std::unexpected(kOverLimits);
  }
  if (bytes.starts_with(kPngSignature) && !png_chunks_fit(bytes)) return std::unexpected(kInvalid);
  // PNG from here (JPEG went to libjpeg above), a side over the limit refused as the header is read, before
  // any allocation.
  auto header = web::png_or_jpeg_header(bytes, static_cast<int>(kMaxSide));
  if (!header) return std::unexpected(kInvalid);
  int width = header->width;
  int height = header->height;
  int channels = header->channels;
  if (!image_dimensions_fit(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) return std::unexpected(kOverLimits);
  const uint64_t bytes_per_channel = stbi_is_16_bit_from_memory(data, length) ? 2 : 1;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(channels) * bytes_per_channel >
      kMaxImageAllocation) {
    return std::unexpected(kOverLimits);
  }
  stbi_uc* pixels = bytes_per_channel == 2
                        ? reinterpret_cast<stbi_uc*>(stbi_load_16_from_memory(data, length, &width, &height, &channels, 0))
                        : stbi_load_from_memory(data, length, &width, &height, &channels, 0);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    if (reason && (std::strstr(reason, "too large") || std::strstr(reason, "outofmem"))) return std::unexpected(kOverLimits);
    return std::unexpected(kInvalid);
  }
  stbi_image_free(pixels);
  return MediaOutput{};
}

Converted<std::string> write_wav_16k(std::span<const float> samples) {
  const uint64_t data_size = static_cast<uint64_t>(samples.size()) * 2;
  if (data_size + 36 > std::numeric_limits<uint32_t>::max()) return std::unexpected(kInternal);
  std::string wav;
  wav.reserve(static_cast<size_t>(44 + data_size));
  wav += "RIFF";
  put_le(wav, static_cast<uint32_t>(36 + data_size), 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);
  put_le(wav, 1, 2);
  put_le(wav, 16'000, 4);
  put_le(wav, 32'000, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, static_cast<uint32_t>(data_size), 4);
  wav.resize(static_cast<size_t>(44 + data_size));
  char* out = wav.data() + 44;
  for (float s : samples) {
    if (!std::isfinite(s)) return std::unexpected(kInvalid);
    const float clamped = std::clamp(s, -1.0f, 1.0f);
    const auto value = static_cast<uint16_t>(static_cast<int16_t>(static_cast<double>(clamped) * 32767.0));
    *out++ = static_cast<char>(value & 0xFF);
    *out++ = static_cast<char>(value >> 8);
  }
  return wav;
}

Converted<MediaOutput> wav_output(std::span<const float> samples, uint32_t rate) {
  if (rate == 0) return std::unexpected(kOverLimits);
  const uint64_t seconds = builtin_attachment_policy().max_audio_seconds;
  if (static_cast<uint64_t>(samples.size()) > static_cast<uint64_t>(rate) * seconds) {
    return std::unexpected(kOverLimits);
  }
  const std::vector<float> resampled = resample_to_16k(samples, rate);
  auto wav = write_wav_16k(resampled);
  if (!wav) return std::unexpected(wav.error());
  MediaOutput output;
  output.audio_wav = base64_encode(as_bytes(*wav));
  return output;
}

Converted<MediaOutput> convert_attachment_media(std::string_view extension, std::string_view bytes) {
  if (extension == "png" || extension == "jpg" || extension == "webp") return check_still_image(bytes);
  if (extension == "gif") return gif_frames(bytes);
  if (extension == "mp4") return mp4_frames(bytes);
  if (extension == "m4a") {
    auto movie = read_mp4(bytes);
    if (!movie) return std::unexpected(kInvalid);
    if (movie->tracks.empty()) return std::unexpected(kUnsupported);
    for (const Mp4Track& track : movie->tracks) {
      if (track.handler != "soun") return std::unexpected(kUnsupported);
    }
  }
  if (extension == "mp3" || extension == "wav" || extension == "flac" || extension == "m4a") {
    auto decoded = decode_audio_samples(bytes);
    if (!decoded) {
      return std::unexpected(decoded.error().what().find("2 minutes") != std::string::npos ? kOverLimits : kInvalid);
    }
    return wav_output(decoded->samples, decoded->rate);
  }
  if (extension == "ogg") {
    auto decoded = decode_ogg_opus(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    return wav_output(decoded->samples, decoded->rate);
  }
  return std::unexpected(kUnsupported);
}

std::optional<int> run_media_worker(std::string_view extension) {
  const uint64_t max_bytes = builtin_attachment_policy().max_bytes;
  auto input = platform::read_stdin_capped(max_bytes + 1);
  if (!input) return kInternal;
  if (input->size() > max_bytes) return kOverLimits;
  auto converted = convert_attachment_media(extension, *input);
  if (!converted) return converted.error();
  std::string json;
  try {
    json = media_output_json(*converted);
  } catch (const std::bad_alloc&) {
    return kInternal;
  }
  if (json.size() > kMaxOutputBytes) return kOverLimits;
  if (!platform::write_stdout_all(json)) return kInternal;
  return std::nullopt;
}

}  // namespace tavrin::chat::media
