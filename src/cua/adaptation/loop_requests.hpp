// Recognising a change request that asks to repeat a workflow over many items: the word test that
// decides whether to ask at all, the numbered step listing the model reads, the `loop_binding` tool, its
// prompt and the reading of its answer, the refusal of a body that cuts a document update in two, and
// the boundary kept in the saved workflow for the next request.
//
//   if (mentions_many_items(request)) { ... parse_loop_binding(reply) ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cua/workflow_model.hpp"

namespace tavrin::cua {

struct LoopBinding {
  bool batch = false;
  std::uint64_t start = 0;  // 1-based, as the model gave it
  std::uint64_t end = 0;    // 1-based, inclusive
  std::optional<std::uint64_t> item_step{};
  std::optional<std::string> source_label{};
  std::string hint = "for each item";
  std::optional<LoopIterable> iterable{};  // LoopFolder or LoopItems
  friend bool operator==(const LoopBinding&, const LoopBinding&) = default;
};

bool mentions_many_items(std::string_view request);
std::string render_numbered_steps(const ReplayWorkflow& workflow);
nlohmann::json loop_binding_tool();
std::string loop_binding_prompt(std::string_view steps_text, std::string_view request, std::string_view prior_note);
// None only when the answer holds no tool call; malformed members take their defaults.
std::optional<LoopBinding> parse_loop_binding(const nlohmann::json& answer);
std::optional<std::string> refuse_split_document_update(const std::vector<ReplayStep>& steps, std::size_t body_start,
                                                        std::size_t body_end);
// The saved workflow's loops become this one, without its items; nothing happens when it cannot be
// loaded or written.
void remember_loop_boundary(std::string_view workflow_name, const WorkflowLoop& loop);

}  // namespace tavrin::cua
