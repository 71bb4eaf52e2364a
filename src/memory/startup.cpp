#include "memory/startup.hpp"

#include "core/seams.hpp"
#include "memory/vault/paths.hpp"

namespace tavrin::memory {

std::vector<std::string> register_memory_startup(MemoryRegistrations registrations) {
  SeamRegistrar seams;
  seams.offer(kMemoryAppSeam, std::move(registrations.app),
              [](std::optional<platform::framework::AppHandle> app) { vault::set_memory_app_handle(*app); });
  seams.offer(kMemoryAgentTurnSeam, std::move(registrations.agent_turn), vault::jobs::set_memory_agent_turn);
  vault::jobs::RecapServices recap = vault::jobs::recap_services();
  seams.offer(kRecapAnalyticsSeam, std::move(registrations.recap_analytics),
              [&](auto report) { recap.report_unattended = std::move(report); });
  seams.offer(kRecapTimelineSearchSeam, std::move(registrations.recap_timeline_search),
              [&](auto search) { recap.search_timeline = std::move(search); });
  seams.offer(kRecapMeetingsSeam, std::move(registrations.recap_meetings),
              [&](auto list) { recap.list_meetings = std::move(list); });
  seams.offer(kRecapTranscriptsSeam, std::move(registrations.recap_transcripts),
              [&](auto load) { recap.load_transcripts = std::move(load); });
  vault::jobs::set_recap_services(std::move(recap));
  return std::move(seams).missing();
}

}  // namespace tavrin::memory
