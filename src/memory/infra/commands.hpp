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
#include "platform/framework/app.hpp"

namespace tavrin::memory {

// Runs one memory digest and waits for it. The digest is not part of this build yet, so it fails.
[[nodiscard]] Task<Status> run_digest_now(platform::framework::AppHandle app);

// The page file of `slug` under the vault: the slug must be a portable relative path and the file must
// resolve inside the vault root; refusals carry the code "invalid_input".
[[nodiscard]] Result<std::filesystem::path> vault_page_path(const VaultHandle& vault, std::string_view slug);

// Emits "memory:vault-changed" with {vault, slug, parent, op}; parent is the slug before its last "/",
// null when it has none.
void emit_vault_changed(const platform::framework::AppHandle& app, const VaultHandle& vault, std::string_view slug,
                        std::string_view op);

// Errors are the command's failure text.
[[nodiscard]] Task<Status> memory_reset(platform::framework::AppHandle app, std::string vault);
[[nodiscard]] Task<Status> memory_trigger_digest(platform::framework::AppHandle app);

}  // namespace tavrin::memory
