// A voice or music file sent to a chat as .m4a, through the media worker's path for it: the MP4 boxes
// read here (every track must be sound), then the audio decoded by libavformat/libavcodec and resampled
// into a 16 kHz WAV file. The result is one WAV file of whole 16-bit mono samples within the output
// limit, or one of the worker's exit statuses.
#include "chat/media/media_worker.hpp"
#include "core/encoding.hpp"
#include "fuzz/fuzz_target.hpp"

namespace media = tavrin::chat::media;

TAVRIN_FUZZ_TARGET(m4a) {
  const std::string_view bytes = tavrin::fuzz::as_text(data, size);
  auto converted = media::convert_attachment_media("m4a", bytes);
  if (converted) {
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
