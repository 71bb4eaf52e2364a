// The WAV reader of audio that arrives from chats and dictation: decoded samples stay within the clip
// limits and in [-1, 1), and a clip written back out decodes to the same samples.
#include <cmath>

#include "fuzz/fuzz_target.hpp"
#include "models/asr/chunked.hpp"
#include "models/asr/client.hpp"
#include "models/asr/dictation.hpp"

TAVRIN_FUZZ_TARGET(wav) {
  namespace asr = tavrin::models::asr;
  const std::string_view wav = tavrin::fuzz::as_text(data, size);
  auto samples = asr::decode_dictation_wav(wav);
  if (!samples) return 0;
  FUZZ_CHECK(samples->size() <= 496'000);
  for (float sample : *samples) FUZZ_CHECK(sample >= -1.0f && sample < 1.0f);
  (void)asr::dictation_has_speech(*samples);

  // Written at full scale, a sample of the decoder comes back as it went (x/32768 * 32767 truncates to x
  // for every x but -32768, which the encoder clamps to -32767).
  const std::string written = asr::encode_wav_pcm16(*samples, 16000);
  auto again = asr::decode_dictation_wav(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == samples->size());
  for (std::size_t k = 0; k < samples->size(); ++k) {
    FUZZ_CHECK(std::fabs((*again)[k] - (*samples)[k]) <= 2.0f / 32768.0f);
  }
  return 0;
}
