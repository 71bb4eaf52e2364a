// The Linear import of Radar's external tasks: every enabled Linear connection's issues assigned to the
// user, paged in outside the workspace lock and merged into "radar.external-tasks.v1" one connection at
// a time under it; started by the interface's sources sync and by the Radar timer, each reported to
// analytics as a "managed_sync" check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/radar/workspace/document.hpp"

namespace tavrin::memory::radar::external {

using workspace::RadarWorkspace;

// Rewrites `stored` in place with one connection's imported records: its open tasks Linear no longer
// returns go, known ones follow Linear but keep Radar's own status and times, closed new ones stay out.
void merge_external_tasks(nlohmann::json& stored, const nlohmann::json& imported, std::string_view connection_id);

// {"checked", "eligible", "errors", "succeeded"}, or {"busy": true, "errors": []} while another run works.
[[nodiscard]] Task<Result<nlohmann::json>> sync_managed_sources(const RadarWorkspace& workspace);

// "success", "partial", "failure", or none for a busy run or one with nothing eligible.
std::optional<std::string> managed_sync_outcome(const nlohmann::json& run);

// The interface's import run, reported with the trigger "manual".
[[nodiscard]] Task<Result<nlohmann::json>> radar_sources_sync(const RadarWorkspace& workspace);
// The Radar timer's: "launch" or "timer"; a failure is written to standard error.
Task<void> refresh_external_tasks(const RadarWorkspace& workspace, std::string trigger);

}  // namespace tavrin::memory::radar::external
