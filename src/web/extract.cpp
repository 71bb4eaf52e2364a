#include "web/extract.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "web/image_info.hpp"
#include "web/page_workers.hpp"
#include "web/web_cache.hpp"

namespace tavrin::web {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

// The bytes of the first `chars` characters.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

bool starts_with_bytes(std::string_view body, std::size_t at, std::string_view magic) {
  return body.size() >= at + magic.size() && body.substr(at, magic.size()) == magic;
}

std::string image_answer(std::string_view body, std::string_view url, std::string_view content_type) {
  std::string answer = "Image from " + std::string(url) + "\nType: " + std::string(content_type) + ", " +
                       std::to_string(body.size() / 1024) + " KB";
  if (auto size = image_dimensions(body)) {
    answer += ", " + std::to_string(size->first) + "x" + std::to_string(size->second) + " px";
  }
  return answer;
}

bool is_json_type(std::string_view content_type) {
  return content_type == "application/json" || content_type.ends_with("+json");
}

}  // namespace

bool proxy_configured() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::string_view image_extension(std::string_view body) {
  struct Magic {
    std::size_t at;
    std::string_view bytes;
    std::string_view extension;
  };
  static constexpr Magic kMagic[] = {
      {0, "\x89PNG\r\n\x1a\n", "png"},
      {0, "\xff\xd8\xff", "jpg"},
      {0, "GIF87a", "gif"},
      {0, "GIF89a", "gif"},
      {0, std::string_view("II*\0", 4), "tiff"},
      {0, std::string_view("MM\0*", 4), "tiff"},
      {0, "DDS ", "dds"},
      {0, "BM", "bmp"},
      {0, std::string_view("\0\0\1\0", 4), "ico"},
      {0, "#?RADIANCE", "hdr"},
      {0, "#?RGBE", "hdr"},
      {0, "v/1\x01", "exr"},
      {0, "farbfeld", "ff"},
      {0, "qoif", "qoi"},
  };
  for (const Magic& magic : kMagic) {
    if (starts_with_bytes(body, magic.at, magic.bytes)) return magic.extension;
  }
  if (starts_with_bytes(body, 0, "RIFF") && starts_with_bytes(body, 8, "WEBP")) return "webp";
  if (starts_with_bytes(body, 4, "ftypavif") || starts_with_bytes(body, 4, "ftypavis")) return "avif";
  if (body.size() >= 2 && body[0] == 'P' && body[1] >= '1' && body[1] <= '7') return "pbm";
  // PCX: the manufacturer byte, a known version and run-length encoding.
  if (body.size() >= 3 && body[0] == 0x0a && (body[1] == 0 || (body[1] >= 2 && body[1] <= 5)) && body[2] == 1) {
    return "pcx";
  }
  // TGA has no signature of its own at the start; a version 2 file ends with one.
  if (body.size() >= 18 && body.ends_with(std::string_view("TRUEVISION-XFILE.\0", 18))) return "tga";
  return "img";
}

Result<std::string> compose_extraction_result(std::string_view label, std::string_view url, std::string_view text) {
  if (trim_unicode_space(text).empty()) {
    return fail("No readable text was extracted from " + std::string(url) +
                ". Inspect the original source with another reader.");
  }
  const std::string head = std::string(label) + " from " + std::string(url) + ":\n\n";
  const std::size_t total = count_chars(text);
  if (total <= kPreviewChars) return head + std::string(text);
  Result<std::string> saved = save_to_web_cache(text, "txt");
  if (!saved) {
    return fail("Extraction from " + std::string(url) +
                " exceeds the preview limit, and the full text could not be saved: " + saved.error().what());
  }
  return head + "[Partial extraction: first 50000 of " + std::to_string(total) +
         " characters. Full extracted text saved to: " + *saved +
         ". The remaining content can be read from this file with the available file or shell tools.]\n\n" +
         std::string(first_chars(text, kPreviewChars));
}

Result<std::string> extract_page_content(std::string_view body, std::string_view url, std::string_view content_type) {
  const std::string page_url(url);
  if (content_type == "application/pdf" || (body.size() >= 5 && body.starts_with("%PDF-"))) {
    Result<std::string> text = extract_pdf_text(body);
    if (!text) return fail("Could not extract text from PDF at " + page_url + ": " + text.error().what());
    const std::string_view trimmed = trim_unicode_space(*text);
    if (trimmed.empty()) {
      return fail("PDF at " + page_url +
                  " has no extractable text and may be scanned or image-only. Download the original PDF and use a "
                  "PDF reader or OCR tool to inspect it.");
    }
    return compose_extraction_result("PDF text", url, trimmed);
  }
  if (content_type.starts_with("image/")) {
    std::string answer = image_answer(body, url, content_type);
    Result<std::string> saved = save_to_web_cache(body, image_extension(body));
    if (!saved) return fail("Could not save image from " + page_url + ": " + saved.error().what());
    return answer + "\nSaved to: " + *saved + "\n\n(Use a vision tool to analyze the image.)";
  }
  if (content_type.find("html") != std::string_view::npos) {
    Result<std::string> markdown = extract_html_text(body);
    if (!markdown) return fail(markdown.error().what());
    return compose_extraction_result("Content", url, *markdown);
  }
  std::string text = lossy_utf8(body);
  if (is_json_type(content_type)) {
    if (Result<nlohmann::ordered_json> parsed = parse_ordered_json(text)) text = parsed->dump(2);
    return compose_extraction_result("JSON", url, text);
  }
  return compose_extraction_result("Content", url, text);
}

Task<Result<std::string>> extract_web_page(std::string url, WebFetchTimings timings,
                                           std::shared_ptr<ExtraCaFiles> ca_files) {
  const std::string trimmed(trim_unicode_space(url));
  if (trimmed.empty()) co_return fail("empty URL");
  // The fetch's own failures carry no code, so a "timeout" here is the deadline's.
  Result<FetchedPage> fetched =
      co_await with_timeout(fetch_web_page(trimmed, proxy_configured(), timings, std::move(ca_files)), timings.page_deadline);
  if (!fetched && fetched.error().code() == "timeout") co_return fail("web fetch timed out");
  if (!fetched) co_return fail(fetched.error().message());
  auto work = [page = std::move(*fetched)] { return extract_fetched_content(page); };
  try {
    Result<std::string> text = co_await run_blocking(std::move(work));
    if (!text) co_return fail(text.error().message());
    co_return text;
  } catch (const std::exception& e) {
    co_return fail(std::string("Content extraction worker failed: ") + e.what());
  }
}

}  // namespace tavrin::web
