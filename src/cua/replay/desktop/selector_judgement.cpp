#include "cua/replay/desktop/selector_judgement.hpp"

#include <algorithm>
#include <array>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "cua/computer/live.hpp"

namespace tavrin::cua::replay {
namespace {

std::string selector_text_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

bool short_text(const std::optional<std::string>& text) {
  return !text || computer::scalar_count(trim_unicode_space(*text)) < 3;
}

}  // namespace

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

bool selector_is_anchored(const ElementSelector& s) {
  return s.dom || given(s.role) || given(s.label) || given(s.identifier) || given(s.placeholder) || given(s.url) ||
         given(s.labeled_by) || given(s.column_header);
}

bool selector_is_weak(const ElementSelector& s) {
  if (s.dom) {
    const std::string& css = s.dom->css;
    if (css.find('#') != std::string::npos) return false;
    if (contains_any(css, {"[aria-label=", "[name=", "[data-testid=", "[data-test=", "[data-qa=", "[data-cy=",
                           "[placeholder=", "[href=", "[id=", "[title=", "[alt="})) {
      return false;
    }
    return short_text(s.dom->nearby_text);
  }
  if (given(s.identifier) && !looks_generated_identifier(*s.identifier)) return false;
  if (given(s.labeled_by) || given(s.placeholder) || given(s.url) || given(s.column_header)) return false;
  return short_text(s.label);
}

bool looks_generated_identifier(std::string_view id) {
  std::size_t run = 0;
  bool digit = false;
  for (char c : id) {
    const bool d = c >= '0' && c <= '9';
    digit = digit || d;
    run = d ? run + 1 : 0;
    if (run >= 6) return true;
  }
  if (!digit) return false;
  if (id.size() >= 5 && (id.starts_with("view_") || id.starts_with("ember"))) return true;
  return id.starts_with(":r") || id.find("react-") != std::string_view::npos;
}

bool step_is_low_confidence(const ReplayStep& step) {
  if (step.hint_edited) return false;
  if (step.guard && step.guard->fragile) return true;
  const bool anchored = step.selector && selector_is_anchored(*step.selector);
  if (step.action_type == "type") return anchored && selector_is_weak(*step.selector);
  if (step.action_type == "click" || step.action_type == "clear_document") {
    return !anchored || selector_is_weak(*step.selector);
  }
  return false;
}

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

bool is_list_option_element(const DomSelector& dom) {
  const std::string role = selector_text_lower(dom.role.value_or(""));
  if (role == "cell" || role == "gridcell") return false;
  std::vector<std::string> ancestors;
  for (const std::string& ancestor : dom.ancestors) ancestors.push_back(selector_text_lower(ancestor));
  for (const std::string& ancestor : ancestors) {
    if (contains_any(ancestor, {"role=\"grid\"", "role='grid'", "role=\"row\"", "role='row'", "role=\"rowgroup\"",
                                "role='rowgroup'"})) {
      return false;
    }
  }
  if (role == "option") return true;
  if (contains_any(selector_text_lower(dom.css), {"pickitem", "[role=\"option\"]", "[role='option']"})) return true;
  for (const std::string& ancestor : ancestors) {
    if (contains_any(ancestor, {"role=\"listbox\"", "role='listbox'", "role=\"option\"", "role='option'", "pickitem",
                                "pick-item", "dropdown--panel"})) {
      return true;
    }
  }
  return false;
}

Result<std::string> workflow_content_digest(const ReplayWorkflow& workflow) {
  std::string text;
  try {
    text = workflow_json_text(workflow);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return sha256_hex(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tavrin::cua::replay
