// The process entry: one executable, many roles. Decides from the command line whether this process is a
// helper (runtime guard, model supervisor, extraction worker, MCP server, custom MCP relay, workflow
// recording or replay) or the desktop program, and owns every exit code and message of that decision.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavrin::app {

// Runs the mode the arguments select (element 0 is the program path) and answers the process exit code.
// The desktop program does not return.
int run_process_entry(const std::vector<std::string>& args);

// Sets this helper process's account from TAVRIN_PROFILE_KEY. Runs at most once per process.
Status init_child_account_context();

// The pinned agent runtime record printed by --print-codex-runtime, as compact JSON with sorted keys.
std::string codex_runtime_line();

}  // namespace tavrin::app
