// One stored attachment turned into a verified, typed and extracted record: its place inside the
// thread's attachment folder and its size checked, its real format recognised from its first bytes
// and reconciled with what the sender declared, its digest taken, and its text, JPEG frames or 16 kHz
// WAV produced through the worker processes. Every refusal is one of nine sentences for the sender.
//
//   auto prepared = prepare_attachment(std::move(request), cancel);  // blocking
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/attachment_policy.hpp"
#include "core/bytes.hpp"
#include "core/runtime.hpp"

namespace tavrin::chat {

enum class PreparationErrorKind : uint8_t {
  unsupported,
  mismatch,
  too_large,
  unreadable,
  over_limits,
  outside_storage,
  unavailable,
  transcription_unavailable,
  cancelled,
};

struct PreparationError {
  std::string message;
  PreparationErrorKind kind = PreparationErrorKind::unreadable;
  friend bool operator==(const PreparationError&, const PreparationError&) = default;
};

PreparationError preparation_error(PreparationErrorKind kind);
template <class T>
using Prepared = std::expected<T, PreparationError>;

enum class ExpectedKind : uint8_t { none, audio, animation };

struct PreparationRequest {
  std::string thread_id;
  std::string attachment_id;
  std::string path;
  std::string filename;
  std::optional<std::string> mime_type;
  ExpectedKind expected_kind = ExpectedKind::none;
  // Whose worker modes parse documents and media; empty: this executable.
  std::filesystem::path worker_program;
};

struct PreparedAttachment {
  std::string mime_type;
  std::string extension;
  std::string sha256;
  std::vector<std::filesystem::path> image_paths;
  std::vector<std::filesystem::path> derivative_paths;
  std::optional<std::string> extracted_text;
  uint64_t size = 0;
  uint8_t kind = 1;  // 0 image, 1 file, 2 audio, 3 no speech, 4 animation
  std::optional<Bytes> audio_wav;
};

Prepared<void> check_not_cancelled(const CancelToken& cancel);
// "unsupported" in the text: unsupported; a limit, size, count, time-out or memory: over_limits; else unreadable.
PreparationError classify_worker_error(std::string_view text);
// UTF-16 with its byte-order mark, or UTF-8 (an optional mark skipped), with no control characters
// other than tab, line feed and carriage return.
Prepared<std::string> decode_attachment_text(std::string_view bytes);
const AttachmentFormat* format_if_text(const AttachmentFormat* row);
[[nodiscard]] Result<Bytes> decode_base64_text(std::string text);

// The canonical extension the content is, judged by its first bytes with the declared format and the
// expected kind; unsupported, or the text decoder's error.
Prepared<std::string> detect_content_extension(std::string_view content, const AttachmentFormat* declared,
                                               ExpectedKind expected_kind);

// Blocks for the whole preparation, worker processes included.
Prepared<PreparedAttachment> prepare_attachment(PreparationRequest request, const CancelToken& cancel);

}  // namespace tavrin::chat
