// The Time machine recap commands: the stored recap settings, whether an on-device chat model can make
// recaps, the mode change with its checks, and a recap at once.
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "database/recall/activities.hpp"
#include "database/recall/timeline_db.hpp"
#include "auth/personal/storage.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "memory/startup.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "models/install/runtime.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/local_servers.hpp"
#include "models/routing/mod.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::app::commands {

namespace jobs = memory::vault::jobs;

namespace {

// A plain coroutine holding its own copy of the store.
Task<std::vector<models::providers::Provider>> stored_providers(std::shared_ptr<models::providers::ProviderStore> store) {
  co_return (co_await store->load_providers()).providers;
}

}  // namespace

CommandReply get_timeline_recap_mode(const CommandContext& /*ctx*/, const json& /*args*/) {
  return nlohmann::ordered_json(jobs::timeline_recap_mode_text(jobs::load_timeline_recap_config().mode));
}

CommandReply get_timeline_recap_cloud_target(const CommandContext& /*ctx*/, const json& /*args*/) {
  auto target = jobs::load_timeline_recap_config().cloud_target;
  return target ? nlohmann::ordered_json(*target) : nlohmann::ordered_json(nullptr);
}

CommandReply is_local_timeline_recap_available(const CommandContext& /*ctx*/, const json& /*args*/) {
  return nlohmann::ordered_json(jobs::active_chat_model_present());
}

Task<CommandReply> set_timeline_recap_mode(CommandContext ctx, json args) {
  const auto mode = jobs::parse_timeline_recap_mode(args.at("mode").get_ref<const std::string&>());
  if (!mode) co_return command_failure("invalid args `mode` for command `set_timeline_recap_mode`");
  std::optional<std::string> target;
  if (auto it = args.find("cloudTarget"); it != args.end() && it->is_string()) target = it->get<std::string>();
  platform::framework::AppHandle app = ctx.app();
  jobs::RecapModeServices services{
      .check_spawn_allowed = [] { return platform::check_sidecar_spawn_allowed(); },
      .ensure_runtime_current = [app]() -> Task<Status> {
        co_return co_await models::install::ensure_runtime_current(app, false);
      },
      .start_chat_server = [app]() -> Task<Status> {
        auto routing = app.try_state<models::routing::SharedRoutingState::element_type>();
        if (!routing) co_return fail("routing state is not managed");
        co_return co_await models::routing::start_chat_server(std::move(routing));
      },
      .load_providers = [providers = models::providers::provider_store_of(app)] { return stored_providers(providers); },
      .signed_in = []() -> Task<bool> { co_return (co_await auth::personal::load_stored_credentials()).has_value(); },
      // A new recap model must not rewrite cards an earlier one made: the activity cursor moves to now.
      .raise_activity_floor = [app](std::string now_utc) -> Task<Status> {
        auto shared = app.try_state<database::recall::SharedTimelineDb>();
        if (!shared) shared = std::make_shared<database::recall::SharedTimelineDb>();
        Result<database::DatabaseHandle> db = co_await shared->get();
        if (!db) co_return fail(std::move(db).error());
        auto advance = [now_utc = std::move(now_utc)](database::Connection& c) {
          return database::recall::advance_activity_cursor(c, now_utc);
        };
        Status advanced = co_await db->call(std::move(advance));
        if (!advanced) co_return fail(database::recall::timeline_call_error(advanced.error()));
        co_return Status{};
      },
      .clock = shared_real_clock(),
  };
  Task<Result<std::string>> setting = jobs::set_timeline_recap_mode(*mode, std::move(target), std::move(services));
  co_return result_reply(co_await std::move(setting));
}

Task<CommandReply> trigger_timeline_recap(CommandContext ctx, json /*args*/) {
  auto memory = ctx.app().try_state<memory::MemoryRuntime>();
  if (!memory) co_return command_failure(memory::memory_unavailable_text(ctx.app(), "make a recap"));
  Task<Status> triggering = jobs::trigger_timeline_recap(*memory, memory::recap_schedule(ctx.app()));
  co_return null_reply(co_await std::move(triggering));
}

}  // namespace tavrin::app::commands
