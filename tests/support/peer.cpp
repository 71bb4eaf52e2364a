#include "support/peer.hpp"

#include <cstdlib>

#include "support/run_program.hpp"

namespace tavrin::test {

bool skips_are_failures() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string peer_missing(std::string_view what, std::string_view step) {
  return std::string(what) + " is missing; " + std::string(step) + " installs it";
}

namespace setup_step {

std::string debian(std::string_view packages) {
  return "scripts/setup's Debian packages step (apt-get install " + std::string(packages) + ")";
}

std::string npm(std::string_view package) {
  return "scripts/setup's npm registry step for " + std::string(package);
}

}  // namespace setup_step

std::string program_missing(const Program& program) {
  return peer_missing(program.name, setup_step::debian(program.package));
}

std::optional<std::string> missing_program(std::initializer_list<Program> programs) {
  for (const Program& program : programs) {
    if (!find_on_path(program.name)) return program_missing(program);
  }
  return std::nullopt;
}

}  // namespace tavrin::test
