#include "cua/adaptation/step_lists.hpp"

namespace tavrin::cua {

std::vector<std::pair<std::size_t, std::size_t>> document_update_runs(const std::vector<ReplayStep>& steps) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const ReplayStep& clear = steps[s];
    if (clear.action_type != "clear_document") continue;
    std::size_t e = s + 1;
    for (; e < steps.size(); ++e) {
      const ReplayStep& step = steps[e];
      if (step.app != clear.app) break;
      const bool key = step.action_type == "key_press" && step.key_name &&
                       (*step.key_name == "tab" || *step.key_name == "return" || *step.key_name == "enter");
      const bool typing = step.action_type == "type" && step.selector == clear.selector;
      if (!key && !typing) break;
    }
    runs.emplace_back(s, e);
  }
  return runs;
}

std::string render_row_text(const std::vector<std::string>& pieces, const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i < pieces.size()) out += pieces[i];
    out += values[i];
  }
  if (!pieces.empty()) out += pieces.back();
  return out;
}

std::vector<std::string> render_row_texts(const std::vector<std::string>& pieces,
                                          const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const std::vector<std::string>& row : rows) out.push_back(render_row_text(pieces, row));
  return out;
}

}  // namespace tavrin::cua
