// A protected action's prepared request: the preview the approval card shows and the SHA-256 digest that
// binds an approval to exactly that tool description, those arguments, that label and that connection
// generation; and the eight ways a protected action can end without running, with the sentence the agent
// gets for each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::integrations {

enum class ProtectedActionFailure { unattended, cancelled, expired, changed, declined, unavailable, already_used,
                                    invalid_action };

// The analytics `failure_type` of a kind.
std::string_view failure_name(ProtectedActionFailure kind) noexcept;
// The English sentence; `translate` (the interface locale's catalogue) is applied when given.
using TextTranslator = std::function<std::string(std::string_view english)>;
std::string failure_text(ProtectedActionFailure kind, const TextTranslator& translate = {});

// Object members sorted by key in byte order at every level; arrays keep their order.
nlohmann::json canonical_json(const nlohmann::ordered_json& value);

struct ApprovalPreview {
  std::string connection_label;
  std::string tool_name;
  std::optional<std::string> tool_description;
  std::string arguments_text;
  nlohmann::ordered_json input_schema;
};
// Members connectionLabel, toolName, toolDescription (when present), argumentsText, inputSchema.
nlohmann::ordered_json preview_to_json(const ApprovalPreview& preview);

struct ProtectedActionRequest {
  std::string connection_id;
  std::string tool_name;
  nlohmann::ordered_json tool;  // the description as the provider listed it
  nlohmann::ordered_json arguments;
  ApprovalPreview preview;
  std::string action_digest;  // 64 lower-case hexadecimal characters
  std::uint64_t generation = 0;
};

// Refuses (always invalid_action) a tool without a text name, blank ids or label, a name over 256 bytes
// or with a control character, arguments that are not an object, an `inputSchema` that is not an object
// and a `description` that is present but not a text.
[[nodiscard]] std::variant<ProtectedActionRequest, ProtectedActionFailure> prepare_protected_request(
    std::string connection_id, std::uint64_t generation, const nlohmann::ordered_json& tool,
    const nlohmann::ordered_json& arguments, std::string connection_label);

// The audit digest of a request refused as unattended: of {"arguments":..,"tool":..} in canonical form.
[[nodiscard]] Result<std::string> unattended_action_digest(std::string_view tool,
                                                           const nlohmann::ordered_json& arguments);

}  // namespace tavrin::integrations
