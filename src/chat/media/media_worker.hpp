// The media conversion worker's body: the attachment's bytes arrive on standard input, one JSON
// document, the MediaOutput, leaves on standard output, and the exit status tells the class of
// failure. Still images are checked by a full decode, animations and videos become up to four JPEG
// frames, audio becomes a 16 kHz mono 16-bit WAV file.
//
//   auto converted = convert_attachment_media("gif", bytes);  // MediaOutput, or 65/66/67/70
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::chat::media {

// Exit statuses of a conversion.
inline constexpr int kInvalid = 65;      // not valid media of its kind
inline constexpr int kUnsupported = 66;  // a kind, codec or layout that is not handled
inline constexpr int kOverLimits = 67;   // a size, duration, frame, pixel or output limit
inline constexpr int kInternal = 70;     // reading, building or writing the result failed

inline constexpr uint64_t kMaxOutputBytes = 16'777'216;
// The most memory a still image's decoder may take for its pixels (or a JPEG's coefficients).
inline constexpr uint64_t kMaxImageAllocation = 301'989'888;

struct MediaOutput {
  std::vector<std::string> images;       // base64 JPEG, one per sampled frame
  std::optional<std::string> audio_wav;  // base64 WAV for audio
};

template <class T>
using Converted = std::expected<T, int>;

// Compact JSON with the keys in the order "images", "audio_wav".
std::string media_output_json(const MediaOutput& output);

// Dispatch on the canonical lower-case extension, compared exactly.
Converted<MediaOutput> convert_attachment_media(std::string_view extension, std::string_view bytes);

// The still-image check of png, jpg and webp (the format comes from the content): a full decode.
Converted<MediaOutput> check_still_image(std::string_view bytes);

// Samples at `rate` to the 16 kHz WAV file of the output; 67 for a rate of 0 or more than the audio
// length limit, 65 for a sample that is not a finite number.
Converted<MediaOutput> wav_output(std::span<const float> samples, uint32_t rate);
// The 44-byte-header PCM WAV file of 16 kHz mono samples, each clamped to [-1, 1] and scaled by 32767.
Converted<std::string> write_wav_16k(std::span<const float> samples);

// The worker body: the status, nothing on success.
std::optional<int> run_media_worker(std::string_view extension);

}  // namespace tavrin::chat::media
