// Three small writers that sit with the status code: the computer-use permission answer, the Gmail
// helper tools' input schemas, and the JSON forms of a meeting transcript line and a workflow loop source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::status {

// {"id", "granted": true, "needsSettings": false} for a known permission name; "Unknown CUA permission: "
// and the name otherwise.
[[nodiscard]] Result<nlohmann::ordered_json> parse_cua_permission(std::string_view name);

struct GmailHelperTool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*input_schema)();
};
// The seven Gmail helper tools in their listing order.
const std::vector<GmailHelperTool>& gmail_helper_tools();

struct TranscriptLine {
  std::string timestamp{};
  std::string speaker{};
  std::string text{};
};
nlohmann::ordered_json to_json(const TranscriptLine& line);

struct LoopSingle {};
struct LoopItems {
  std::vector<std::string> items{};
};
struct LoopFolder {
  std::string path{};
  std::optional<std::string> glob{};
};
using LoopSource = std::variant<LoopSingle, LoopItems, LoopFolder>;
nlohmann::ordered_json to_json(const LoopSource& source);

}  // namespace tavrin::status
