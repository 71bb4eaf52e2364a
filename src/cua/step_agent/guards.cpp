#include "cua/step_agent/guards.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/step_agent/element_list.hpp"

namespace tavrin::cua::step_agent {
namespace {

bool is_checked_action(std::string_view name) { return name == "click" || name == "type" || name == "right_click"; }

std::vector<std::string> word_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = pos < text.size() ? decode_utf8_at(text, pos, length) : std::nullopt;
    if (length == 0) length = 1;
    // Any character that is no letter or digit of some script parts words: blanks, punctuation, symbols,
    // emoji and combining marks alike.
    if (pos >= text.size() || !c || !is_unicode_alphanumeric(*c)) {
      if (current.size() >= 2) pieces.push_back(current);
      current.clear();
    } else {
      current.append(text, pos, length);
    }
    pos += length;
  }
  return pieces;
}

}  // namespace

std::optional<std::size_t> call_index(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("index");
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::size_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> quoted_label_of_line(std::string_view line) {
  const std::size_t mark = line.find("] ");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(mark + 2);
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos || blank + 1 >= rest.size()) return std::nullopt;
  rest = rest.substr(blank + 1);
  if (rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find('"')));
}

bool target_matches_line(std::string_view target, std::string_view line) {
  const std::string line_n = normalize_loose(line);
  const std::size_t open = target.find('"');
  if (open != std::string_view::npos) {
    const std::string_view rest = target.substr(open + 1);
    const std::string q = normalize_loose(rest.substr(0, rest.find('"')));
    if (!q.empty()) return line_n.find(q) != std::string::npos;
  }
  const std::vector<std::string> pieces = word_pieces(normalize_loose(target));
  if (pieces.empty()) return true;
  // A loose check: half of the target's words anywhere in the line, the role word counting like any other.
  // The stale-list check and the quoted form guard the rest.
  const auto hits = static_cast<std::size_t>(std::count_if(
      pieces.begin(), pieces.end(), [&](const std::string& piece) { return line_n.find(piece) != std::string::npos; }));
  return 2 * hits >= pieces.size();
}

std::string element_label(computer::DesktopContext& desktop, const ElementRef& element) {
  for (const char* attribute : {"AXTitle", "AXDescription", "AXValue"}) {
    if (auto text = computer::read_element_attribute(desktop, element, attribute); text && !text->empty()) {
      return *text;
    }
  }
  return {};
}

std::optional<std::string> check_action_target(computer::DesktopContext* desktop, const ToolCall& call,
                                               std::string_view list_text, const std::vector<ElementRef>& elements,
                                               std::size_t base) {
  if (!is_checked_action(call.name)) return std::nullopt;
  const std::optional<std::size_t> index = call_index(call.arguments);
  if (!index) return std::nullopt;
  const std::optional<std::string> line = find_element_line(list_text, *index);
  auto target = call.arguments.find("target");
  if (target != call.arguments.end() && target->is_string() && line) {
    const std::string& text = target->get_ref<const std::string&>();
    if (!trim_unicode_space(text).empty() && !target_matches_line(text, *line)) {
      return "REFUSED — index/target mismatch: you said the target is " + text + ", but element [" +
             std::to_string(*index) + "] is: " + *line +
             ". Act on the index from the target's OWN line in the list; if it isn't listed, scroll or use read_screen.";
    }
  }
  if (*index < base || *index - base >= elements.size()) return std::nullopt;
  if (!line || desktop == nullptr) return std::nullopt;
  const std::optional<std::string> label = quoted_label_of_line(*line);
  if (!label) return std::nullopt;
  const std::string shown = normalize_label(*label);
  if (shown.empty()) return std::nullopt;
  const std::string live = normalize_label(element_label(*desktop, elements[*index - base]));
  if (live.find(shown) != std::string::npos) return std::nullopt;
  return "REFUSED — the screen shifted since you read it: element [" + std::to_string(*index) +
         "] no longer matches " + *line + ". Pick a fresh index from the re-read list.";
}

std::optional<std::string> action_signature(const ToolCall& call, std::string_view list_text) {
  if (!is_checked_action(call.name)) return std::nullopt;
  const std::optional<std::size_t> index = call_index(call.arguments);
  if (!index) return std::nullopt;
  const std::optional<std::string> line = find_element_line(list_text, *index);
  if (!line) return std::nullopt;
  const std::size_t mark = line->find("] ");
  const std::string element = normalize_label(mark == std::string::npos ? *line : line->substr(mark + 2));
  std::string text;
  if (auto it = call.arguments.find("text"); it != call.arguments.end() && it->is_string()) {
    text = normalize_label(it->get_ref<const std::string&>());
  }
  return call.name + "|" + element + "|" + text;
}

std::string describe_tool_arguments(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return {};
  std::string out;
  // nlohmann's object keeps its members in byte order of the key.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!out.empty()) out += ' ';
    out += it.key();
    out += '=';
    if (it->is_string()) {
      out += '"' + it->get_ref<const std::string&>() + '"';
    } else {
      out += it->dump();
    }
  }
  return out;
}

}  // namespace tavrin::cua::step_agent
