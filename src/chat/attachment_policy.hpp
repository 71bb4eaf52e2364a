// The built-in attachment policy: which files may be attached and how large they may be, read by every
// attachment path (saving, text extraction, media preparation, transcription, channel downloads); and
// the preparation gate, the process-wide limit of two attachment operations at once.
//
//   const AttachmentFormat* row = format_for_mime_type("Text/Plain; charset=utf-8");  // the txt row
//   PreparationPermit permit = co_await acquire_preparation_permit();  // held until it goes away
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::chat {

struct AttachmentFormat {
  std::string extension;                // canonical, lower case, without the dot
  std::vector<std::string> extensions;  // every extension that selects the row
  std::vector<std::string> mime_types;
  std::string category;  // "image", "document", "text", "audio", "animation"
  bool desktop = false;
  bool fallback = false;
};

struct AttachmentPolicy {
  uint32_t version = 0;
  uint64_t max_files = 0;
  uint64_t max_bytes = 0;
  uint64_t max_audio_seconds = 0;
  uint64_t max_text_bytes = 0;
  std::vector<AttachmentFormat> formats;
};

// The built-in document as text, and its reading (exposed so its rules are testable).
std::string_view builtin_attachment_policy_json();
[[nodiscard]] Result<AttachmentPolicy> parse_attachment_policy(std::string_view text);

// Parsed once per process; the same read-only value afterwards.
const AttachmentPolicy& builtin_attachment_policy();

// The first row one of whose extensions equals `extension` (ASCII case ignored; no leading dot).
const AttachmentFormat* format_for_extension(std::string_view extension);
// The first row naming the MIME type, compared without its parameters and surrounding white space.
const AttachmentFormat* format_for_mime_type(std::string_view mime_type);

// The text itself when it fits `budget` bytes, else whole characters within `budget` - 13 bytes and
// "\n\n[truncated]".
std::string truncate_text_to_bytes(std::string_view text, uint64_t budget);
std::string truncate_to_max_text_bytes(std::string_view text);

// One of the two permits of the preparation gate; dropping it (or reset()) returns it.
class PreparationPermit {
 public:
  struct Gate;
  PreparationPermit() = default;
  explicit PreparationPermit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  PreparationPermit(PreparationPermit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  PreparationPermit& operator=(PreparationPermit&& other) noexcept;
  PreparationPermit(const PreparationPermit&) = delete;
  PreparationPermit& operator=(const PreparationPermit&) = delete;
  ~PreparationPermit() { reset(); }
  void reset();
  bool held() const { return gate_ != nullptr; }
  // The permit as a shared handle: returned once the last copy goes away.
  std::shared_ptr<void> share() &&;

 private:
  std::shared_ptr<Gate> gate_;
};

// Waiters are served in arrival order; the wait has no time limit.
Task<PreparationPermit> acquire_preparation_permit();
// Nothing (no permit taken) when `cancel` fires first.
Task<std::optional<PreparationPermit>> acquire_preparation_permit_or_cancel(CancelToken cancel);
// Permits free right now (for tests and diagnostics).
int preparation_permits_available();

}  // namespace tavrin::chat
