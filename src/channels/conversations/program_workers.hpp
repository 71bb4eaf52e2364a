// The program's conversation workers: the worker loop with the execution step over the agent runtime and
// the channel turn execution, as start-up hands it to the conversation service.
//
//   options.supervise_workers = program_worker_loop({.runtime_state = ..., .ensure_routing_server = ...});
#pragma once

#include <functional>
#include <memory>

#include "channels/conversations/service.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {
struct CodexRuntimeState;
}

namespace tavrin::channels {

inline constexpr std::string_view kConversationDraftEvent = "channel-conversation-draft";

struct ProgramWorkerDeps {
  // The agent runtime's shared state; null while the runtime was never set up.
  std::function<std::shared_ptr<codex::CodexRuntimeState>()> runtime_state;
  std::function<Task<Status>()> ensure_routing_server;
};

// One loop per service, each with its own step state.
std::function<Task<void>(SharedConversationService)> program_worker_loop(ProgramWorkerDeps deps);

}  // namespace tavrin::channels
