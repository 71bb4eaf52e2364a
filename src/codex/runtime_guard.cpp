#include "codex/runtime_guard.hpp"

#include <cstdio>

namespace tavrin::codex {

int run_runtime_guard_executor(std::span<const std::string> args) {
  if (args.size() < 3) return 2;
  std::fputs("[codex] guard executor could not start: the agent runtime host is not available in this build yet\n",
             stderr);
  return 1;
}

}  // namespace tavrin::codex
