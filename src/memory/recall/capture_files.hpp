// The one reader of the timeline's capture files (screenshots, audio chunks): a sealed file opens with the
// device file key; a plain file left by an earlier version is sealed in place first, but only inside the
// capture root (<profile>/timeline/data), so a recorded path never makes us rewrite a file elsewhere. The
// database's folder inside that root (.db) is refused outright, as if outside it.
// Blocking: callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/wire/secret_bytes.hpp"

namespace tavrin::memory::recall {

// The capture root of the signed-in account.
[[nodiscard]] Result<std::filesystem::path> capture_root();

// The plain bytes, or one of the protected read's texts ("Cannot read local file", ...), "Capture root
// unavailable", "Capture unavailable", "Capture is outside the current storage root", or the sealing's.
[[nodiscard]] Result<SecretBytes> read_capture_file(const std::filesystem::path& path,
                                                   const std::function<Result<std::filesystem::path>()>& root = capture_root);

// The clip length of a chunk's WAV content (44-byte header, 16-bit mono): 0 unless "RIFF"/"WAVE" with a
// sample rate.
std::int64_t wav_duration_ms(ByteView bytes);

}  // namespace tavrin::memory::recall
