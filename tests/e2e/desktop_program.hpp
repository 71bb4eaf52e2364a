// What the end-to-end tests of the desktop program share: the environment a private start runs in, and
// one tavrin-bridge command run to its answer.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tavrin::e2e {

// This process's environment with the private folders under `root` (home, data, config, cache, run), a
// free routing port, the agent runtime when one is given, and proxies at a closed loopback port so that
// nothing reaches beyond this machine.
std::map<std::string, std::string> desktop_environment(const std::filesystem::path& root,
                                                       const std::optional<std::filesystem::path>& runtime);

// Runs `tavrin-bridge <args>` against the program whose runtime folder is `root`/run and answers its last
// line; {"ok": false, "out", "err"} when that is no JSON.
nlohmann::json bridge_answer(const std::filesystem::path& root, const std::vector<std::string>& args);

// Starts the desktop program in `env` with its standard error in the file `err`, and answers once its
// bridge answers; fails (with the program's output) when it ended at start.
Result<platform::ChildProcess> start_desktop_program(const std::filesystem::path& root,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::filesystem::path& err);

}  // namespace tavrin::e2e
