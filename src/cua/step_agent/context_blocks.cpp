#include "cua/step_agent/context_blocks.hpp"

#include <algorithm>

#include "cua/replay/run/values.hpp"

namespace tavrin::cua::step_agent {
namespace {

std::string step_line(const std::vector<ReplayStep>& steps, std::size_t i) {
  const ReplayStep& step = steps[i];
  const std::string& text = step.hint.empty() ? step.action_type : step.hint;
  return "- " + std::to_string(i + 1) + ". [" + step.app + "] " + replay::clip_with_ellipsis(text, 80) + "\n";
}

}  // namespace

std::string earlier_steps_block(const std::vector<ReplayStep>& steps, std::size_t position) {
  if (position == 0) return {};
  std::string out = "Earlier steps in this workflow (already completed — do NOT redo them):\n";
  const std::size_t end = std::min(position, steps.size());
  for (std::size_t i = position > 6 ? position - 6 : 0; i < end; ++i) out += step_line(steps, i);
  return out + "\n";
}

std::string upcoming_steps_block(const std::vector<ReplayStep>& steps, std::size_t position) {
  if (position + 1 >= steps.size()) return {};
  std::string out =
      "\n\nUpcoming steps (orientation ONLY — they run after this step; do NOT perform them, stop once THIS step's "
      "goal is achieved):\n";
  for (std::size_t i = position + 1; i < std::min(steps.size(), position + 4); ++i) out += step_line(steps, i);
  return out;
}

std::string noted_values_block(const std::map<std::string, std::string>& notes) {
  if (notes.empty()) return {};
  std::string out = "Values noted earlier in this replay (use these where a field needs them):\n";
  for (const auto& [name, value] : notes) out += "- " + name + ": " + value + "\n";
  return out + "\n";
}

}  // namespace tavrin::cua::step_agent
