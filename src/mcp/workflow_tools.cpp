#include "mcp/workflow_tools.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "database/app/models.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "mcp/child_env.hpp"
#include "mcp/stdio.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/tool_results.hpp"
#include "mcp/workflow_resolution.hpp"
#include "mcp/workflow_runs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"


namespace tavrin::mcp {
namespace {

namespace asio = boost::asio;
using database::app::scheduled::delete_scheduled_task;
using database::app::scheduled::ensure_workflow_task;
using database::app::scheduled::finish_scheduled_run;
using database::app::scheduled::set_run_summary;
using database::app::scheduled::RunFinish;
using database::app::scheduled::start_scheduled_run;
using database::app::scheduled::RunStart;
namespace fs = std::filesystem;
using nlohmann::json;
using database::Connection;

constexpr std::string_view kSessionMarkerPrefix = "@@TAVRIN_";

Error cancelled_call_error() { return Error("Tool call cancelled"); }

// The call's arguments member as text; none when absent, of another type, or the arguments no object.
std::optional<std::string> text_argument(const json& arguments, const char* key) {
  const json* member = json_member(arguments, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

Result<std::string> require_name_argument(const json& arguments) {
  std::optional<std::string> name = text_argument(arguments, "name");
  if (!name) return fail("missing 'name'");
  return std::move(*name);
}

// The session's command line is read flag by flag: a value on it that is exactly one of its flags would be
// taken for that flag (a recording name of "--context" moves the context, a workflow named "--away" turns
// on away mode, as that flag counts anywhere). The context never stays on the command line (it goes in the
// session's environment), so any text of the user's is handed over as given.
Status refuse_flag_value(std::string_view key, const std::optional<std::string>& value,
                         std::initializer_list<std::string_view> flags) {
  if (!value) return {};
  for (std::string_view flag : flags) {
    if (*value == flag) return fail(fmt::format("'{}' cannot be exactly '{}', which the session would read as an option", key, flag));
  }
  return {};
}

std::string exit_status_text(std::uint32_t status) {
  if ((status & platform::kSignalledBit) != 0) return "signal: " + std::to_string(status & ~platform::kSignalledBit);
  return "exit status: " + std::to_string(status);
}

// The desktop hand-off before a recording or a replay: the broker's `requireIdle`, false when there is no
// broker to ask (no account folder, no broker.json). A failed exchange is the call's failure, text unchanged.
Task<Result<bool>> yield_desktop(const ComputerUseHost& host, std::string label) {
  if (!host.broker_present()) co_return false;
  Result<json> answer = co_await host.broker_call(std::move(label), "__tavrin.yield_desktop", json::object());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->is_object()) co_return false;
  const auto idle = answer->find("requireIdle");
  co_return idle != answer->end() && idle->is_boolean() && idle->get<bool>();
}

// Tells the broker how the replay it yielded the desktop for ended; nothing depends on the answer.
Task<void> report_desktop_result(const ComputerUseHost& host, std::string label, std::optional<std::string> failure) {
  json arguments{{"error", failure ? json(*failure) : json(nullptr)}};
  (void)co_await host.broker_call(std::move(label), "__tavrin.desktop_result", std::move(arguments));
}

Task<ToolOutcome> list_workflows_tool(const ComputerUseHost& host) {
  Result<fs::path> skills = host.skills_dir();
  if (!skills) co_return fail(skills.error().what());
  Result<std::vector<SavedWorkflowEntry>> listing = list_saved_workflows(*skills, host);
  if (!listing) co_return fail(listing.error().what());
  json stems = json::array();
  json items = json::array();
  for (const SavedWorkflowEntry& entry : *listing) {
    stems.push_back(entry.stem);
    items.push_back(saved_workflow_json(entry));
  }
  co_return json{{"items", std::move(items)}, {"workflows", std::move(stems)}};
}

Task<ToolOutcome> record_tool(const ToolEnv& env, const json& arguments, const CuaLineSink& sink,
                              CancellationSignal call) {
  std::shared_ptr<WorkflowToolState> state = env.workflow_tools ? env.workflow_tools : std::make_shared<WorkflowToolState>();
  if (state->recording_active.exchange(true)) co_return std::unexpected(env.computer_use->recording_in_progress_error());
  struct Admission {
    std::shared_ptr<WorkflowToolState> state;
    ~Admission() { state->recording_active.store(false); }
  } admitted{state};

  std::optional<std::string> name = text_argument(arguments, "name");
  std::optional<std::string> context = text_argument(arguments, "context");
  if (Status plain = refuse_flag_value("name", name, {"--name", "--context"}); !plain) co_return std::unexpected(plain.error());
  std::vector<std::string> args{"--cua-record"};
  if (name) {
    args.push_back("--name");
    args.push_back(std::move(*name));
  }
  if (context && !context->empty()) {
    args.push_back("--context");
    args.push_back(std::move(*context));
  }
  Result<std::vector<std::string>> lines = co_await run_cua_subprocess(env, std::move(args), sink, std::move(call));
  if (!lines) co_return std::unexpected(std::move(lines.error()));
  // Any failure line wins over any name line, wherever it stands.
  for (auto line = lines->rbegin(); line != lines->rend(); ++line) {
    if (line->starts_with(kFailedMarker)) co_return fail(line->substr(kFailedMarker.size()));
  }
  Result<std::string> workflow =
      env.computer_use->require_recorded_workflow(last_line_with_prefix(*lines, kWorkflowNameMarker));
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  co_return json{{"workflow", std::move(*workflow)}};
}

Task<ToolOutcome> delete_workflow_tool(const ToolEnv& env, const json& arguments) {
  Result<std::string> name = require_name_argument(arguments);
  if (!name) co_return std::unexpected(std::move(name.error()));
  if (Status removed = env.computer_use->remove_workflow_folder(*name); !removed) co_return fail(removed.error().what());
  if (!env.database) co_return fail(env.database.error().what());
  const std::string id = "workflow:" + *name;
  Task<Result<std::vector<std::int64_t>>> deleting =
      env.database->call([id, now = now_unix_millis(*env.clock), locale = database::app::ui_locale_code(env.ui_locale)](
                             Connection& c) -> Result<std::vector<std::int64_t>> {
        TAVRIN_ASSIGN_OR_RETURN(std::vector<std::int64_t> running,
                                database::app::scheduled::running_run_ids(c, id));
        TAVRIN_RETURN_IF_ERROR(delete_scheduled_task(c, id, now, locale));
        return running;
      });
  Result<std::vector<std::int64_t>> stopped = co_await std::move(deleting);
  if (!stopped) co_return fail(stopped.error().what());
  // The records are ended; the replays still driving the desktop for the workflow are told to stop, once
  // the deletion is committed, so that none can record itself again.
  for (std::int64_t run : *stopped) env.computer_use->request_run_stop(run);
  if (env.schedule_rules) env.schedule_rules->cancel_running_run(id);
  co_return json{{"status", "deleted"}};
}

// Once a stop is asked for the run (the interface's stop_replay), asks the replay process to stop the way
// the tray does, so that it ends "Stopped by user"; again on every poll until the replay ends, since a
// session clears a stop request left from before its start. Ends only when cancelled.
Task<std::monostate> relay_replay_stop(std::shared_ptr<const ComputerUseHost> host, CancelToken stop_requested) {
  constexpr std::chrono::milliseconds kPoll{100};
  for (;;) {
    if (stop_requested.cancelled()) host->request_replay_stop();
    co_await sleep_for(kPoll);
  }
}

// The run status an outcome finishes its run with.
std::string run_status_of(const WorkflowReplayOutcome& outcome) {
  return outcome.status == "success" ? std::string("ok") : outcome.status;
}

Task<ToolOutcome> replay_tool(const ToolEnv& env, const json& arguments, const CuaLineSink& sink,
                              CancellationSignal call, const std::string& label, bool require_idle) {
  Result<std::string> requested = require_name_argument(arguments);
  if (!requested) co_return std::unexpected(std::move(requested.error()));
  const ComputerUseHost& host = *env.computer_use;
  Result<fs::path> skills = host.skills_dir();
  if (!skills) co_return fail(skills.error().what());
  Result<std::string> resolved = resolve_replay_workflow(*skills, *requested, host);
  if (!resolved) co_return fail(resolved.error().what());
  const std::string stem = std::move(*resolved);
  if (Status plain = refuse_flag_value("name", stem, {"--away", "--context"}); !plain) {
    co_return std::unexpected(plain.error());
  }
  const std::string context = text_argument(arguments, "context").value_or("");
  if (!env.database) co_return fail(env.database.error().what());
  const database::app::AppDatabase& db = *env.database;
  if (!env.schedule_rules) co_return fail("scheduled tasks are unavailable");

  const std::string title = host.workflow_display_title(stem).value_or(stem);
  const std::int64_t started_at = now_unix_millis(*env.clock);
  Task<Result<database::app::ScheduledTask>> ensuring =
      db.call([stem, title, started_at, zone = env.schedule_rules->machine_time_zone()](Connection& c) {
        return ensure_workflow_task(c, stem, title, started_at, zone);
      });
  Result<database::app::ScheduledTask> task = co_await std::move(ensuring);
  if (!task) co_return fail(task.error().what());
  Task<Result<std::int64_t>> starting = db.call([task_id = task->id, started_at](Connection& c) {
    return start_scheduled_run(
        c, RunStart{.task_id = task_id, .started_at = started_at, .status = "running", .manual = true});
  });
  Result<std::int64_t> run_id = co_await std::move(starting);
  if (!run_id) co_return fail(run_conflict_message(run_id.error()));

  std::vector<std::string> args{"--cua-replay", stem};
  if (require_idle) args.push_back("--away");
  if (!context.empty()) {
    args.push_back("--context");
    args.push_back(context);
  }

  std::optional<WorkflowReplayOutcome> outcome;
  std::optional<std::string> failure;
  {
    CancelToken stop_requested;
    Result<std::unique_ptr<ReplayLeaseHold>> lease =
        host.hold_replay_lease(*run_id, stop_requested, co_await asio::this_coro::executor);
    if (!lease) {
      failure = lease.error().what();
    } else {
      using namespace asio::experimental::awaitable_operators;
      std::variant<Result<std::vector<std::string>>, std::monostate> ran =
          co_await (run_cua_subprocess(env, args, sink, call) || relay_replay_stop(env.computer_use, stop_requested));
      Result<std::vector<std::string>> lines = std::move(std::get<0>(ran));
      lease->reset();
      if (!lines) {
        failure = lines.error().what();
      } else if (Result<WorkflowReplayOutcome> parsed = parse_replay_outcome_markers(*lines, context); parsed) {
        outcome = std::move(*parsed);
      } else {
        failure = parsed.error().what();
      }
    }
  }
  co_await report_desktop_result(host, label, failure);

  RunFinish finish{.status = outcome ? run_status_of(*outcome) : call.fired() ? "cancelled" : "error",
                   .thread_id = std::nullopt,
                   .error = outcome || call.fired() ? std::nullopt : failure,
                   .finished_at = now_unix_millis(*env.clock)};
  Task<Result<bool>> finishing = db.call([task_id = task->id, run = *run_id, finish](Connection& c) {
    return finish_scheduled_run(c, task_id, run, finish);
  });
  if (Result<bool> finished = co_await std::move(finishing); !finished) co_return fail(finished.error().what());
  if (!outcome) co_return fail(*failure);
  Task<Status> summarising = db.call([run = *run_id, summary = outcome->summary](Connection& c) {
    return set_run_summary(c, run, summary);
  });
  if (Status summarised = co_await std::move(summarising); !summarised) co_return fail(summarised.error().what());
  co_return json{{"answer", outcome->summary}, {"runId", *run_id}, {"stopped", outcome->status == "cancelled"}};
}

json permissions_status_json(bool accessibility, bool input_monitoring, bool apple_events, bool screen_recording,
                             bool microphone) {
  return {{"accessibility", accessibility},
          {"input_monitoring", input_monitoring},
          {"apple_events", apple_events},
          {"screen_recording", screen_recording},
          {"microphone", microphone}};
}

}  // namespace

bool is_cua_tool_name(std::string_view name) {
  return name == "cua.list_workflows" || name == "cua.record" || name == "cua.replay" ||
         name == "cua.delete_workflow" || name == "cua.permissions" || name == "cua.request_permissions";
}

CuaLineSink cua_line_sink() {
  return [](const std::string& line) { cua_log_line(redact_known_patterns(line)); };
}

Task<ToolOutcome> handle_cua_tool(ToolEnv env, std::string name, json arguments,
                                  std::optional<CancellationSignal> signal) {
  const CancellationSignal call = signal ? signal->child() : CancellationSignal();
  // Whatever way the call ends, what it started and bound to its signal stops with it.
  struct FireOnEnd {
    CancellationSignal signal;
    ~FireOnEnd() { signal.fire(); }
  } fire_on_end{call};
  if (call.fired()) co_return std::unexpected(cancelled_call_error());
  // Nothing to ask or grant on this platform: both probes answer the same.
  if (name == "cua.permissions" || name == "cua.request_permissions") {
    co_return permissions_status_json(true, true, true, true, true);
  }
  // A name that is none of the tools is that, whatever the process was started with.
  if (!is_cua_tool_name(name)) co_return fail("Unknown CUA tool: " + name);
  if (!env.computer_use) co_return fail("Computer Use is unavailable");
  const CuaLineSink sink = cua_line_sink();
  const std::string label = current_session_key(env);

  bool require_idle = false;
  if (name == "cua.record" || name == "cua.replay") {
    Result<bool> handed_over = co_await yield_desktop(*env.computer_use, label);
    if (!handed_over) co_return std::unexpected(std::move(handed_over.error()));
    require_idle = *handed_over;
  }

  if (name == "cua.list_workflows") co_return co_await list_workflows_tool(*env.computer_use);
  if (name == "cua.record") co_return co_await record_tool(env, arguments, sink, call);
  if (name == "cua.replay") co_return co_await replay_tool(env, arguments, sink, call, label, require_idle);
  if (name == "cua.delete_workflow") co_return co_await delete_workflow_tool(env, arguments);
  co_return fail("Unknown CUA tool: " + name);
}

Task<Result<std::vector<std::string>>> run_cua_subprocess(const ToolEnv& env, std::vector<std::string> args,
                                                          CuaLineSink sink, CancellationSignal token) {
  if (token.fired()) co_return std::unexpected(cancelled_call_error());
  fs::path program = env.session_program;
  if (program.empty()) {
    Result<fs::path> own = platform::executable_for_child();
    if (!own) co_return fail(own.error().what());
    program = std::move(*own);
  }
  Result<ChildEnvironment> extra = mcp_child_env(env.model_road.helper);
  if (!extra) co_return fail(extra.error().what());
  std::map<std::string, std::string> vars = platform::process_environment();
  for (auto& [key, value] : *extra) vars[key] = std::move(value);
  // The session reaches the router with the helper key only.
  vars.erase("TAVRIN_ROUTER_KEY");
  vars.erase("TAVRIN_EVAL_ROUTER_KEY");
  // The context is the user's own words: it goes in the child's environment, which only this user can
  // read, not on its command line, which every user of the machine can.
  vars.erase("TAVRIN_CUA_CONTEXT");
  if (auto flag = std::find(args.begin(), args.end(), "--context"); flag != args.end() && flag + 1 != args.end()) {
    vars["TAVRIN_CUA_CONTEXT"] = std::move(*(flag + 1));
    args.erase(flag, flag + 2);
  }
  platform::ProcessOptions options{.program = std::move(program), .args = std::move(args), .env = std::move(vars)};
  // In the mcp mode standard input carries the protocol: the session must never read it.
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::inherit;
  if (!env.computer_use) co_return fail("Computer Use is unavailable");
  Result<platform::ChildProcess> child = env.computer_use->spawn_session_process(options);
  if (!child) co_return fail(child.error().what());
  if (!child->stdout_pipe()) co_return fail("no child stdout");

  auto stop_child = [&child]() -> Error {
    if (Status stopped = child->kill_group(SIGKILL); !stopped) return Error("stop cua subprocess: " + stopped.error().what());
    return cancelled_call_error();
  };
  using namespace asio::experimental::awaitable_operators;
  std::unique_ptr<ByteReader> reader =
      open_descriptor_reader(co_await asio::this_coro::executor, child->stdout_pipe().get());
  std::vector<std::string> lines;
  std::string pending;
  std::array<char, 8192> buffer{};
  auto keep_line = [&](std::string line) {
    if (!line.starts_with(kSessionMarkerPrefix) && sink) sink(line);
    lines.push_back(std::move(line));
  };
  for (;;) {
    std::variant<Result<std::size_t>, std::monostate> read =
        co_await (reader->read_some(std::span<char>(buffer)) || token.wait());
    if (read.index() == 1 || token.fired()) co_return std::unexpected(stop_child());
    Result<std::size_t>& count = std::get<0>(read);
    if (!count) co_return fail("read cua subprocess output: " + count.error().what());
    if (*count == 0) break;
    pending.append(buffer.data(), *count);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      keep_line(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) keep_line(std::move(pending));
  reader.reset();

  AsyncEvent exited;
  auto status = std::make_shared<std::atomic<std::uint32_t>>(0);
  child->on_exit([exited, status](std::uint32_t code) {
    status->store(code);
    exited.set();
  });
  std::variant<Status, std::monostate> waited = co_await (exited.wait() || token.wait());
  if (waited.index() == 1) co_return std::unexpected(stop_child());
  if (Status& ended = std::get<0>(waited); !ended) co_return fail("check cua subprocess: " + ended.error().what());
  if (status->load() != 0) co_return fail("cua subprocess exited with " + exit_status_text(status->load()));
  co_return lines;
}

}  // namespace tavrin::mcp
