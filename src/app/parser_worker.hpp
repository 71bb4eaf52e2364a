// Extraction workers: untrusted documents (PDF, HTML, Office, media) are parsed in a fresh instance of
// this executable started in a worker mode, never in the desktop process.
//
// Child side: each `run_*_worker_mode` recognises its own flag among the arguments after the program
// path and answers the process's exit status, or nothing when the command line is not its mode.
//
// Launcher side: `run_extraction_worker` (platform/worker_exchange.hpp) with each kind's reading of the
// exit status.
//
//   auto text = pdf_text_preview({}, bytes, 80'000);  // {text, truncated} or the error text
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

#include "chat/attachment_media.hpp"
#include "core/error.hpp"
#include "platform/process_tree.hpp"
#include "platform/worker_exchange.hpp"
#include "web/page_workers.hpp"

namespace tavrin::app {

std::optional<int> run_pdf_worker_mode(std::span<const std::string> args);
// "--render-pdf=1": the first page of a PDF as an image (app/pdf.hpp).
std::optional<int> run_pdf_render_worker_mode(std::span<const std::string> args);
std::optional<int> run_html_worker_mode(std::span<const std::string> args);
std::optional<int> run_office_worker_mode(std::span<const std::string> args);
std::optional<int> run_media_worker_mode(std::span<const std::string> args);

// Exit codes shared by every worker process.
inline constexpr int kWorkerMalformed = 64;
inline constexpr int kWorkerPanicked = 69;
inline constexpr int kWorkerIoFailure = 70;

using chat::kOfficeExtractionInputLimit;
inline constexpr uint64_t kMediaExtractionOutputLimit = 16'777'216;

// The launcher and the HTML and PDF kinds live below this library, where the web page reader uses them.
using platform::ExtractionWorkerSpec;
using platform::run_extraction_worker;
using platform::worker_exit_code_text;
using platform::WorkerOutput;
using web::convert_html_in_worker;
using web::extract_html_text;
using web::extract_pdf_text;
using web::html_worker_failure;
using web::html_worker_spec;
using web::kHtmlExtractionLimit;
using web::kPdfExtractionInputLimit;
using web::kPdfExtractionOutputLimit;
using web::pdf_worker_failure;
using web::pdf_worker_spec;
using web::PdfText;

// The Office and media kinds belong to the chat attachments.
using chat::convert_media_via_worker;
using chat::extract_office_text;
using chat::media_worker_failure;
using chat::media_worker_spec;
using chat::office_worker_failure;
using chat::office_worker_spec;

using chat::pdf_text_preview;


}  // namespace tavrin::app
