// The typing steps for rows of a document group (a block of rows typed into a document), and the steps
// for any text typed into an app: `type` steps split at tabs and line feeds by `key_press` steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/workflow_model.hpp"

namespace tavrin::cua {

struct TypedTextContext {
  std::string app;
  std::optional<ElementSelector> selector{};
  StepKind kind = StepKind::deterministic;
  std::optional<SlotMeta> slot{};
  std::optional<std::string> hint{};
};

std::vector<ReplayStep> document_row_steps(const std::string& app, const std::optional<ElementSelector>& selector,
                                           const DocGroup& group, std::string_view source,
                                           const std::vector<std::vector<std::string>>& new_rows);
void push_typed_text_steps(std::vector<ReplayStep>& steps, const TypedTextContext& context, std::string_view text);
// One `type` step for `pending` unless it is empty; `pending` is emptied.
void push_type_step(std::vector<ReplayStep>& steps, const TypedTextContext& context, std::string& pending);

}  // namespace tavrin::cua
