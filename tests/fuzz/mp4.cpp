// A video from a chat through the media worker's MP4 path: the box reader, the sample table walk and
// the H.264 frames. However the boxes lie, the reader keeps every table within the bytes that are there,
// the samples it hands the decoder lie inside the file, and the conversion ends in a result of at most
// four frames or one of its exit statuses.
#include "chat/media/media_worker.hpp"
#include "chat/media/mp4.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/media_outcome.hpp"

namespace media = tavrin::chat::media;

TAVRIN_FUZZ_TARGET(mp4) {
  const std::string_view bytes = tavrin::fuzz::as_text(data, size);

  if (auto movie = media::read_mp4(bytes)) {
    for (const media::Mp4Track& track : movie->tracks) {
      // Every entry of a table took at least four bytes of the file.
      FUZZ_CHECK(track.sizes.size() <= size / 4);
      FUZZ_CHECK(track.chunk_offsets.size() <= size / 4);
      FUZZ_CHECK(track.time_to_sample.size() <= size / 8);
      FUZZ_CHECK(track.composition.size() <= size / 8);
      FUZZ_CHECK(track.chunk_runs.size() <= size / 12);
      FUZZ_CHECK(track.avc_config.size() <= size);
      for (const int nal_length_size : {1, 2, 4}) {
        if (auto samples = media::mp4_video_samples(track, bytes, nal_length_size)) {
          for (const media::Mp4Sample& sample : *samples) {
            FUZZ_CHECK(sample.offset <= size && sample.size <= size - sample.offset);
          }
        } else {
          FUZZ_CHECK(samples.error() == media::kInvalid);
        }
      }
    }
  } else {
    FUZZ_CHECK(movie.error() == media::kInvalid);
  }

  auto converted = media::convert_attachment_media("mp4", bytes);
  tavrin::fuzz::check_frames_outcome(converted);
  return 0;
}
