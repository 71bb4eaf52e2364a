// Which of the user's own MCP servers the agent runtime may see: admitted ones get a relay entry in
// config.toml, skipped ones are left out silently, blocked ones are left out with a code that says why.
// Pure: nothing is read from disk and the server is never contacted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codex/config.hpp"
#include "codex/custom_mcp.hpp"

namespace tavrin::codex {

inline constexpr std::string_view kBlockMissingConfiguration = "missing_configuration";
inline constexpr std::string_view kBlockInsecureUrl = "insecure_url";

struct CustomServerAdmission {
  enum class Outcome { admitted, skipped, blocked };
  Outcome outcome = Outcome::skipped;
  AdmittedCustomServer entry = {};  // admitted
  std::string code = {};            // blocked
};

CustomServerAdmission admit_custom_server(const CustomMcpServer& server, const PlaceholderValues& values);
// The block code, or nothing for an admitted or skipped server.
std::optional<std::string> custom_server_block_reason(const CustomMcpServer& server, const PlaceholderValues& values);
// The expanded text, or nothing when any placeholder stays unresolved.
std::optional<std::string> expand_all_placeholders(std::string_view text, const PlaceholderValues& values);

}  // namespace tavrin::codex
