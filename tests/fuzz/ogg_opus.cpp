// A voice message from a chat through the media worker's Ogg Opus path: pages and packets through
// libogg, the Opus head read here, the packets through libopus, then the 16 kHz WAV file. The decoder
// keeps to one stream of one or two channels and the length limit; the result is one WAV file of 16 kHz
// mono samples (a 44-byte header and whole samples) or one of the exit statuses.
#include "chat/media/audio.hpp"
#include "chat/media/media_worker.hpp"
#include "core/encoding.hpp"
#include "fuzz/fuzz_target.hpp"

namespace media = tavrin::chat::media;

TAVRIN_FUZZ_TARGET(ogg_opus) {
  const std::string_view bytes = tavrin::fuzz::as_text(data, size);
  auto decoded = media::decode_ogg_opus(bytes);
  if (decoded) {
    FUZZ_CHECK(decoded->rate == 48'000);
  } else {
    const int status = decoded.error();
    FUZZ_CHECK(status == media::kInvalid || status == media::kUnsupported || status == media::kOverLimits);
  }

  auto converted = media::convert_attachment_media("ogg", bytes);
  if (converted) {
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(converted->images.empty() && converted->audio_wav);
    FUZZ_CHECK(media::media_output_json(*converted).size() <= media::kMaxOutputBytes);
    auto wav = tavrin::base64_decode(*converted->audio_wav);
    FUZZ_CHECK(wav && wav->size() >= 44 && (wav->size() - 44) % 2 == 0);
  } else {
    const int status = converted.error();
    FUZZ_CHECK(status == media::kInvalid || status == media::kUnsupported || status == media::kOverLimits ||
               status == media::kInternal);
  }
  return 0;
}
