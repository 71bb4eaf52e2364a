#include "channels/conversations/turn_artifacts.hpp"

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"

namespace tavrin::channels {
namespace {

constexpr std::size_t kAttachmentErrorCharacters = 240;

const nlohmann::json* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// The last path component, after a slash or a backslash; one trailing separator does not count.
std::string file_name_of(std::string_view path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::string> language_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return std::nullopt;
  return ascii_lower(file_name.substr(dot + 1));
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, at);
    ++seen;
  }
  return text;
}

}  // namespace

std::optional<database::app::ArtifactVersion> parse_artifact_entry(const std::string& thread_id,
                                                                   const std::optional<std::string>& source_message_id,
                                                                   const nlohmann::json& entry,
                                                                   std::int64_t created_at_ms) {
  const nlohmann::json* rel_path = string_member(entry, "relPath");
  const nlohmann::json* commit_sha = string_member(entry, "commitSha");
  if (rel_path == nullptr || commit_sha == nullptr) return std::nullopt;
  database::app::ArtifactVersion version;
  version.thread_id = thread_id;
  version.artifact_id = file_name_of(rel_path->get_ref<const std::string&>());
  version.source = "model";
  const nlohmann::json* kind = string_member(entry, "kind");
  version.kind = kind != nullptr ? kind->get<std::string>() : "file";
  const nlohmann::json* title = string_member(entry, "title");
  version.title = title != nullptr ? title->get<std::string>() : version.artifact_id;
  version.language = language_of(version.artifact_id);
  version.rel_path = rel_path->get<std::string>();
  version.commit_sha = commit_sha->get<std::string>();
  version.created_at = created_at_ms;
  version.source_message_id = source_message_id;
  return version;
}

std::vector<database::app::ArtifactVersion> build_artifact_associations(const nlohmann::json& parts,
                                                                        const std::string& thread_id,
                                                                        const std::string& message_id,
                                                                        std::int64_t created_at_ms) {
  static const nlohmann::json::json_pointer kFiles("/data/files");
  std::vector<database::app::ArtifactVersion> versions;
  if (!parts.is_array()) return versions;
  for (const nlohmann::json& part : parts) {
    if (string_member(part, "type") == nullptr || part["type"] != "data-artifacts") continue;
    if (!part.contains(kFiles) || !part[kFiles].is_array()) continue;
    for (const nlohmann::json& entry : part[kFiles]) {
      if (auto version = parse_artifact_entry(thread_id, message_id, entry, created_at_ms)) {
        versions.push_back(std::move(*version));
      }
    }
  }
  return versions;
}

std::vector<std::string> allowed_number_digits(std::string_view setting) {
  std::vector<std::string> numbers;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = setting.find(',', from);
    std::string_view entry = setting.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    entry = entry.substr(0, entry.find_first_of("@:"));
    std::string digits;
    for (char c : entry) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (!digits.empty()) numbers.push_back(std::move(digits));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return numbers;
}

std::optional<std::string> describe_unreadable_attachment(const nlohmann::json& part) {
  if (!part.is_object()) return std::nullopt;
  auto data = part.find("data");
  if (data == part.end()) return std::nullopt;
  const nlohmann::json* name = string_member(*data, "filename");
  if (name == nullptr) return std::nullopt;
  std::string text = name->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const nlohmann::json* error = string_member(*data, "error");
  if (error != nullptr && !error->get_ref<const std::string&>().empty()) {
    text += " (";
    text += first_characters(error->get_ref<const std::string&>(), kAttachmentErrorCharacters);
    text += ')';
  }
  return text;
}

}  // namespace tavrin::channels
