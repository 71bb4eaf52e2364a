// The replay steps of a recording: the answer's step list read into notes on each recorded action, then
// one step per action (or per typing group) with its instruction, kind, value slot, guard and reason.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/agent/digest.hpp"
#include "cua/agent/digest_support.hpp"
#include "cua/agent/source_match.hpp"

namespace tavrin::cua {
namespace {
namespace replay_steps_impl {

using nlohmann::json;
using digest_support::is_key;
using digest_support::is_true;
using digest_support::non_empty_text;
using digest_support::plain_step;

// A source the answer named for an action's value, with the value's role.
struct SourceClaim {
  std::string label;
  std::optional<std::string> role;
};

// The value came from a source: the capture that holds it, preferring the claimed label.
std::optional<std::pair<SlotMeta, std::string>> source_slot(const std::string& value, std::uint64_t n,
                                                             const std::map<std::uint64_t, SourceClaim>& claims,
                                                             const std::vector<CapturedSource>& sources,
                                                             const std::string& hint) {
  auto claim = claims.find(n);
  if (claim == claims.end()) return std::nullopt;
  std::optional<std::string> label = find_value_source(value, claim->second.label, sources);
  if (!label) return std::nullopt;
  return std::pair{SlotMeta{"source", claim->second.role, *label}, hint + " (from " + *label + ")"};
}

// The value was judged from a source the recording captured (labels compared ignoring ASCII case).
std::optional<std::pair<SlotMeta, std::string>> judgment_slot(std::uint64_t n,
                                                               const std::map<std::uint64_t, SourceClaim>& claims,
                                                               const std::vector<CapturedSource>& sources,
                                                               const std::string& hint) {
  auto claim = claims.find(n);
  if (claim == claims.end()) return std::nullopt;
  for (const CapturedSource& capture : sources) {
    if (ascii_lower(capture.label) != ascii_lower(claim->second.label)) continue;
    return std::pair{SlotMeta{"judgment", claim->second.role, capture.label},
                     hint + " (judged from " + capture.label + ")"};
  }
  return std::nullopt;
}

// What the answer's steps say of each recorded action, by its number; the first step that lists an
// action speaks for it.
struct StepAnnotations {
  struct Group {
    std::optional<std::string> text;
    StepKind kind = StepKind::deterministic;
    std::optional<std::string> template_text;
  };
  std::map<std::uint64_t, std::string> instructions;
  std::map<std::uint64_t, StepKind> kinds;
  std::map<std::uint64_t, std::string> templates;
  std::map<std::uint64_t, StepGuard> guards;
  std::map<std::uint64_t, SourceClaim> slot_sources;
  std::map<std::uint64_t, SourceClaim> judgment_sources;
  std::map<std::uint64_t, std::string> rationales;
  std::map<std::uint64_t, std::string> texts;
  std::map<std::uint64_t, std::size_t> membership;
  std::map<std::size_t, Group> groups;
  std::set<std::uint64_t> dropped;
};

const RecordedAction* action_at(const std::vector<RecordedAction>& actions, std::uint64_t n) {
  return n >= 1 && n <= actions.size() ? &actions[n - 1] : nullptr;
}

// The listed actions type one value: typing, deletes and at most a final Enter, with no attach, ending on
// a recorded type or Enter press.
bool is_typing_group(const std::vector<RecordedAction>& actions, const std::vector<std::uint64_t>& listed) {
  std::vector<const RecordedAction*> members;
  for (std::uint64_t n : listed) {
    if (const RecordedAction* a = action_at(actions, n)) members.push_back(a);
  }
  bool ok = !members.empty();
  bool has_type = false;
  for (std::size_t i = 0; ok && i < members.size(); ++i) {
    const RecordedAction& a = *members[i];
    if (a.action_type == "attach") ok = false;
    if (a.action_type == "type") has_type = true;
    if (a.action_type == "key_press" && !is_key(a, {"delete", "backspace"})) {
      const bool last = i + 1 == members.size();
      if (!(last && is_key(a, {"enter", "return"}))) ok = false;
    }
  }
  if (!ok || !has_type) return false;
  // The last listed number must itself name a recorded type or Enter press.
  const RecordedAction* last = action_at(actions, listed.back());
  return last != nullptr && (last->action_type == "type" || action_is_enter_key(*last));
}

std::optional<StepGuard> answer_guard(const json& object) {
  std::optional<std::string> effect = non_empty_text(object, "expectedEffect");
  if (!effect) effect = non_empty_text(object, "expected_effect");
  auto precondition = non_empty_text(object, "precondition");
  auto locator = non_empty_text(object, "locator");
  const bool fragile = is_true(object, "fragile");
  if (effect || precondition || locator || fragile) return StepGuard{effect, std::nullopt, precondition, locator, fragile};
  return std::nullopt;
}

// One step object of the answer, noted on each action it lists; a step without an instruction says nothing.
void annotate_listed_actions(StepAnnotations& notes, const std::vector<RecordedAction>& actions, const json& object,
                             std::size_t position) {
  if (!object.is_object()) return;
  auto instruction = object.find("instruction");
  if (instruction == object.end() || !instruction->is_string()) return;
  StepKind kind = StepKind::deterministic;
  if (auto k = object.find("kind"); k != object.end() && k->is_string()) {
    kind = ascii_lower(k->get<std::string>()) == "source" ? StepKind::parametric : parse_step_kind(k->get<std::string>());
  }
  const bool judgment = is_true(object, "judgment");
  std::optional<SourceClaim> source;
  if (auto label = non_empty_text(object, "source")) source = SourceClaim{*label, non_empty_text(object, "role")};
  std::optional<std::string> rationale;
  if (auto r = object.find("rationale"); r != object.end() && r->is_string()) {
    std::string trimmed(trim_unicode_space(r->get<std::string>()));
    if (!trimmed.empty()) rationale = std::move(trimmed);
  }
  std::optional<std::string> template_text;
  if (auto t = object.find("template"); t != object.end() && t->is_string()) template_text = t->get<std::string>();
  const std::optional<StepGuard> guard = answer_guard(object);
  const std::optional<std::string> text = non_empty_text(object, "text");
  const std::vector<std::uint64_t> listed = member_numbers(object, "actions");
  const bool typing_group = is_typing_group(actions, listed);
  for (std::uint64_t n : listed) {
    notes.instructions.try_emplace(n, instruction->get<std::string>());
    notes.kinds.try_emplace(n, kind);
    if (template_text) notes.templates.try_emplace(n, *template_text);
    if (guard) notes.guards.try_emplace(n, *guard);
    if (source) (judgment ? notes.judgment_sources : notes.slot_sources).try_emplace(n, *source);
    if (rationale) notes.rationales.try_emplace(n, *rationale);
    if (text) notes.texts.try_emplace(n, *text);
    if (typing_group) notes.membership.try_emplace(n, position);
  }
  for (std::uint64_t n : member_numbers(object, "drop_actions")) notes.dropped.insert(n);
  if (typing_group) notes.groups[position] = StepAnnotations::Group{text, kind, template_text};
}

template <class Map>
std::optional<typename Map::mapped_type> claimed(const Map& map, std::uint64_t n) {
  auto it = map.find(n);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The steps of the recorded actions under the answer's notes.
struct StepBuilder {
  const std::string& app;
  const std::vector<RecordedAction>& actions;
  const std::vector<CapturedSource>& sources;
  const StepAnnotations& notes;

  // The action's value as a slot filled from a source, which makes the step parametric.
  std::optional<SlotMeta> make_slot(std::uint64_t n, const std::string& value, std::string& hint, StepKind& kind) const {
    std::optional<std::pair<SlotMeta, std::string>> made = source_slot(value, n, notes.slot_sources, sources, hint);
    if (!made) made = judgment_slot(n, notes.judgment_sources, sources, hint);
    if (!made) return std::nullopt;
    hint = std::move(made->second);
    kind = StepKind::parametric;
    return std::move(made->first);
  }

  // Without a final text from the answer, what the group's kept actions left in the field: its typed texts
  // in order, each Backspace or Delete taking back the last character (never below empty), as the commit
  // gate rebuilt the same value. The caret is only known to sit at the end while nothing else may move it,
  // so with a click once typing began the typed texts stay joined as recorded.
  std::string recorded_group_text(const std::vector<std::uint64_t>& members) const {
    std::string joined;
    std::string edited;
    bool typed = false;
    bool caret_at_end = true;
    for (std::uint64_t m : members) {
      if (notes.dropped.count(m)) continue;
      const RecordedAction& a = actions[m - 1];
      if (a.action_type == "type") {
        joined += a.typed_text.value_or("");
        edited += a.typed_text.value_or("");
        typed = true;
      } else if (is_key(a, {"backspace", "delete"})) {
        if (edited.empty()) continue;
        std::size_t cut = edited.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(edited[cut]) & 0xC0) == 0x80) --cut;
        edited.erase(cut);
      } else if (a.action_type == "click" && typed) {
        caret_at_end = false;
      }
    }
    return caret_at_end ? edited : joined;
  }

  // One typed step for the typing group at `position`, whose first member is action `n`.
  ReplayStep typing_group_step(std::uint64_t n, std::size_t position, std::string hint) const {
    const StepAnnotations::Group& group = notes.groups.at(position);
    ReplayStep step = plain_step("type", app);
    // The listed numbers that name a recorded action; `n` is one of them.
    std::vector<std::uint64_t> members;
    for (const auto& [number, at] : notes.membership) {
      if (at == position && action_at(actions, number) != nullptr) members.push_back(number);
    }
    for (std::uint64_t m : members) {
      const RecordedAction& a = actions[m - 1];
      if (a.action_type == "type" && a.selector) {
        step.selector = a.selector;
        break;
      }
    }
    const std::string value = group.text.value_or(recorded_group_text(members));
    step.typed_text = value;
    step.submit = action_is_enter_key(actions[members.back() - 1]);
    StepKind final_kind = group.kind;
    step.slot = make_slot(n, value, hint, final_kind);
    if (final_kind == StepKind::dynamic) step.template_text = group.template_text;
    step.hint = hint;
    step.kind = final_kind;
    if (auto g = claimed(notes.guards, n)) step.guard = *g;
    step.rationale = claimed(notes.rationales, n);
    return step;
  }

  // A click's or a typing action's step on its recorded selector: its slot (which may settle its hint and
  // kind), its guard with the web effect the recording observed, and its rationale.
  ReplayStep slotted_step(const char* type, std::uint64_t n, const RecordedAction& action, const std::string& value,
                          std::string hint, StepKind kind) const {
    ReplayStep step = plain_step(type, app);
    step.selector = action.selector;
    step.slot = make_slot(n, value, hint, kind);
    step.hint = std::move(hint);
    step.kind = kind;
    step.guard = attach_observed_web_effect(claimed(notes.guards, n), action);
    step.rationale = claimed(notes.rationales, n);
    return step;
  }

  // The step of one action outside a typing group; none for a click on a select element or another type.
  std::optional<ReplayStep> action_step(std::uint64_t n, const RecordedAction& action, std::string hint,
                                        StepKind kind) const {
    const std::string& type = action.action_type;
    if (type == "click") {
      if (action.selector && action.selector->dom && action.selector->dom->tag == std::optional<std::string>("select")) {
        return std::nullopt;
      }
      ReplayStep step = slotted_step("click", n, action, claimed(notes.texts, n).value_or(""), std::move(hint),
                                     StepKind::deterministic);
      if (step.slot) step.typed_text = claimed(notes.texts, n);
      return step;
    }
    if (type == "type") {
      ReplayStep step = slotted_step("type", n, action, action.typed_text.value_or(""), std::move(hint), kind);
      step.typed_text = action.typed_text;
      step.submit = false;
      if (step.kind == StepKind::dynamic) step.template_text = claimed(notes.templates, n);
      return step;
    }
    if (type == "attach") {
      ReplayStep step = plain_step("attach", app);
      step.selector = action.selector;
      step.typed_text = action.typed_text;
      step.hint = claimed(notes.instructions, n).value_or("attach the file " + action.typed_text.value_or("(the receipt)"));
      step.kind = kind == StepKind::deterministic ? StepKind::parametric : kind;
      step.rationale = claimed(notes.rationales, n);
      return step;
    }
    if (type == "key_press") {
      ReplayStep step = plain_step("key_press", app);
      step.key_name = action.key_name;
      step.hint = hint;
      // A key pressed on a web page keeps the page element it went to: a browser that shows the desktop
      // no accessibility tree can only be given the key through its page.
      if (action.selector && action.selector->dom) step.selector = action.selector;
      return step;
    }
    return std::nullopt;
  }
};

}  // namespace replay_steps_impl
}  // namespace

std::vector<ReplayStep> build_replay_steps(const std::string& app, const std::vector<RecordedAction>& actions,
                                           const std::vector<nlohmann::json>& steps,
                                           const std::vector<CapturedSource>& sources) {
  using namespace replay_steps_impl;
  StepAnnotations notes;
  for (std::size_t position = 0; position < steps.size(); ++position) {
    annotate_listed_actions(notes, actions, steps[position], position);
  }
  const StepBuilder builder{app, actions, sources, notes};

  std::vector<ReplayStep> out;
  std::set<std::size_t> produced_groups;
  for (std::uint64_t n = 1; n <= actions.size(); ++n) {
    const RecordedAction& action = actions[n - 1];
    if (notes.dropped.count(n)) continue;
    if (action.action_type == "navigate") {
      ReplayStep step = plain_step("navigate", app);
      step.typed_text = action.typed_text;
      const std::string address = action.typed_text.value_or("");
      step.hint =
          claimed(notes.instructions, n).value_or(address.empty() ? std::string("open the page") : "go to " + address);
      step.rationale = claimed(notes.rationales, n);
      out.push_back(std::move(step));
      continue;
    }
    std::string hint = claimed(notes.instructions, n).value_or(default_step_hint(action));
    const StepKind kind = claimed(notes.kinds, n).value_or(StepKind::deterministic);
    if (auto member = notes.membership.find(n); member != notes.membership.end()) {
      if (!produced_groups.insert(member->second).second) continue;
      out.push_back(builder.typing_group_step(n, member->second, std::move(hint)));
      continue;
    }
    if (auto step = builder.action_step(n, action, std::move(hint), kind)) out.push_back(std::move(*step));
  }
  return out;
}

}  // namespace tavrin::cua
