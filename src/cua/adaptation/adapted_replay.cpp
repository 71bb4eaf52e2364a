#include "cua/adaptation/adapted_replay.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "cua/adaptation/batch_items.hpp"
#include "cua/adaptation/change_requests.hpp"
#include "cua/adaptation/loop_requests.hpp"
#include "cua/adaptation/source_swaps.hpp"
#include "cua/agent/digest.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr std::string_view kReclassifySystem =
    "You adjust a recorded workflow for one replay, given a change request. You decide which recorded steps the "
    "request changes and how, leaving everything else exactly as recorded so it can replay deterministically.";

constexpr std::string_view kReclassifyTask =
    "A user is replaying this recorded workflow but wants a change applied to THIS run only. Decide which steps the "
    "change affects and call reclassify_steps with just those.\n\n"
    "For each affected step give its new kind:\n"
    "- \"deterministic\" or \"parametric\": give the new exact `value` and an updated `hint` (the recorded hint "
    "describes the old value and must not linger).\n"
    "- \"agent\": give a clear, self-contained, never empty `hint` that OVERRIDES the recorded action. Keep it bounded "
    "and concrete: a finite amount of text to type, a definite thing to click. When the change cancels an action, say "
    "explicitly not to do it.\n"
    "- \"dynamic\": for a date or time to recompute at replay.\n"
    "Prefer the simplest faithful change.\n\n"
    "A step the change makes pointless or contradicts goes to `removals` rather than becoming a do-nothing agent "
    "step. Do not remove app-switch steps.\n\n"
    "Something new to do goes to `insertions`, each placed by `after_index` inside the run where the right `app` is "
    "focused, never across an app boundary; the agent performs it.\n\n"
    "Change only what the request requires; omit every other step (they replay exactly as recorded).\n\n"
    "Examples: \"buy as many eggs as the price allows\" makes the quantity step agent with a hint to compute it; \"buy "
    "30 instead\" adjusts the quantity step to parametric with value 30; \"don't close the editor\" removes the close "
    "step; \"save at the end\" inserts a save after the last step in the editor; \"change the lunch amount to 42\" "
    "adjusts that amount to 42; \"save as a draft instead of submitting\" makes the submit step agent with a hint to "
    "save a draft and not submit; \"add a taxi line item\" inserts one after the last line item; \"use today's date\" "
    "makes the date step dynamic.\n\n"
    "Using the data of ANOTHER document is ONE `source_swaps` entry {from, to}: `from` is the exact \"(from …)\" tag "
    "shown on the affected steps, `to` the new file (a file name is resolved beside the old file, or give a full "
    "path). The engine then refills every field tagged with that source and recomputes totals, so do NOT list those "
    "fields as `adjustments`.";

constexpr std::string_view kLoopSystem =
    "You decide whether a replay adjustment asks to repeat a recorded workflow over many items (a folder of files, a "
    "list), and if so which contiguous run of steps is the repeatable unit. A recording shows ONE pass; the same steps "
    "run once per item at replay.";

std::string source_label_of(const std::string& path) {
  const std::string_view name = path_file_name(path);
  return name.empty() || !is_valid_utf8(name) ? path : std::string(name);
}

ModelPathPolicy path_policy(const AdaptedReplayInputs& inputs) {
  return ModelPathPolicy{.request = inputs.change_request, .home = inputs.home, .read_roots = inputs.read_roots};
}

// Recorded sources whose content changed: their fields are refilled from the file as it is now.
Task<Status> refill_changed_sources(const AdaptedReplayInputs& inputs, ReplayWorkflow& workflow) {
  if (workflow.source_hashes.empty()) co_return Status{};
  json swaps = json::array();
  for (const auto& [path, recorded] : workflow.source_hashes) {
    if (!workflow.source_stats.empty()) {
      if (auto it = workflow.source_stats.find(path); it != workflow.source_stats.end()) {
        if (read_source_stat(path) == it->second) continue;
      }
    }
    const std::optional<std::string> hash = file_sha256_hex(path);
    if (!hash) {
      co_return fail(agent_failure(fmt::format(
          "replay aborted: source file \"{}\" not found or unreadable (it was read when this workflow was recorded)", path)));
    }
    if (*hash == recorded) continue;
    swaps.push_back(json{{"from", source_label_of(path)}, {"to", path}});
  }
  if (swaps.empty()) co_return Status{};
  notify_agent_observer(inputs.context,
                        fmt::format("{} source file(s) changed since recording \u2014 re-reading and adapting.", swaps.size()));
  auto swapping = apply_source_swaps(inputs.context, workflow, json{{"source_swaps", swaps}}, std::nullopt);
  auto swapped = co_await std::move(swapping);
  if (!swapped) co_return fail(std::move(swapped.error()));
  for (auto& [path, digest] : workflow.source_hashes) {
    const std::optional<std::string> hash = file_sha256_hex(path);
    if (!hash) continue;
    digest = *hash;
    if (std::optional<SourceStat> stat = read_source_stat(path)) {
      workflow.source_stats[path] = *stat;
    } else {
      workflow.source_stats.erase(path);
    }
  }
  co_return Status{};
}

std::optional<std::uint64_t> step_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Where each step of the listing the model saw is now (none: a swap rewrote it away); a copy a swap made
// of a step comes after it and is not the step itself. The marks are cleared.
std::vector<std::optional<std::size_t>> take_listed_positions(std::vector<ReplayStep>& steps, std::size_t listed) {
  std::vector<std::optional<std::size_t>> now(listed);
  for (std::size_t p = 0; p < steps.size(); ++p) {
    if (const std::optional<std::size_t> was = steps[p].listed_at; was && *was < listed && !now[*was]) now[*was] = p;
    steps[p].listed_at.reset();
  }
  return now;
}

// The model's step numbers follow the listing it was shown; the source swaps may since have added, replaced
// or removed steps. Each number is moved to where its step is now, so that a removal or an adjustment never
// lands on another step. A step the swaps rewrote away keeps no change, and the observer is told.
void renumber_listed_steps(const AdaptedReplayInputs& inputs, json& arguments,
                           const std::vector<std::optional<std::size_t>>& now, std::size_t count) {
  const std::size_t listed = now.size();
  const std::uint64_t grown = count > listed ? count - listed : 0;
  // 1-based; 0 (ignored by the change) for a step that is gone; past the listing stays past the steps.
  const auto moved = [&](std::uint64_t n) -> std::uint64_t {
    if (n == 0) return 0;
    if (n > listed) return n + grown;
    if (!now[n - 1]) {
      notify_agent_observer(inputs.context,
                            fmt::format("  (step {} was rewritten by the source swap; its change is not applied)", n));
      return 0;
    }
    return *now[n - 1] + 1;
  };
  // After step n: before the next listed step still there, so behind whatever a swap put after step n.
  const auto moved_after = [&](std::uint64_t n) -> std::uint64_t {
    if (n == 0) return 0;
    if (n > listed) return n + grown;
    for (std::size_t next = n; next < listed; ++next) {
      if (now[next]) return *now[next];
    }
    return count;
  };
  if (!arguments.is_object()) return;
  if (auto it = arguments.find("adjustments"); it != arguments.end() && it->is_array()) {
    for (json& adjustment : *it) {
      if (!adjustment.is_object()) continue;
      auto index = adjustment.find("index");
      if (index == adjustment.end()) continue;
      if (const auto n = step_number(*index)) *index = moved(*n);
    }
  }
  if (auto it = arguments.find("removals"); it != arguments.end() && it->is_array()) {
    for (json& removal : *it) {
      if (const auto n = step_number(removal)) removal = moved(*n);
    }
  }
  if (auto it = arguments.find("insertions"); it != arguments.end() && it->is_array()) {
    for (json& insertion : *it) {
      if (!insertion.is_object()) continue;
      auto after = insertion.find("after_index");
      if (after == insertion.end()) continue;
      if (const auto n = step_number(*after)) *after = moved_after(*n);
    }
  }
}

ToolCallValidator forced_call(std::string refusal) {
  return [refusal = std::move(refusal)](const json& message) -> Result<json> {
    if (!has_tool_calls(message)) return fail(refusal);
    return first_call_arguments(message).value_or(json::object());
  };
}

Task<Status> apply_change_request(const AdaptedReplayInputs& inputs, ReplayWorkflow& workflow) {
  HarnessTranscript transcript = new_transcript("reclassify", std::string(kReclassifySystem));
  transcript.messages.push_back(json{{"role", "user"},
                                     {"content", std::string(kReclassifyTask) + "\n\nChange request: " +
                                                     inputs.change_request + "\n\nWorkflow steps:\n" +
                                                     render_numbered_steps(workflow)}});
  // The request refers to the tools until it is answered.
  const std::vector<json> tools{reclassify_steps_tool_definition()};
  auto asking = request_named_tool_call(
      inputs.context.road, transcript, tools, "reclassify_steps", 3,
      forced_call("no reclassify_steps call in the response \u2014 call reclassify_steps with the adjustments"));
  Result<json> arguments = co_await std::move(asking);
  if (!arguments) co_return fail(std::move(arguments.error()));
  if (!arguments->is_object()) *arguments = json::object();

  const std::size_t listed = workflow.steps.size();
  for (std::size_t p = 0; p < listed; ++p) workflow.steps[p].listed_at = p;
  auto swapping = apply_source_swaps(inputs.context, workflow, *arguments, path_policy(inputs));
  auto swapped = co_await std::move(swapping);
  const std::vector<std::optional<std::size_t>> now = take_listed_positions(workflow.steps, listed);
  if (!swapped) co_return fail(std::move(swapped.error()));
  renumber_listed_steps(inputs, *arguments, now, workflow.steps.size());
  TAVRIN_CO_ASSIGN_OR_RETURN(StepChangeOutcome changed,
                          apply_step_changes(workflow, *arguments, inputs.change_request, *swapped));
  for (const std::string& note : changed.notes) notify_agent_observer(inputs.context, "  " + note);
  notify_agent_observer(inputs.context, step_change_summary(changed));
  if (inputs.events.adjusted) {
    std::vector<ReplayDisposition> dispositions;
    for (const StepStatusRecord& record : changed.step_statuses) {
      const char* word = record.status == StepChangeStatus::adjusted  ? "adjusted"
                         : record.status == StepChangeStatus::removed ? "removed"
                                                                       : "unchanged";
      dispositions.push_back({record.position, word, record.hint, std::string(step_kind_name(record.kind))});
    }
    std::vector<ReplayInsertion> insertions;
    for (const InsertedStepRecord& record : changed.inserted_steps) {
      insertions.push_back({record.after_position, record.hint, std::string(step_kind_name(record.kind))});
    }
    inputs.events.adjusted(dispositions, insertions);
  }
  co_return Status{};
}

// What a model named to run over, held to the same rule as a model-chosen file: the request names it
// and it lies inside the readable folders.
Result<LoopIterable> accepted_iterable(const AdaptedReplayInputs& inputs, LoopIterable iterable) {
  const ModelPathPolicy policy = path_policy(inputs);
  auto check = [&](std::string& path) -> Status {
    if (policy.request.find(path) == std::string::npos) {
      return fail(agent_failure(fmt::format("the model chose \"{}\", which the request does not name", path)));
    }
    TAVRIN_ASSIGN_OR_RETURN(path, accept_model_path(policy, path));
    return {};
  };
  if (auto* folder = std::get_if<LoopFolder>(&iterable)) TAVRIN_RETURN_IF_ERROR(check(folder->path));
  if (auto* items = std::get_if<LoopItems>(&iterable)) {
    for (std::string& path : items->paths) TAVRIN_RETURN_IF_ERROR(check(path));
  }
  return iterable;
}

std::string batch_scope(const LoopIterable& iterable) {
  if (const auto* items = std::get_if<LoopItems>(&iterable)) return fmt::format("{} item(s)", items->paths.size());
  if (const auto* folder = std::get_if<LoopFolder>(&iterable)) return "the files in " + folder->path;
  return "one item";
}

// What a replay asked to run over many items tells when it runs once instead: the batch could not be
// worked out. None when no batch was asked for, or one was attached, or the model judged it no batch.
using UnbatchedReason = std::optional<std::string>;

Task<Result<UnbatchedReason>> detect_loop(const AdaptedReplayInputs& inputs, ReplayWorkflow& workflow) {
  if (!mentions_many_items(inputs.change_request)) co_return UnbatchedReason{};
  std::string note;
  if (!workflow.rerod.empty()) {
    const WorkflowLoop& previous = workflow.rerod.front();
    note = fmt::format("A previous analysis found the repeatable body at steps {}\u2013{} (\"{}\"){}. Reuse that boundary "
                       "if it still fits this request; otherwise re-derive it.",
                       previous.start + 1, previous.end, previous.hint,
                       previous.source_label ? ", keyed on " + *previous.source_label : std::string());
  }
  HarnessTranscript transcript = new_transcript("detect_loop", std::string(kLoopSystem));
  transcript.reasoning_effort = workflow.rerod.empty() ? "high" : "low";
  transcript.messages.push_back(
      json{{"role", "user"},
           {"content", loop_binding_prompt(render_numbered_steps(workflow), inputs.change_request, note)}});
  const std::vector<json> tools{loop_binding_tool()};
  auto asking = request_named_tool_call(inputs.context.road, transcript, tools, "loop_binding", 3,
                                        [](const json& message) -> Result<json> {
                                          if (!has_tool_calls(message)) {
                                            return fail("no loop_binding call in the response \u2014 call loop_binding");
                                          }
                                          return message;
                                        });
  Result<json> answer = co_await std::move(asking);
  if (!answer) {
    // The run goes on once; that it is not the batch asked for is said now and in the outcome.
    notify_agent_observer(inputs.context, "\u26a0 Couldn't work out how to repeat the workflow for this request (" +
                                              answer.error().what() + ") \u2014 replaying once.");
    co_return UnbatchedReason{"the request to repeat it could not be analysed"};
  }
  std::optional<LoopBinding> binding = parse_loop_binding(*answer);
  if (!binding || !binding->batch) co_return UnbatchedReason{};

  const std::uint64_t first = binding->start == 0 ? 0 : binding->start - 1;
  const std::uint64_t past = std::min<std::uint64_t>(binding->end, workflow.steps.size());
  if (first >= past) {
    notify_agent_observer(inputs.context, "Couldn't pin down a repeatable section for the batch \u2014 replaying once.");
    co_return UnbatchedReason{"no repeatable section of it could be pinned down"};
  }
  if (auto refusal = refuse_split_document_update(workflow.steps, first, past)) co_return fail(agent_failure(*refusal));
  TAVRIN_CO_RETURN_IF_ERROR(refuse_edited_steps(workflow.steps, first, past, "repeat an edited step in a batch"));

  WorkflowLoop loop{.id = "loop0", .start = first, .end = past, .item_var = "item"};
  loop.hint = binding->hint;
  loop.source_label = binding->source_label;
  if (binding->item_step && *binding->item_step >= 1 && *binding->item_step - 1 >= first && *binding->item_step - 1 < past) {
    loop.item_step = *binding->item_step - 1 - first;
  }
  if (binding->iterable) {
    auto accepted = accepted_iterable(inputs, std::move(*binding->iterable));
    if (!accepted) co_return fail(std::move(accepted.error()));
    loop.iterable = std::move(*accepted);
  }
  remember_loop_boundary(inputs.workflow_name, loop);
  notify_agent_observer(inputs.context, fmt::format("Batching \"{}\" over {}.", loop.hint, batch_scope(loop.iterable)));
  workflow.rerod = {std::move(loop)};
  co_return UnbatchedReason{};
}

// ---- The batch runner ----

struct BatchState {
  std::uint64_t planned = 0;
  std::uint64_t completed = 0;
  std::uint64_t skipped = 0;
  bool counts_known = true;
  bool total_known = true;
  bool partial = false;
  bool stopped = false;
  std::uint64_t incomplete = 0;

  void add(const ReplayRunReport& report) {
    completed += report.completed;
    skipped += report.skipped;
    if (report.skipped > 0 || !report.not_run.empty() || report.completed < report.step_count) partial = true;
    if (report.ended_early) stopped = true;
  }
};

bool stop_requested(const AdaptedReplayInputs& inputs) { return inputs.stop_flag != nullptr && inputs.stop_flag->load(); }

WorkflowReplayOutcome stopped_outcome(const BatchState& state, bool none_left) {
  WorkflowReplayOutcome outcome;
  if (state.counts_known) {
    outcome.completed_step_count = state.completed;
    outcome.skipped_step_count = state.skipped;
  }
  outcome.step_count = state.planned;
  return stopped_batch_outcome(std::move(outcome), !(state.total_known && none_left));
}

// Step events of a part of the workflow reported at their place in the whole.
StepProgressSink rebased(const StepProgressSink& sink, std::uint64_t offset, std::uint64_t total) {
  if (!sink) return nullptr;
  return [sink, offset, total](const StepProgress& step) {
    StepProgress moved = step;
    moved.index = static_cast<std::uint32_t>(step.index + offset);
    moved.count = static_cast<std::uint32_t>(total);
    sink(moved);
  };
}

Task<ReplayRunResult> run_segment(const AdaptedReplayInputs& inputs, ReplayWorkflow segment, StepProgressSink steps) {
  auto running = inputs.runner(segment, inputs.observer, std::move(steps), inputs.effort, inputs.origin);
  co_return co_await std::move(running);
}

// The steps before or after the loop, counted into `state`; side-effecting steps of the `part` that never ran
// are told, with what that may have left.
Task<Status> run_around_loop(const AdaptedReplayInputs& inputs, ReplayWorkflow segment, StepProgressSink steps,
                             BatchState& state, std::string_view part, std::string_view consequence) {
  auto running = run_segment(inputs, std::move(segment), std::move(steps));
  ReplayRunResult ran = co_await std::move(running);
  if (!ran) co_return fail(agent_failure(std::move(ran.error().message)));
  state.add(*ran);
  if (!ran->not_run.empty()) {
    notify_agent_observer(inputs.context,
                          fmt::format("\u26a0 Batch {} incomplete \u2014 {} side-effecting step(s) never ran{}", part,
                                      ran->not_run.size(), consequence));
  }
  co_return Status{};
}

}  // namespace

namespace {

// A workflow without a loop to batch over replays once, as it is.
Task<Result<WorkflowReplayOutcome>> run_unbatched(const AdaptedReplayInputs& inputs, const ReplayWorkflow& workflow,
                                                  bool adjusted) {
  auto running = run_segment(inputs, workflow, inputs.steps);
  ReplayRunResult ran = co_await std::move(running);
  if (!ran) co_return fail(agent_failure(std::move(ran.error().message)));
  BatchState state;
  state.add(*ran);
  WorkflowReplayOutcome outcome{.summary = ran->summary,
                                .status = state.stopped ? "cancelled" : state.partial ? "partial" : "success",
                                .run_mode = adjusted ? "adjusted" : "exact",
                                .step_count = ran->step_count,
                                .completed_step_count = ran->completed,
                                .skipped_step_count = ran->skipped};
  co_return outcome;
}

// The loop's body once per item, each later item prepared while the one before it replays; an item that
// does not complete is counted and passed. The outcome that ends the batch early, if one does.
Task<std::optional<Result<WorkflowReplayOutcome>>> run_batch_items(const AdaptedReplayInputs& inputs,
                                                                   const ReplayWorkflow& workflow,
                                                                   const WorkflowLoop& loop,
                                                                   const std::vector<std::string>& items,
                                                                   BatchState& state) {
  const std::uint64_t count = workflow.steps.size();
  // The first item is prepared before any runs; every later one while the item before it replays.
  Result<ReplayWorkflow> next = ReplayWorkflow{};
  if (!items.empty()) {
    auto preparing = prepare_batch_item(inputs.context, workflow, loop, items[0]);
    next = co_await std::move(preparing);
    if (!next) co_return Result<WorkflowReplayOutcome>(fail(std::move(next.error())));
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (stop_requested(inputs)) co_return Result<WorkflowReplayOutcome>(stopped_outcome(state, false));
    Result<ReplayWorkflow> body = std::move(next);
    state.planned += body->steps.size();
    if (inputs.events.loop_item) inputs.events.loop_item(loop, k, items.size(), *body);
    const std::string label = batch_item_label(items[k]);
    notify_agent_observer(inputs.context, fmt::format("Item {}/{}: {}", k + 1, items.size(), label));
    body->batch_item = BatchItemMarker{.document = label, .position = k + 1, .count = items.size()};
    auto running = run_segment(inputs, *body, rebased(inputs.steps, loop.start, count));
    ReplayRunResult ran;
    if (k + 1 < items.size()) {
      auto both = replay_while_preparing(std::move(running),
                                         prepare_batch_item(inputs.context, workflow, loop, items[k + 1]));
      auto [replayed, prepared] = co_await std::move(both);
      // The next item cannot be prepared: the batch ends with its error, this item's run set aside.
      if (!prepared) co_return Result<WorkflowReplayOutcome>(fail(std::move(prepared.error())));
      ran = std::move(replayed);
      next = std::move(prepared);
    } else {
      ran = co_await std::move(running);
    }
    if (!ran) {
      state.partial = true;
      state.counts_known = false;
      ++state.incomplete;
      notify_agent_observer(inputs.context, fmt::format("Item {}/{} did not complete ({}); continuing.", k + 1,
                                                        items.size(), ran.error().message));
      continue;
    }
    state.add(*ran);
    if (ran->ended_early) co_return Result<WorkflowReplayOutcome>(stopped_outcome(state, k + 1 == items.size()));
    if (ran->skipped > 0 || !ran->not_run.empty()) {
      ++state.incomplete;
      notify_agent_observer(inputs.context, fmt::format("\u26a0 Item {}/{} finished incomplete \u2014 {} step(s) never ran; "
                                                        "verify this item.",
                                                        k + 1, items.size(), ran->skipped));
    }
  }
  co_return std::nullopt;
}

// The batch's outcome from its tallies.
WorkflowReplayOutcome batch_outcome(const BatchState& state, const ReplayWorkflow& workflow, std::size_t item_count) {
  WorkflowReplayOutcome outcome;
  outcome.summary = state.incomplete == 0
                        ? fmt::format("Batched workflow '{}' over {} item(s).", workflow.name, item_count)
                        : fmt::format("\u26a0 Batched workflow '{}' over {} item(s) \u2014 {} item(s) finished incomplete "
                                      "(steps errored or never ran); verify those before trusting the batch.",
                                      workflow.name, item_count, state.incomplete);
  if (state.total_known) outcome.step_count = state.planned;
  if (state.counts_known) {
    outcome.completed_step_count = state.completed;
    outcome.skipped_step_count = state.skipped;
  }
  outcome.run_mode = "batch";
  outcome.status = state.stopped ? "cancelled" : state.partial ? "partial" : "success";
  return outcome;
}

}  // namespace

Task<Result<WorkflowReplayOutcome>> run_replay_batch(const AdaptedReplayInputs& inputs, const ReplayWorkflow& workflow,
                                                     bool adjusted) {
  const std::uint64_t count = workflow.steps.size();
  const WorkflowLoop* chosen = nullptr;
  for (const WorkflowLoop& loop : workflow.rerod) {
    if (!std::holds_alternative<LoopSingle>(loop.iterable) && loop.start < loop.end && loop.end <= count) {
      chosen = &loop;
      break;
    }
  }
  if (chosen == nullptr) {
    auto running = run_unbatched(inputs, workflow, adjusted);
    co_return co_await std::move(running);
  }

  const WorkflowLoop loop = *chosen;
  if (auto refusal = refuse_split_document_update(workflow.steps, loop.start, loop.end)) co_return fail(agent_failure(*refusal));
  TAVRIN_CO_RETURN_IF_ERROR(refuse_edited_steps(workflow.steps, loop.start, loop.end, "repeat an edited step in a batch"));

  std::vector<std::string> items = list_loop_items(loop.iterable);
  BatchState state;
  if (items.size() > kMaxBatchItems) {
    notify_agent_observer(inputs.context,
                          fmt::format("Batch has {} items; capping this run at {} \u2014 the rest are skipped, re-run to "
                                      "continue.",
                                      items.size(), kMaxBatchItems));
    items.resize(kMaxBatchItems);
    state.total_known = false;
  }
  state.planned = count - (loop.end - loop.start);
  state.partial = !state.total_known || items.empty();

  if (loop.start > 0) {
    auto setting_up = run_around_loop(inputs, body_workflow(workflow, 0, loop.start), inputs.steps, state, "setup",
                                      "; every item may be affected.");
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(setting_up));
    const bool remains = !items.empty() || loop.end < count;
    // The plan is whole once no item is left, even with the wrap-up still to run.
    if (state.stopped || (stop_requested(inputs) && remains)) co_return stopped_outcome(state, items.empty());
  }

  if (items.empty()) notify_agent_observer(inputs.context, "The batch matched no files \u2014 nothing to process.");
  auto batching = run_batch_items(inputs, workflow, loop, items, state);
  if (std::optional<Result<WorkflowReplayOutcome>> ended = co_await std::move(batching)) co_return std::move(*ended);

  if (inputs.events.loop_finished) inputs.events.loop_finished(loop.id);
  if (loop.end < count) {
    if (stop_requested(inputs)) co_return stopped_outcome(state, true);
    auto wrapping_up = run_around_loop(inputs, body_workflow(workflow, loop.end, count),
                                       rebased(inputs.steps, loop.end, count), state, "wrap-up",
                                       " (submit/close may not have happened).");
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(wrapping_up));
    if (state.stopped) co_return stopped_outcome(state, true);
  }

  co_return batch_outcome(state, workflow, items.size());
}

Task<Result<WorkflowReplayOutcome>> run_adapted_replay(AdaptedReplayInputs inputs) {
  ReplayWorkflow workflow = inputs.workflow;
  auto refilling = refill_changed_sources(inputs, workflow);
  TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(refilling));
  const bool adjusted = !trim_unicode_space(inputs.change_request).empty();
  UnbatchedReason unbatched;
  if (adjusted) {
    auto changing = apply_change_request(inputs, workflow);
    TAVRIN_CO_RETURN_IF_ERROR(co_await std::move(changing));
    auto detecting = detect_loop(inputs, workflow);
    TAVRIN_CO_ASSIGN_OR_RETURN(unbatched, co_await std::move(detecting));
    if (inputs.publish) inputs.publish(inputs.workflow_name, workflow);
  }
  auto running = run_replay_batch(inputs, workflow, adjusted);
  Result<WorkflowReplayOutcome> outcome = co_await std::move(running);
  // One run where many were asked for did part of the work at most: never announced as a success.
  if (outcome && unbatched && outcome->status == "success") {
    outcome->status = "partial";
    outcome->summary = "\u26a0 Replayed once, not once per item: " + *unbatched + ". " + outcome->summary;
  }
  co_return outcome;
}

AdaptationEvents tapped_adaptation_events(AdaptationEvents events, std::shared_ptr<DebugLogWriter> log) {
  AdaptationEvents tapped;
  if (events.adjusted || log) {
    tapped.adjusted = [adjusted = std::move(events.adjusted), log](const std::vector<ReplayDisposition>& dispositions,
                                                                   const std::vector<ReplayInsertion>& insertions) {
      AdaptationSummaryEvent summary;
      for (const ReplayDisposition& step : dispositions) {
        summary.steps.push_back(step.disposition == "adjusted"  ? AdaptationOutcome::adjusted
                                : step.disposition == "removed" ? AdaptationOutcome::removed
                                                                : AdaptationOutcome::unchanged);
      }
      for (const ReplayInsertion& inserted : insertions) summary.inserted.push_back(inserted.hint);
      auto [kind, fields] = replay_event_record(summary);
      debug_log_record(log, kind, std::move(fields));
      if (adjusted) adjusted(dispositions, insertions);
    };
  }
  if (events.loop_item || log) {
    tapped.loop_item = [loop_item = std::move(events.loop_item), log](const WorkflowLoop& loop, std::uint64_t index,
                                                                      std::uint64_t count, const ReplayWorkflow& body) {
      LoopItemEvent item{.index = index, .count = count, .start = loop.start, .end = loop.end};
      for (const ReplayStep& step : body.steps) item.steps.push_back(step.hint);
      auto [kind, fields] = replay_event_record(item);
      debug_log_record(log, kind, std::move(fields));
      if (loop_item) loop_item(loop, index, count, body);
    };
  }
  if (events.loop_finished || log) {
    tapped.loop_finished = [loop_finished = std::move(events.loop_finished), log](const std::string& loop_id) {
      auto [kind, fields] = replay_event_record(LoopFinishedEvent{});
      debug_log_record(log, kind, std::move(fields));
      if (loop_finished) loop_finished(loop_id);
    };
  }
  return tapped;
}

}  // namespace tavrin::cua
