// A voice or music file sent to a chat as .m4a, through the media worker's path for it: the MP4 boxes
// read here (every track must be sound), then the audio decoded by libavformat/libavcodec and resampled
// into a 16 kHz WAV file. The result is one WAV file of whole 16-bit mono samples within the output
// limit, or one of the worker's exit statuses.
#include "chat/media/media_worker.hpp"
#include "fuzz/media_outcome.hpp"

namespace media = tavrin::chat::media;

TAVRIN_FUZZ_TARGET(m4a) {
  const std::string_view bytes = tavrin::fuzz::as_text(data, size);
  tavrin::fuzz::check_audio_outcome(media::convert_attachment_media("m4a", bytes));
  return 0;
}
