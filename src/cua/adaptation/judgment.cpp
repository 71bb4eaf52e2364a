#include "cua/adaptation/judgment.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::cua {

std::string judge_prompt(std::string_view new_document, const std::vector<JudgmentField>& fields,
                         std::string_view workflow_description, const std::vector<std::string>& offered_options) {
  std::string out;
  if (!trim_unicode_space(workflow_description).empty()) {
    out += "These fields are being decided as part of this workflow: " + std::string(workflow_description) + "\n\n";
  }
  out +=
      "These fields are JUDGMENT calls: their values do NOT appear in the source document \u2014 the user CHOSE each one "
      "by reasoning about the document's contents (e.g. which expense account a purchase belongs in; receipts never "
      "name accounts). The document has CHANGED; decide each field for the NEW document below, the way the user "
      "would.\n- Keep the recorded choice when it still fits this document (return it as the value).\n- Choose "
      "differently ONLY when the reasoning clearly points elsewhere for this document's contents.\n- Return the SAME "
      "KIND of value as the recorded choice \u2014 it is usually one of the form's fixed options, so match its form "
      "exactly and do not invent novel wording.\n- For each field ALSO decide the judgment's TIMING, as `contingent`: "
      "false when the document, the reasoning, and the known options fully determine the value NOW (it is then "
      "replayed deterministically, with no model involved, until the document changes); true when the RIGHT choice "
      "depends on state only visible in the live form at run time (e.g. you cannot be confident the option set still "
      "matches) \u2014 your value is then the best-guess default a run-time agent starts from. Prefer false when the "
      "known options give you enough to decide; contingency is for genuine run-time dependence, not ordinary "
      "uncertainty.";
  if (!offered_options.empty()) {
    out += "\n\nOptions the form offered when the workflow was recorded (the live list may have changed since \u2014 "
           "that possibility is yours to weigh):";
    for (const std::string& option : offered_options) out += "\n  " + option;
  }
  out += "\n\nFIELDS:\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += "\n";
    out += std::to_string(i + 1) + ". " + fields[i].role + " \u2014 recorded choice \"" + fields[i].recorded_choice + "\"";
    if (!trim_unicode_space(fields[i].reasoning).empty()) out += "; the user's reasoning: " + fields[i].reasoning;
  }
  out += "\n\nNEW DOCUMENT:\n" + std::string(new_document);
  return out;
}

nlohmann::json judge_fields_tool() {
  using nlohmann::json;
  json fill = {
      {"type", "object"},
      {"properties",
       {{"index", {{"type", "integer"}, {"description", "The 1-based field number from the list."}}},
        {"value", {{"type", "string"}, {"description", "The decided value for the new document."}}},
        {"contingent",
         {{"type", "boolean"},
          {"description", "true only when the right choice depends on run-time form state; false when decidable now "
                          "(default)."}}},
        {"reason",
         {{"type", "string"},
          {"description", "For a contingent decision: one short phrase naming the run-time dependence (e.g. \"the "
                          "form's current account list\")."}}}}},
      {"required", {"index", "value"}}};
  return {
      {"type", "function"},
      {"function",
       {{"name", "judge_fields"},
        {"description",
         "Decide each JUDGMENT field's value for the new document, the way the recording's user would. These values do "
         "not appear in the document \u2014 the user chose each by reasoning about its contents (e.g. which expense "
         "account a purchase belongs in). You are given each field's role, the recorded choice for the original "
         "document, and the user's reasoning. Return one decision per field: keep the recorded choice when it still "
         "fits the new document; choose differently only when the reasoning clearly points elsewhere. Match the FORM "
         "of the recorded choice exactly (it is usually one of the form's fixed options) \u2014 never invent novel "
         "wording. For each decision also set `contingent`: false when the document + reasoning + known options fully "
         "determine the value NOW (it is baked into a deterministic step and never re-judged until the document "
         "changes); true when the right choice depends on state only visible in the live form at run time \u2014 the "
         "value is then the best-guess default a run-time agent starts from. Omit a field only if you cannot decide it "
         "at all (the recorded choice is then kept)."},
        {"parameters",
         {{"type", "object"}, {"properties", {{"fills", {{"type", "array"}, {"items", fill}}}}}, {"required", {"fills"}}}}}}};
}

void push_unique_trimmed(std::vector<std::string>& list, std::string_view text) {
  const std::string trimmed(trim_unicode_space(text));
  if (trimmed.empty() || std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.push_back(trimmed);
}

}  // namespace tavrin::cua
