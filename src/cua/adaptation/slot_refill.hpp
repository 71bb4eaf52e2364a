// Refilling the fields a recording copied out of a source document from a new document: the prompts
// (first pass, careful second pass, line-item and repeating tables), the forced `fill_slots` call and the
// reading of its answer into one optional new value per field. No call fails towards its caller: an
// unusable answer keeps every recorded value and says so to the run's observer.
//
//   std::vector<std::optional<std::string>> fills =
//       co_await refill_fields_from_source(context, new_text, {{"amount", "12.50"}}, workflow_goal);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "cua/adaptation/progress.hpp"

namespace tavrin::cua {

struct RefillField {
  std::string role;
  std::string recorded_value;
};
// One entry per field, in order: none keeps the recorded value, else a new non-empty text.
using RefillResult = std::vector<std::optional<std::string>>;

Task<RefillResult> refill_fields_from_source(const AdaptationContext& context, std::string new_source,
                                             std::vector<RefillField> fields, std::string workflow_description);
Task<RefillResult> request_slot_fills(const AdaptationContext& context, std::string user_prompt, std::string label,
                                      std::string system_prompt, std::size_t field_count);

std::string refill_prompt(std::string_view new_source, const std::vector<RefillField>& fields,
                          std::string_view workflow_description);
std::string refill_second_pass_prompt(std::string_view new_source, const std::vector<RefillField>& fields,
                                      std::string_view workflow_description);
std::string refill_system_prompt();
nlohmann::json fill_slots_tool();
void apply_slot_fills(const nlohmann::json& assistant_message, RefillResult& result);

// "  [a | b | c]".
std::string format_row_line(const std::vector<std::string>& cells);
std::string line_item_refill_prompt(std::string_view new_source, const std::vector<std::string>& columns,
                                    const std::vector<std::vector<std::string>>& recorded_rows);
// A column without a flag is copied verbatim.
std::string repeating_table_refill_prompt(std::string_view new_source, const std::vector<std::string>& columns,
                                          const std::vector<bool>& reasoned, const std::vector<std::string>& offered_values,
                                          const std::vector<std::vector<std::string>>& recorded_rows);

// The first white-space separated token that is a whole unsigned decimal ("+7" counts, "-4" and "12th" do not).
std::optional<std::uint64_t> first_unsigned_number(std::string_view text);

}  // namespace tavrin::cua
