// The model supervisor process mode (--model-supervisor): supervises the local model servers.
#pragma once

#include <span>
#include <string>

namespace tavrin::model_supervisor {

// Runs the supervisor on its own single-thread runtime with the arguments after the flag; answers the
// process exit code.
int model_supervisor_main(std::span<const std::string> args);

}  // namespace tavrin::model_supervisor
