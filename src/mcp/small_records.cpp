#include "mcp/small_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::mcp {

namespace {

using nlohmann::json;

// The two fields of a record, from an object or an array of both; `required` tells whether the first
// may be missing or null.
struct TwoFields {
  const json* first = nullptr;
  const json* second = nullptr;
};

Result<TwoFields> two_fields(const json& value, const char* record, const char* first, const char* second) {
  TwoFields fields;
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + record +
                  " with 2 elements");
    }
    fields.first = &value[0];
    fields.second = &value[1];
    return fields;
  }
  if (!value.is_object()) return fail(std::string("invalid type: expected struct ") + record);
  if (auto it = value.find(first); it != value.end()) fields.first = &*it;
  if (auto it = value.find(second); it != value.end()) fields.second = &*it;
  return fields;
}

Result<std::string> required_text(const json* value, const char* key) {
  if (value == nullptr) return fail(std::string("missing field `") + key + "`");
  if (!value->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return value->get<std::string>();
}

}  // namespace

Result<GitHubTreeEntry> github_tree_entry_from_json(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(TwoFields fields, two_fields(value, "GitHubTreeEntry", "path", "type"));
  GitHubTreeEntry entry;
  TAVRIN_ASSIGN_OR_RETURN(entry.path, required_text(fields.first, "path"));
  TAVRIN_ASSIGN_OR_RETURN(entry.type, required_text(fields.second, "type"));
  return entry;
}

Result<SourceCapture> source_capture_from_json(const json& value) {
  TAVRIN_ASSIGN_OR_RETURN(TwoFields fields, two_fields(value, "SourceCapture", "label", "text"));
  SourceCapture capture;
  if (fields.first != nullptr && !fields.first->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(capture.label, required_text(fields.first, "label"));
  }
  TAVRIN_ASSIGN_OR_RETURN(capture.text, required_text(fields.second, "text"));
  return capture;
}

Result<GitHubTreeResponse> parse_github_tree_response(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(json document, parse_json_strict(text));
  if (!document.is_object()) return fail("invalid type: expected struct GitHubTreeResponse");
  GitHubTreeResponse response;
  auto tree = document.find("tree");
  if (tree == document.end()) return fail("missing field `tree`");
  if (!tree->is_array()) return fail("invalid type for `tree`: expected an array");
  for (const json& entry : *tree) {
    TAVRIN_ASSIGN_OR_RETURN(GitHubTreeEntry read, github_tree_entry_from_json(entry), "tree");
    response.tree.push_back(std::move(read));
  }
  auto truncated = document.find("truncated");
  if (truncated == document.end()) return fail("missing field `truncated`");
  if (!truncated->is_boolean()) return fail("invalid type for `truncated`: expected a boolean");
  response.truncated = truncated->get<bool>();
  return response;
}

Result<SourceCapture> parse_source_capture(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(json document, parse_json_strict(text));
  return source_capture_from_json(document);
}

}  // namespace tavrin::mcp
