// The workflow record and replay process modes (--cua-record, --cua-replay). Each reports to the process
// that started it only through standard output: plain progress lines and marker lines beginning
// "@@TAVRIN_", of which only "@@TAVRIN_DONE@@" means success; the exit status is 0 whatever the outcome.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cua/startup.hpp"
#include "core/timing_overrides.hpp"

namespace tavrin::cua {

struct ReplayRunTimings;

// Every marker line begins so.
inline constexpr std::string_view kMarkerPrefix = "@@TAVRIN_";
inline constexpr std::string_view kFailedLine = "@@TAVRIN_FAILED@@ ";
inline constexpr std::string_view kWorkflowNameLine = "@@TAVRIN_WORKFLOW_NAME@@ ";
inline constexpr std::string_view kOutcomeLine = "@@TAVRIN_OUTCOME@@ ";
inline constexpr std::string_view kAnswerLine = "@@TAVRIN_ANSWER@@ ";
inline constexpr std::string_view kStoppedLine = "@@TAVRIN_STOPPED@@";
inline constexpr std::string_view kDoneLine = "@@TAVRIN_DONE@@";

// The waits of the two modes. The program uses the defaults; the start-up's timing overrides may shorten
// them ("cua_record_ceiling_ms", "cua_replay_ceiling_ms", "cua_replay_stop_grace_ms", "cua_session_stop_poll_ms").
struct WorkflowSessionTimings {
  std::chrono::milliseconds record_ceiling{1'800'000};  // one recording at most
  std::chrono::milliseconds replay_ceiling{1'800'000};  // one replay at most
  std::chrono::milliseconds replay_stop_grace{20'000};  // how long a stopped replay may take to end
  std::chrono::milliseconds stop_poll{150};             // the stop-request file watchers
  std::chrono::milliseconds wait_poll{50};              // the main thread's waiting loop
};
WorkflowSessionTimings workflow_session_timings(const TimingOverrides& overrides);
bool is_workflow_session_timing(std::string_view member);

// The text and a line feed on standard output, flushed at once, its control characters other than line
// feeds escaped (\u00XX); a failed write or flush is ignored.
void print_marker_line(std::string_view text);
// A progress text printed so: none of its lines can begin like a marker line (such a line gets a blank
// before it), whatever the workflow's or page's text holds.
void print_progress_line(std::string_view text);

// Replays the saved workflow on a thread of its own, honouring a replay stop request (the stop wins over
// a result that arrives within the grace) and the ceiling; on those two roads it ends the process itself.
// An outcome is printed with its answer and then "@@TAVRIN_DONE@@", whatever its status.
void run_replay_session(CuaServices services, std::string workflow, std::string context, bool away,
                        WorkflowSessionTimings timings, const ReplayRunTimings& replay_timings);

}  // namespace tavrin::cua
