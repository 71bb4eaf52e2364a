// Which agent runtime executable the launcher starts and with which search path, the runtime state made
// at start-up, the small services the launch and connection code share (notifications, PATH, restart
// pacing, unpacking a downloaded package).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codex/config.hpp"
#include "codex/state.hpp"
#include "core/channels.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

// The content of codex-package.json in an unpacked runtime package, with the folder it was read from.
struct PackageManifest {
  uint32_t layout_version = 0;
  std::string version;
  std::string target;
  std::string entrypoint;
  std::optional<std::string> path_dir;
  std::optional<std::string> resources_dir;
  std::filesystem::path folder;
};

// The folder's manifest when it is a usable package: valid JSON with the required keys, a layout version
// of at most 1, portable relative paths that stay inside the folder, an existing entry point. Nothing
// otherwise; why is never said.
std::optional<PackageManifest> read_codex_package_manifest(const std::filesystem::path& folder);
// The installed pinned package, `<package root>/runtime/<pinned version>`, when its version is the pin's.
std::optional<PackageManifest> read_pinned_codex_runtime(const CodexRuntimeLayout& layout);

std::string_view pinned_runtime_version();

// The detection record of the pinned runtime, as `list_harnesses` answers it: {"id", "name", "status"
// ("ready" when the verified pinned package is installed, else "missing"), "version", "models",
// "default_model", "default_reasoning_effort", "capabilities"}. A runtime home that cannot be determined
// reads as missing.
nlohmann::ordered_json codex_runtime_install_state();

// TAVRIN_CODEX_APP_SERVER when set (even empty; not managed), else the installed pinned package's entry
// point, else the default place of the pinned package's executable. Never fails: the launcher checks.
AppServerLaunch resolve_app_server_path(const CodexRuntimeLayout& layout, std::string router_key);
// The runtime state kept for the life of the process.
std::shared_ptr<CodexRuntimeState> new_harness_state(const CodexRuntimeLayout& layout, std::filesystem::path receipt_root,
                                                     std::string router_key);

// The child's PATH: the folder, then this process's PATH entries. A folder that cannot be joined into a
// PATH (it holds the separator) is the whole value.
std::string prepend_to_path(const std::filesystem::path& folder);

// The serialised messages the writer task sends to the runtime's standard input, one line each.
using AppServerWriterQueue = AsyncQueue<std::string>;

// {"method":...,"params":...} queued for the runtime; "writer closed" once the writer has ended.
[[nodiscard]] Status send_notification(AppServerWriterQueue& writer, std::string_view method,
                                       const nlohmann::json& params);

// Before a restart: a restart less than 30 s after the last completed start (or with none recorded) counts
// one more quick restart; a later one starts the count again.
void record_runtime_exit(RestartBackoff& counter, std::chrono::steady_clock::time_point now);
// The pause before a start for a restart count: 0, 250 ms, 500 ms, 1 s, 2 s, then 4 s.
std::chrono::milliseconds restart_delay(uint64_t count);

// Limits on what one package may unpack to.
struct UnpackLimits {
  uint64_t max_total_bytes = uint64_t{4} << 30;
  uint64_t max_entries = 20000;
};
// Unpacks a gzip-compressed tar into `destination`. Blocking. Entries that would leave the destination
// (absolute paths, "..", through a link), links to elsewhere, hard links, devices and FIFOs are refused,
// no ownership or set-id bit is kept, and the limits hold.
[[nodiscard]] Status unpack_codex_package(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                          const UnpackLimits& limits = {});

}  // namespace tavrin::codex
