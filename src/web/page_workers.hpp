// The HTML and PDF extraction workers seen from the launching side: the program's own executable in its
// worker mode reads the document on standard input and answers its text, and each kind reads the
// worker's exit status into a sentence.
//
//   Result<std::string> markdown = extract_html_text(page.body);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/worker_exchange.hpp"

namespace tavrin::web {

inline constexpr uint64_t kPdfExtractionInputLimit = 52'428'800;
inline constexpr uint64_t kPdfExtractionOutputLimit = 33'554'432;
inline constexpr uint64_t kHtmlExtractionLimit = 8'388'608;

std::optional<std::string> pdf_worker_failure(uint32_t exit_code, bool preview_requested);
std::optional<std::string> html_worker_failure(uint32_t exit_code);
platform::ExtractionWorkerSpec pdf_worker_spec(std::optional<uint64_t> preview_limit);
platform::ExtractionWorkerSpec html_worker_spec();

// The executable the workers run: this program (or the test builds' stand-in), or the reason it is unknown.
Result<std::filesystem::path> page_worker_executable();

// The HTML worker's exchange for a page (at most 8 MiB in, 8 MiB out): its exit code and Markdown.
[[nodiscard]] Result<platform::WorkerOutput> convert_html_in_worker(std::string_view html);
// The Markdown of an HTML page from the HTML worker.
[[nodiscard]] Result<std::string> extract_html_text(std::string_view html);

struct PdfText {
  std::string text;
  bool truncated = false;  // the preview stopped at its limit
};

// The text of a PDF from the worker in `executable`: whole (up to 32 MiB) or, with `preview`, at most
// `preview_limit` bytes.
[[nodiscard]] Result<PdfText> extract_pdf_text(const std::filesystem::path& executable, std::string_view content,
                                               bool preview, uint64_t preview_limit);
// The whole text of a PDF (no preview limit) from this program's worker.
[[nodiscard]] Result<std::string> extract_pdf_text(std::string_view content);

// The first page of a PDF drawn 2550 pixels wide, as the bytes of a greyscale PGM image, from the
// rendering worker in `executable`.
[[nodiscard]] Result<std::string> render_pdf_first_page(const std::filesystem::path& executable, std::string_view content);

}  // namespace tavrin::web
