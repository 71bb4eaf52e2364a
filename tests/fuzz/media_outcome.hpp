// What every conversion of the media worker ends in: a result within the output limit, or one of its
// exit statuses.
#pragma once

#include "chat/media/media_worker.hpp"
#include "core/encoding.hpp"
#include "fuzz/fuzz_target.hpp"

namespace tavrin::fuzz {

// A frames result holds one to four images and no audio.
inline void check_frames_outcome(const chat::media::Converted<chat::media::MediaOutput>& converted) {
  namespace media = chat::media;
  if (converted) {
    FUZZ_CHECK(!converted->images.empty() && converted->images.size() <= 4);
    FUZZ_CHECK(!converted->audio_wav);
    FUZZ_CHECK(media::media_output_json(*converted).size() <= media::kMaxOutputBytes);
  } else {
    const int status = converted.error();
    FUZZ_CHECK(status == media::kInvalid || status == media::kUnsupported || status == media::kOverLimits ||
               status == media::kInternal);
  }
}

// An audio result is one WAV file of whole 16-bit samples and no images.
inline void check_audio_outcome(const chat::media::Converted<chat::media::MediaOutput>& converted) {
  namespace media = chat::media;
  if (converted) {
    FUZZ_CHECK(converted->images.empty() && converted->audio_wav);
    FUZZ_CHECK(media::media_output_json(*converted).size() <= media::kMaxOutputBytes);
    auto wav = base64_decode(*converted->audio_wav);
    FUZZ_CHECK(wav && wav->size() >= 44 && (wav->size() - 44) % 2 == 0);
  } else {
    const int status = converted.error();
    FUZZ_CHECK(status == media::kInvalid || status == media::kUnsupported || status == media::kOverLimits ||
               status == media::kInternal);
  }
}

}  // namespace tavrin::fuzz
