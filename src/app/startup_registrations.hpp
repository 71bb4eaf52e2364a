// The seams the desktop start-up fills for the subsystems that cannot call their owners directly, and a
// loud account of each one it leaves on its stand-in: an owner that is not built yet is a known gap, an
// owner that is built but was not wired is a fault.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "accounts/legacy_data.hpp"
#include "platform/framework/app.hpp"
#include "status/report.hpp"

namespace tavrin::channels::status {
class MessagingChannelStatus;
}

namespace tavrin::capture {
struct CaptureState;
}

namespace tavrin::mcp {
struct ToolEnv;
}

namespace tavrin::app {

class CapturePauseCell;
struct UpdateCheckOptions;

struct MissingRegistration {
  std::string seam;
  std::string why;
  bool fault = false;  // the owner exists and start-up should have wired it
};

// Why each seam a subsystem reported as left out is missing, in the order given, then the stand-ins no
// record hands over and the agent tools whose owners are not built yet, each with its owner to come.
std::vector<MissingRegistration> explain_missing_registrations(const std::vector<std::string>& missing);

// What the status report reads of the memory runtime, the tray, the agent runtime host (its MCP toolkit
// registration and the pinned runtime's install state), the messaging channels of `channel_status`, the
// updater (whose feed `update` names) and the Time machine (`capture_state` and its `pause`).
status::StatusFactSources status_fact_sources(const UpdateCheckOptions& update,
                                               std::shared_ptr<channels::status::MessagingChannelStatus> channel_status,
                                               std::shared_ptr<const capture::CaptureState> capture_state,
                                               std::shared_ptr<const CapturePauseCell> pause);

// Fills every seam whose owner is built, one record per subsystem (status, personal cloud, models, agent
// runtime, memory, messaging channels, automations, computer use), and answers those left missing. Runs
// before the memory runtime and the background work start.
std::vector<MissingRegistration> register_startup_seams(const platform::framework::AppHandle& app);

// Puts every seam register_startup_seams installs back on its stand-in, for a test that ran the start-up
// in its own process; the memory and automations records go with their application.
void unregister_startup_seams();

// What the single-user data move needs of the agent runtime host: whether a runtime package folder is a
// usable package of the version it is named after.
accounts::LegacyDataMoveServices legacy_data_move_services();

// Puts the agent tools' owners that come after mcp in the build order into `env`: the automations'
// schedule rules and computer use. Both the mcp mode and the desktop's invoke_tool fill their ToolEnv
// here; a member left out is logged as a fault.
void install_agent_tool_owners(mcp::ToolEnv& env);

// One log line per missing seam: a warning for a known gap, an error for a fault.
void log_missing_registrations(const std::vector<MissingRegistration>& missing);

}  // namespace tavrin::app
