#include "app/account_transition.hpp"

#include <nlohmann/json.hpp>

#include "app/timeline_export.hpp"
#include "core/log.hpp"
#include "cua/broker.hpp"
#include "cua/record/session.hpp"
#include "cua/replay_flags.hpp"
#include "cua/workflows.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::app {
namespace {

void announce(const platform::framework::AppHandle& app, const nlohmann::ordered_json& payload) {
  if (auto sent = app.emit(kAccountTransitionEvent, payload); !sent) {
    log_warn("accounts", "could not announce the account transition: {}", sent.error().what());
  }
}

}  // namespace

std::string with_containment_restore(std::string failure, const Status& restored) {
  if (!restored) failure += "; could not restore process containment: " + restored.error().what();
  return failure;
}

Task<Status> with_account_transition(platform::framework::AppHandle app) {
  Task<Status> finishing = cua::record::finish_active_recording(app);
  if (Status finished = co_await std::move(finishing); !finished) {
    const std::string text = finished.error().what();
    announce(app, text);
    co_return fail(text);
  }

  // A running export is told to stop; the transition goes on once it has let go of the lock.
  Task<void> exports_closed = close_and_wait_timeline_exports(app);
  co_await std::move(exports_closed);

  // Sessions in other processes are asked to stop; one that does not hear it ends with the restart.
  ignore_error(cua::request_session_stop(cua::WorkflowSessionKind::record),
               "a session that does not hear the stop ends with the restart");
  ignore_error(cua::request_session_stop(cua::WorkflowSessionKind::replay),
               "a session that does not hear the stop ends with the restart");
  if (auto flags = app.try_state<cua::ReplayFlags>()) flags->stop.store(true);

  announce(app, nullptr);
  if (Status relaxed = platform::begin_spawn_breakaway(); !relaxed) {
    const std::string text = with_containment_restore(relaxed.error().what(), platform::end_spawn_breakaway());
    announce(app, text);
    co_return fail(text);
  }
  app.restart();
  co_return Status{};
}

}  // namespace tavrin::app
