// The desktop side of the Office and media workers: this executable started again in the worker mode,
// the document on its standard input, the text or the MediaOutput from its standard output, and each
// exit status turned into the error text the callers classify.
//
//   auto output = convert_media_via_worker("gif", bytes);  // MediaOutput, or "Media exceeds processing limits"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chat/media/media_worker.hpp"
#include "core/error.hpp"
#include "platform/worker_exchange.hpp"
#include "web/page_workers.hpp"

namespace tavrin::chat {

using media::MediaOutput;

inline constexpr uint64_t kOfficeExtractionInputLimit = 26'214'400;

platform::ExtractionWorkerSpec office_worker_spec();
platform::ExtractionWorkerSpec media_worker_spec();
std::optional<std::string> office_worker_failure(uint32_t exit_code);
std::optional<std::string> media_worker_failure(uint32_t exit_code);

// The Office kind of a file name: "docx", "pptx" or "xlsx" when the text after its last dot is one of
// them in any ASCII case.
std::optional<std::string> office_kind_for_filename(std::string_view filename);

// The text of an Office document of `kind` (lower case), from `executable`'s worker.
[[nodiscard]] Result<std::string> extract_office_text(const std::filesystem::path& executable, std::string_view kind,
                                                      std::string_view content);
[[nodiscard]] Result<std::string> extract_office_text(std::string_view kind, std::string_view content);

// At most `preview_limit` bytes (1 to 32 MiB) of a PDF's text, from the worker program.
[[nodiscard]] Result<web::PdfText> pdf_text_preview(std::string_view content, uint64_t preview_limit);

// The worker's document read back: `images` required, `audio_wav` a string or null (absent: null).
[[nodiscard]] Result<MediaOutput> parse_media_output(std::string_view text);

// The prepared form of a media attachment whose canonical extension is `extension`.
[[nodiscard]] Result<MediaOutput> convert_media_via_worker(const std::filesystem::path& executable,
                                                           std::string_view extension, std::string_view content,
                                                           const platform::WorkerWatchLimits& limits = {});
[[nodiscard]] Result<MediaOutput> convert_media_via_worker(std::string_view extension, std::string_view content);

// The program the worker modes run from: this executable, or for tests whose own executable has no
// worker modes, the one set here (an empty path restores this executable).
void set_worker_program_for_testing(std::filesystem::path program);
[[nodiscard]] Result<std::filesystem::path> worker_program();

}  // namespace tavrin::chat
