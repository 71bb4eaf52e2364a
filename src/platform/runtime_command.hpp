// The starting point of every command that runs an outside runtime executable (the agent runtime, the
// llama.cpp servers, an installer's executable check): pinned to the canonical executable, run from its
// own folder, and without the loader variables of this process's environment.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tavrin::platform {

// Fails with "runtime path must be absolute: <path>", "resolve runtime: <system message>", "runtime path is
// not a file" or "runtime has no parent". The options hold the canonical program, its folder as working
// folder and this process's environment as an explicit map without every variable whose upper-cased name
// begins with "DYLD_" or "LD_", and without ORT_DYLIB_PATH and GGML_BACKEND_PATH in any case. Callers add
// arguments, variables and stream settings.
[[nodiscard]] Result<ProcessOptions> runtime_command(const std::filesystem::path& executable);

}  // namespace tavrin::platform
