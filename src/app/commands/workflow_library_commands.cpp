// The workflow library's commands: listing and reading saved workflows, saving the last adjusted
// workflow and forked copies, a workflow's title, deleting a workflow with its automation, the replay
// snapshots and the replay itself, and the synthesiser switches this build refuses. Failures are the
// computer-use texts ("agent error: …", "io error: …") or the command's own sentence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/tray.hpp"
#include "app/workflow_replays.hpp"
#include "core/text.hpp"
#include "cua/editing.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/runs/replay_lease.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/runs/replay_run.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_store.hpp"
#include "cua/workflows.hpp"
#include "database/app/db.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"
#include "mcp/tool_results.hpp"
#include "scheduler/run_cancellation.hpp"

namespace tavrin::app::commands {
namespace {

using database::Connection;

// The library's own failures carry their kind; an account or name failure without one is the agent's.
std::unexpected<CommandFailure> library_failure(const Error& error) {
  if (error.code().empty()) return command_failure(cua::computer_use_error_text(cua::agent_failure(error.what())));
  return command_failure(cua::computer_use_error_text(error));
}

// The operating system's own message for a failed file call ("No such file or directory"), without the
// call and path that the error carries in front of it.
std::string system_message(const Error& error) {
  if (error.code().starts_with("errno:")) return std::strerror(std::atoi(error.code().c_str() + 6));
  return error.what();
}

void library_tasks_changed(const CommandContext& ctx) {
  ignore_error(ctx.app().emit("scheduled:tasks-changed", nullptr), "no listener is no fault");
}

}  // namespace

CommandReply list_workflows(const CommandContext& /*ctx*/, const json& /*args*/) {
  auto names = cua::list_workflow_folders();
  if (!names) return library_failure(names.error());
  return nlohmann::ordered_json(*names);
}

Task<CommandReply> list_workflows_detailed(CommandContext ctx, json /*args*/) {
  auto summaries = ctx.app().try_state<cua::WorkflowSummaryCache>();
  if (!summaries) summaries = std::make_shared<cua::WorkflowSummaryCache>();
  auto list = [summaries]() -> Result<nlohmann::ordered_json> {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names, cua::list_workflow_folders());
    return summaries->summary(names);
  };
  Result<nlohmann::ordered_json> listed = co_await run_blocking(std::move(list));
  if (!listed) co_return library_failure(listed.error());
  co_return std::move(*listed);
}

CommandReply read_workflow(const CommandContext& /*ctx*/, const json& args) {
  const std::string& name = text_arg(args, "name");
  if (auto folder = cua::library::library_workflow_dir(name); !folder) return library_failure(folder.error());
  auto steps = cua::load_replay_workflow(name);
  if (!steps) return command_failure(cua::computer_use_error_text(cua::io_failure(system_message(steps.error()))));
  return nlohmann::ordered_json(std::move(*steps));
}

// The editable view of the saved workflow.
CommandReply read_workflow_sidecar(const CommandContext& /*ctx*/, const json& args) {
  const std::string& name = text_arg(args, "name");
  auto loaded = cua::library::load_workflow_sidecar(name);
  if (!loaded) return library_failure(loaded.error());
  if (!*loaded) return nullptr;
  cua::StepEditServices services = cua::default_step_edit_services();
  services.load = [loaded = *loaded](std::string_view) -> Result<std::optional<cua::RevisedWorkflow>> {
    return std::optional<cua::RevisedWorkflow>(cua::RevisedWorkflow{loaded->workflow, loaded->digest});
  };
  auto view = cua::editable_workflow_view((*loaded)->workflow, services, name);
  if (!view) return library_failure(view.error());
  return std::move(*view);
}

CommandReply save_adjusted_workflow(const CommandContext& ctx, const json& args) {
  auto slot = ctx.app().try_state<cua::library::LastAdjustedWorkflow>();
  std::optional<cua::ReplayWorkflow> adjusted = slot ? slot->workflow() : std::nullopt;
  if (!adjusted) return command_failure("agent error: no adjusted workflow to save");
  auto saved =
      cua::library::save_workflow_copy(std::move(*adjusted), text_arg(args, "title"), text_arg(args, "forkedFrom"));
  if (!saved) return library_failure(saved.error());
  // The tray offers to replay the new copy.
  refresh_tray_menu(ctx.app());
  return nlohmann::ordered_json(std::move(*saved));
}

CommandReply fork_corrected_workflow(const CommandContext& ctx, const json& args) {
  const std::string& name = text_arg(args, "name");
  auto loaded = cua::library::load_library_workflow(name);
  if (!loaded) return library_failure(loaded.error());
  if (!*loaded) return command_failure("agent error: this workflow has no replay track to fork");
  cua::ReplayWorkflow workflow = std::move((*loaded)->workflow);
  cua::library::promote_steps_to_agent(workflow, args.at("indices").get<std::vector<std::uint64_t>>());
  auto saved = cua::library::save_workflow_copy(std::move(workflow), text_arg(args, "title"), name);
  if (!saved) return library_failure(saved.error());
  refresh_tray_menu(ctx.app());
  return nlohmann::ordered_json(std::move(*saved));
}

Task<CommandReply> set_workflow_title(CommandContext ctx, json args) {
  const std::string name = text_arg(args, "name");
  const std::string title(trim_unicode_space(text_arg(args, "title")));
  // Read and written in one turn with every other rewrite, so an edit saved meanwhile is kept.
  auto retitled = cua::rewrite_workflow(name, [&](const std::string& stored) -> std::optional<nlohmann::ordered_json> {
    std::optional<cua::ReplayWorkflow> workflow = cua::library::parse_library_workflow(name, stored);
    if (!workflow) return std::nullopt;  // unreadable, as the library's reader takes it: no title to edit
    if (title.empty()) {
      workflow->display_title.reset();
    } else {
      workflow->display_title = title;
    }
    return cua::to_json(*workflow);
  });
  if (!retitled) co_return library_failure(retitled.error());
  if (!*retitled) co_return command_failure("this workflow has no editable title (no sidecar)");
  // The tray labels its replay items with the titles.
  refresh_tray_menu(ctx.app());
  auto database = database::app::app_database_of(ctx.app());
  if (!database) co_return command_failure(database.error().what());
  auto renaming = database->call([name, title = title.empty() ? name : title, now = mcp::now_unix_millis()](Connection& c) {
    return database::app::scheduled::rename_workflow_tasks(c, name, title, now);
  });
  if (Status renamed = co_await std::move(renaming); !renamed) co_return command_failure(renamed.error().what());
  library_tasks_changed(ctx);
  co_return nullptr;
}

Task<CommandReply> delete_workflow(CommandContext ctx, json args) {
  const std::string name = text_arg(args, "name");
  auto database = database::app::app_database_of(ctx.app());
  if (!database) co_return command_failure(database.error().what());
  const std::string key = "workflow:" + name;
  auto queue = ctx.app().try_state<cua::InProcessReplayQueue>();
  if (auto snapshots = queue ? cua::list_replay_snapshots(*queue) : Result<std::vector<cua::ReplayRunSnapshot>>{}) {
    for (const cua::ReplayRunSnapshot& snapshot : *snapshots) {
      if (snapshot.name != name || snapshot.status != "running") continue;
      if (snapshot.run_id < 0 || !cua::cancel_in_process_replay(*queue, static_cast<std::uint64_t>(snapshot.run_id))) {
        // False: no other process replays that run; the workflow goes either way.
        (void)cua::request_replay_stop(snapshot.run_id);
      }
    }
  }
  if (Status removed = cua::remove_workflow_folder(name); !removed) co_return library_failure(removed.error());
  auto deleting = database->call([key, now = mcp::now_unix_millis(), locale = ui_locale_of(ctx.app())->effective()](
                                     Connection& c) {
    return database::app::scheduled::delete_scheduled_task(c, key, now, locale);
  });
  if (Status deleted = co_await std::move(deleting); !deleted) co_return command_failure(deleted.error().what());
  // Signalled only once the deletion is committed, so the run cannot record itself first and leave the
  // deletion no unfinished run to report as cancelled.
  (void)scheduler::running_runs().cancel_registered_run(key);
  library_tasks_changed(ctx);
  // The tray no longer offers to replay it.
  refresh_tray_menu(ctx.app());
  co_return nullptr;
}

CommandReply workflow_replay_snapshots(const CommandContext& ctx, const json& /*args*/) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto queue = ctx.app().try_state<cua::InProcessReplayQueue>();
  if (!queue) return out;
  // Signed out there is no profile, and so no replay of it: the interface polls this, so it never fails.
  auto snapshots = cua::list_replay_snapshots(*queue);
  if (!snapshots) return out;
  for (const cua::ReplayRunSnapshot& snapshot : *snapshots) out.push_back(cua::replay_snapshot_json(snapshot));
  return out;
}

std::optional<std::string> missing_workflow_text(const std::string& name) {
  // A name no workflow may have is refused as such, as the other workflow commands refuse it, before a
  // replay makes an automation of it.
  if (Status valid = cua::validate_workflow_name(name); !valid) {
    return cua::computer_use_error_text(cua::agent_failure(valid.error().what()));
  }
  auto folder = cua::library::library_workflow_dir(name);
  if (!folder) return std::nullopt;
  // Saved means its folder holds the step list or the workflow file: a folder with neither is no workflow
  // (the library does not list it), and a replay of it would make an automation of nothing.
  std::error_code ec;
  const std::filesystem::path marks = *folder / ".tavrin";
  if (std::filesystem::is_directory(*folder, ec) &&
      (std::filesystem::exists(marks / "steps.txt", ec) || std::filesystem::exists(marks / "workflow.json", ec))) {
    return std::nullopt;
  }
  return "No saved workflow is named " + short_excerpt(name, kQuotedInputBytes) +
         ". list_workflows lists the saved ones by name.";
}

Task<CommandReply> replay_workflow(CommandContext ctx, json args) {
  // A name no saved workflow has is said as such, not as the file its steps would be in.
  if (auto missing = missing_workflow_text(text_arg(args, "name"))) co_return command_failure(*missing);
  std::optional<std::string> reasoning;
  if (auto it = args.find("reasoning"); it != args.end() && it->is_string()) reasoning = it->get<std::string>();
  auto replaying =
      run_workflow_as_automation(ctx.app(), text_arg(args, "name"), text_arg(args, "context"), std::move(reasoning));
  cua::ReplayRunResultText result = co_await std::move(replaying);
  if (auto* error = std::get_if<std::string>(&result)) co_return command_failure(std::move(*error));
  const auto& outcome = std::get<cua::WorkflowReplayOutcome>(result);
  co_return cua::replay_outcome_record(outcome);
}

Task<CommandReply> resynthesize_workflow(CommandContext /*ctx*/, json /*args*/) {
  co_return command_failure("re-synthesize is a debug-only tool");
}

Task<CommandReply> synth_skip(CommandContext /*ctx*/, json /*args*/) {
  co_return command_failure("skipping synthesis is a debug-only tool");
}

Task<CommandReply> synth_use_one_shot(CommandContext /*ctx*/, json /*args*/) {
  co_return command_failure("switching the synthesizer is a debug-only tool");
}

}  // namespace tavrin::app::commands
