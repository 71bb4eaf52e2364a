// The model supervisor process mode (`Tavrin --model-supervisor <server> <arguments...>`): runs one local
// model server contained in a job of its own and stops the server's whole process tree when the owner
// (the desktop process) lets go of the supervisor's standard input, dies, or signals the supervisor,
// or when the server exits by itself. Exit codes: 0 stopped cleanly, 1 a failure (printed on standard
// error, which is the server's log file), 2 no server program given.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/runtime.hpp"
#include "model_supervisor/timings.hpp"

namespace tavrin::model_supervisor {

// Runs the supervisor on a single-thread runtime with the arguments after the flag; the process exit code.
int model_supervisor_main(std::span<const std::string> args, const SupervisorTimings& timings);

// The supervision itself (on the caller's runtime).
Task<int> supervise_model_server(std::span<const std::string> args, SupervisorTimings timings);

// An exit status as the supervisor's messages print it: "exit code: 3", "exit code: 0x80000000" when the
// code's highest bit is set, "signal: 9" for a process ended by a signal.
std::string exit_status_text(std::uint32_t status);

}  // namespace tavrin::model_supervisor
