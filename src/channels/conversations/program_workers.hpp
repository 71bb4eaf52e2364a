// The program's conversation workers: the worker loop with the execution step over the agent runtime and
// the channel turn execution, and the attachment work, as start-up hands it to the conversation service.
//
//   options.supervise_workers = program_worker_loop();
#pragma once

#include <functional>

#include "channels/conversations/service.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

// One loop per service, each with its own step state; the runtime is looked up in the service's
// application at each use.
std::function<Task<void>(SharedConversationService)> program_worker_loop();

}  // namespace tavrin::channels
