// The desktop side of the Office and media workers: this executable started again in the worker mode,
// the document on its standard input, the text or the MediaOutput from its standard output, and each
// exit status turned into the error text the callers classify.
//
//   auto output = convert_media_via_worker({}, "gif", bytes);  // MediaOutput, or "Media exceeds processing limits"
//
// Each call names the program whose worker modes run; an empty path is this executable. A host whose own
// executable has no worker modes (a test) hands in the program's path, in the call's record or in a
// WorkerProgram kept with the application.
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

// The program the worker modes run from, for a host to keep with the application; an empty path is this
// executable.
struct WorkerProgram {
  std::filesystem::path path;
};

// `program`, or this executable when it is empty.
[[nodiscard]] Result<std::filesystem::path> worker_program(const std::filesystem::path& program);

// The text of an Office document of `kind` (lower case), from `program`'s worker.
[[nodiscard]] Result<std::string> extract_office_text(const std::filesystem::path& program, std::string_view kind,
                                                      std::string_view content);

// At most `preview_limit` bytes (1 to 32 MiB) of a PDF's text, from `program`'s worker.
[[nodiscard]] Result<web::PdfText> pdf_text_preview(const std::filesystem::path& program, std::string_view content,
                                                    uint64_t preview_limit);

// The worker's document read back: `images` required, `audio_wav` a string or null (absent: null).
[[nodiscard]] Result<MediaOutput> parse_media_output(std::string_view text);

// The prepared form of a media attachment whose canonical extension is `extension`, from `program`'s worker.
[[nodiscard]] Result<MediaOutput> convert_media_via_worker(const std::filesystem::path& program,
                                                           std::string_view extension, std::string_view content,
                                                           const platform::WorkerWatchLimits& limits = {});

}  // namespace tavrin::chat
