// The payloads of the interface events that follow a replay inside the desktop process:
// "workflow:replay-progress" (one report line), "workflow:replay-step" (a step changed state) and
// "workflow:replay-adjusted" (what the run's adaptation decided), and the body items of
// "workflow:replay-loop". Keys are written in the order given here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cua/runs/replay_report.hpp"

namespace tavrin::cua {

struct ReplayDisposition {
  std::uint64_t index = 0;
  std::string disposition;
  std::string hint;
  std::string kind;
};

struct ReplayInsertion {
  std::int64_t after_index = 0;
  std::string hint;
  std::string kind;
};

// "start", "substep", "done", "skipped"; "fast", "agent", "corrected". Numbers beyond the tables read as
// the last name.
std::string_view step_phase_name(std::uint8_t phase);
std::string_view step_mode_name(std::uint8_t mode);

nlohmann::ordered_json progress_payload(std::int64_t run_id, std::string_view name, std::string_view message);
nlohmann::ordered_json step_payload(std::int64_t run_id, std::string_view name, const StepProgress& progress);
nlohmann::ordered_json adjusted_payload(std::int64_t run_id, std::string_view name,
                                        const std::vector<ReplayDisposition>& dispositions,
                                        const std::vector<ReplayInsertion>& insertions);
// {"hint", "kind"} of one step of a loop's body.
nlohmann::ordered_json loop_body_item(std::string_view hint, std::string_view kind);

}  // namespace tavrin::cua
