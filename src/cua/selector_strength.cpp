#include "cua/selector_strength.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace tavrin::cua {
namespace {

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool at_least_three_characters(const std::optional<std::string>& text) {
  return text && utf8_scalar_count(trim_unicode_space(*text)) >= 3;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 11> kStrongWebAttributes = {
    "[aria-label=", "[name=",      "[data-testid=", "[data-test=", "[data-qa=", "[data-cy=",
    "[placeholder=", "[href=",     "[id=",          "[title=",     "[alt=",
};
constexpr std::array<std::string_view, 6> kGridMarkers = {
    R"(role="grid")", "role='grid'", R"(role="row")", "role='row'", R"(role="rowgroup")", "role='rowgroup'",
};
constexpr std::array<std::string_view, 3> kCssOptionMarkers = {"pickitem", R"([role="option"])", "[role='option']"};
constexpr std::array<std::string_view, 7> kAncestorOptionMarkers = {
    R"(role="listbox")", "role='listbox'", R"(role="option")", "role='option'", "pickitem", "pick-item",
    "dropdown--panel",
};

}  // namespace

bool selector_is_anchored(const ElementSelector& s) {
  return s.dom || non_empty(s.role) || non_empty(s.label) || non_empty(s.identifier) || non_empty(s.placeholder) ||
         non_empty(s.url) || non_empty(s.labeled_by) || non_empty(s.column_header);
}

bool selector_is_weak(const ElementSelector& s) {
  if (s.dom) {
    if (s.dom->css.find('#') != std::string::npos) return false;
    if (contains_any(s.dom->css, kStrongWebAttributes)) return false;
    return !at_least_three_characters(s.dom->nearby_text);
  }
  if (non_empty(s.identifier) && !looks_generated_identifier(*s.identifier)) return false;
  if (non_empty(s.labeled_by) || non_empty(s.placeholder) || non_empty(s.url) || non_empty(s.column_header)) {
    return false;
  }
  return !at_least_three_characters(s.label);
}

bool looks_generated_identifier(std::string_view id) {
  std::size_t run = 0;
  bool any_digit = false;
  for (char c : id) {
    run = is_ascii_digit(c) ? run + 1 : 0;
    any_digit = any_digit || run > 0;
    if (run >= 6) return true;
  }
  if (!any_digit) return false;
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

bool is_list_option_element(const DomSelector& dom) {
  const std::string role = dom.role ? ascii_lower(*dom.role) : std::string();
  if (role == "cell" || role == "gridcell") return false;
  std::vector<std::string> ancestors;
  ancestors.reserve(dom.ancestors.size());
  for (const std::string& ancestor : dom.ancestors) ancestors.push_back(ascii_lower(ancestor));
  auto any_ancestor = [&](const auto& markers) {
    return std::any_of(ancestors.begin(), ancestors.end(), [&](const std::string& a) { return contains_any(a, markers); });
  };
  if (any_ancestor(kGridMarkers)) return false;
  if (role == "option") return true;
  if (contains_any(ascii_lower(dom.css), kCssOptionMarkers)) return true;
  return any_ancestor(kAncestorOptionMarkers);
}

bool is_combobox_like(const DomSelector& dom) {
  const bool text_tag = dom.tag && (*dom.tag == "input" || *dom.tag == "textarea");
  const std::string role = dom.role ? ascii_lower(*dom.role) : std::string();
  if (!text_tag && role != "combobox" && role != "textbox") return false;
  return std::any_of(dom.ancestors.begin(), dom.ancestors.end(), [](const std::string& ancestor) {
    const std::string folded = ascii_lower(ancestor);
    return folded.find("role=\"combobox\"") != std::string::npos || folded.find("role='combobox'") != std::string::npos ||
           folded.find("autocompleter") != std::string::npos;
  });
}

Result<std::string> workflow_content_digest(const ReplayWorkflow& workflow) {
  try {
    const std::string text = workflow_json_text(workflow);
    return sha256_hex(byte_view(text));
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(std::string("json error: ") + e.what());
  }
}

bool css_targets_file_input(std::string_view css) {
  std::string kept;
  for (std::size_t at = 0; at < css.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(css, at, length);
    length = std::max<std::size_t>(length, 1);
    if (!(c && (is_unicode_white_space(*c) || *c == '"' || *c == '\''))) kept.append(css.substr(at, length));
    at += length;
  }
  return unicode_lowercase(kept).find("[type=file]") != std::string::npos;
}

std::string describe_selector(const ElementSelector& s) {
  std::string role = "element";
  if (non_empty(s.role)) role = *s.role;
  else if (!s.role && s.dom && non_empty(s.dom->role)) role = *s.dom->role;
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  if (s.dom) {
    if (non_empty(s.dom->nearby_text)) return role + " " + quoted(*s.dom->nearby_text) + " (" + s.dom->css + ")";
    return role + " (" + s.dom->css + ")";
  }
  if (non_empty(s.label)) return role + " " + quoted(*s.label);
  if (non_empty(s.labeled_by)) return role + " labelled " + quoted(*s.labeled_by);
  if (non_empty(s.column_header)) {
    std::string out = role + " in " + quoted(*s.column_header) + " column";
    if (s.row) out += ", row " + std::to_string(*s.row + 1);
    return out;
  }
  if (non_empty(s.identifier)) return role + " #" + *s.identifier;
  if (non_empty(s.placeholder)) return role + " (placeholder " + quoted(*s.placeholder) + ")";
  return role;
}

}  // namespace tavrin::cua
