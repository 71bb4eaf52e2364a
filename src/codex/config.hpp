// The agent runtime's managed home (CODEX_HOME): where it lives, its folders, the managed block of
// AGENTS.md, the built-in skills, the model catalogue and the generated config.toml. Everything here is
// regenerated before every runtime start; a user's edits to the generated files are lost on purpose.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto located, managed_codex_home());
//   TAVRIN_RETURN_IF_ERROR(prepare_managed_home(located.home, input));
//   TAVRIN_RETURN_IF_ERROR(write_agents_block(located.home, agents_block_text()));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::codex {

// The shared per-machine runtime folder `<app data root>/codex`; installed packages live under
// `<package_root>/runtime/<version>`.
struct CodexRuntimeLayout {
  std::filesystem::path root;
  std::filesystem::path package_root;
  friend bool operator==(const CodexRuntimeLayout&, const CodexRuntimeLayout&) = default;
};

struct ManagedHome {
  std::filesystem::path home;
  CodexRuntimeLayout layout;
};

// "Could not determine the runtime installation directory" without an app data root.
[[nodiscard]] Result<CodexRuntimeLayout> codex_runtime_root();
// `<profile of the signed-in account>/codex` with the runtime layout; the account's error texts unchanged.
[[nodiscard]] Result<ManagedHome> managed_codex_home();
// Creates the home, its `bin` and its `skills` folders ("could not create <folder>: <error>").
[[nodiscard]] Status ensure_home_dirs(const std::filesystem::path& home);

inline constexpr std::string_view kAgentsBeginMarker =
    "<!-- tavrin:begin (generated \xE2\x80\x94 edits here are overwritten) -->";
inline constexpr std::string_view kAgentsEndMarker = "<!-- tavrin:end -->";

// The fixed body of the managed block.
std::string_view agents_block_text();
// Puts `body` between the markers of the home's AGENTS.md, keeping every byte outside them. The file is
// replaced through a temporary file, so a crash leaves the old file or the new one, never a torn one.
[[nodiscard]] Status write_agents_block(const std::filesystem::path& home, std::string_view body);
// The pure text transformation behind write_agents_block.
std::string merge_agents_block(std::string_view existing, std::string_view body);

struct BuiltinSkillFile {
  std::string_view relative_path;  // under the home's `skills` folder
  std::string_view content;
};
const std::vector<BuiltinSkillFile>& builtin_skill_files();
// Removes the retired skill folder (a warning when that fails) and writes every built-in skill file.
[[nodiscard]] Status write_builtin_skills(const std::filesystem::path& home);

// When the runtime asks for approval.
struct GranularApproval {
  bool sandbox_approval = false;
  bool rules = false;
  bool skill_approval = false;
  bool request_permissions = false;
  bool mcp_elicitations = false;
};
struct ApprovalPolicy {
  enum class Kind { on_request, never, granular };
  Kind kind = Kind::on_request;
  GranularApproval granular = {};
};

enum class SandboxMode { read_only = 0, workspace_write = 1, danger_full_access = 2 };
// A mode's two names: in config.toml, and as the sandbox policy type of a thread.
struct SandboxModeNames {
  SandboxMode mode;
  std::string_view config_value;
  std::string_view policy_type;
};
inline constexpr SandboxModeNames kSandboxModeNames[] = {
    {SandboxMode::read_only, "read-only", "readOnly"},
    {SandboxMode::workspace_write, "workspace-write", "workspaceWrite"},
    {SandboxMode::danger_full_access, "danger-full-access", "dangerFullAccess"},
};
// "read-only", "workspace-write" or "danger-full-access".
std::string_view sandbox_mode_value(SandboxMode mode);

// An admitted user-defined MCP server as config.toml uses it: only its name.
struct AdmittedCustomServer {
  std::string name;
};

struct ManagedConfigInput {
  std::string base_url;
  std::string mcp_command;
  std::vector<AdmittedCustomServer> custom_servers = {};
  std::vector<std::string> disabled_tools = {};
  std::optional<std::string> model = {};
  uint16_t bridge_port = 0;
  SandboxMode sandbox_mode = SandboxMode::workspace_write;
  ApprovalPolicy approval_policy = {};
};

// The complete text of config.toml. Never fails.
std::string render_codex_config(const ManagedConfigInput& input);

// The runtime's standard base instructions (21,178 bytes, CR LF line ends).
std::string standard_base_instructions();

// The model catalogue, its "strategy:auto" entry carrying `base_instructions` (without: the standard ones).
nlohmann::json builtin_model_catalog(std::optional<std::string_view> base_instructions = std::nullopt);

// Folders, built-in skills, tavrin-models.json, then config.toml (owner-only, replaced atomically).
[[nodiscard]] Status prepare_managed_home(const std::filesystem::path& home, const ManagedConfigInput& input,
                                          std::optional<std::string_view> base_instructions = std::nullopt);

struct McpCommandCheck {
  enum class Outcome { matches, not_configured, failed, mismatch };
  Outcome outcome = Outcome::not_configured;
  std::string message = {};     // failed
  std::string configured = {};  // mismatch
  std::string current = {};     // mismatch
};
// Whether the home's config.toml still starts `executable` as the MCP server.
McpCommandCheck check_configured_mcp_command_at(const std::filesystem::path& home, const std::string& executable);
// The same for the signed-in account's home and the running executable. Blocking.
McpCommandCheck check_configured_mcp_command();

}  // namespace tavrin::codex
