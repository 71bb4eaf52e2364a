// The memory maintenance commands: `memory_reset` throws away the pages the agent wrote into the vault
// the memory runtime serves and lets the digest write them again from the event log;
// `memory_trigger_digest` runs the digest at once. Both reach memory through the registered runtime.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/paths.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

// Errors are the command's failure text.
[[nodiscard]] Task<Status> memory_reset(platform::framework::AppHandle app, std::string vault);
[[nodiscard]] Task<Status> memory_trigger_digest(platform::framework::AppHandle app);

}  // namespace tavrin::memory
