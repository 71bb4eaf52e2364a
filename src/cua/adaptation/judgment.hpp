// Re-deciding judgment fields (values the user chose by reasoning about the document, never copied from
// it) for a new document: the prompt, the forced `judge_fields` tool, and the offered options a form's
// list elements gave, in first-seen order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::cua {

struct JudgmentField {
  std::string role;
  std::string recorded_choice;
  std::string reasoning;  // may be empty
};

std::string judge_prompt(std::string_view new_document, const std::vector<JudgmentField>& fields,
                         std::string_view workflow_description, const std::vector<std::string>& offered_options);
nlohmann::json judge_fields_tool();
// Appends the trimmed text unless it is empty or already listed (byte-equal).
void push_unique_trimmed(std::vector<std::string>& list, std::string_view text);

}  // namespace tavrin::cua
