// Extraction workers: untrusted documents (PDF, HTML, Office, media) are parsed in a fresh instance of
// this executable started in a worker mode, never in the desktop process.
//
// Child side: each `run_*_worker_mode` recognises its own flag among the arguments after the program
// path and answers the process's exit status, or nothing when the command line is not its mode.
//
// Launcher side: `run_extraction_worker` writes the input to the child's standard input, collects its
// standard output, watches it for time, memory and output size, and turns every failure into one error
// text. It blocks the calling thread for up to the worker's time limit.
//
//   auto text = pdf_text_preview(bytes, 80'000);  // {text, truncated} or the error text
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::app {

std::optional<int> run_pdf_worker_mode(std::span<const std::string> args);
std::optional<int> run_html_worker_mode(std::span<const std::string> args);
std::optional<int> run_office_worker_mode(std::span<const std::string> args);
std::optional<int> run_media_worker_mode(std::span<const std::string> args);

// Exit codes shared by every worker process.
inline constexpr int kWorkerMalformed = 64;
inline constexpr int kWorkerPanicked = 69;
inline constexpr int kWorkerIoFailure = 70;

inline constexpr uint64_t kPdfExtractionInputLimit = 52'428'800;
inline constexpr uint64_t kPdfExtractionOutputLimit = 33'554'432;
inline constexpr uint64_t kHtmlExtractionLimit = 8'388'608;
inline constexpr uint64_t kOfficeExtractionInputLimit = 26'214'400;
inline constexpr uint64_t kMediaExtractionOutputLimit = 16'777'216;

// One kind of extraction work.
struct ExtractionWorkerSpec {
  std::string label;      // "PDF", "HTML", "Office", "Media": starts every message of the exchange
  std::string mode_flag;  // the child's first argument
  uint64_t output_limit = 0;
  // The kind's reading of the exit status: an error text, or nothing when the status is accepted.
  std::function<std::optional<std::string>(uint32_t)> failure;
};

ExtractionWorkerSpec pdf_worker_spec(std::optional<uint64_t> preview_limit);
ExtractionWorkerSpec html_worker_spec();
ExtractionWorkerSpec office_worker_spec();
ExtractionWorkerSpec media_worker_spec();

struct WorkerOutput {
  uint32_t exit_code = 0;
  std::string text;
};

// Errors carry the exchange's text alone (no context chain).
[[nodiscard]] Result<WorkerOutput> run_extraction_worker(const ExtractionWorkerSpec& spec,
                                                         const std::filesystem::path& executable,
                                                         std::string_view input,
                                                         const std::vector<std::string>& further_args,
                                                         const platform::WorkerWatchLimits& limits = {});

// "exit code: 65", or for a crash status "exit code: 0x80000009".
std::string worker_exit_code_text(uint32_t exit_code);

std::optional<std::string> pdf_worker_failure(uint32_t exit_code, bool preview_requested);
std::optional<std::string> html_worker_failure(uint32_t exit_code);
std::optional<std::string> office_worker_failure(uint32_t exit_code);
std::optional<std::string> media_worker_failure(uint32_t exit_code);

// The Markdown of an HTML page, from the HTML worker.
[[nodiscard]] Result<WorkerOutput> convert_html_in_worker(std::string_view html);

struct PdfText {
  std::string text;
  bool truncated = false;  // the preview stopped at its limit
};

// The text of a PDF from the worker in `executable`: whole (up to 32 MiB) or, with `preview`, at most
// `preview_limit` bytes.
[[nodiscard]] Result<PdfText> extract_pdf_text(const std::filesystem::path& executable, std::string_view content,
                                               bool preview, uint64_t preview_limit);
// At most `preview_limit` bytes (1 to 32 MiB) of a PDF's text, from this executable's worker.
[[nodiscard]] Result<PdfText> pdf_text_preview(std::string_view content, uint64_t preview_limit);

// The text of an Office document of `kind` ("docx", "pptx" or "xlsx"), from this executable's worker.
[[nodiscard]] Result<std::string> extract_office_text(std::string_view kind, std::string_view content);

// The prepared form of a media attachment with file extension `extension`, from this executable's worker.
[[nodiscard]] Result<nlohmann::json> convert_media_via_worker(std::string_view extension, std::string_view content);

}  // namespace tavrin::app
