#include "cua/library/replay_start.hpp"

#include <exception>
#include <stop_token>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "cua/runs/replay_events.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua::library {

ReplayCallbacks replay_run_callbacks(platform::framework::AppHandle app, ReplayRunTicket ticket, std::string name) {
  ReplayCallbacks callbacks;
  callbacks.progress = [app, ticket, name](const std::string& line) {
    record_replay_event(app, ticket, "workflow:replay-progress", progress_payload(ticket.run_id, name, line));
  };
  callbacks.steps = [app, ticket, name](const StepProgress& step) {
    record_replay_event(app, ticket, "workflow:replay-step", step_payload(ticket.run_id, name, step));
  };
  callbacks.adaptation.adjusted = [app, ticket, name](const std::vector<ReplayDisposition>& dispositions,
                                                      const std::vector<ReplayInsertion>& insertions) {
    record_replay_event(app, ticket, "workflow:replay-adjusted",
                        adjusted_payload(ticket.run_id, name, dispositions, insertions));
  };
  callbacks.adaptation.loop_item = [app, ticket, name](const WorkflowLoop& loop, std::uint64_t index,
                                                       std::uint64_t count, const ReplayWorkflow& body) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const ReplayStep& step : body.steps) steps.push_back(loop_body_item(step.hint, step_kind_name(step.kind)));
    nlohmann::ordered_json payload{{"runId", ticket.run_id}, {"name", name},   {"loopId", loop.id}, {"index", index},
                                   {"count", count},         {"start", loop.start}, {"end", loop.end}, {"body", steps}};
    record_replay_event(app, ticket, "workflow:replay-loop", payload);
  };
  callbacks.adaptation.loop_finished = [app, ticket, name](const std::string& loop_id) {
    record_replay_event(app, ticket, "workflow:replay-loop-finished",
                        nlohmann::ordered_json{{"runId", ticket.run_id}, {"name", name}, {"loopId", loop_id}});
  };
  return callbacks;
}

WorkflowReplayOutcome stopped_replay_outcome(const std::string& change_request) {
  WorkflowReplayOutcome outcome;
  outcome.summary = std::string(kReplayStoppedSummary);
  outcome.status = "cancelled";
  outcome.run_mode = trim_unicode_space(change_request).empty() ? "exact" : "adjusted";
  return outcome;
}

Task<ReplayRunResultText> run_replay_until_stopped(CuaServices services, CancelToken stop, ReplayRequest request,
                                                   ReplayCallbacks callbacks, ReplayRunTimings timings) {
  if (stop.cancelled()) co_return stopped_replay_outcome(request.change_request);
  // The replay is never dropped half-way: the flag makes the runner and the agents wind down.
  std::shared_ptr<ReplayFlags> flags = services.replay_flags;
  std::stop_callback raise_stop(stop.stop_token(), [flags] { flags->stop.store(true); });
  ReplayRunExtras extras{
      .steps = callbacks.steps, .reasoning = request.reasoning, .adaptation = callbacks.adaptation, .stop = stop};
  auto replaying = run_saved_workflow_replay(std::move(services), request.name, request.change_request,
                                             request.require_away, callbacks.progress, timings, std::move(extras));
  Result<WorkflowReplayOutcome> replayed = co_await std::move(replaying);
  // A stop that broke a running replay off comes back as its cancelled outcome; a failure before the
  // desktop was taken (a missing input, a busy desktop) is reported as the failure it is.
  if (replayed) co_return std::move(*replayed);
  co_return computer_use_error_text(replayed.error());
}

Task<ReplayRunResultText> run_replay_on_worker(ReplayWorkerContext context) {
  ReplayCallbacks callbacks = replay_run_callbacks(context.app, context.ticket, context.request.name);
  auto shared = std::make_shared<ReplayWorkerContext>(std::move(context));
  // Whatever ends the worker comes back as a result: a run that never got one would stay "running" in the
  // queue and in the automation's history, and refuse every later replay of the workflow.
  auto work = [shared, callbacks]() -> ReplayRunResultText {
    try {
      return run_current_thread(run_replay_until_stopped(shared->services, shared->stop, shared->request, callbacks,
                                                         shared->timings));
    } catch (const std::exception& e) {
      return std::string("replay task failed: ") + e.what();
    } catch (...) {
      return std::string("replay task failed: the replay ended with an unknown failure");
    }
  };
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::string("replay task failed: ") + e.what();
  }
}

Task<ReplayRunResultText> run_queued_replay(platform::framework::AppHandle app, std::int64_t run_id,
                                            CuaServices services, ReplayRequest request, CancelToken stop,
                                            ReplayRunTimings timings) {
  Result<ReplayRunTicket> ticket = register_replay_run(app, run_id, request.name, stop);
  if (!ticket) co_return ticket.error().what();
  ReplayWorkerContext context{.app = app,
                              .ticket = *ticket,
                              .services = std::move(services),
                              .request = std::move(request),
                              .stop = stop,
                              .timings = timings};
  const std::string change_request = context.request.change_request;
  auto working = run_replay_on_worker(std::move(context));
  ReplayRunResultText result = co_await std::move(working);
  // A run that was stopped is a stopped run, whatever broke it off: the queue entry and the run's record
  // are finished from this one result, so they cannot tell two stories.
  if (std::holds_alternative<std::string>(result) && stop.cancelled()) result = stopped_replay_outcome(change_request);
  finish_replay_run(app, *ticket, result);
  co_return result;
}

}  // namespace tavrin::cua::library
