// Rules shared by everything that handles single files of a skill: classifying a file for preview, the
// preview record, and turning slash-separated repository paths and URL segments into safe path parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::codex {

struct SkillFilePreview {
  std::string kind;  // "text", "image" or "binary"
  std::string content;
  friend bool operator==(const SkillFilePreview&, const SkillFilePreview&) = default;
};
nlohmann::ordered_json skill_file_preview_json(const SkillFilePreview& preview);

inline constexpr std::uint64_t kImagePreviewLimit = 10485760;
inline constexpr std::uint64_t kTextPreviewLimit = 1048576;
inline constexpr std::string_view kPreviewUnavailable = "Preview unavailable for this file.";

std::optional<std::string> image_mime_for_path(const std::filesystem::path& path);
bool has_text_extension(const std::filesystem::path& path);
SkillFilePreview binary_file_note(std::uint64_t size);

// The class of a file and the most bytes a preview may read, decided by its name alone.
struct PreviewPlan {
  std::optional<std::string> image_mime;  // none: text
  std::uint64_t limit = 0;
};
// None when the file is neither image nor text by its extension.
std::optional<PreviewPlan> preview_plan(const std::filesystem::path& path);
// The preview of bytes already read under `plan`: a data URL or the text ("" for text not in UTF-8:
// the caller decides).
SkillFilePreview preview_of(const PreviewPlan& plan, std::string bytes);

// The part of `entry` below `base` as "/"-separated text ("\\" also becoming "/", ill-formed UTF-8 replaced);
// none when `base` is not a leading part of `entry`.
std::optional<std::string> relative_path_text(const std::filesystem::path& base, const std::filesystem::path& entry);

// Visits the entries of one folder (not below it), each with its own type (links not followed), and stops
// at the first error reading the folder or the first a visit answers. An error opening the folder reads
// "<open_context>: <reason>", or the bare reason without a context.
using FolderEntryVisit = std::function<Status(const std::filesystem::directory_entry&, std::filesystem::file_type)>;
[[nodiscard]] Status visit_folder_entries(const std::filesystem::path& folder, std::string_view open_context,
                                          const FolderEntryVisit& visit);

// "Invalid skill repository path" for an empty, ".", ".." piece or one holding "\".
[[nodiscard]] Result<std::filesystem::path> parse_repository_path(std::string_view text);
// Form-decoded twice, backticks dropped, trimmed; "Invalid GitHub skill path segment" when nothing
// usable or a separator remains.
[[nodiscard]] Result<std::string> sanitize_github_segment(std::string_view segment);
[[nodiscard]] Result<std::vector<std::string>> sanitize_github_segments(const std::vector<std::string>& segments);

}  // namespace tavrin::codex
