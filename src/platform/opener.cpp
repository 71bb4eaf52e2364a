#include "platform/opener.hpp"

#include <cstdlib>
#include <string>

#include "platform/process.hpp"

namespace tavrin::platform {

Status open_with_system_handler(std::string_view target) {
  if (target.empty() || target.front() == '-') return fail("invalid target to open", "invalid_input");
  const char* override_program = std::getenv("TAVRIN_OPENER");
  ProcessOptions options;
  options.program = override_program != nullptr && override_program[0] != '\0' ? override_program : "xdg-open";
  options.args = {std::string(target)};
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.breakaway = true;
  TAVRIN_ASSIGN_OR_RETURN(ChildProcess child, spawn_process(options), "open with the system handler");
  return {};
}

}  // namespace tavrin::platform
