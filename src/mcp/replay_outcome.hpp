// The result of one replay of a saved workflow, as the replay session process prints it after
// "@@TAVRIN_OUTCOME@@ " for the replay tool that started it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::mcp {

struct WorkflowReplayOutcome {
  std::string summary;
  std::string status;    // "success", "partial", "cancelled" or "unknown"
  std::string run_mode;  // "exact", "adjusted" or "batch"
  std::optional<std::uint64_t> step_count = std::nullopt;
  std::optional<std::uint64_t> completed_step_count = std::nullopt;
  std::optional<std::uint64_t> skipped_step_count = std::nullopt;
  friend bool operator==(const WorkflowReplayOutcome&, const WorkflowReplayOutcome&) = default;
};

}  // namespace tavrin::mcp
