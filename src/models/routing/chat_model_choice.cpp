#include "models/routing/chat_model_choice.hpp"

#include <filesystem>
#include <system_error>

#include "model_supervisor/timings.hpp"
#include "models/chat_models.hpp"
#include "models/install/catalog.hpp"
#include "models/manifest.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/local_servers.hpp"
#include "models/routing/snapshot.hpp"

namespace tavrin::models::routing {
namespace {

namespace fs = std::filesystem;

// Holds chat starts back for the rest of a model change: a start that read the old choice before the
// stop would store its server after it, serving the old model, or files about to be deleted. A start
// waiting meanwhile reads the changed choice once let go.
Task<AsyncMutex::Lock> hold_chat_starts(const SharedRoutingState& state) {
  std::shared_ptr<AsyncMutex> starts;
  {
    auto routing = co_await state->lock();
    starts = routing->chat_starts;
  }
  co_return co_await starts->lock();
}

// Stops the chat server under the lock, then pauses without it.
Task<Status> stop_chat_and_pause(const SharedRoutingState& state) {
  std::chrono::milliseconds pause{};
  {
    auto routing = co_await state->lock();
    Status stopped = co_await stop_chat_for_model_change(routing->chat_server);
    if (!stopped) co_return stopped;
    pause = routing->launch.timings.model_change_pause;
  }
  co_await sleep_for(pause);
  co_return Status{};
}

// A file that is not there is nothing to delete.
Status delete_if_present(const std::optional<fs::path>& path, std::string_view what) {
  if (!file_present(path)) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return fail(std::string(what) + " " + path->string() + ": " + ec.message());
  return {};
}

Status delete_model_files(const LocalModelSpec& spec) {
  TAVRIN_RETURN_IF_ERROR(delete_if_present(install::local_model_file_path(spec), "remove chat model"));
  return delete_if_present(chat_mmproj_path(spec), "remove mmproj");
}

}  // namespace

Task<Status> stop_chat_for_model_change(std::optional<ServerProcess>& slot) {
  if (slot) {
    if (Status stopped = co_await model_supervisor::wait_model_supervisor(*slot); !stopped) {
      co_return fail("stop local chat before changing model: " + stopped.error().what());
    }
  }
  set_current_chat_model(std::nullopt);
  slot.reset();
  co_return Status{};
}

Task<Status> set_active_chat_model(SharedRoutingState state, std::string model_id) {
  const std::optional<LocalModelSpec> spec = builtin_chat_model(model_id);
  if (!spec) co_return fail("unknown model id: " + model_id);
  if (!file_present(install::local_model_file_path(*spec))) co_return fail(model_id + " is not downloaded; install it first");
  if (spec->id == active_chat_model().id) co_return Status{};
  std::chrono::milliseconds pause{};
  {
    AsyncMutex::Lock starts = co_await hold_chat_starts(state);
    auto routing = co_await state->lock();
    pause = routing->launch.timings.model_change_pause;
    Status stopped = co_await stop_chat_for_model_change(routing->chat_server);
    if (!stopped) co_return stopped;
    // Written while the lock is held, so no chat server can start with the old choice meanwhile.
    TAVRIN_CO_RETURN_IF_ERROR(save_active_chat_model(spec->id));
    // The gateway's paced look at the profile files would keep the old choice for up to its interval.
    forget_routing_snapshot();
    record_chat_model_in_manifest(spec->id);
    routing.unlock();
    co_await sleep_for(pause);
  }
  co_return co_await start_chat_server(std::move(state));
}

Task<Status> remove_chat_model(SharedRoutingState state, bool keep_models) {
  AsyncMutex::Lock starts = co_await hold_chat_starts(state);
  Status stopped = co_await stop_chat_and_pause(state);
  if (!stopped) co_return stopped;
  if (keep_models) co_return Status{};
  TAVRIN_CO_RETURN_IF_ERROR(delete_model_files(active_chat_model()));
  clear_chat_model_in_manifest();
  co_return Status{};
}

Task<Status> delete_chat_model(SharedRoutingState state, std::string model_id) {
  const std::optional<LocalModelSpec> spec = builtin_chat_model(model_id);
  if (!spec) co_return fail("unknown model id: " + model_id);
  const bool was_active = spec->id == active_chat_model().id;
  if (!was_active) co_return delete_model_files(*spec);
  AsyncMutex::Lock starts = co_await hold_chat_starts(state);
  Status stopped = co_await stop_chat_and_pause(state);
  if (!stopped) co_return stopped;
  TAVRIN_CO_RETURN_IF_ERROR(delete_model_files(*spec));
  const std::optional<InstalledChatModel> next = first_other_installed(list_local_chat_models(), model_id);
  if (!next) {
    clear_chat_model_in_manifest();
    co_return Status{};
  }
  TAVRIN_CO_RETURN_IF_ERROR(save_active_chat_model(next->id));
  forget_routing_snapshot();
  record_chat_model_in_manifest(next->id);
  starts.reset();
  co_return co_await start_chat_server(std::move(state));
}

}  // namespace tavrin::models::routing
