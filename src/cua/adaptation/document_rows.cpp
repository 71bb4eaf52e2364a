#include "cua/adaptation/document_rows.hpp"

namespace tavrin::cua {

void push_type_step(std::vector<ReplayStep>& steps, const TypedTextContext& context, std::string& pending) {
  if (pending.empty()) return;
  ReplayStep step;
  step.action_type = "type";
  step.app = context.app;
  step.selector = context.selector;
  step.hint = context.hint ? *context.hint : "Type \"" + pending + "\"";
  step.typed_text = std::move(pending);
  step.slot = context.slot;
  step.submit = false;
  step.kind = context.kind;
  steps.push_back(std::move(step));
  pending.clear();
}

void push_typed_text_steps(std::vector<ReplayStep>& steps, const TypedTextContext& context, std::string_view text) {
  std::string pending;
  for (char c : text) {
    if (c != '\t' && c != '\n') {
      pending.push_back(c);
      continue;
    }
    push_type_step(steps, context, pending);
    ReplayStep key;
    key.action_type = "key_press";
    key.app = context.app;
    key.key_name = c == '\n' ? "return" : "tab";
    key.hint = "Press " + *key.key_name;
    key.kind = StepKind::deterministic;
    steps.push_back(std::move(key));
  }
  push_type_step(steps, context, pending);
}

std::vector<ReplayStep> document_row_steps(const std::string& app, const std::optional<ElementSelector>& selector,
                                           const DocGroup& group, std::string_view source,
                                           const std::vector<std::vector<std::string>>& new_rows) {
  std::vector<ReplayStep> steps;
  const TypedTextContext literal{.app = app, .selector = selector, .kind = StepKind::deterministic};
  for (std::size_t r = 0; r < new_rows.size(); ++r) {
    if (r > 0) {
      push_typed_text_steps(steps, TypedTextContext{.app = app, .kind = StepKind::deterministic, .hint = "Next row"},
                            group.separator);
    }
    for (std::size_t i = 0; i < new_rows[r].size(); ++i) {
      if (i < group.row_literals.size() && !group.row_literals[i].empty()) {
        push_typed_text_steps(steps, literal, group.row_literals[i]);
      }
      std::optional<std::string> role;
      if (i < group.field_roles.size()) role = group.field_roles[i];
      const TypedTextContext cell{
          .app = app,
          .selector = selector,
          .kind = StepKind::parametric,
          .slot = SlotMeta{.kind = "source", .role = role, .source = std::string(source)},
          .hint = "Type the " + role.value_or("value") + " (from " + std::string(source) + ")"};
      push_typed_text_steps(steps, cell, new_rows[r][i]);
    }
    if (!group.row_literals.empty() && !group.row_literals.back().empty()) {
      push_typed_text_steps(steps, literal, group.row_literals.back());
    }
  }
  return steps;
}

}  // namespace tavrin::cua
