// Recognising one form field across the steps of a recording: a matching key for a page field that
// survives generated element ids, the rows of fields filled again and again, the span those rows cover,
// and a short field name from a step's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cua/recording_draft/recorded_action.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

using FieldKey = std::pair<std::string, std::string>;  // (application, field identity key)

// "{tag}|label:{aria label}", "{tag}|label:{nearby text}" or "{tag}|volatile" for a generated id, else the css.
std::string field_identity_key(const DomSelector& dom);

// One entry per step in each list; rows counted from 0.
struct RepeatedFieldRows {
  std::vector<std::optional<std::uint64_t>> row_of_step;
  std::vector<bool> row_starts;
  std::vector<bool> container_steps;
  std::set<FieldKey> field_pairs;
};
// None when no row ever restarts.
std::optional<RepeatedFieldRows> group_repeated_field_steps(const std::vector<ReplayStep>& steps);
// The first and last grouped, row-starting or container position (both inclusive); 0 and the last
// position when there is none.
std::pair<std::size_t, std::size_t> changed_step_span(const RepeatedFieldRows& rows);

// "Enter the invoice date from receipt1.pdf" → "invoice date"; "value" when nothing is left.
std::string field_label_from_hint(std::string_view hint);

}  // namespace tavrin::cua
