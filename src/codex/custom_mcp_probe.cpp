#include "codex/custom_mcp_probe.hpp"

#include "codex/custom_mcp_http_client.hpp"
#include "codex/custom_mcp_rules.hpp"

namespace tavrin::codex {

namespace {

class SavedServerRules final : public mcp::client::ServerSettingsRules {
 public:
  explicit SavedServerRules(PlaceholderValues values) : values_(std::move(values)) {}

  std::string expand(std::string_view text, std::set<std::string>& missing) const override {
    PlaceholderExpansion expanded = expand_config_placeholders(text, values_);
    missing.merge(expanded.unresolved);
    return std::move(expanded.text);
  }

  bool inherits(std::string_view name) const override { return is_inherited_env_var(name); }

  Result<mcp::McpHttpClient> http_client(std::string_view url, const mcp::client::EnvPairs& headers,
                                         std::chrono::milliseconds timeout,
                                         std::shared_ptr<ExtraCaFiles> ca_files) const override {
    return build_custom_mcp_http_client(url, headers, timeout, std::move(ca_files));
  }

 private:
  const PlaceholderValues values_;
};

}  // namespace

mcp::client::ProbeServer probe_server(const CustomMcpServer& server, PlaceholderValues values) {
  return mcp::client::ProbeServer{.over_http = server.transport == CustomMcpTransport::Http,
                                  .url = server.url,
                                  .headers = custom_server_headers(server),
                                  .command = server.command,
                                  .args = server.args,
                                  .cwd = server.cwd,
                                  .env = custom_server_env(server),
                                  .rules = std::make_shared<const SavedServerRules>(std::move(values))};
}

}  // namespace tavrin::codex
