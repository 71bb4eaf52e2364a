#include "integrations/protected_request.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace tavrin::integrations {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool has_visible_character(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    auto c = decode_utf8_at(text, pos, length);
    if (!c) return false;
    if (!is_unicode_white_space(*c)) return true;
    pos += length;
  }
  return false;
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    auto c = decode_utf8_at(text, pos, length);
    if (!c) return true;
    if (*c <= 0x1f || (*c >= 0x7f && *c <= 0x9f)) return true;
    pos += length;
  }
  return false;
}

}  // namespace

std::string_view failure_name(ProtectedActionFailure kind) noexcept {
  switch (kind) {
    case ProtectedActionFailure::unattended: return "unattended";
    case ProtectedActionFailure::cancelled: return "cancelled";
    case ProtectedActionFailure::expired: return "expired";
    case ProtectedActionFailure::changed: return "changed";
    case ProtectedActionFailure::declined: return "declined";
    case ProtectedActionFailure::unavailable: return "unavailable";
    case ProtectedActionFailure::already_used: return "already_used";
    case ProtectedActionFailure::invalid_action: return "invalid_action";
  }
  return "unavailable";
}

std::string failure_text(ProtectedActionFailure kind, const TextTranslator& translate) {
  std::string_view english;
  switch (kind) {
    case ProtectedActionFailure::unattended:
      english = "This Rerod tool requires manual approval and cannot run unattended. Do not retry this action.";
      break;
    case ProtectedActionFailure::cancelled:
      english = "The Rerod approval was cancelled. No operation was submitted.";
      break;
    case ProtectedActionFailure::expired: english = "The Rerod approval expired. No operation was submitted."; break;
    case ProtectedActionFailure::changed:
      english = "The run, connection or Rerod operation changed. A new approval is required.";
      break;
    case ProtectedActionFailure::declined: english = "The Rerod operation was declined. Do not retry this action."; break;
    case ProtectedActionFailure::unavailable:
      english = "The manual Rerod approval is unavailable. No operation was submitted.";
      break;
    case ProtectedActionFailure::already_used:
      english = "This Rerod approval has already been used. Do not repeat the operation.";
      break;
    case ProtectedActionFailure::invalid_action: english = "The Rerod tool definition or arguments are invalid."; break;
  }
  return translate ? translate(english) : std::string(english);
}

json canonical_json(const ordered_json& value) {
  // nlohmann's `json` keeps object members in a std::map: byte order of the keys.
  switch (value.type()) {
    case ordered_json::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = canonical_json(it.value());
      return out;
    }
    case ordered_json::value_t::array: {
      json out = json::array();
      for (const ordered_json& item : value) out.push_back(canonical_json(item));
      return out;
    }
    default: return json::parse(value.dump());
  }
}

ordered_json preview_to_json(const ApprovalPreview& preview) {
  ordered_json out;
  out["connectionLabel"] = preview.connection_label;
  out["toolName"] = preview.tool_name;
  if (preview.tool_description) out["toolDescription"] = *preview.tool_description;
  out["argumentsText"] = preview.arguments_text;
  out["inputSchema"] = preview.input_schema;
  return out;
}

std::variant<ProtectedActionRequest, ProtectedActionFailure> prepare_protected_request(
    std::string connection_id, std::uint64_t generation, const ordered_json& tool, const ordered_json& arguments,
    std::string connection_label) {
  constexpr auto kInvalid = ProtectedActionFailure::invalid_action;
  if (!tool.is_object()) return kInvalid;
  auto name = tool.find("name");
  if (name == tool.end() || !name->is_string()) return kInvalid;
  const std::string tool_name = name->get<std::string>();
  if (!has_visible_character(connection_id) || !has_visible_character(connection_label) ||
      !has_visible_character(tool_name) || tool_name.size() > 256 || has_control_character(tool_name)) {
    return kInvalid;
  }
  if (!arguments.is_object()) return kInvalid;
  auto schema = tool.find("inputSchema");
  if (schema == tool.end() || !schema->is_object()) return kInvalid;
  std::optional<std::string> description;
  if (auto found = tool.find("description"); found != tool.end()) {
    if (!found->is_string()) return kInvalid;
    description = found->get<std::string>();
  }

  // Text that is not UTF-8 cannot be written as JSON: such a request cannot be shown or digested.
  try {
    ApprovalPreview preview{.connection_label = connection_label,
                            .tool_name = tool_name,
                            .tool_description = description,
                            .arguments_text = canonical_json(arguments).dump(2),
                            .input_schema = *schema};
    json digest_input = json::object();
    digest_input["arguments"] = canonical_json(arguments);
    digest_input["connection"] = connection_id;
    digest_input["descriptor"] = canonical_json(tool);
    digest_input["generation"] = generation;
    digest_input["preview"] = canonical_json(preview_to_json(preview));
    std::string digest = sha256_hex(byte_view(digest_input.dump()));
    return ProtectedActionRequest{.connection_id = std::move(connection_id),
                                  .tool_name = tool_name,
                                  .tool = tool,
                                  .arguments = arguments,
                                  .preview = std::move(preview),
                                  .action_digest = std::move(digest),
                                  .generation = generation};
  } catch (const json::exception&) {
    return kInvalid;
  }
}

Result<std::string> unattended_action_digest(std::string_view tool, const ordered_json& arguments) {
  try {
    json input = json::object();
    input["arguments"] = canonical_json(arguments);
    input["tool"] = tool;
    return sha256_hex(byte_view(input.dump()));
  } catch (const json::exception&) {
    return fail("Invalid protected action arguments");
  }
}

}  // namespace tavrin::integrations
