#include "cua/adaptation/change_requests.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/adaptation/step_lists.hpp"
#include "cua/editing.hpp"
#include "cua/selector_strength.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

// A number counts only as a non-negative JSON integer; floats, negatives and numeric texts are absent.
std::optional<std::uint64_t> count_of(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : count_of(*it);
}

const std::string* request_text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const json& list_member(const json& arguments, const char* key) {
  static const json kEmpty = json::array();
  if (!arguments.is_object()) return kEmpty;
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_array() ? *it : kEmpty;
}

std::string refusal_of_edited(const ReplayStep& step) {
  return "This adjustment would change the edited step " + quote_step_instruction(step) +
         ". Edited steps run exactly as written: edit that step and save a new workflow, or replay without this "
         "adjustment.";
}

json string_property(const char* description) { return {{"type", "string"}, {"description", description}}; }
json integer_property(const char* description) { return {{"type", "integer"}, {"description", description}}; }

}  // namespace

json reclassify_steps_tool_definition() {
  json adjustment = {
      {"type", "object"},
      {"properties",
       {{"index", integer_property("1-based step number.")},
        {"kind", {{"type", "string"}, {"enum", {"deterministic", "parametric", "dynamic", "agent"}}}},
        {"value", string_property("New exact text to type (for a fixed value change).")},
        {"hint", string_property("Updated description of the step. REQUIRED when you set a new `value` (so the step "
                                 "text matches the new value, not the old one); also the instruction to follow for an "
                                 "\"agent\" step.")}}},
      {"required", {"index", "kind"}}};
  json insertion = {
      {"type", "object"},
      {"properties",
       {{"after_index", integer_property("Insert right after this 1-based step (0 = before the first step). Must be "
                                         "within the run where `app` is focused.")},
        {"app", string_property("The application this step runs in.")},
        {"hint", string_property("What the agent should do for this new step.")}}},
      {"required", {"after_index", "app", "hint"}}};
  json swap = {{"type", "object"},
               {"properties",
                {{"from", string_property("The source label the affected fields are tagged with, e.g. \"receipt1.pdf\".")},
                 {"to", string_property("The new file to use instead \u2014 a filename (resolved beside the old file) or a "
                                        "full path.")}}},
               {"required", {"from", "to"}}};
  json properties = {
      {"adjustments", {{"type", "array"}, {"items", adjustment}, {"description", "Existing steps to change in place."}}},
      {"removals",
       {{"type", "array"},
        {"items", {{"type", "integer"}}},
        {"description", "1-based indices of steps to drop entirely (not app-switch steps)."}}},
      {"insertions",
       {{"type", "array"},
        {"items", insertion},
        {"description", "New agent-performed steps to add, placed within the correct app's run."}}},
      {"source_swaps",
       {{"type", "array"},
        {"items", swap},
        {"description", "Swap a source document the workflow copied data from; the engine refills the tagged fields "
                        "from the new file (don't list them as adjustments)."}}}};
  return {
      {"type", "function"},
      {"function",
       {{"name", "reclassify_steps"},
        {"description",
         "Adjust a recorded workflow for one replay given a user's change request, using four lists. `adjustments`: "
         "change an existing step in place \u2014 its 1-based `index` and new `kind` (\"deterministic\"/\"parametric\" "
         "with a new exact `value` AND an updated `hint` describing that new value, for a fixed value change; "
         "\"agent\" with a `hint` when it now needs an AI agent to decide/compute it; \"dynamic\" for a date/time). "
         "`removals`: 1-based indices of steps to DROP entirely \u2014 use this when the change makes a step a no-op or "
         "contradicts it irreconcilably, or when told to skip it (e.g. \"don't close the editor\" \u2192 remove the "
         "close steps). Do NOT remove app-switch steps. `insertions`: new steps to ADD \u2014 each placed by "
         "`after_index` (0 = before the first step; N = right after step N) WITHIN the correct application's run (app "
         "context is fixed \u2014 never place a step where a different app is focused). Inserted steps are always "
         "performed by the agent at replay; give the `app` they run in and a `hint`. `source_swaps`: when the request "
         "swaps a SOURCE DOCUMENT the workflow copied data from (e.g. \"use receipt2 instead of receipt1\", \"use a "
         "different invoice\"), emit ONE entry {from, to} \u2014 `from` is the source label the affected steps are "
         "tagged with (shown as \"(from receipt1.pdf)\" in the listing), `to` is the new file named in the request "
         "(\"receipt2.pdf\", or a full path). The engine finds the affected fields by that tag, reads the new file, and "
         "refills them automatically \u2014 so DO NOT also list those fields as `adjustments`; computed totals "
         "recompute on their own. Use source_swaps ONLY for swapping the source of copied values, not for a one-off "
         "value edit. Expense examples: \"change the lunch amount to 42\" \u2192 an `adjustment` setting that step's "
         "value to \"42.00\"; \"save as a draft, don't submit\" \u2192 a `removal` of the submit step; \"add a $15 taxi "
         "line item\" \u2192 an `insertion` in the expense-form app's run; \"use today's date\" \u2192 an `adjustment` "
         "to kind \"dynamic\"; \"use receipt2 instead\" \u2192 a `source_swap` {from: \"receipt1.pdf\", to: "
         "\"receipt2.pdf\"}. Omit every step the request does not change."},
        {"parameters", {{"type", "object"}, {"properties", properties}, {"required", json::array()}}}}}};
}

StepKind parse_step_kind(std::optional<std::string_view> text) {
  if (!text) return StepKind::deterministic;
  const std::string kind = ascii_lower(*text);
  if (kind == "agent") return StepKind::agent;
  if (kind == "dynamic") return StepKind::dynamic;
  if (kind == "parametric" || kind == "flexible") return StepKind::parametric;
  return StepKind::deterministic;
}

Status refuse_edited_steps(const std::vector<ReplayStep>& steps, std::size_t from, std::size_t to, std::string_view what) {
  for (std::size_t p = from; p < to && p < steps.size(); ++p) {
    if (!steps[p].instruction_edited) continue;
    return fail("Cannot " + std::string(what) + ": " + quote_step_instruction(steps[p]) +
                " has an edited instruction, and edited steps run exactly as written. Replay without this adjustment, "
                "or use the original workflow.");
  }
  return {};
}

bool is_file_upload_step(const ReplayStep& step) {
  if (!step.selector || !step.selector->dom) return false;
  if (step.action_type == "attach") return true;
  return step.action_type == "type" && css_targets_file_input(step.selector->dom->css);
}

std::pair<bool, std::size_t> adjustment_changes_edited_step(const std::vector<ReplayStep>& steps, const json& adjustment) {
  const std::optional<std::uint64_t> index = count_member(adjustment, "index");
  if (!index || *index == 0 || *index > steps.size()) return {false, 0};
  const std::size_t position = *index - 1;
  const ReplayStep& step = steps[position];
  if (!step.instruction_edited) return {false, position};
  bool changes = false;
  if (const std::string* kind = request_text_member(adjustment, "kind")) changes = parse_step_kind(*kind) != StepKind::agent;
  if (request_text_member(adjustment, "value") != nullptr) changes = true;
  if (const std::string* hint = request_text_member(adjustment, "hint")) {
    const std::string_view trimmed = trim_unicode_space(*hint);
    if (!trimmed.empty() && trimmed != trim_unicode_space(step.hint)) changes = true;
  }
  return {changes, position};
}

namespace {

// Each document update's steps, as [first, end) positions.
using UpdateRuns = std::vector<std::pair<std::size_t, std::size_t>>;

// An edited step is never changed, removed, nor a document update cut in part.
Status refuse_edited_changes(const std::vector<ReplayStep>& steps, const json& adjustments, const json& removals,
                             const UpdateRuns& updates) {
  for (const json& adjustment : adjustments) {
    const auto [changes, position] = adjustment_changes_edited_step(steps, adjustment);
    if (changes) return fail(refusal_of_edited(steps[position]));
  }
  std::set<std::size_t> removal_positions;
  for (const json& removal : removals) {
    if (auto number = count_of(removal); number && *number > 0) removal_positions.insert(*number - 1);
  }
  for (std::size_t p : removal_positions) {
    if (Status refused = refuse_edited_steps(steps, p, p + 1, "remove an edited step"); !refused) return fail(refused.error());
  }
  for (const auto& [s, e] : updates) {
    const auto inside = removal_positions.lower_bound(s);
    if (inside == removal_positions.end() || *inside >= e) continue;
    if (Status refused = refuse_edited_steps(steps, s, e, "remove part of a document update"); !refused) {
      return fail(refused.error());
    }
  }
  return {};
}

// The adjustments applied in place; the positions adjusted.
std::set<std::size_t> adjust_steps(std::vector<ReplayStep>& steps, const json& adjustments, std::string_view request,
                                   StepChangeOutcome& outcome) {
  const std::size_t n = steps.size();
  std::set<std::size_t> adjusted;
  for (const json& adjustment : adjustments) {
    const std::optional<std::uint64_t> index = count_member(adjustment, "index");
    if (!index || *index == 0 || *index > n) continue;
    ReplayStep& step = steps[*index - 1];
    if (step.instruction_edited || step.action_type == "clear_document") continue;
    const std::string* kind_text = request_text_member(adjustment, "kind");
    if (kind_text != nullptr) {
      const StepKind kind = parse_step_kind(*kind_text);
      const bool copied = step.slot && step.slot->source && !step.slot->source->empty();
      if (kind != StepKind::agent || (!is_file_upload_step(step) && !copied)) step.kind = kind;
    }
    const std::string* value = request_text_member(adjustment, "value");
    if (value != nullptr) {
      step.typed_text = *value;
      step.template_text.reset();
    }
    const std::string* hint = request_text_member(adjustment, "hint");
    if (hint != nullptr && !trim_unicode_space(*hint).empty()) {
      step.hint = std::string(trim_unicode_space(*hint));
    } else if (step.kind == StepKind::agent) {
      step.hint = "Apply this change to the recorded step: " + std::string(request);
    } else if (value != nullptr) {
      step.hint = "Type \"" + *value + "\"";
    }
    const std::string detail = value != nullptr ? "value=\"" + *value + "\"" : "hint=\"" + step.hint + "\"";
    outcome.notes.push_back("adjust step " + std::to_string(*index) + " \u2192 " +
                            (kind_text != nullptr ? *kind_text : std::string("?")) + " " + detail);
    ++outcome.adjusted_count;
    adjusted.insert(*index - 1);
  }
  return adjusted;
}

// The steps to remove: the named ones but app switches, widened to a whole document update when all of its
// typing (or all that follows its first step) goes, and its first step kept while the rest stays.
std::vector<bool> mark_removals(const std::vector<ReplayStep>& steps, const json& removals, const UpdateRuns& updates,
                                StepChangeOutcome& outcome) {
  const std::size_t n = steps.size();
  std::vector<bool> marked(n, false);
  for (const json& removal : removals) {
    const std::optional<std::uint64_t> number = count_of(removal);
    if (!number || *number == 0) continue;
    if (*number > n || steps[*number - 1].action_type == "app_switch") {
      outcome.notes.push_back("(refused to remove step " + std::to_string(*number) + ": app switch / out of range)");
      continue;
    }
    marked[*number - 1] = true;
  }
  for (const auto& [s, e] : updates) {
    bool any_typing = false;
    bool typing_all = true;
    bool following_all = true;
    for (std::size_t p = s + 1; p < e; ++p) {
      following_all = following_all && marked[p];
      if (steps[p].action_type == "type") {
        any_typing = true;
        typing_all = typing_all && marked[p];
      }
    }
    if (s + 1 == e) continue;
    if ((any_typing && typing_all) || (!any_typing && following_all)) {
      for (std::size_t p = s; p < e; ++p) marked[p] = true;
    } else if (marked[s]) {
      marked[s] = false;
      outcome.notes.push_back("(kept step " + std::to_string(s + 1) + ": required by the remaining document text)");
    }
  }
  return marked;
}

// The agent steps to insert, by the position they follow.
std::map<std::size_t, std::vector<ReplayStep>> queue_insertions(const std::vector<ReplayStep>& steps,
                                                                const json& insertions, StepChangeOutcome& outcome) {
  const std::size_t n = steps.size();
  std::map<std::size_t, std::vector<ReplayStep>> queued;
  for (const json& insertion : insertions) {
    // Only an object describes a step: anything else would put a blank agent step first.
    if (!insertion.is_object()) continue;
    const std::size_t after = static_cast<std::size_t>(std::min<std::uint64_t>(count_member(insertion, "after_index").value_or(0), n));
    std::string app = n == 0 ? std::string() : steps[std::max<std::size_t>(after, 1) - 1].app;
    if (const std::string* given = request_text_member(insertion, "app"); given != nullptr && !given->empty()) app = *given;
    const std::string* hint = request_text_member(insertion, "hint");
    ReplayStep step;
    step.action_type = "agent";
    step.app = app;
    step.hint = hint != nullptr ? *hint : std::string();
    step.kind = StepKind::agent;
    outcome.notes.push_back("insert after step " + std::to_string(after) + " \u2192 agent (in " + app + ") hint=\"" +
                            step.hint + "\"");
    outcome.inserted_steps.push_back(
        InsertedStepRecord{.hint = step.hint, .after_position = static_cast<std::int64_t>(after) - 1, .kind = StepKind::agent});
    queued[after].push_back(std::move(step));
  }
  return queued;
}

}  // namespace

Result<StepChangeOutcome> apply_step_changes(ReplayWorkflow& workflow, const json& arguments, std::string_view request,
                                             const std::set<std::size_t>& refilled_positions) {
  std::vector<ReplayStep>& steps = workflow.steps;
  const std::size_t n = steps.size();
  const json& adjustments = list_member(arguments, "adjustments");
  const json& removals = list_member(arguments, "removals");
  const json& insertions = list_member(arguments, "insertions");

  const auto updates = document_update_runs(steps);
  if (Status refused = refuse_edited_changes(steps, adjustments, removals, updates); !refused) {
    return fail(refused.error());
  }

  StepChangeOutcome outcome;
  std::set<std::size_t> adjusted = adjust_steps(steps, adjustments, request, outcome);
  for (std::size_t p : refilled_positions) {
    if (adjusted.insert(p).second) ++outcome.adjusted_count;
  }

  const std::vector<bool> marked = mark_removals(steps, removals, updates, outcome);

  std::map<std::size_t, std::vector<ReplayStep>> queued = queue_insertions(steps, insertions, outcome);

  for (std::size_t p = 0; p < n; ++p) {
    const StepChangeStatus status = marked[p]             ? StepChangeStatus::removed
                                    : adjusted.count(p) > 0 ? StepChangeStatus::adjusted
                                                            : StepChangeStatus::kept;
    outcome.step_statuses.push_back({.hint = steps[p].hint, .position = p, .status = status, .kind = steps[p].kind});
  }

  const bool any_marked = std::find(marked.begin(), marked.end(), true) != marked.end();
  if (!any_marked && queued.empty()) return outcome;
  std::vector<ReplayStep> rebuilt;
  auto place = [&](std::size_t after) {
    auto it = queued.find(after);
    if (it == queued.end()) return;
    for (ReplayStep& step : it->second) {
      rebuilt.push_back(std::move(step));
      ++outcome.inserted_count;
    }
  };
  place(0);
  for (std::size_t k = 1; k <= n; ++k) {
    if (marked[k - 1]) ++outcome.removed_count;
    else rebuilt.push_back(std::move(steps[k - 1]));
    place(k);
  }
  steps = std::move(rebuilt);
  return outcome;
}

std::string step_change_summary(const StepChangeOutcome& outcome) {
  return "Re-classified for the change: " + std::to_string(outcome.adjusted_count) + " adjusted, " +
         std::to_string(outcome.removed_count) + " removed, " + std::to_string(outcome.inserted_count) +
         " added; the rest replay as recorded.";
}

}  // namespace tavrin::cua
