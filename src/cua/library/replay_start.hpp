// One in-process replay of a saved workflow: the run-log callbacks that carry its progress lines and step
// states into its queue entry and to the interface, the stop token that ends it, and the worker thread
// with a runtime of its own that keeps a long replay off the desktop's shared runtime.
//
//   ReplayRunResultText result = co_await run_replay_on_worker(std::move(context));
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/runs/replay_run.hpp"
#include "cua/startup.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua::library {

// The progress callback emits "workflow:replay-progress", the step callback "workflow:replay-step";
// both record into the ticket's entry while it runs (record_replay_event).
// The adaptation's events go out as "workflow:replay-adjusted", "workflow:replay-loop" and
// "workflow:replay-loop-finished".
struct ReplayCallbacks {
  ProgressSink progress;
  StepProgressSink steps;
  AdaptationEvents adaptation;
};
ReplayCallbacks replay_run_callbacks(platform::framework::AppHandle app, ReplayRunTicket ticket, std::string name);

// "Replay stopped.", cancelled, "adjusted" for a non-blank change request else "exact", no counts.
WorkflowReplayOutcome stopped_replay_outcome(const std::string& change_request);

struct ReplayRequest {
  std::string name;
  std::string change_request;
  std::optional<std::string> reasoning;
  bool require_away = false;
};
// The replay, unless `stop` is cancelled already; a cancel during the run raises the replay stop flag and
// the run winds down on its own. Errors come back as their text form.
Task<ReplayRunResultText> run_replay_until_stopped(CuaServices services, CancelToken stop, ReplayRequest request,
                                                   ReplayCallbacks callbacks, ReplayRunTimings timings = {});

struct ReplayWorkerContext {
  platform::framework::AppHandle app;
  ReplayRunTicket ticket;
  CuaServices services;
  ReplayRequest request;
  CancelToken stop;
  ReplayRunTimings timings;
};
// run_replay_until_stopped on a blocking worker, driving a current-thread runtime of its own.
Task<ReplayRunResultText> run_replay_on_worker(ReplayWorkerContext context);

// The replay of the automation run `run_id` as the desktop process runs every replay: registered in the
// application's replay queue (its states reach the interface, and a stop of that run id reaches `stop`),
// run on a worker and finished there with its result. A failure of a run whose `stop` was cancelled is
// its stop: the stopped outcome. A registration failure is the result; nothing runs then.
Task<ReplayRunResultText> run_queued_replay(platform::framework::AppHandle app, std::int64_t run_id,
                                            CuaServices services, ReplayRequest request, CancelToken stop,
                                            ReplayRunTimings timings = {});

}  // namespace tavrin::cua::library
