#include "cua/adaptation/line_items.hpp"

#include <map>

#include "core/ascii.hpp"
#include "cua/adaptation/field_identity.hpp"
#include "cua/adaptation/judgment.hpp"
#include "cua/adaptation/slot_refill.hpp"
#include "cua/selector_strength.hpp"

namespace tavrin::cua {
namespace {

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

}  // namespace

std::optional<std::string> line_item_field_role(std::string_view label) {
  const std::string lower = ascii_lower(label);
  if (!contains(lower, "line item") && !contains(lower, "line-item") && !contains(lower, "item ")) return std::nullopt;
  for (const char* word : {"description", "amount", "account", "quantity", "rate", "price"}) {
    if (contains(lower, word)) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> line_item_slot_role(const ReplayStep& step) {
  if (!step.slot || !step.slot->role) return std::nullopt;
  return line_item_field_role(*step.slot->role);
}

bool is_line_item_step(const ReplayStep& step) {
  if (step.action_type == "add_row") return true;
  if (line_item_slot_role(step)) return true;
  const std::string hint = ascii_lower(step.hint);
  return (contains(hint, "item") || contains(hint, "line")) &&
         (contains(hint, "descr") || contains(hint, "account") || contains(hint, "amount"));
}

bool is_line_item_field_step(const ReplayStep& step) { return step.action_type == "type" && line_item_slot_role(step).has_value(); }

bool is_choice_step(const ReplayStep& step) {
  return step.action_type == "click" && step.selector && step.selector->dom && is_list_option_element(*step.selector->dom);
}

std::vector<LineItemRow> find_line_item_rows(const std::vector<ReplayStep>& steps) {
  const auto member = [](const ReplayStep& step) { return is_line_item_field_step(step) || is_choice_step(step); };
  std::size_t first = 0;
  while (first < steps.size() && !member(steps[first])) ++first;
  if (first == steps.size()) return {};
  std::size_t last = steps.size() - 1;
  while (!member(steps[last])) --last;
  std::vector<LineItemRow> rows(1);
  for (std::size_t p = first; p <= last; ++p) {
    const ReplayStep& step = steps[p];
    if (step.action_type == "add_row") {
      rows.emplace_back();
    } else if (is_line_item_field_step(step)) {
      rows.back().cells.push_back({.role = *step.slot->role, .step = p, .is_choice = false});
    } else if (is_choice_step(step)) {
      rows.back().cells.push_back({.role = "", .step = p, .is_choice = true});
    } else if (step.action_type == "click") {
      rows.back().clicks.push_back(p);
    }
  }
  const std::size_t width = rows.size() >= 2 ? rows[1].cells.size() : rows[0].cells.size();
  if (rows[0].cells.size() > width) rows[0].cells.erase(rows[0].cells.begin(), rows[0].cells.end() - static_cast<std::ptrdiff_t>(width));
  if (width == 0) return {};
  for (const LineItemRow& row : rows) {
    std::size_t choices = 0;
    for (const RowCell& cell : row.cells) choices += cell.is_choice ? 1 : 0;
    if (row.cells.size() != width || choices < 1 || width - choices < 2) return {};
  }
  return rows;
}

void number_repeated_field_slots(std::vector<ReplayStep>& steps) {
  const auto key_of = [](const ReplayStep& step) -> std::optional<std::string> {
    if (step.action_type != "type" || !step.selector || !step.selector->dom) return std::nullopt;
    return field_identity_key(*step.selector->dom);
  };
  std::map<std::string, std::size_t> counts;
  std::map<std::string, SlotMeta> templates;
  for (const ReplayStep& step : steps) {
    const std::optional<std::string> key = key_of(step);
    if (!key) continue;
    ++counts[*key];
    const bool qualifies = step.slot && !step.instruction_edited && step.slot->kind == "source" && step.slot->role &&
                           !step.slot->role->empty();
    if (qualifies) templates.try_emplace(*key, *step.slot);
  }
  std::map<std::string, std::uint64_t> occurrences;
  for (ReplayStep& step : steps) {
    const std::optional<std::string> key = key_of(step);
    if (!key || counts[*key] < 2) continue;
    auto found = templates.find(*key);
    if (found == templates.end()) continue;
    const std::uint64_t n = ++occurrences[*key];
    if (step.instruction_edited) continue;
    const SlotMeta& slot = found->second;
    std::string base;
    if (std::optional<std::string> word = line_item_field_role(*slot.role)) {
      base = *word;
    } else {
      std::string_view role = *slot.role;
      if (role.size() >= 10 && role.starts_with("line item ")) role.remove_prefix(10);
      while (!role.empty() && (role.front() == ' ' || is_ascii_digit(role.front()))) role.remove_prefix(1);
      base = std::string(role);
    }
    step.slot = SlotMeta{.kind = slot.kind, .role = "line item " + std::to_string(n) + " " + base, .source = slot.source};
  }
}

void parametrize_line_item_steps(std::vector<ReplayStep>& steps) {
  number_repeated_field_slots(steps);
  for (const LineItemRow& row : find_line_item_rows(steps)) {
    for (const RowCell& cell : row.cells) {
      if (cell.is_choice) continue;
      ReplayStep& step = steps[cell.step];
      if (!step.instruction_edited && step.kind == StepKind::agent && !step.promoted_from && step.action_type == "type" &&
          step.typed_text && step.slot && step.slot->kind == "source") {
        step.kind = StepKind::parametric;
      }
    }
  }
}

std::optional<std::string> recorded_item_description(const std::vector<ReplayStep>& steps, std::uint64_t row) {
  for (const ReplayStep& step : steps) {
    if (!step.slot || !step.slot->role || line_item_field_role(*step.slot->role) != "description") continue;
    if (first_unsigned_number(*step.slot->role) != row) continue;
    // Any step of that line item's description column that recorded text names it, not only the first.
    if (step.typed_text && !step.typed_text->empty()) return step.typed_text;
  }
  return std::nullopt;
}

std::vector<std::string> list_choice_texts(const std::vector<ReplayStep>& steps) {
  std::vector<std::string> texts;
  for (const ReplayStep& step : steps) {
    if (!is_choice_step(step)) continue;
    const DomSelector& dom = *step.selector->dom;
    if (dom.option_set) {
      for (const std::string& option : *dom.option_set) push_unique_trimmed(texts, option);
    }
    push_unique_trimmed(texts, step.typed_text ? *step.typed_text : dom.nearby_text.value_or(""));
  }
  return texts;
}

}  // namespace tavrin::cua
