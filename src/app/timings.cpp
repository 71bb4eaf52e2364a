#include "app/timings.hpp"

#include <cstdlib>
#include <string>

#include "analytics/client.hpp"
#include "app/diag.hpp"
#include "auth/sign_in_settings.hpp"
#include "codex/custom_mcp_relay.hpp"
#include "cua/presentation/presentation.hpp"
#include "cua/replay/run/run_state.hpp"
#include "cua/runs/replay_run.hpp"
#include "cua/sessions.hpp"
#include "mcp/client/probe.hpp"
#include "capture/audio.hpp"
#include "channels/conversations/service.hpp"
#include "channels/inbound/discord.hpp"
#include "capture/events.hpp"
#include "capture/meeting_session.hpp"
#include "feedback/diagnostics.hpp"
#include "integrations/managed/service.hpp"
#include "memory/infra/job_loop.hpp"
#include "memory/recall/activity_generation.hpp"
#include "model_supervisor/timings.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "scheduler/loop.hpp"
#include "status/report.hpp"

namespace tavrin::app {

namespace {

constexpr TimingMember<AppTimings> kMembers[] = {
    {"credential_owner_wait_ms", &AppTimings::credential_owner_wait},
    {"chat_title_limit_ms", &AppTimings::chat_title_limit},
    {"artifact_import_retry_ms", &AppTimings::artifact_import_retry},
    {"exit_background_work_ms", &AppTimings::exit_background_work_limit},
    {"exit_database_close_ms", &AppTimings::exit_database_close_limit},
    {"exit_database_drain_ms", &AppTimings::exit_database_drain_limit},
};

// Whether some timings record of the program takes `member`.
bool known_member(std::string_view member) {
  using Owner = bool (*)(std::string_view);
  constexpr Owner kOwners[] = {
      [](std::string_view name) {
        return lists_timing(kMembers, name);
      },
      model_supervisor::is_supervisor_timing,
      auth::is_sign_in_timing,
      models::routing::backends::is_cloud_stream_timing,
      status::is_status_timing,
      memory::is_memory_job_timing,
      codex::is_relay_timing,
      mcp::client::is_probe_timing,
      cua::is_workflow_session_timing,
      cua::is_replay_run_timing,
      cua::replay::is_replay_timing,
      cua::presentation::is_presentation_timing,
      capture::is_capture_source_timing,
      capture::is_audio_timing,
      capture::is_meeting_timing,
      memory::recall::is_activity_timing,
      channels::is_conversation_timing,
      channels::is_discord_timing,
      analytics::is_analytics_timing,
      scheduler::is_scheduler_timing,
      feedback::is_feedback_timing,
      integrations::managed::is_managed_timing,
  };
  return std::ranges::any_of(kOwners, [&](Owner owns) { return owns(member); });
}

}  // namespace

AppTimings app_timings(const TimingOverrides& overrides) {
  return overrides.shortened<AppTimings>(kMembers);
}

Result<TimingOverrides> read_timing_overrides() {
  const char* text = std::getenv("TAVRIN_TIMINGS");
  if (text == nullptr || *text == '\0') return TimingOverrides{};
  return TimingOverrides::parse(text);
}

void report_timing_overrides(const Result<TimingOverrides>& read) {
  if (!read) {
    stderr_line("[timings] TAVRIN_TIMINGS ignored: not a JSON object");
    return;
  }
  for (const std::string& name : read->rejected()) stderr_line("[timings] TAVRIN_TIMINGS: ignored member " + name);
  for (const std::string& name : read->names()) {
    if (!known_member(name)) stderr_line("[timings] TAVRIN_TIMINGS: ignored member " + name);
  }
}

ProgramTimings program_timings(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<ProgramTimings>()) return *kept;
  return {};
}

}  // namespace tavrin::app
