#include "cua/adaptation/row_transforms.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/adaptation/change_requests.hpp"

namespace tavrin::cua {
namespace {

bool digits_and_dots(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(c) || c == '.'; });
}

}  // namespace

void retype_step_value(ReplayStep& step, std::string_view value, std::string_view source, std::string_view label) {
  if (step.instruction_edited) return;
  const std::string_view recorded = trim_unicode_space(step.typed_text ? std::string_view(*step.typed_text) : "");
  std::string text(value);
  if (!recorded.empty() && digits_and_dots(recorded)) {
    const std::string_view trimmed = trim_unicode_space(value);
    if (digits_and_dots(trimmed)) {
      text = std::string(trimmed);
    } else {
      std::string kept;
      for (char c : trimmed) {
        if (is_ascii_digit(c) || c == '.') kept.push_back(c);
      }
      if (std::any_of(kept.begin(), kept.end(), [](char c) { return is_ascii_digit(c); })) text = kept;
    }
  }
  step.typed_text = std::move(text);
  if (step.slot) step.slot->source = std::string(source);
  step.hint = "Type the " + std::string(label) + " (from " + std::string(source) + ")";
  if (step.kind == StepKind::agent) {
    step.kind = StepKind::parametric;
    step.promoted_from.reset();
  }
}

Result<std::pair<std::size_t, std::size_t>> clone_line_item_rows(std::vector<ReplayStep>& steps,
                                                                 const std::vector<LineItemRow>& recorded_rows,
                                                                 const std::vector<std::vector<std::string>>& new_rows,
                                                                 std::string_view source) {
  if (recorded_rows.empty() || recorded_rows.back().cells.empty()) return std::pair<std::size_t, std::size_t>{0, 0};
  const LineItemRow& last_row = recorded_rows.back();
  const std::size_t first = last_row.cells.front().step;
  std::size_t last = 0;
  for (const RowCell& cell : last_row.cells) last = std::max(last, cell.step);
  std::optional<std::size_t> add_row;
  for (std::size_t p = first; p-- > 0;) {
    if (steps[p].action_type == "add_row") {
      add_row = p;
      break;
    }
  }
  if (!add_row) return std::pair<std::size_t, std::size_t>{0, 0};
  TAVRIN_RETURN_IF_ERROR(refuse_edited_steps(steps, *add_row, last + 1, "clone line-item rows"));

  const std::vector<ReplayStep> row_template(steps.begin() + static_cast<std::ptrdiff_t>(*add_row),
                                             steps.begin() + static_cast<std::ptrdiff_t>(last + 1));
  struct Column {
    std::size_t offset;
    std::optional<std::string> role;  // none for a choice
  };
  std::vector<Column> plan;
  for (const RowCell& cell : last_row.cells) {
    std::optional<std::string> role;
    if (!cell.is_choice) role = line_item_field_role(cell.role).value_or("value");
    plan.push_back({cell.step - *add_row, std::move(role)});
  }
  const std::size_t row_count = new_rows.size();
  std::vector<ReplayStep> added;
  for (std::size_t r = recorded_rows.size(); r < row_count; ++r) {
    std::vector<ReplayStep> copy = row_template;
    for (ReplayStep& step : copy) {
      step.low_confidence = true;
      if (step.selector && step.selector->dom && step.selector->dom->nth) step.selector->dom->nth = r;
    }
    const std::vector<std::string>& cells = new_rows[r];
    for (std::size_t j = 0; j < cells.size() && j < plan.size(); ++j) {
      const std::string& v = cells[j];
      ReplayStep& s = copy[plan[j].offset];
      if (!plan[j].role) {
        if (s.selector && s.selector->dom) s.selector->dom->nearby_text = v;
        s.typed_text = v;
        s.kind = StepKind::deterministic;
        s.promoted_from.reset();
        s.slot = SlotMeta{.kind = "derived", .role = "line item selection", .source = std::string(source)};
        s.hint = "Choose the value for this item (" + v + ")";
      } else {
        const std::string& w = *plan[j].role;
        retype_step_value(s, v, source, "line item " + w);
        if (s.slot) s.slot->role = "line item " + std::to_string(r + 1) + " " + w;
      }
    }
    for (ReplayStep& step : copy) added.push_back(std::move(step));
  }
  const std::size_t at = last + 1;
  steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
  return std::pair<std::size_t, std::size_t>{at, row_count > recorded_rows.size() ? row_count - recorded_rows.size() : 0};
}

std::optional<std::pair<std::size_t, std::size_t>> absent_line_item_rows(const std::vector<ReplayStep>& steps) {
  std::vector<std::size_t> starts;
  bool open = false;
  for (std::size_t p = 0; p < steps.size(); ++p) {
    if (steps[p].action_type == "add_row") open = false;
    if (steps[p].action_type == "type" && line_item_slot_role(steps[p]) && !open) {
      starts.push_back(p);
      open = true;
    }
  }
  if (starts.size() < 2) return std::nullopt;
  std::size_t i = 0;
  while (i < starts.size() && steps[starts[i]].kind != StepKind::agent) ++i;
  if (i == starts.size() || i == 0) return std::nullopt;
  std::optional<std::size_t> from;
  std::size_t seen = 0;
  for (std::size_t p = 0; p < steps.size() && !from; ++p) {
    if (steps[p].action_type == "add_row" && ++seen == i) from = p;
  }
  if (!from) return std::nullopt;
  std::optional<std::size_t> last;
  for (std::size_t p = steps.size(); p-- > 0;) {
    if (steps[p].action_type == "add_row" || line_item_slot_role(steps[p])) {
      last = p;
      break;
    }
  }
  if (!last || *last < *from) return std::nullopt;
  std::size_t to = *last + 1;
  while (to < steps.size() && !steps[to].instruction_edited && is_line_item_step(steps[to])) ++to;
  for (std::size_t p = *from; p < to; ++p) {
    const std::string& type = steps[p].action_type;
    if (type != "type" && type != "click" && type != "add_row" && type != "key_press") return std::nullopt;
  }
  return std::pair<std::size_t, std::size_t>{*from, to};
}

Result<std::size_t> remove_absent_line_item_rows(std::vector<ReplayStep>& steps) {
  const std::optional<std::pair<std::size_t, std::size_t>> span = absent_line_item_rows(steps);
  if (!span) return 0;
  const auto [from, to] = *span;
  TAVRIN_RETURN_IF_ERROR(refuse_edited_steps(steps, from, to, "remove absent line-item rows"));
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(from), steps.begin() + static_cast<std::ptrdiff_t>(to));
  return to - from;
}

void expand_line_item_rows(std::vector<ReplayStep>& steps, const RepeatedFieldRows& grouping) {
  std::vector<ReplayStep> rebuilt;
  rebuilt.reserve(steps.size());
  for (std::size_t p = 0; p < steps.size(); ++p) {
    ReplayStep& step = steps[p];
    if (p < grouping.container_steps.size() && grouping.container_steps[p]) continue;
    if (p < grouping.row_starts.size() && grouping.row_starts[p]) {
      ReplayStep opener = step;
      opener.action_type = "add_row";
      opener.typed_text.reset();
      opener.key_name.reset();
      opener.template_text.reset();
      opener.submit.reset();
      opener.slot.reset();
      opener.kind = StepKind::deterministic;
      opener.hint = "add another line item";
      if (opener.selector && opener.selector->dom) opener.selector->dom->nth.reset();
      rebuilt.push_back(std::move(opener));
    }
    if (p < grouping.row_of_step.size() && grouping.row_of_step[p] && step.selector && step.selector->dom) {
      step.selector->dom->nth = *grouping.row_of_step[p];
    }
    rebuilt.push_back(std::move(step));
  }
  steps = std::move(rebuilt);
}

}  // namespace tavrin::cua
