// What an agent tool's handler takes from the process that serves the call, handed in by that process's
// start-up (the `mcp` mode's, or the desktop's for the interface's own tool calls).
#pragma once

#include "core/error.hpp"
#include "database/app/db.hpp"

namespace tavrin::mcp {

struct ToolEnv {
  // The process's app database, or why it has none (a tool that needs it fails with that text).
  Result<database::app::AppDatabase> database = database::app::app_database_not_open();
};

}  // namespace tavrin::mcp
