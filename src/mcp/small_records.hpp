// Two small records other parts of the program read from outside JSON: one entry of a code host's tree
// listing (a skill installed from a repository) and a captured source document (recording drafts).
// Each is accepted as an object or as the array of its two values in field order; in an object other
// members are skipped, while a member given twice, a missing required one or a wrong type fails the read
// of the whole document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::mcp {

struct GitHubTreeEntry {
  std::string path;
  std::string type;
  friend bool operator==(const GitHubTreeEntry&, const GitHubTreeEntry&) = default;
};

struct GitHubTreeResponse {
  std::vector<GitHubTreeEntry> tree;
  bool truncated = false;
};

struct SourceCapture {
  std::optional<std::string> label;  // missing or null: none
  std::string text;
  friend bool operator==(const SourceCapture&, const SourceCapture&) = default;
};

[[nodiscard]] Result<GitHubTreeEntry> github_tree_entry_from_json(const nlohmann::json& value);
[[nodiscard]] Result<SourceCapture> source_capture_from_json(const nlohmann::json& value);
// The documents as text, duplicate keys refused anywhere in them.
[[nodiscard]] Result<GitHubTreeResponse> parse_github_tree_response(std::string_view text);
[[nodiscard]] Result<SourceCapture> parse_source_capture(std::string_view text);

}  // namespace tavrin::mcp
