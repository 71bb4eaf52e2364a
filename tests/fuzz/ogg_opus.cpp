// A voice message from a chat through the media worker's Ogg Opus path: pages and packets through
// libogg, the Opus head read here, the packets through libopus, then the 16 kHz WAV file. The decoder
// keeps to one stream of one or two channels and the length limit; the result is one WAV file of 16 kHz
// mono samples (a 44-byte header and whole samples) or one of the exit statuses. With an odd first byte
// every page's checksum is made right first, so that changed pages get past libogg to our reading.
#include "chat/media/audio.hpp"
#include "chat/media/media_worker.hpp"
#include "fuzz/media_outcome.hpp"

namespace media = tavrin::chat::media;

namespace {

// Ogg's CRC-32: polynomial 0x04c11db7, not reflected, starting from 0, over the page with its checksum
// field zeroed.
std::uint32_t ogg_crc(std::string_view page) {
  std::uint32_t crc = 0;
  for (const char c : page) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

void fix_page_checksums(std::string& bytes) {
  for (std::size_t at = bytes.find("OggS"); at != std::string::npos && bytes.size() - at >= 27;
       at = bytes.find("OggS", at + 1)) {
    const std::size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    if (bytes.size() - at < 27 + segments) break;
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) length += static_cast<unsigned char>(bytes[at + 27 + i]);
    if (bytes.size() - at < length) break;
    for (std::size_t i = 22; i < 26; ++i) bytes[at + i] = 0;
    const std::uint32_t crc = ogg_crc(std::string_view(bytes).substr(at, length));
    for (std::size_t i = 0; i < 4; ++i) bytes[at + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
}

}  // namespace

TAVRIN_FUZZ_TARGET(ogg_opus) {
  if (size == 0) return 0;
  std::string input(tavrin::fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 1) fix_page_checksums(input);
  const std::string_view bytes = input;
  auto decoded = media::decode_ogg_opus(bytes);
  if (decoded) {
    FUZZ_CHECK(decoded->rate == 48'000);
  } else {
    const int status = decoded.error();
    FUZZ_CHECK(status == media::kInvalid || status == media::kUnsupported || status == media::kOverLimits);
  }

  auto converted = media::convert_attachment_media("ogg", bytes);
  if (converted) FUZZ_CHECK(decoded.has_value());
  tavrin::fuzz::check_audio_outcome(converted);
  return 0;
}
