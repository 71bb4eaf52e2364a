// The media worker's still-image check (PNG, JPEG, WebP, told apart by their content), fed any bytes:
// the check ends with no output at all or one of the statuses for damage and for limits, and never
// decodes more pixels than the image limits allow.
#include "chat/media/media_worker.hpp"
#include "fuzz/fuzz_target.hpp"

namespace media = tavrin::chat::media;

TAVRIN_FUZZ_TARGET(still_image) {
  const auto checked = media::check_still_image(tavrin::fuzz::as_text(data, size));
  if (checked) {
    FUZZ_CHECK(checked->images.empty() && !checked->audio_wav);
  } else {
    FUZZ_CHECK(checked.error() == media::kInvalid || checked.error() == media::kOverLimits);
  }
  return 0;
}
