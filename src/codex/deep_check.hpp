// The deep check of the agent runtime chain: the managed home, the app-server connection, the local
// router, the runtime's own view of its configuration and of our MCP tools, and the digests of the local
// model files. Every finding is one row; no probe stops the run.
//
//   DeepCheckReport report = co_await codex_deep_check(state, services);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/state.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/install/sources.hpp"

namespace tavrin::codex {

struct DeepCheckItem {
  std::string name;
  bool ok = false;
  std::string detail;
  friend bool operator==(const DeepCheckItem&, const DeepCheckItem&) = default;
};

struct DeepCheckReport {
  bool ok = true;
  std::vector<DeepCheckItem> checks;
};
// {"ok", "checks": [{"name", "ok", "detail"}, ...]}
nlohmann::ordered_json deep_check_report_json(const DeepCheckReport& report);

// What the probes take from the rest of the program.
struct DeepCheckServices {
  // Starts the local router when it is not running; its failure text otherwise.
  std::function<Task<Status>()> ensure_routing_server;
  // The files the installs fetched and the digest each must have.
  models::install::InstallSources install_sources = models::install::install_sources();
};

// Appends one row per finding to `rows`, which keeps what was appended when the run is abandoned.
Task<void> run_deep_check_probes(std::shared_ptr<CodexRuntimeState> state,
                                 std::shared_ptr<std::vector<DeepCheckItem>> rows, DeepCheckServices services);

// The number of tools the runtime lists for our own MCP server in an mcpServerStatus/list reply; none
// when the server is not listed.
std::optional<std::size_t> own_mcp_server_tool_count(const nlohmann::json& reply);
// One row per local model file on disk: its SHA-256 against the one `sources` pins. Blocking; a cancelled
// `stop` ends it at the next read, and the file it was reading gets no row.
void verify_local_model_files(std::vector<DeepCheckItem>& rows, const models::install::InstallSources& sources,
                              const CancelToken& stop = CancelToken());
// One model file's row from its digest; a file that could not be read counts as a mismatch.
DeepCheckItem model_file_item(std::string label, const std::filesystem::path& path, std::uint64_t size,
                              std::string_view expected_sha256, const Result<std::string>& digest);

inline constexpr std::chrono::milliseconds kDeepCheckLimit{30000};
// The probes within `limit`; past it the rows so far and an "Install verification" row that says so.
Task<DeepCheckReport> codex_deep_check(std::shared_ptr<CodexRuntimeState> state, DeepCheckServices services,
                                       std::chrono::milliseconds limit = kDeepCheckLimit);

}  // namespace tavrin::codex
