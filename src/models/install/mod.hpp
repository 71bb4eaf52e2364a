// The user-facing model installs and the installer's housekeeping: installing on-device chat in one run
// (prerequisites, runtime, chat model, projector, embedding model, activation), cancelling it, removing
// the embedding model, and the start-up sweep of stale partial downloads and abandoned staging folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/chat_models.hpp"
#include "models/install/download.hpp"
#include "models/install/install_state.hpp"

namespace tavrin::models::install {

inline constexpr std::chrono::seconds kStaleInstallAge{86'400};

// The terminal record of a failed chat model install: "Download cancelled" for exactly "install
// cancelled", else "Download failed" with the text; nothing without an error.
std::optional<ModelInstallProgress> chat_install_outcome_progress(const std::optional<std::string>& error,
                                                                  const LocalModelSpec& spec);

// The desktop commands. `model_id` names a row; anything else installs the first row.
[[nodiscard]] Task<Status> install_chat_model(AppHandle app, std::optional<std::string> model_id);
// Sets the flag of the application's install that runs when its component is exactly `component`;
// succeeds also when nothing matched.
[[nodiscard]] Status cancel_model_install(const AppHandle& app, std::string_view component);
[[nodiscard]] Task<Status> remove_embed_model();

// Deletes partial downloads and staging folders older than a day by `clock`, holding the install lock of
// `installs`; run once in the background at start-up.
Task<void> cleanup_stale_install_files(std::shared_ptr<InstallState> installs,
                                       std::shared_ptr<const Clock> clock = shared_real_clock());
Task<void> remove_stale_staging_dirs(std::filesystem::path folder, std::chrono::seconds max_age,
                                     std::shared_ptr<const Clock> clock = shared_real_clock());

}  // namespace tavrin::models::install
