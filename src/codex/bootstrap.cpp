#include "codex/bootstrap.hpp"

#include "web/url_rules.hpp"

namespace tavrin::codex {
namespace {

std::string_view trim_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

CustomServerAdmission blocked(std::string_view code) {
  return {.outcome = CustomServerAdmission::Outcome::blocked, .code = std::string(code)};
}

}  // namespace

std::optional<std::string> expand_all_placeholders(std::string_view text, const PlaceholderValues& values) {
  auto expanded = expand_config_placeholders(text, values);
  if (!expanded.unresolved.empty()) return std::nullopt;
  return std::move(expanded.text);
}

CustomServerAdmission admit_custom_server(const CustomMcpServer& server, const PlaceholderValues& values) {
  if (!server.enabled || server.name == "tavrin" || server.name == "tavrin-memory") return {};
  const CustomServerAdmission admitted{.outcome = CustomServerAdmission::Outcome::admitted,
                                       .entry = AdmittedCustomServer{server.name}};
  if (server.transport == McpTransport::mcp_http) {
    if (!server.url) return blocked(kBlockMissingConfiguration);
    auto url = expand_all_placeholders(trim_space(*server.url), values);
    if (!url) return blocked(kBlockMissingConfiguration);
    if (!web::validate_https_url(*url)) return blocked(kBlockInsecureUrl);
    return admitted;
  }
  const std::string_view command = server.command ? trim_space(*server.command) : std::string_view();
  if (command.empty() || !expand_all_placeholders(command, values)) return blocked(kBlockMissingConfiguration);
  if (server.cwd) {
    const std::string_view cwd = trim_space(*server.cwd);
    if (!cwd.empty() && !expand_all_placeholders(cwd, values)) return blocked(kBlockMissingConfiguration);
  }
  return admitted;
}

std::optional<std::string> custom_server_block_reason(const CustomMcpServer& server, const PlaceholderValues& values) {
  auto admission = admit_custom_server(server, values);
  if (admission.outcome != CustomServerAdmission::Outcome::blocked) return std::nullopt;
  return std::move(admission.code);
}

}  // namespace tavrin::codex
