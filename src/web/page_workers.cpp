#include "web/page_workers.hpp"

#include <vector>

#include "platform/system.hpp"
#include "web/fetch.hpp"

namespace tavrin::web {

std::optional<std::string> pdf_worker_failure(uint32_t exit_code, bool preview_requested) {
  switch (exit_code) {
    case 0: return std::nullopt;
    case 64: return "PDF worker protocol version is unsupported";
    case 65: return "PDF could not be parsed or decrypted";
    case 66: return "PDF Form XObject graph exceeds safe limits";
    case 67: return "PDF input limit exceeded";
    case 68: return "PDF text exceeds the 32 MiB output limit";
    case 69: return "PDF parser panicked";
    case 70: return "PDF worker I/O failed";
    case 71:
      if (preview_requested) return std::nullopt;
      break;
    default: break;
  }
  return platform::worker_terminated_text("PDF", exit_code);
}

std::optional<std::string> html_worker_failure(uint32_t exit_code) {
  switch (exit_code) {
    case 0: return std::nullopt;
    case 64: return "HTML worker protocol version is unsupported";
    case 65: return "HTML could not be converted to Markdown";
    case 66: return "HTML structure exceeds safe limits";
    case 67: return "HTML exceeds the 8 MiB extraction limit";
    case 68: return "HTML text exceeds the 8 MiB output limit";
    case 69: return "HTML parser panicked";
    case 70: return "HTML worker I/O failed";
    default: return platform::worker_terminated_text("HTML", exit_code);
  }
}

platform::ExtractionWorkerSpec pdf_worker_spec(std::optional<uint64_t> preview_limit) {
  const bool preview = preview_limit.has_value();
  return {"PDF", "--extract-pdf=1", preview_limit.value_or(kPdfExtractionOutputLimit),
          [preview](uint32_t code) { return pdf_worker_failure(code, preview); }};
}

platform::ExtractionWorkerSpec html_worker_spec() {
  return {"HTML", "--extract-html=1", kHtmlExtractionLimit, html_worker_failure};
}

Result<std::filesystem::path> page_worker_executable() {
  if (const PageFetchSeams* seams = page_fetch_seams(); seams && !seams->worker_executable.empty()) {
    return seams->worker_executable;
  }
  return platform::executable_for_child();
}

Result<platform::WorkerOutput> convert_html_in_worker(std::string_view html) {
  auto executable = page_worker_executable();
  if (!executable) return fail("Locate HTML worker: " + executable.error().what());
  if (html.size() > kHtmlExtractionLimit) return fail("HTML exceeds the 8 MiB extraction limit");
  return platform::run_extraction_worker(html_worker_spec(), *executable, html, {});
}

Result<std::string> extract_html_text(std::string_view html) {
  TAVRIN_ASSIGN_OR_RETURN(platform::WorkerOutput output, convert_html_in_worker(html));
  return std::move(output.text);
}

Result<PdfText> extract_pdf_text(const std::filesystem::path& executable, std::string_view content, bool preview,
                                 uint64_t preview_limit) {
  if (content.size() > kPdfExtractionInputLimit) return fail("PDF exceeds the 50 MiB extraction limit");
  std::vector<std::string> further;
  if (preview) further.push_back("--preview-bytes=" + std::to_string(preview_limit));
  const auto spec = pdf_worker_spec(preview ? std::optional<uint64_t>(preview_limit) : std::nullopt);
  TAVRIN_ASSIGN_OR_RETURN(platform::WorkerOutput output, platform::run_extraction_worker(spec, executable, content, further));
  return PdfText{std::move(output.text), preview && output.exit_code == 71};
}

Result<std::string> render_pdf_first_page(const std::filesystem::path& executable, std::string_view content) {
  if (content.size() > kPdfExtractionInputLimit) return fail("PDF exceeds the 50 MiB extraction limit");
  platform::ExtractionWorkerSpec spec{"PDF", "--render-pdf=1", kPdfExtractionOutputLimit,
                                      [](uint32_t code) -> std::optional<std::string> {
                                        if (code == 68) return "PDF page image exceeds the 32 MiB output limit";
                                        return pdf_worker_failure(code, false);
                                      },
                                      true};
  TAVRIN_ASSIGN_OR_RETURN(platform::WorkerOutput output, platform::run_extraction_worker(spec, executable, content, {}));
  return std::move(output.text);
}

Result<std::string> extract_pdf_text(std::string_view content) {
  if (content.size() > kPdfExtractionInputLimit) return fail("PDF exceeds the 50 MiB extraction limit");
  auto executable = page_worker_executable();
  if (!executable) return fail("Locate PDF worker: " + executable.error().what());
  TAVRIN_ASSIGN_OR_RETURN(PdfText pdf, extract_pdf_text(*executable, content, false, 0));
  return std::move(pdf.text);
}

}  // namespace tavrin::web
