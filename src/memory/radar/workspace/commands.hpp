// The interface's two workspace commands: the load hands out the document (pruned of items that no
// longer exist), the external tasks and a summary of every to-do; the save stores a whole new document
// when nobody saved since the caller's load, then reports the changes to analytics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/radar/workspace/document.hpp"

namespace tavrin::memory::radar::workspace {

inline constexpr std::string_view kStaleRevisionText = "Radar changed in another window. Please retry.";

// {"config", "tasks", "todoSummary"}.
[[nodiscard]] Task<Result<nlohmann::json>> radar_workspace_load(const RadarWorkspace& workspace,
                                                                database::vault::Db memory_db);

struct WorkspaceSave {
  nlohmann::json config;
  std::uint64_t expected_revision = 0;
  std::optional<std::string> analytics_surface = {};
  std::optional<bool> automatic = {};
};
// The stored document.
[[nodiscard]] Task<Result<nlohmann::json>> radar_workspace_save(const RadarWorkspace& workspace, WorkspaceSave save);

}  // namespace tavrin::memory::radar::workspace
