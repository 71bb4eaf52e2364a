#include "codex/skill_files.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace tavrin::codex {

namespace fs = std::filesystem;

namespace {
namespace skill_files_impl {

// The lowered text after the last component's last '.', or none (no dot, or only a leading one).
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

// The field names of a form-encoded text, values dropped, joined.
std::string form_names(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    piece = piece.substr(0, piece.find('='));
    out += lossy_utf8(form_decode_lenient(piece));
  }
  return out;
}

}  // namespace skill_files_impl
}  // namespace

using namespace skill_files_impl;

nlohmann::ordered_json skill_file_preview_json(const SkillFilePreview& preview) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = preview.kind;
  out["content"] = preview.content;
  return out;
}

std::optional<std::string> image_mime_for_path(const fs::path& path) {
  const auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  if (*ext == "png") return "image/png";
  if (*ext == "jpg" || *ext == "jpeg") return "image/jpeg";
  if (*ext == "gif") return "image/gif";
  if (*ext == "webp") return "image/webp";
  if (*ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

bool has_text_extension(const fs::path& path) {
  static constexpr std::array<std::string_view, 15> kText = {"md",  "js",  "ts",  "py",   "sh",   "txt",  "yml", "tsx",
                                                             "jsx", "css", "xml", "json", "yaml", "toml", "html"};
  const auto ext = extension_of(path);
  return ext && std::find(kText.begin(), kText.end(), *ext) != kText.end();
}

SkillFilePreview binary_file_note(std::uint64_t size) {
  char number[64];
  std::snprintf(number, sizeof number, "%.1f", static_cast<double>(size) / 1048576.0);
  return {"binary", std::string("File is too large to preview (") + number + " MB)."};
}

std::optional<PreviewPlan> preview_plan(const fs::path& path) {
  if (auto mime = image_mime_for_path(path)) return PreviewPlan{std::move(mime), kImagePreviewLimit};
  if (has_text_extension(path)) return PreviewPlan{std::nullopt, kTextPreviewLimit};
  return std::nullopt;
}

SkillFilePreview preview_of(const PreviewPlan& plan, std::string bytes) {
  if (plan.image_mime) return {"image", "data:" + *plan.image_mime + ";base64," + base64_encode(byte_view(bytes))};
  return {"text", std::move(bytes)};
}

std::optional<std::string> relative_path_text(const fs::path& base, const fs::path& entry) {
  auto [base_end, rest_at] = std::mismatch(base.begin(), base.end(), entry.begin(), entry.end());
  if (base_end != base.end()) return std::nullopt;
  fs::path rest;
  for (auto part = rest_at; part != entry.end(); ++part) rest /= *part;
  std::string text = lossy_utf8(rest.generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

Status visit_folder_entries(const fs::path& folder, std::string_view open_context, const FolderEntryVisit& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(open_context.empty() ? ec.message() : std::string(open_context) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    TAVRIN_RETURN_IF_ERROR(visit(*it, status.type()));
  }
  if (ec) return fail(ec.message());
  return Status{};
}

Result<fs::path> parse_repository_path(std::string_view text) {
  fs::path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('/', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != piece.npos) {
      return fail("Invalid skill repository path");
    }
    out /= fs::path(std::string(piece));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

Result<std::string> sanitize_github_segment(std::string_view segment) {
  std::string text = form_names(form_names(segment));
  std::erase(text, '`');
  const std::string_view view = trim_unicode_space(text);
  if (view.empty() || view == "." || view == ".." || view.find_first_of("/\\") != std::string_view::npos) {
    return fail("Invalid GitHub skill path segment");
  }
  return std::string(view);
}

Result<std::vector<std::string>> sanitize_github_segments(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) {
    TAVRIN_ASSIGN_OR_RETURN(std::string clean, sanitize_github_segment(segment));
    out.push_back(std::move(clean));
  }
  return out;
}

}  // namespace tavrin::codex
