#include "platform/opener.hpp"

#include <cstdlib>
#include <string>

#include "platform/process.hpp"

namespace tavrin::platform {

std::string opener_program(BuildKind build, const char* override_program) {
  const bool overridden = build == BuildKind::development && override_program != nullptr && override_program[0] != '\0';
  return overridden ? override_program : "xdg-open";
}

Status open_with_system_handler(std::string_view target) {
  if (target.empty() || target.front() == '-') return fail("invalid target to open", "invalid_input");
  ProcessOptions options;
  options.program = opener_program(compiled_build_kind(), std::getenv("TAVRIN_OPENER"));
  options.args = {std::string(target)};
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.breakaway = true;
  TAVRIN_ASSIGN_OR_RETURN(ChildProcess child, spawn_process(options), "open with the system handler");
  return {};
}

}  // namespace tavrin::platform
