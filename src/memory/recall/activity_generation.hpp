// The model's side of an activity batch: the request that packs its observations, evidence snippets,
// the previous card and the drafts under revision into a fixed byte budget; the reply obtained through
// the routing server's `timeline-activities` completion, re-checked before every attempt, limited in
// time and retried on transient failures; and the check, also made before storing, that the work is
// still wanted.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "database/database_thread.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/recall/activity_records.hpp"
#include "memory/recall/activity_status.hpp"
#include "models/routing/completion.hpp"

namespace tavrin::memory::recall {

inline constexpr std::string_view kActivitiesOperation = "timeline-activities";

struct ActivityTimings {
  std::chrono::milliseconds attempt_limit = std::chrono::seconds(180);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(10);
  std::chrono::milliseconds job_tick = std::chrono::seconds(60);
  std::chrono::milliseconds interval = std::chrono::seconds(900);  // between passes after a success
  std::chrono::milliseconds settle = std::chrono::seconds(10);     // newer frames wait for a later pass
};
// The defaults shortened by TAVRIN_TIMINGS' activity members.
ActivityTimings activity_timings(const TimingOverrides& overrides);
bool is_activity_timing(std::string_view member);

using ActivityCompletion = std::expected<nlohmann::json, models::routing::RoutedCompletionError>;

// What the activity pass and its job read and call. Members left empty keep the program's own: the
// capture flag and pause, the recap configuration's switch and model target, the completion routed in
// process on `model_road`, the wall clock and the device's zone, real waits.
struct ActivityServices {
  std::function<Task<Result<database::DatabaseHandle>>()> timeline_db{};
  std::function<bool()> capture_active{};
  std::function<bool()> paused{};
  std::function<bool()> summaries_enabled{};
  std::function<Task<Result<std::optional<std::string>>>()> resolve_target{};
  std::function<Task<ActivityCompletion>(std::string operation, nlohmann::json body)> complete{};
  std::function<Task<void>(std::chrono::steady_clock::duration)> sleep{};
  // The analytics consent snapshot a managed batch takes before it asks the model; empty or none: its
  // result is not reported.
  std::function<std::optional<std::uint64_t>()> consent_snapshot{};
  // The personal_v2_unattended_result event of a managed batch under that snapshot.
  std::function<void(std::uint64_t epoch, std::string kind, bool sign_in_required)> report_unattended{};
  // "timemachine_activity_summary_run" with its properties; empty: no analytics service yet.
  std::function<Status(const nlohmann::json& properties)> capture_run_event{};
  infra::bridge::TimeSource time = infra::bridge::system_time_source();
  std::shared_ptr<ActivitySummaryStatus> status = std::make_shared<ActivitySummaryStatus>();
  ActivityTimings timings{};
  // The registry the default target is checked against and the road of the default completion.
  models::routing::CompletionRoad model_road{};
};
// `services` with every empty member given the program's own.
ActivityServices with_program_defaults(ActivityServices services);

nlohmann::json build_activity_request(std::string_view target, const std::vector<EvidenceFrame>& frames,
                                      const std::vector<ActivityObservation>& observations,
                                      const std::optional<ActivitySegment>& previous,
                                      const std::vector<ActivitySegment>& drafts);
std::string middle_truncate(std::string_view text, std::size_t n);
ActivityFailureKind classify_completion_failure(const models::routing::RoutedCompletionError& failure);

// Capture on and not paused, summaries on, and the model target still `target`.
Task<bool> activity_generation_allowed(const ActivityServices& services, std::string target);

// The reply text; none when the work stopped being wanted (settings or the processing state moved).
using ActivityReply = std::expected<std::optional<std::string>, ActivityFailureKind>;
Task<ActivityReply> generate_activity_reply(const ActivityServices& services, nlohmann::json body,
                                            database::DatabaseHandle db, ActivityProcessingState snapshot,
                                            std::string target);

}  // namespace tavrin::memory::recall
