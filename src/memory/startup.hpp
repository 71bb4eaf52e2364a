// The memory services record: what the memory store and its background jobs take from owners outside
// memory (the agent runtime, analytics, the Time machine) and the jobs' waits. The desktop start-up
// registers it on the application before the memory runtime starts; the runtime's start and the memory
// commands read it there. It holds no application: what needs one is handed it where it runs, since a
// handle kept in the application's own state would keep the application alive for ever.
//
//   auto missing = memory::register_memory_startup(app, {.agent_turn = codex::run_memory_agent_turn, ...});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/vault/memory_db.hpp"
#include "memory/radar/extraction/run.hpp"
#include "memory/infra/job_loop.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/vault/jobs/recap_run.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

namespace radar {
class RadarSync;
}

// Builds the program's Radar mail and calendar sync over the default vault's index, its Google calls
// and events in `app`; null when Google is not set up in the program.
using MakeRadarSync = std::function<std::shared_ptr<radar::RadarSync>(
    const platform::framework::AppHandle& app, database::vault::Db db, std::filesystem::path vault_root)>;

using MakeTodoExtractionPass = std::function<radar::extraction::ExtractionPass(
    const platform::framework::AppHandle& app, database::vault::Db db, std::filesystem::path vault_root)>;

// The consent snapshot a maker-cloud recap takes before it asks, and the report of its result under it.
struct RecapAnalytics {
  std::function<std::optional<std::uint64_t>(const platform::framework::AppHandle& app)> snapshot = {};
  std::function<void(const platform::framework::AppHandle& app, std::uint64_t epoch, std::string kind,
                     bool sign_in_required)>
      report = {};

  explicit operator bool() const { return snapshot && report; }
};

struct MemoryRegistrations {
  // The agent runtime's turn of a memory job; without it the digest answers that the runtime is unavailable.
  vault::jobs::MemoryAgentTurn agent_turn = {};
  // The daily recap's unattended result event in `app`; without it the recap reports nothing.
  RecapAnalytics recap_analytics = {};
  // The Time machine's capture samples, meetings and transcripts; without them a recap sees none.
  decltype(vault::jobs::RecapServices::search_timeline) recap_timeline_search = {};
  decltype(vault::jobs::RecapServices::list_meetings) recap_meetings = {};
  decltype(vault::jobs::RecapServices::load_transcripts) recap_transcripts = {};
  // The Radar sync the Radar timer runs; without it a pass reads Google as not connected.
  MakeRadarSync radar_sync = {};
  // The configured default routing target the to-do extraction asks; without it "tavrin:auto".
  std::function<Task<std::optional<std::string>>()> todo_model_target = {};
  // Makes the to-do extraction pass over the default vault's index, its events in `app`; without it a
  // connected run fails as not available.
  MakeTodoExtractionPass todo_extraction_pass = {};
  // The Radar timer's refresh of the external task sources ("launch" or "timer"); without it a pass
  // refreshes nothing.
  std::function<Task<void>(const platform::framework::AppHandle& app, std::string trigger)> refresh_external_tasks = {};
  // The background jobs' waits.
  MemoryJobTimings job_timings = {};
};

// The names `register_memory_startup` gives the members of the record.
inline constexpr std::string_view kMemoryAgentTurnSeam = "the memory jobs' agent turn";
inline constexpr std::string_view kRecapAnalyticsSeam = "the daily recap's result analytics";
inline constexpr std::string_view kRecapTimelineSearchSeam = "the daily recap's capture search";
inline constexpr std::string_view kRecapMeetingsSeam = "the daily recap's meeting list";
inline constexpr std::string_view kRecapTranscriptsSeam = "the daily recap's meeting transcripts";
inline constexpr std::string_view kRadarSyncSeam = "the Radar timer's Google connection check and Radar sync";
inline constexpr std::string_view kTodoModelTargetSeam = "the to-do extraction's model target";
inline constexpr std::string_view kTodoExtractionPassSeam = "the to-do extraction pass";
inline constexpr std::string_view kRadarExternalRefreshSeam = "the Radar timer's external task refresh";

// Keeps the record on `app` (in place of one registered before) and answers the names of the members
// left out.
std::vector<std::string> register_memory_startup(const platform::framework::AppHandle& app,
                                                 MemoryRegistrations registrations);
// The record registered on `app`; one of stand-ins when none was.
std::shared_ptr<const MemoryRegistrations> memory_services(const platform::framework::AppHandle& app);

// What the jobs and the memory commands run with, their turns and events in `app`: the digest's runner,
// and the daily recap's schedule (the completion the routing server's, the pause between attempts the
// record's).
vault::jobs::MemoryJobRunner memory_job_runner(const MemoryRegistrations& services,
                                               std::optional<platform::framework::AppHandle> app);
vault::jobs::RecapSchedule recap_schedule(const MemoryRegistrations& services,
                                          std::optional<platform::framework::AppHandle> app);
// The same with the record registered on `app`.
vault::jobs::MemoryJobRunner memory_job_runner(const platform::framework::AppHandle& app);
vault::jobs::RecapSchedule recap_schedule(const platform::framework::AppHandle& app);

}  // namespace tavrin::memory
