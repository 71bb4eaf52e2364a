// The agent runtime host's locks over what the program changes in place, one set per program: the
// application manages it at start-up, and each change takes its lock from there.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<CodexHostLocks> locks, host_locks_of(app));
//   AsyncMutex::Lock held = co_await locks->runtime_install.lock();
#pragma once

#include <memory>
#include <string_view>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::codex {

struct CodexHostLocks {
  // Held by every change of the stored custom MCP server list from its load to its save, so that two
  // changes never lose one another.
  AsyncMutex custom_servers_change;
  // Serialises the runtime package installs and the prune after them.
  AsyncMutex runtime_install;
};

inline constexpr std::string_view kHostLocksMissingText = "the agent runtime host's locks are not registered";

// The locks `app` manages, or kHostLocksMissingText.
inline Result<std::shared_ptr<CodexHostLocks>> host_locks_of(const platform::framework::AppHandle& app) {
  auto locks = app.try_state<CodexHostLocks>();
  if (!locks) return fail(std::string(kHostLocksMissingText));
  return locks;
}

}  // namespace tavrin::codex
