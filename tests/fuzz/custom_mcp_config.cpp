// The user's own MCP servers as they come in from outside: the messaging channels' YAML configuration
// (imported once), the saved JSON list, and the KEY=VALUE lines of the channels' environment with the
// placeholders that refer to them. The first byte picks the reader. Imported servers carry
// unreserved names in sorted order, and every server read writes out as its stored object and reads
// back the same; an expansion names only placeholders that are in the text.
#include <nlohmann/json.hpp>

#include "codex/custom_mcp.hpp"
#include "codex/custom_mcp_import.hpp"
#include "codex/custom_mcp_rules.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/fuzz_target.hpp"

namespace codex = tavrin::codex;

namespace {

void check_round_trip(const codex::CustomMcpServer& server) {
  const nlohmann::ordered_json stored = codex::custom_mcp_server_json(server);
  auto again = codex::read_custom_mcp_server(tavrin::to_plain_json(stored));
  FUZZ_CHECK(again.has_value() && *again == server);
  (void)codex::validate_custom_server(server);
  (void)codex::custom_server_headers(server);
}

}  // namespace

TAVRIN_FUZZ_TARGET(custom_mcp_config) {
  if (size == 0) return 0;
  const std::string_view text = tavrin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto servers = codex::parse_channel_config_servers(text);
      for (std::size_t i = 0; i < servers.size(); ++i) {
        // Other names are imported as written and show as blocked until the user renames them.
        FUZZ_CHECK(servers[i].name != "tavrin" && servers[i].name != "tavrin-memory");
        if (i > 0) FUZZ_CHECK(servers[i - 1].name < servers[i].name);
        check_round_trip(servers[i]);
      }
      break;
    }
    case 1: {
      if (auto servers = codex::read_custom_mcp_servers(text)) {
        for (const auto& server : *servers) check_round_trip(server);
      }
      break;
    }
    default: {
      const auto [env, config] = tavrin::fuzz::split_once(text, "\n\n");
      const codex::PlaceholderValues values = codex::parse_env_lines(env);
      for (const auto& [name, value] : values) FUZZ_CHECK(!name.empty());
      const auto expanded = codex::expand_config_placeholders(config, values);
      for (std::string_view name : expanded.unresolved) {
        // "env: X" is reported as "env:X".
        if (name.starts_with("env:")) name.remove_prefix(4);
        FUZZ_CHECK(config.find(name) != std::string_view::npos);
      }
      break;
    }
  }
  return 0;
}
