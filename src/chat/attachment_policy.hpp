// The built-in attachment policy: the limits every attachment path (saving, text extraction, media
// preparation) applies.
#pragma once

#include <cstdint>

namespace tavrin::chat {

struct AttachmentPolicy {
  uint64_t max_bytes = 10'485'760;     // largest accepted attachment
  uint64_t max_text_bytes = 524'288;  // most bytes of text extracted from one attachment
  uint64_t max_audio_seconds = 120;   // longest audio attachment transcribed
};

const AttachmentPolicy& builtin_attachment_policy();

}  // namespace tavrin::chat
