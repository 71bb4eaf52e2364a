// What an agent tool's handler takes from the process that serves the call, handed in by that process's
// start-up (the `mcp` mode's, or the desktop's for the interface's own tool calls).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "accounts/ui_locale.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_environment.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "mcp/computer_use_host.hpp"
#include "mcp/schedule_rules.hpp"
#include "mcp/server_bridge_drain.hpp"
#include "models/routing/completion.hpp"

namespace tavrin::mcp {

class GoogleStack;

// What the recorded-workflow tools keep between calls of one process: every copy of the process's ToolEnv
// shares it (the desktop keeps it as managed state).
struct WorkflowToolState {
  // True while a cua.record call of this process is between its admission and its end.
  std::atomic<bool> recording_active{false};
};

struct ToolEnv {
  // The process's app database, or why it has none (a tool that needs it fails with that text).
  Result<database::app::AppDatabase> database = database::app::app_database_not_open();
  std::shared_ptr<WorkflowToolState> workflow_tools = std::make_shared<WorkflowToolState>();
  // The program the record and replay tools start in its session modes; the running executable when empty.
  std::filesystem::path session_program = {};
  // The Google Workspace tools' documents, tokens and executor; none in a process that has no Google
  // services, whose Google tools then say so.
  std::shared_ptr<GoogleStack> google = {};
  // The desktop's road to a model for the tools that ask one (web search); a helper's go to the desktop's
  // routing server and leave it unread.
  models::routing::CompletionRoad model_road = {};
  // The desktop bridge's port the memory tools call, read from TAVRIN_BRIDGE_PORT at the process's start;
  // none: they say memory is unavailable.
  std::optional<std::uint16_t> bridge_port = {};
  // The integration bridge's cancels still under way, which the MCP server mode waits for before it exits;
  // shared by every copy of the process's ToolEnv.
  std::shared_ptr<BridgeBackgroundTasks> bridge_tasks = std::make_shared<BridgeBackgroundTasks>();
  // Stamps the tools' records (scheduled tasks, workflow runs, analytics events).
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // What the tools' HTTP clients trust of the extra CA file: the process's.
  std::shared_ptr<ExtraCaFiles> ca_files{};
  // The interface language the tools' analytics events are stamped with. A helper process holds no
  // choice of its own: it reads the stored one at each use, as the desktop process stored it.
  database::app::UiLocaleCode ui_locale = accounts::stored_ui_locale;
  // The automations' schedule rules; none: the scheduled-task tools and the replay say scheduled tasks
  // are unavailable.
  std::shared_ptr<const TaskScheduleRules> schedule_rules = {};
  // Computer use's broker and workflow library; none: the computer and recorded-workflow tools say
  // Computer Use is unavailable.
  std::shared_ptr<const ComputerUseHost> computer_use = {};
  // The session key of the server-road call this copy was made for (current_session_key reads it); none
  // on the desktop road. Carried down the call rather than kept beside the thread, so a task a handler
  // starts of its own never takes the conversation's key with it.
  std::optional<std::string> session_key = {};
};

}  // namespace tavrin::mcp
