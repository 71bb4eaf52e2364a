// The supervisor mode in a small program of its own:
//   --model-supervisor <server> <arguments...>   the supervisor itself
//   owner <server> <arguments...>                 a stand-in desktop process: starts the supervisor as the
//                                                 launcher does (owner pipe, SIGTERM as its death signal),
//                                                 prints the supervisor's pid and waits to be killed
//   --tavrin-process-guard ...                    the keeper of the server's tree, as the program runs it
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/timing_overrides.hpp"
#include "model_supervisor/supervisor.hpp"
#include "model_supervisor/timings.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/process_tree.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--model-supervisor") {
    // As the program's entry reads them, once at the start.
    const char* text = std::getenv("TAVRIN_TIMINGS");
    auto overrides = tavrin::TimingOverrides::parse(text != nullptr ? text : "{}");
    return tavrin::model_supervisor::model_supervisor_main(
        std::span<const std::string>(args).subspan(1),
        tavrin::model_supervisor::supervisor_timings(overrides.value_or(tavrin::TimingOverrides{})));
  }
  if (!args.empty() && args[0] == tavrin::platform::kProcessGuardMode) {
    return tavrin::platform::run_process_guard(std::span<const std::string>(args).subspan(1));
  }
  if (!args.empty() && args[0] == "owner") {
    using namespace tavrin::platform;
    (void)install_app_job();
    auto self = current_executable();
    if (!self) return 3;
    ProcessOptions options{.program = *self};
    options.args = {"--model-supervisor"};
    options.args.insert(options.args.end(), args.begin() + 1, args.end());
    options.stdin_mode = Stdio::pipe;
    options.death_signal = SIGTERM;
    auto child = spawn_process(options);
    if (!child) {
      std::printf("error %s\n", child.error().what().c_str());
      return 1;
    }
    std::printf("%d\n", child->pid());
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: --model-supervisor <server> ... | owner <server> ...\n");
  return 2;
}
