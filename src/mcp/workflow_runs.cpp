#include "mcp/workflow_runs.hpp"

namespace tavrin::mcp {

std::string run_conflict_message(const Error& error) {
  if (error.what().find("UNIQUE constraint failed") != std::string::npos) {
    return "This automation already has a run in progress. Stop it or wait for it to finish.";
  }
  return error.what();
}

}  // namespace tavrin::mcp
