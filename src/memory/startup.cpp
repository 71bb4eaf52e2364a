#include "memory/startup.hpp"

#include <mutex>

#include "core/seams.hpp"

namespace tavrin::memory {

namespace {

// The application's slot for the record; a later start-up of the same application replaces it.
struct RegisteredMemoryServices {
  std::mutex mutex;
  std::shared_ptr<const MemoryRegistrations> services;  // guarded by mutex
};

}  // namespace

std::vector<std::string> register_memory_startup(const platform::framework::AppHandle& app,
                                                 MemoryRegistrations registrations) {
  MemoryRegistrations kept;
  kept.job_timings = registrations.job_timings;
  SeamRegistrar seams;
  seams.offer(kMemoryAgentTurnSeam, std::move(registrations.agent_turn),
              [&](auto turn) { kept.agent_turn = std::move(turn); });
  seams.offer(kRecapAnalyticsSeam, std::move(registrations.recap_analytics),
              [&](auto report) { kept.recap_analytics = std::move(report); });
  seams.offer(kRecapTimelineSearchSeam, std::move(registrations.recap_timeline_search),
              [&](auto search) { kept.recap_timeline_search = std::move(search); });
  seams.offer(kRecapMeetingsSeam, std::move(registrations.recap_meetings),
              [&](auto list) { kept.recap_meetings = std::move(list); });
  seams.offer(kRecapTranscriptsSeam, std::move(registrations.recap_transcripts),
              [&](auto load) { kept.recap_transcripts = std::move(load); });
  seams.offer(kRadarSyncSeam, std::move(registrations.radar_sync), [&](auto make) { kept.radar_sync = std::move(make); });
  seams.offer(kTodoModelTargetSeam, std::move(registrations.todo_model_target),
              [&](auto target) { kept.todo_model_target = std::move(target); });
  seams.offer(kTodoExtractionPassSeam, std::move(registrations.todo_extraction_pass),
              [&](auto pass) { kept.todo_extraction_pass = std::move(pass); });
  seams.offer(kRadarExternalRefreshSeam, std::move(registrations.refresh_external_tasks),
              [&](auto refresh) { kept.refresh_external_tasks = std::move(refresh); });
  auto slot = app.state_or_make<RegisteredMemoryServices>();
  {
    std::lock_guard lock(slot->mutex);
    slot->services = std::make_shared<const MemoryRegistrations>(std::move(kept));
  }
  return std::move(seams).missing();
}

std::shared_ptr<const MemoryRegistrations> memory_services(const platform::framework::AppHandle& app) {
  if (auto slot = app.try_state<RegisteredMemoryServices>()) {
    std::lock_guard lock(slot->mutex);
    if (slot->services) return slot->services;
  }
  return std::make_shared<const MemoryRegistrations>();
}

vault::jobs::MemoryJobRunner memory_job_runner(const MemoryRegistrations& services,
                                               std::optional<platform::framework::AppHandle> app) {
  return vault::jobs::MemoryJobRunner{.turn = services.agent_turn, .app = std::move(app)};
}

vault::jobs::RecapSchedule recap_schedule(const MemoryRegistrations& services,
                                          std::optional<platform::framework::AppHandle> app) {
  vault::jobs::RecapServices recap{
      .search_timeline = services.recap_timeline_search,
      .list_meetings = services.recap_meetings,
      .load_transcripts = services.recap_transcripts,
      .complete = {},
      .consent_snapshot = {},
      .report_unattended = {},
      .retry_pause = [delay = services.job_timings.recap_retry_delay] { return sleep_for(delay); },
  };
  if (services.recap_analytics && app) {
    recap.consent_snapshot = [snapshot = services.recap_analytics.snapshot, app = *app] { return snapshot(app); };
    recap.report_unattended = [report = services.recap_analytics.report, app = *app](std::uint64_t epoch,
                                                                                     std::string kind, bool sign_in) {
      report(app, epoch, std::move(kind), sign_in);
    };
  }
  return vault::jobs::RecapSchedule{.run = {}, .services = std::move(recap), .app = std::move(app),
                                    .timings = services.job_timings};
}

vault::jobs::MemoryJobRunner memory_job_runner(const platform::framework::AppHandle& app) {
  return memory_job_runner(*memory_services(app), app);
}

vault::jobs::RecapSchedule recap_schedule(const platform::framework::AppHandle& app) {
  return recap_schedule(*memory_services(app), app);
}

}  // namespace tavrin::memory
