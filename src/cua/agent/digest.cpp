#include "cua/agent/digest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/ocr/textnorm.hpp"
#include "cua/agent/digest_support.hpp"
#include "cua/selector_strength.hpp"
#include "database/storage/storage_path.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using digest_support::is_key;
using digest_support::is_true;
using digest_support::non_empty_text;
using digest_support::plain_step;

std::string quote_text(std::string_view text) { return quoted_literal(text); }

// A target in the evidence list: what a reader cannot see (a zero-width mark, a no-break space, a NUL)
// is written as its code, so two labels that look alike are told apart.
std::string quote_target(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, pos, length);
    if (!c) {
      out.push_back(text[pos++]);
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (is_unicode_printable(*c)) {
          out.append(text, pos, length);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        }
    }
    pos += length;
  }
  return out + "\"";
}

std::string json_string(std::string_view text) { return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_describable(const RecordedAction& action) {
  return describe_recorded_action(1, action).has_value();
}

// The bytes of a line's leading white space, Unicode's as well as blanks and tabs.
std::size_t leading_space(std::string_view line) {
  std::size_t n = 0;
  std::size_t length = 0;
  while (n < line.size()) {
    const std::optional<char32_t> c = decode_utf8_at(line, n, length);
    if (!c || !is_unicode_white_space(*c)) break;
    n += length;
  }
  return n;
}

void push_document_value_steps(std::vector<ReplayStep>& steps, const std::string& app,
                               const std::optional<ElementSelector>& target, std::string_view text,
                               const std::optional<std::string>& hint, StepKind kind, const std::optional<SlotMeta>& slot) {
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    ReplayStep step = plain_step("type", app);
    step.selector = target;
    step.typed_text = run;
    step.hint = hint ? *hint : "Type \"" + run + "\"";
    step.kind = kind;
    step.slot = slot;
    step.submit = false;
    steps.push_back(std::move(step));
    run.clear();
  };
  for (char c : text) {
    if (c == '\t' || c == '\n') {
      flush();
      ReplayStep key = plain_step("key_press", app);
      key.key_name = c == '\t' ? "tab" : "return";
      key.hint = "Press " + *key.key_name;
      steps.push_back(std::move(key));
    } else {
      run.push_back(c);
    }
  }
  flush();
}

}  // namespace

std::vector<std::uint64_t> non_negative_integers(const json& value) {
  std::vector<std::uint64_t> out;
  if (!value.is_array()) return out;
  for (const json& element : value) {
    if (element.is_number_unsigned()) out.push_back(element.get<std::uint64_t>());
    else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) out.push_back(element.get<std::uint64_t>());
  }
  return out;
}

std::vector<std::uint64_t> member_numbers(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::vector<std::uint64_t>{} : non_negative_integers(*it);
}

std::optional<std::string> describe_recorded_action(std::size_t number, const RecordedAction& action) {
  const std::string n = std::to_string(number);
  const std::string& type = action.action_type;
  if (type == "type") {
    return n + ". type \"" + action.typed_text.value_or("") + "\" into \"" + action.element_label.value_or("field") + "\"";
  }
  if (type == "click") {
    return n + ". click " + action.element_role.value_or("?") + " \"" + action.element_label.value_or("") + "\"";
  }
  if (type == "attach") return n + ". attach file \"" + action.typed_text.value_or("(a file)") + "\" via the file picker";
  if (type == "navigate") return n + ". navigate to \"" + action.typed_text.value_or("") + "\"";
  if (type == "key_press") return n + ". press " + action.key_name.value_or("?");
  return std::nullopt;
}

std::vector<AppSegment> segment_actions_by_app(const std::vector<RecordedAction>& actions) {
  std::vector<AppSegment> finished;
  std::optional<std::string> current;
  std::vector<RecordedAction> list;
  auto finish = [&] {
    if (current && !list.empty()) finished.push_back(AppSegment{*current, std::move(list), std::nullopt, std::nullopt});
    list.clear();
  };
  for (const RecordedAction& action : actions) {
    if (action.action_type == "file_open" || action.action_type == "app_switch") continue;
    if (action.action_type == "doc_text") {
      if (current && *current == action.app && !list.empty()) {
        // A record without text names no typed document: an empty one would replay as a cleared document.
        finished.push_back(AppSegment{action.app, std::move(list), action.typed_text, action.selector});
        list.clear();
        current.reset();
        continue;
      }
      for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        if (it->app == action.app && !it->document_text) {
          it->document_text = action.typed_text;
          it->document_selector = action.selector;
          break;
        }
      }
      continue;
    }
    std::string app = action.app;
    if (app.empty()) {
      if (!action.selector || !action.selector->dom) continue;
      app = current.value_or("msedge");
    }
    if (current && *current != app) finish();
    current = app;
    if (is_describable(action)) list.push_back(action);
  }
  finish();
  return finished;
}

std::string render_recorded_actions(const std::vector<RecordedAction>& actions) {
  std::string out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    auto line = describe_recorded_action(i + 1, actions[i]);
    if (!line) continue;
    if (!out.empty()) out.push_back('\n');
    out += *line;
  }
  return out;
}

std::optional<std::string> ax_tree_excerpt(std::string_view tree, std::string_view role, std::string_view label) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = tree.find('\n', start);
    const std::string_view line = tree.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string quoted_label = "\"" + std::string(label) + "\"";
  std::optional<std::size_t> target;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(role) == std::string_view::npos) continue;
    if (!label.empty() && lines[i].find(quoted_label) == std::string_view::npos) continue;
    target = i;
    break;
  }
  if (!target) return std::nullopt;
  std::set<std::size_t> selected;
  std::size_t m = leading_space(lines[*target]);
  for (std::size_t i = *target; i-- > 0 && m > 0;) {
    const std::size_t indent = leading_space(lines[i]);
    if (indent >= m) continue;
    selected.insert(i);
    m = indent;
  }
  const std::size_t from = *target >= 3 ? *target - 3 : 0;
  for (std::size_t i = from; i <= *target + 12 && i < lines.size(); ++i) selected.insert(i);
  std::string out;
  for (std::size_t i : selected) {
    if (!out.empty()) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::optional<std::string> action_evidence_text(const std::vector<RecordedAction>& actions, std::size_t index) {
  const RecordedAction& action = actions[index];
  const std::string number = std::to_string(index + 1);
  std::string out;
  if (action.element_role && action.element_label && action.ax_tree) {
    if (auto before = ax_tree_excerpt(*action.ax_tree, *action.element_role, *action.element_label)) {
      out += "\nAction " + number + ": target " + *action.element_role + " \"" + *action.element_label + "\"\n";
      out += "Before (AX tree around the target):\n" + *before + "\n";
      if (action.action_type == "type" && action.value_before) {
        out += action.value_before->empty() ? std::string("The field was empty before this typing.\n")
                                            : "The field already contained \"" + *action.value_before + "\" before this typing.\n";
      }
      const std::string* after_tree = action.ax_tree_after ? &*action.ax_tree_after : nullptr;
      if (!after_tree && index + 1 < actions.size() && actions[index + 1].ax_tree) after_tree = &*actions[index + 1].ax_tree;
      if (after_tree) {
        if (auto after = ax_tree_excerpt(*after_tree, *action.element_role, *action.element_label)) {
          out += "After:\n" + *after + "\n";
        } else {
          out += "After: the target no longer resolves — it or its enclosing container disappeared (a menu/dialog "
                 "closed, the view changed, or the page navigated). The disappearance is itself the action's "
                 "observable effect.\n";
        }
      } else {
        out += "After: (no after-state was captured for this action — absence of evidence, not evidence of no effect.)\n";
      }
    }
  }
  if (action.dom_after) out += "\nAction " + number + ": web response observed. " + *action.dom_after + "\n";
  if (out.empty()) return std::nullopt;
  return out;
}

std::string list_action_evidence(const std::vector<RecordedAction>& actions) {
  std::string out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const RecordedAction& action = actions[i];
    std::optional<std::string> target = action.element_label;
    if (!target && action.selector) target = describe_selector(*action.selector);
    std::vector<std::string> items;
    if (action.element_label && action.element_role && action.ax_tree) {
      const bool after = action.ax_tree_after || (i + 1 < actions.size() && actions[i + 1].ax_tree);
      items.push_back(after ? "AX before/after" : "AX before");
    }
    if (action.action_type == "type" && action.value_before) items.push_back("field prior value");
    if (action.dom_after) items.push_back("web effect");
    std::string evidence;
    for (std::size_t k = 0; k < items.size(); ++k) evidence += (k ? ", " : "") + items[k];
    if (evidence.empty()) evidence = "no captured evidence";
    out += std::to_string(i + 1) + ". " + action.action_type + (target ? " " + quote_target(*target) : std::string()) + "  [" +
           evidence + "]\n";
  }
  return out;
}

std::optional<std::string> render_evidence_within_budget(const std::vector<RecordedAction>& actions, std::size_t budget) {
  std::string out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (auto text = action_evidence_text(actions, i)) out += *text;
    if (out.size() > budget) return std::nullopt;
  }
  if (trim_unicode_space(out).empty()) return std::nullopt;
  return out;
}

std::string render_element_context(const std::vector<RecordedAction>& actions) {
  std::string out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (auto text = action_evidence_text(actions, i)) out += *text;
  }
  return out;
}

std::string typed_value_source_report(const std::vector<RecordedAction>& actions, const std::vector<CapturedSource>& sources) {
  if (sources.empty()) return {};
  std::set<std::string> seen;
  std::string out;
  for (const RecordedAction& action : actions) {
    if (action.action_type != "type" || !action.typed_text) continue;
    const std::string value(trim_unicode_space(*action.typed_text));
    if (value.empty() || !seen.insert(value).second) continue;
    if (auto label = match_source_by_text(value, sources)) {
      out += "- " + quote_text(value) + " — present in `" + *label + "`\n";
    } else {
      out += "- " + quote_text(value) + " — NOT in any source\n";
    }
  }
  return out;
}

std::string render_source_documents(const std::vector<CapturedSource>& sources) {
  std::string out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i != 0) out += "\n\n";
    out += "[" + sources[i].label + "]\n" + std::string(trim_unicode_space(sources[i].text));
  }
  return out;
}

std::string render_step_outline(const std::vector<json>& items, std::string_view prefix, std::size_t first) {
  std::vector<std::string> entries;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const json& item = items[k];
    const std::string number = std::to_string(first + k);
    const std::string label = prefix.empty() ? number : std::string(prefix) + "." + number;
    if (item.is_string()) {
      entries.push_back(label + ". " + item.get<std::string>());
      continue;
    }
    if (!item.is_object()) continue;
    auto each = item.find("for_each");
    auto steps = item.find("steps");
    if (each != item.end() && each->is_string() && steps != item.end() && steps->is_array()) {
      entries.push_back(label + ". For each " + each->get<std::string>() + ":");
      entries.push_back(render_step_outline(steps->get<std::vector<json>>(), label, 1));
      continue;
    }
    if (auto instruction = item.find("instruction"); instruction != item.end() && instruction->is_string()) {
      entries.push_back(label + ". " + instruction->get<std::string>());
    }
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "\n" : "") + entries[i];
  return out;
}

std::string kind_display_name(StepKind kind) {
  switch (kind) {
    case StepKind::deterministic: return "Deterministic";
    case StepKind::parametric: return "Parametric";
    case StepKind::dynamic: return "Dynamic";
    case StepKind::agent: return "Agent";
  }
  return "Deterministic";
}

std::vector<std::string> render_step_lines(const std::vector<ReplayStep>& steps) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ReplayStep& step = steps[i];
    std::string line = std::to_string(i + 1) + ". [" + step.app + "; " + kind_display_name(step.kind) + "] " +
                       (step.hint.empty() ? step.action_type : step.hint);
    if (step.typed_text) line += " (recorded example: " + json_string(*step.typed_text) + ")";
    if (step.template_text) line += " (runtime template: " + json_string(*step.template_text) + ")";
    if (step.rationale) line += " — why: " + *step.rationale;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string render_step_list(const std::vector<ReplayStep>& steps) {
  std::string out;
  for (const std::string& line : render_step_lines(steps)) out += (out.empty() ? "" : "\n") + line;
  return out;
}

std::string default_step_hint(const RecordedAction& action) {
  std::string target = "element";
  if (action.selector) target = describe_selector(*action.selector);
  else if (action.element_label) target = *action.element_label;
  if (action.action_type == "key_press") return "Press " + action.key_name.value_or("key");
  if (action.action_type == "click") return "Click " + target;
  if (action.action_type == "type") return "Type \"" + action.typed_text.value_or("") + "\" into " + target;
  return "Perform the recorded action";
}

bool action_is_enter_key(const RecordedAction& action) { return is_key(action, {"enter", "return"}); }

std::optional<StepGuard> attach_observed_web_effect(std::optional<StepGuard> guard, const RecordedAction& action) {
  if (!action.dom_after || action.dom_after->find("NO observable response") != std::string::npos) return guard;
  if (!guard) guard = StepGuard{};
  guard->expected_effect_diff = *action.dom_after;
  return guard;
}

ReplayStep new_file_step(std::string action_type, std::string path, std::string hint) {
  ReplayStep step = plain_step(std::move(action_type), "");
  step.typed_text = std::move(path);
  step.hint = std::move(hint);
  return step;
}

std::vector<std::uint64_t> describable_action_numbers(const std::vector<RecordedAction>& actions) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const std::string& t = actions[i].action_type;
    if (t == "type" || t == "click" || t == "attach" || t == "key_press") numbers.push_back(i + 1);
  }
  return numbers;
}

std::vector<std::string> label_action_numbers(const std::vector<std::uint64_t>& numbers,
                                              const std::vector<RecordedAction>& actions) {
  std::vector<std::string> labels;
  for (std::uint64_t n : numbers) labels.push_back(std::to_string(n) + " [" + actions[n - 1].action_type + "]");
  return labels;
}

bool is_launch_target(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  for (std::string_view launchable : {"exe", "com", "bat", "cmd", "msi", "lnk", "app", "sh", "command"}) {
    if (extension == launchable) return true;
  }
  return false;
}

std::vector<ReplayStep> build_post_document_steps(const std::string& app, const std::vector<RecordedAction>& actions,
                                                  std::optional<std::string> role, std::optional<std::string> label) {
  std::size_t start = actions.size();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const RecordedAction& a = actions[i];
    const bool save = a.action_type == "key_press" && (a.key_name == std::optional<std::string>("ctrl+s") ||
                                                       a.key_name == std::optional<std::string>("ctrl+shift+s"));
    if (save || a.action_type == "attach") {
      start = i;
      break;
    }
  }
  std::vector<RecordedAction> tail;
  for (std::size_t i = start; i < actions.size(); ++i) {
    const RecordedAction& a = actions[i];
    if (a.action_type == "type" && a.element_role == role && a.element_label == label) continue;
    tail.push_back(a);
  }
  return build_replay_steps(app, tail, {}, {});
}

std::optional<ElementSelector> document_target_selector(const std::optional<ElementSelector>& preferred,
                                                        const std::vector<RecordedAction>& actions) {
  if (preferred) return preferred;
  for (const RecordedAction& action : actions) {
    if (action.action_type != "type" || !action.selector) continue;
    if (action.element_role == std::optional<std::string>("WebArea") || action.element_role == std::optional<std::string>("TextArea")) {
      return action.selector;
    }
  }
  return std::nullopt;
}

std::vector<ReplayStep> build_document_steps(const std::string& app, const std::optional<ElementSelector>& target,
                                             const std::vector<DocSegment>& segments,
                                             const std::vector<CapturedSource>& sources) {
  std::vector<ReplayStep> steps;
  ReplayStep clear = plain_step("clear_document", app);
  clear.selector = target;
  clear.hint = "Clear the document before restoring its captured text";
  steps.push_back(std::move(clear));
  for (const DocSegment& segment : segments) {
    std::optional<SlotMeta> slot;
    std::optional<std::string> hint;
    StepKind kind = StepKind::deterministic;
    if (segment.kind == "computed") {
      slot = SlotMeta{"computed", segment.role, std::nullopt};
      hint = "Enter the " + segment.role.value_or("computed value") + " (computed from the other fields in the document)";
      kind = StepKind::agent;
    } else if (segment.kind == "source") {
      const std::string& value = segment.source_text ? *segment.source_text : segment.text;
      std::optional<std::string_view> preferred;
      if (segment.source) preferred = *segment.source;
      if (auto label = find_value_source(value, preferred, sources)) {
        slot = SlotMeta{"source", segment.role, *label};
        hint = "Type the " + segment.role.value_or("value") + " (from " + *label + ")";
        kind = StepKind::parametric;
      }
    }
    push_document_value_steps(steps, app, target, segment.text, hint, kind, slot);
  }
  return steps;
}

std::vector<DocSegment> split_document_segments(std::string_view document, const std::vector<DocSegment>& values) {
  std::vector<DocSegment> out;
  std::size_t cursor = 0;
  for (const DocSegment& value : values) {
    if (value.text.empty()) continue;
    auto found = ocr::find_text_tolerant(document, value.text, cursor);
    if (!found) continue;
    if (cursor < found->first) out.push_back(DocSegment{std::string(document.substr(cursor, found->first - cursor)), "literal"});
    DocSegment segment = value;
    segment.text = std::string(document.substr(found->first, found->second - found->first));
    out.push_back(std::move(segment));
    cursor = found->second;
  }
  if (cursor < document.size()) out.push_back(DocSegment{std::string(document.substr(cursor)), "literal"});
  return out;
}

std::optional<DocGroup> locate_values_in_text(std::string_view document, const GroupCandidate& candidate, std::string id) {
  const std::size_t k = candidate.field_roles.size();
  if (k == 0 || candidate.rows.size() < 2 || candidate.separator.empty()) return std::nullopt;
  for (const auto& row : candidate.rows) {
    if (row.size() != k) return std::nullopt;
    for (const auto& cell : row) {
      if (cell.empty()) return std::nullopt;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::size_t cursor = 0;
  for (const std::string& cell : candidate.rows.front()) {
    auto found = ocr::find_text_tolerant(document, cell, cursor);
    if (!found) return std::nullopt;
    matches.push_back(*found);
    cursor = found->second;
  }
  auto separator = ocr::find_text_tolerant(document, candidate.separator, cursor);
  if (!separator) return std::nullopt;
  std::vector<std::string> pieces{""};
  for (std::size_t j = 0; j + 1 < k; ++j) {
    pieces.push_back(std::string(document.substr(matches[j].second, matches[j + 1].first - matches[j].second)));
  }
  pieces.push_back(std::string(document.substr(matches.back().second, separator->first - matches.back().second)));
  std::string joined;
  for (std::size_t r = 0; r < candidate.rows.size(); ++r) {
    if (r != 0) joined += candidate.separator;
    joined += render_row_text(pieces, candidate.rows[r]);
  }
  if (ocr::normalize_typography(document).find(ocr::normalize_typography(joined)) == std::string::npos) return std::nullopt;
  DocGroup group;
  group.id = std::move(id);
  group.role = candidate.role;
  group.source = candidate.source;
  group.separator = candidate.separator;
  group.field_roles = candidate.field_roles;
  group.row_literals = std::move(pieces);
  group.rows = candidate.rows;
  return group;
}

std::vector<DocGroup> collect_doc_groups(const std::vector<GroupCandidate>& candidates, std::string_view document) {
  std::vector<DocGroup> groups;
  // A candidate the document refuses leaves a gap in the ids: g0, g2 when g1 is refused.
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (auto group = locate_values_in_text(document, candidates[k], "g" + std::to_string(k))) groups.push_back(std::move(*group));
  }
  return groups;
}

std::vector<SourceSwitch> find_source_switches(const std::vector<RecordedAction>& actions) {
  static const std::set<std::string> worked{"type", "click", "attach", "key_press"};
  std::vector<SourceSwitch> out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].action_type != "app_switch" || !actions[i].source) continue;
    bool source = true;
    for (std::size_t j = i + 1; j < actions.size(); ++j) {
      if (worked.count(actions[j].action_type)) {
        source = false;
        break;
      }
      if (actions[j].action_type == "app_switch") break;
    }
    if (!source) continue;
    const SourceCapture& capture = *actions[i].source;
    out.push_back(SourceSwitch{capture.label.value_or("a source document"), std::string(trim_unicode_space(capture.text))});
  }
  return out;
}

bool is_shell_app(std::string_view app) {
  const std::string name = ascii_lower(app);
  for (std::string_view shell : {"explorer", "searchui", "searchapp", "searchhost", "shellexperiencehost", "startmenuexperiencehost"}) {
    if (name == shell) return true;
  }
  return false;
}

std::vector<RecordedAction> mark_steps_to_keep(const std::vector<RecordedAction>& actions) {
  std::vector<bool> kept(actions.size(), true);
  std::size_t i = 0;
  while (i < actions.size()) {
    if (actions[i].action_type == "app_switch" || !is_shell_app(actions[i].app)) {
      ++i;
      continue;
    }
    const std::size_t s = i;
    while (i < actions.size() && actions[i].action_type != "app_switch" && is_shell_app(actions[i].app)) ++i;
    if (i == actions.size()) break;
    if (actions[i].action_type != "app_switch" || is_shell_app(actions[i].app)) continue;
    const std::string target = ascii_lower(trim_unicode_space(actions[i].app));
    bool keep = target.empty();
    for (std::size_t j = s; !keep && j < i; ++j) {
      if (actions[j].action_type != "type" || !actions[j].typed_text) continue;
      const std::string typed = ascii_lower(trim_unicode_space(*actions[j].typed_text));
      keep = typed.empty() || (target.find(typed) == std::string::npos && typed.find(target) == std::string::npos);
    }
    if (!keep) std::fill(kept.begin() + static_cast<std::ptrdiff_t>(s), kept.begin() + static_cast<std::ptrdiff_t>(i), false);
  }
  std::vector<RecordedAction> out;
  for (std::size_t k = 0; k < actions.size(); ++k) {
    if (kept[k]) out.push_back(actions[k]);
  }
  return out;
}

std::vector<RecordedAction> prune_repeated_clicks(const std::vector<RecordedAction>& actions) {
  std::vector<RecordedAction> kept;
  for (const RecordedAction& action : actions) {
    if (!kept.empty()) {
      const RecordedAction& last = kept.back();
      const bool same_web_target = last.selector && last.selector->dom && action.selector && action.selector->dom &&
                                   last.selector->dom->css == action.selector->dom->css;
      // Under 600 ms apart the second click is a double click, which the page may need.
      const bool apart = action.timestamp - last.timestamp >= std::chrono::milliseconds(600);
      const bool silent = action.dom_after && action.dom_after->find("NO observable response") != std::string::npos;
      if (action.action_type == "click" && last.action_type == "click" && last.app == action.app && same_web_target &&
          apart && silent) {
        continue;
      }
    }
    kept.push_back(action);
  }
  return kept;
}

bool has_form_interaction(const std::vector<RecordedAction>& actions) {
  static const std::set<std::string> clicked{"Tab",      "Link",     "Button",   "Slider",     "WebArea",
                                             "CheckBox", "ComboBox", "MenuItem", "TextArea",   "TextField",
                                             "MenuButton", "RadioButton", "PopUpButton", "SearchField"};
  static const std::set<std::string> typed{"WebArea", "ComboBox", "TextArea", "TextField", "SearchField"};
  for (const RecordedAction& action : actions) {
    const std::string role = action.element_role.value_or("");
    if (action.action_type == "attach") return true;
    if (action.action_type == "click" && action.element_role && clicked.count(role)) return true;
    if (action.action_type == "type" && action.element_role && typed.count(role)) return true;
  }
  return false;
}

void collect_row_group_fields(const std::vector<json>& steps, const std::vector<RecordedAction>& actions,
                              const std::string& app, std::set<FieldKey>& fields) {
  for (const json& element : steps) {
    if (!element.is_object()) continue;
    bool marked = is_true(element, "row_group");
    if (auto it = element.find("row_group"); it != element.end() && it->is_string()) {
      marked = !trim_unicode_space(it->get_ref<const std::string&>()).empty();
    }
    if (marked) {
      for (std::uint64_t n : member_numbers(element, "actions")) {
        if (n < 1 || n > actions.size()) continue;
        const RecordedAction& action = actions[n - 1];
        if (action.selector && action.selector->dom) fields.insert({app, field_identity_key(*action.selector->dom)});
      }
    }
    if (auto nested = element.find("steps"); nested != element.end() && nested->is_array()) {
      collect_row_group_fields(nested->get<std::vector<json>>(), actions, app, fields);
    }
  }
}

void assign_dom_ordinals(std::vector<ReplayStep>& steps, const std::set<FieldKey>& excluded) {
  // Ordinals count elements, not steps: the step right after a click on the same element (the typing into
  // the field just clicked) and a key pressed on the element of the step before aim at that element and
  // share its ordinal. A click, a typing after anything but a click (typing into one field is already a
  // single step), a step in between or another place on the page (frame, ancestors) is the next element.
  using Element = std::tuple<std::string, std::string, std::optional<std::string>, std::vector<std::string>>;
  const auto element_of = [](const ReplayStep& step) {
    const DomSelector& dom = *step.selector->dom;
    return Element{step.app, dom.css, dom.frame, dom.ancestors};
  };
  const auto has_dom = [](const ReplayStep& step) { return step.selector && step.selector->dom; };
  std::vector<bool> shares(steps.size(), false);
  std::map<std::pair<std::string, std::string>, std::uint64_t> elements;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ReplayStep& step = steps[i];
    if (!has_dom(step)) continue;
    if (i > 0 && has_dom(steps[i - 1])) {
      const ReplayStep& before = steps[i - 1];
      shares[i] = element_of(before) == element_of(step) && step.action_type != "click" &&
                  (before.action_type == "click" || step.action_type == "key_press");
    }
    if (!shares[i]) ++elements[{step.app, step.selector->dom->css}];
  }
  // Excluded fields (line-item rows, numbered by their own pass) keep their ordinal and take no number.
  std::map<std::pair<std::string, std::string>, std::uint64_t> numbered;
  std::optional<std::uint64_t> previous;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ReplayStep& step = steps[i];
    const std::optional<std::uint64_t> before = std::exchange(previous, std::nullopt);
    if (!has_dom(step)) continue;
    DomSelector& dom = *step.selector->dom;
    if (excluded.count({step.app, field_identity_key(dom)})) continue;
    const std::pair<std::string, std::string> pair{step.app, dom.css};
    if (elements[pair] < 2) continue;
    dom.nth = shares[i] && before ? *before : numbered[pair]++;
    previous = dom.nth;
  }
}

std::optional<std::string> file_sha256_hex(const std::string& path) {
  // Opened as the read policy opens a file: a regular file only, never a device (a FIFO would hold the
  // caller until a writer came), and never a credential file, also where a link leads.
  if (database::storage::is_sensitive_path(path)) return std::nullopt;
  auto fd = database::storage::open_regular_file(path);
  if (!fd) return std::nullopt;
  auto real = database::storage::resolve_final_path(fd->get());
  if (!real || database::storage::is_sensitive_path(*real)) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kFingerprintByteLimit) return std::nullopt;
  // Read in pieces: the file is never held whole, and one that grows past the bound meanwhile is refused.
  Sha256 hash;
  std::array<std::uint8_t, 65536> chunk{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > kFingerprintByteLimit) return std::nullopt;
    hash.update(ByteView(chunk.data(), static_cast<std::size_t>(got)));
  }
  return hex_encode(hash.finish());
}

std::string append_confirmed_constraints(const WorkflowIntent& intent) {
  if (intent.notes.empty()) return intent.goal;
  return intent.goal + "\n\nConfirmed workflow constraints (JSON): " + json(intent.notes).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tavrin::cua
