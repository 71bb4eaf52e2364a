#include "chat/attachment_media.hpp"

#include <nlohmann/json.hpp>

#include "chat/attachment_policy.hpp"
#include "core/json.hpp"
#include "platform/system.hpp"

namespace tavrin::chat {

Result<std::filesystem::path> worker_program(const std::filesystem::path& program) {
  if (!program.empty()) return program;
  return platform::executable_for_child();
}

std::optional<std::string> office_worker_failure(uint32_t exit_code) {
  switch (exit_code) {
    case 0: return std::nullopt;
    case 64: return "Office worker protocol version is unsupported";
    case 65: return "Office document could not be parsed";
    case 67: return "Attachment archive is too large to preview";
    case 69: return "Office parser panicked";
    case 70: return "Office worker I/O failed";
    case 71: return "Attachment archive has too many entries to preview";
    case 72: return "Attachment XML entry is too large to preview";
    case 73: return "Attachment archive expands beyond the preview limit";
    default: return platform::worker_terminated_text("Office", exit_code);
  }
}

std::optional<std::string> media_worker_failure(uint32_t exit_code) {
  switch (exit_code) {
    case 0: return std::nullopt;
    case 66: return "Media format is unsupported";
    case 67: return "Media exceeds processing limits";
    default: return "Media could not be decoded";
  }
}

platform::ExtractionWorkerSpec office_worker_spec() {
  return {"Office", "--extract-office=1", builtin_attachment_policy().max_text_bytes, office_worker_failure};
}

platform::ExtractionWorkerSpec media_worker_spec() {
  return {"Media", "--prepare-media=1", media::kMaxOutputBytes, media_worker_failure};
}

std::optional<std::string> office_kind_for_filename(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = filename.substr(dot + 1);
  if (extension.size() != 4) return std::nullopt;
  std::string lower;
  for (char c : extension) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "docx" || lower == "pptx" || lower == "xlsx") return lower;
  return std::nullopt;
}

Result<std::string> extract_office_text(const std::filesystem::path& program, std::string_view kind,
                                        std::string_view content) {
  auto executable = worker_program(program);
  if (!executable) return fail("Locate Office worker: " + executable.error().what());
  if (kind != "docx" && kind != "pptx" && kind != "xlsx") return fail("Unsupported Office document format");
  if (content.size() > kOfficeExtractionInputLimit) return fail("Attachment archive is too large to preview");
  TAVRIN_ASSIGN_OR_RETURN(
      platform::WorkerOutput output,
      platform::run_extraction_worker(office_worker_spec(), *executable, content, {std::string(kind)}));
  return std::move(output.text);
}

Result<web::PdfText> pdf_text_preview(const std::filesystem::path& program, std::string_view content,
                                      uint64_t preview_limit) {
  auto executable = worker_program(program);
  if (!executable) return fail("Locate PDF worker: " + executable.error().what());
  if (preview_limit < 1 || preview_limit > web::kPdfExtractionOutputLimit) {
    return fail("PDF preview limit must be between 1 byte and 32 MiB");
  }
  return web::extract_pdf_text(*executable, content, true, preview_limit);
}

Result<MediaOutput> parse_media_output(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return fail("Invalid media worker response");
  const auto images = parsed->find("images");
  if (images == parsed->end() || !images->is_array()) return fail("Invalid media worker response");
  MediaOutput output;
  for (const auto& image : *images) {
    if (!image.is_string()) return fail("Invalid media worker response");
    output.images.push_back(image.get<std::string>());
  }
  if (const auto wav = parsed->find("audio_wav"); wav != parsed->end() && !wav->is_null()) {
    if (!wav->is_string()) return fail("Invalid media worker response");
    output.audio_wav = wav->get<std::string>();
  }
  return output;
}

Result<MediaOutput> convert_media_via_worker(const std::filesystem::path& program, std::string_view extension,
                                             std::string_view content, const platform::WorkerWatchLimits& limits) {
  auto executable = worker_program(program);
  if (!executable) return fail("Media worker unavailable");
  if (content.size() > builtin_attachment_policy().max_bytes) return fail("Media input exceeds the size limit");
  TAVRIN_ASSIGN_OR_RETURN(platform::WorkerOutput output,
                          platform::run_extraction_worker(media_worker_spec(), *executable, content,
                                                          {std::string(extension)}, limits));
  return parse_media_output(output.text);
}

}  // namespace tavrin::chat
