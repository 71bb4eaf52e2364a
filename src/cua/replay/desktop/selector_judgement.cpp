#include "cua/replay/desktop/selector_judgement.hpp"

#include <string>

namespace tavrin::cua::replay {
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string describe_selector(const ElementSelector& s) {
  std::string role = "element";
  if (given(s.role)) role = *s.role;
  else if (!s.role && s.dom && given(s.dom->role)) role = *s.dom->role;
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  if (s.dom) {
    if (given(s.dom->nearby_text)) return role + " " + quoted(*s.dom->nearby_text) + " (" + s.dom->css + ")";
    return role + " (" + s.dom->css + ")";
  }
  if (given(s.label)) return role + " " + quoted(*s.label);
  if (given(s.labeled_by)) return role + " labelled " + quoted(*s.labeled_by);
  if (given(s.column_header)) {
    std::string out = role + " in " + quoted(*s.column_header) + " column";
    if (s.row) out += ", row " + std::to_string(*s.row + 1);
    return out;
  }
  if (given(s.identifier)) return role + " #" + *s.identifier;
  if (given(s.placeholder)) return role + " (placeholder " + quoted(*s.placeholder) + ")";
  return role;
}

}  // namespace tavrin::cua::replay
