#include "cua/synth/commit_gate.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/agent/digest.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

const std::string* gate_text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The text the consecutive actions typed into one field, or none when they are not one clean edit.
std::optional<std::string> reconstruct(const std::vector<std::uint64_t>& numbers, const std::vector<RecordedAction>& actions) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) return std::nullopt;
  }
  std::string text;
  bool typed = false;
  const RecordedAction* previous = nullptr;
  bool after_clicks = false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const RecordedAction& action = actions[numbers[i] - 1];
    const std::string& type = action.action_type;
    if (type == "click") {
      if (typed) return std::nullopt;
      after_clicks = true;
      continue;
    }
    if (after_clicks && type != "key_press" && type != "type") return std::nullopt;
    after_clicks = false;
    if (type == "type") {
      if (previous && (previous->app != action.app || previous->selector != action.selector ||
                       previous->element_label != action.element_label)) {
        return std::nullopt;
      }
      if (!action.typed_text) return std::nullopt;
      text += *action.typed_text;
      typed = true;
      previous = &action;
    } else if (type == "key_press") {
      if (!action.key_name || action.key_name->empty()) return std::nullopt;
      const std::string key = ascii_lower(*action.key_name);
      if (key == "backspace" || key == "delete") {
        if (text.empty()) return std::nullopt;
        // Remove the last character, not the last byte.
        std::size_t cut = text.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.erase(cut);
      } else if (key == "enter" || key == "return") {
        if (i + 1 != numbers.size()) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!typed) return std::nullopt;
  return text;
}

bool drop_allowed(std::uint64_t number, const std::vector<RecordedAction>& actions, const std::optional<std::string>& rebuilt) {
  const RecordedAction& action = actions[number - 1];
  const std::string& type = action.action_type;
  if (type == "type") return rebuilt && rebuilt->empty();
  if (type == "key_press") {
    const std::string key = ascii_lower(action.key_name.value_or(""));
    return (key == "delete" || key == "backspace") && rebuilt.has_value();
  }
  if (type == "click") {
    if (number == actions.size()) return false;
    if (!action.ax_tree || !action.ax_tree_after || action.ax_tree->empty() || *action.ax_tree != *action.ax_tree_after) {
      return false;
    }
    const std::string& next = actions[number].action_type;
    return next != "key_press" && next != "type";
  }
  return false;
}

bool is_supported_token(const std::string& token) {
  for (std::string_view supported : {"day", "date", "time", "year", "month", "time24", "date_iso", "datetime"}) {
    if (token == supported) return true;
  }
  return false;
}

}  // namespace

void collect_referenced_actions(const std::vector<json>& steps, std::set<std::uint64_t>& numbers) {
  for (const json& step : steps) {
    for (std::uint64_t n : member_numbers(step, "actions")) numbers.insert(n);
    for (std::uint64_t n : member_numbers(step, "drop_actions")) numbers.insert(n);
    if (step.is_object()) {
      if (auto nested = step.find("steps"); nested != step.end() && nested->is_array()) {
        collect_referenced_actions(nested->get<std::vector<json>>(), numbers);
      }
    }
  }
}

std::optional<std::string> check_step_attributions(const std::vector<json>& steps, const std::vector<RecordedAction>& actions,
                                                   const std::string& prefix, std::set<std::uint64_t>& claimed) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    const std::string label = prefix + std::to_string(i + 1);
    if (step.is_object() && step.contains("for_each")) {
      auto body = step.find("steps");
      if (body == step.end() || !body->is_array() || body->empty()) {
        return "loop step " + label + " has no steps. Give the loop body its recorded actions.";
      }
      if (auto failed = check_step_attributions(body->get<std::vector<json>>(), actions, label + ".", claimed)) return failed;
      continue;
    }
    const std::vector<std::uint64_t> listed = member_numbers(step, "actions");
    const std::vector<std::uint64_t> dropped = member_numbers(step, "drop_actions");
    if (gate_text_member(step, "instruction") == nullptr || listed.empty()) {
      return "step " + label +
             " has no executable recorded actions. Do not add prose-only steps; keep each instruction attributed to its "
             "recorded actions.";
    }
    if (const std::string* kind = gate_text_member(step, "kind"); kind != nullptr && *kind == "dynamic") {
      const std::string* template_text = gate_text_member(step, "template");
      if (template_text == nullptr) return "step " + label + " needs a supported runtime template";
      if (template_text->find("{{") == std::string::npos) {
        return std::string("A dynamic step needs a runtime token; a fixed recorded value is not dynamic.");
      }
      std::size_t at = template_text->find("{{");
      while (at != std::string::npos) {
        const std::size_t start = at + 2;
        const std::size_t next = template_text->find("{{", start);
        const std::string piece = template_text->substr(start, next == std::string::npos ? std::string::npos : next - start);
        const std::string token = piece.substr(0, piece.find("}}"));
        if (!is_supported_token(token)) {
          return "Unsupported dynamic token {{" + token +
                 "}}. Use a bounded agent instruction for a supported runtime decision, or report the unmet requirement.";
        }
        at = next;
      }
    }
    std::vector<std::uint64_t> all = listed;
    all.insert(all.end(), dropped.begin(), dropped.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (std::uint64_t n : all) {
      if (!claimed.insert(n).second) {
        return "action " + std::to_string(n) +
               " belongs to more than one step. Give each recorded action one executable attribution.";
      }
    }
    const std::optional<std::string> rebuilt = reconstruct(all, actions);
    for (std::uint64_t n : dropped) {
      if (!drop_allowed(n, actions, rebuilt)) {
        return "action " + std::to_string(n) +
               " cannot be dropped without recorded correction evidence. Keep it and report any requested behavioral "
               "omission as an unresolved requirement.";
      }
    }
    if (const std::string* text = gate_text_member(step, "text"); text != nullptr && rebuilt && *text != *rebuilt) {
      return "step " + label +
             " changes the recorded typed value. Its factual text must match the recorded edit sequence; describe a "
             "supported runtime computation in an agent instruction instead of replacing its example value.";
    }
  }
  return std::nullopt;
}

Result<ProposedWorkflow> check_proposed_workflow(const json& arguments, const std::vector<CapturedSource>& sources,
                                                 const std::vector<RecordedAction>& actions) {
  ProposedWorkflow proposed{"workflow", {}};
  if (const std::string* name = gate_text_member(arguments, "name"); name != nullptr && !name->empty()) proposed.name = *name;
  if (arguments.is_object()) {
    if (auto steps = arguments.find("steps"); steps != arguments.end() && steps->is_array()) {
      proposed.steps = steps->get<std::vector<json>>();
    }
  }
  const std::size_t n = actions.size();
  const std::vector<std::uint64_t> required = describable_action_numbers(actions);
  if (proposed.steps.empty() && !required.empty()) {
    return fail(std::string("returned no steps — cover the recorded actions with at least one step"));
  }
  std::set<std::uint64_t> referenced;
  collect_referenced_actions(proposed.steps, referenced);
  for (std::uint64_t number : referenced) {
    if (number == 0 || number > n) {
      return fail("a step references action " + std::to_string(number) + ", but the log numbers actions 1..=" +
                  std::to_string(n));
    }
  }
  std::vector<std::uint64_t> unaccounted;
  for (std::uint64_t number : required) {
    if (!referenced.count(number)) unaccounted.push_back(number);
  }
  const std::vector<std::string> missing = label_action_numbers(unaccounted, actions);
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    return fail(std::to_string(missing.size()) + " recorded action(s) are unaccounted for (" + list +
                ") — attribute each to a step's `actions`, or list it in `drop_actions` if it should not replay");
  }
  for (std::size_t i = 0; i < proposed.steps.size(); ++i) {
    const json& step = proposed.steps[i];
    const std::string* kind = gate_text_member(step, "kind");
    if (kind == nullptr || ascii_lower(*kind) != "source") continue;
    const std::string position = std::to_string(i + 1);
    const std::string* source = gate_text_member(step, "source");
    const std::string clause = source != nullptr && !source->empty() ? " from `" + *source + "`" : std::string();
    const std::string* text = gate_text_member(step, "text");
    if (text == nullptr || trim_unicode_space(*text).empty()) {
      return fail(
          "step " + position + " is classified \"source\"" + clause +
          " but has no `text` — a \"source\" step's `text` must be the LITERAL characters typed, exactly as they appear in "
          "the document (the instruction describes the value, it never names it). If the step enters no literal value of "
          "its own — an upload, an attach, a choice you reasoned out — it is not \"source\": use \"judgment\" for a value "
          "you reasoned FROM the document, \"agent\" for one computed, \"deterministic\" for an action with no value");
    }
    const std::string clipped = clip_with_ellipsis(*text, 48);
    bool typed_something = false;
    for (std::uint64_t number : member_numbers(step, "actions")) {
      if (number < 1 || number > n) continue;
      const RecordedAction& action = actions[number - 1];
      if (action.action_type == "type" && action.typed_text && !trim_unicode_space(*action.typed_text).empty()) {
        typed_something = true;
      }
    }
    if (!typed_something) {
      return fail(
          "step " + position + " is classified \"source\" with value \"" + clipped +
          "\", but none of the actions it attributes typed anything — so that value was not transcribed here. A value the "
          "user entered by clicking (a date picked off a calendar, an option chosen from a list) is a `judgment`, not "
          "\"source\": set `judgment`: true with `source`, `role` and a rationale, keep the recorded action as it was, and "
          "take `text` from the RECORDED action rather than from the document");
    }
    std::optional<std::string_view> preferred;
    if (source != nullptr && !source->empty()) preferred = *source;
    if (!find_value_source(*text, preferred, sources)) {
      return fail("step " + position + " is classified \"source\"" + clause + " but its value \"" + clipped +
                  "\" is not found in any provided source — read the source to confirm, use \"parametric\" if "
                  "it isn't copied from a document, or correct the value");
    }
  }
  std::set<std::uint64_t> claimed;
  if (auto failed = check_step_attributions(proposed.steps, actions, "", claimed)) return fail(std::move(*failed));
  return proposed;
}

}  // namespace tavrin::cua
