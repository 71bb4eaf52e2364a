// What the memory store and its background jobs take from owners outside memory (the application, the
// agent runtime, analytics, the Time machine), handed over in one record by the desktop start-up before
// the memory runtime starts.
//
//   auto missing = memory::register_memory_startup({.app = app, .agent_turn = codex::run_memory_agent_turn, ...});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/recap_run.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory {

struct MemoryRegistrations {
  // Where the vault's interface events go; without it they are dropped.
  std::optional<platform::framework::AppHandle> app;
  // The agent runtime's turn of a memory job; without it the digest answers that the runtime is unavailable.
  vault::jobs::MemoryAgentTurn agent_turn;
  // The daily recap's unattended result event; without it the recap reports nothing.
  std::function<void(std::string kind, bool sign_in_required)> recap_analytics;
  // The Time machine's capture samples, meetings and transcripts; without them a recap sees none.
  decltype(vault::jobs::RecapServices::search_timeline) recap_timeline_search;
  decltype(vault::jobs::RecapServices::list_meetings) recap_meetings;
  decltype(vault::jobs::RecapServices::load_transcripts) recap_transcripts;
};

// The names `register_memory_startup` gives the members of the record.
inline constexpr std::string_view kMemoryAppSeam = "the application of the memory store's events";
inline constexpr std::string_view kMemoryAgentTurnSeam = "the memory jobs' agent turn";
inline constexpr std::string_view kRecapAnalyticsSeam = "the daily recap's result analytics";
inline constexpr std::string_view kRecapTimelineSearchSeam = "the daily recap's capture search";
inline constexpr std::string_view kRecapMeetingsSeam = "the daily recap's meeting list";
inline constexpr std::string_view kRecapTranscriptsSeam = "the daily recap's meeting transcripts";

// Installs every member that is given (the recap's keep the completion and pause they had) and answers
// the names of those left out.
std::vector<std::string> register_memory_startup(MemoryRegistrations registrations);

}  // namespace tavrin::memory
