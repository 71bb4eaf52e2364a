// The interface's deletion of a chat, which first stops the chat's automation run, and its question
// which seeded example automations it has not announced yet.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/timings.hpp"
#include "codex/chat_turn.hpp"
#include "codex/state.hpp"
#include "database/app/db.hpp"
#include "database/app/scheduled/example_receipts.hpp"
#include "database/app/thread_deletion.hpp"
#include "database/connection.hpp"
#include "scheduler/commands.hpp"
#include "scheduler/loop.hpp"
#include "scheduler/registry.hpp"

namespace tavrin::app::commands {

Task<CommandReply> chat_delete_thread(CommandContext ctx, json args) {
  const platform::framework::AppHandle app = ctx.app();
  database::app::ChatDeletionServices services{
      .database = database::app::app_database_of(app),
      // The process's registry of running runs, waited on for as long as the program's timings say.
      .stop_run =
          [timings = scheduler::scheduler_timings(program_timings(app).overrides)](std::int64_t run_id) {
            scheduler::SchedulerServices stopping;
            stopping.timings = timings;
            return scheduler::stop_run_and_wait(std::move(stopping), run_id);
          },
      .profile_dir = {},
      .tasks_changed = [app] { scheduler::emit_scheduled_tasks_changed(app); },
      .release_agent_thread =
          [runtime = app.try_state<codex::CodexRuntimeState>()](std::string thread_id,
                                                                 std::optional<std::string> agent_thread_id) {
            return codex::release_deleted_chat_thread(runtime, std::move(thread_id), std::move(agent_thread_id));
          },
  };
  std::string thread_id = args.at("threadId").get<std::string>();
  co_return null_reply(co_await database::app::delete_chat(std::move(services), std::move(thread_id)));
}

Task<CommandReply> scheduled_pending_examples(CommandContext ctx, json /*args*/) {
  auto database = database::app::app_database_of(ctx.app());
  if (!database) co_return command_failure(database.error().what());
  auto reading = database->call(
      [](database::Connection& c) { return database::app::scheduled::pending_example_ids(c); });
  co_return result_reply(co_await std::move(reading));
}

}  // namespace tavrin::app::commands
