// An animation from a chat through the media worker's GIF path: giflib's records composited here onto
// the canvas, the sampled frames shrunk and encoded. Whatever the file claims about its screen and its
// frames, the conversion ends in at most four JPEG frames within the output limit or one of its exit
// statuses.
#include "chat/media/frames.hpp"
#include "chat/media/media_worker.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/media_outcome.hpp"

namespace media = tavrin::chat::media;

TAVRIN_FUZZ_TARGET(gif) {
  auto converted = media::convert_attachment_media("gif", tavrin::fuzz::as_text(data, size));
  tavrin::fuzz::check_frames_outcome(converted);
  return 0;
}
