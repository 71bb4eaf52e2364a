// What of a saved workflow may leave the machine. The export analysis tells the export dialog what is
// always stripped, which typed values the user may redact (with a default and a suggested label) and which
// of the user's own instructions look sensitive; the redaction pass applies the user's choices to a copy of
// the sidecar (`workflow.json` as generic JSON, so members it does not know pass through): a redacted value
// does not travel, its step becomes an agent step and a required variable asks for it at replay. A value
// typed into a password field is always redacted.
//
//   auto analysis = analyze_export_sidecar(sidecar);
//   auto [clean, variables] = redact_workflow_for_export(sidecar, redactions);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// Contains one of the sensitive words ("password", "token", "api key", …, ASCII case ignored), or has
// "pin", "otp" or "cvc" as a whole run of ASCII letters and digits.
bool is_sensitive_text(std::string_view text);

struct ValueClassification {
  bool forced = false;  // typed into a password field: always redacted
  bool default_redact = false;
  std::string reason{};  // "password field", "looks sensitive", "file path", "source value", "literal"
  friend bool operator==(const ValueClassification&, const ValueClassification&) = default;
};

// The verdict on one step's typed value (the step as generic JSON).
ValueClassification classify_typed_value(const nlohmann::json& step);
// slot.role, selector.label, selector.labeledBy, selector.placeholder (trimmed), else "value <index+1>".
std::string suggest_value_label(const nlohmann::json& step, std::size_t index);

// The user's choice for one step's typed value.
struct Redaction {
  std::uint64_t step_index = 0;
  bool redact = false;
  std::optional<std::string> label{};
};
[[nodiscard]] Result<Redaction> redaction_from_json(const nlohmann::ordered_json& value);

struct ExportLiteral {
  std::uint64_t step_index = 0;
  std::string text{};
  bool default_redact = false;
  bool forced = false;
  std::string reason{};
  std::string suggested_label{};
};

struct AuthoredInstruction {
  std::uint64_t step_index = 0;
  std::string instruction{};
  bool sensitive = false;
};

struct ExportAnalysis {
  std::vector<ExportLiteral> literals{};
  std::vector<AuthoredInstruction> authored_instructions{};
  std::vector<std::string> auto_stripped{};
  bool has_sidecar = false;
};

// {"literals", "authoredInstructions", "autoStripped", "hasSidecar"}, members of each entry in order.
nlohmann::ordered_json to_json(const ExportAnalysis& analysis);

// The empty analysis (hasSidecar false) for anything but an object.
ExportAnalysis analyze_export_sidecar(const nlohmann::json& sidecar);

// The analysis of the saved workflow `name`'s workflow.json; the empty analysis when the file is missing,
// unreadable or not JSON. Fails for an invalid name or no account.
[[nodiscard]] Result<ExportAnalysis> analyze_workflow_export(std::string_view name);

struct RedactedWorkflow {
  nlohmann::json sidecar{};
  std::vector<RequiredVariable> required_variables{};  // one per redacted value, in step order
  // What the other texts of a bundle (its SKILL.md) must have replaced too: first (text, redacted text)
  // for each text of a step that held a shorter value as a word, then (value, "{key}") for each redacted
  // value of 4 characters or more; each part longest first.
  std::vector<std::pair<std::string, std::string>> replaced{};
};

// The text with every occurrence of each literal, in the given order, replaced.
std::string redact_literals(std::string text, const std::vector<std::pair<std::string, std::string>>& literals);

// Never fails: members of an unexpected type count as absent; a non-object is returned unchanged.
RedactedWorkflow redact_workflow_for_export(const nlohmann::json& sidecar, const std::vector<Redaction>& redactions);

}  // namespace tavrin::cua
