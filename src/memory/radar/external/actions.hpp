// What the user does with one external task: list the Linear statuses it can move to, complete it
// (optionally moving the issue in Linear first) or reopen it, fetch the context of a help chat about it,
// and remove it from Radar for good.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/radar/workspace/document.hpp"

namespace tavrin::memory::radar::external {

using workspace::RadarWorkspace;

inline constexpr std::string_view kTaskNotFoundText = "Task not found";
inline constexpr std::string_view kTaskInactiveText = "This task is no longer active. Refresh Radar and try again.";

// {"writable", "statuses"}: the issue team's workflow statuses as Linear lists them, none (and Linear
// not asked) when the task's connection may not write.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> load_linear_statuses(const RadarWorkspace& workspace,
                                                                       std::string id);

struct ExternalCompletion {
  std::string id;
  bool done = true;
  std::optional<std::string> source_status = {};
  std::optional<std::string> analytics_surface = {};
};
[[nodiscard]] Task<Status> complete_external_task(const RadarWorkspace& workspace, ExternalCompletion completion);

// {"task", "issue"}: the open task and, when its Linear connection is ready and answers in time, a
// summary of its issue (else null).
[[nodiscard]] Task<Result<nlohmann::ordered_json>> build_external_help_context(const RadarWorkspace& workspace,
                                                                              std::string id);
// The issue's summary keys, in their fixed order, when `reply` names the task's issue and has a text title.
std::optional<nlohmann::ordered_json> build_issue_summary(const nlohmann::json& reply, const nlohmann::json& task);

// Takes the task out of the list and hides its id from later imports, both in one transaction.
[[nodiscard]] Task<Status> remove_external_task(const RadarWorkspace& workspace, std::string id,
                                                std::optional<std::string> analytics_surface);

}  // namespace tavrin::memory::radar::external
