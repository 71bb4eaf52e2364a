// Starting one on-device llama.cpp server: the per-model starters give the model's own arguments; this
// adds what every server shares (the log file with its banner, the API key and TLS files, the cache
// settings, a clean environment) and runs the server under a model supervisor (`<own exe>
// --model-supervisor <server> <arguments...>`) whose standard input stays open as the owner pipe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/local_endpoint.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::routing {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Spawns the supervisor, records the role's endpoint and returns the handle; never waits for the
// server to answer. Failure texts are the ones the user is shown (see launch.cpp).
[[nodiscard]] Result<ServerProcess> launch_llama_server(std::vector<std::string> args, const std::filesystem::path& llama_bin,
                                                        std::string_view role, std::string_view label,
                                                        const LocalLaunchOptions& launch, const EnvList& extra_env = {});

// "chat" and "serve" are the chat role, "embed" and "asr" their own; anything else is none.
std::optional<LocalServerRole> managed_role(std::string_view role);

// Writes the key, TLS key and certificate files to `<profile>/ipc` once per profile folder not yet in
// `prepared` (0600 in a 0700 folder) and appends "--api-key-file", "--ssl-key-file", "--ssl-cert-file"
// with their paths.
[[nodiscard]] Status prepare_llama_credentials(std::vector<std::string>& args, const std::filesystem::path& profile_dir,
                                               PreparedCredentials& prepared);

// "\n=== <label>-<role> started at <RFC 3339 UTC time> ===\n".
std::string launch_banner(std::string_view label, std::string_view role, std::int64_t epoch_ns);

}  // namespace tavrin::models::routing
