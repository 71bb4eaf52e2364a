#include "codex/custom_mcp_http_client.hpp"

#include "web/url_rules.hpp"

namespace tavrin::codex {

Result<mcp::McpHttpClient> build_custom_mcp_http_client(std::string_view url, const HeaderPairs& headers,
                                                        std::chrono::milliseconds timeout,
                                                        std::shared_ptr<ExtraCaFiles> ca_files) {
  TAVRIN_ASSIGN_OR_RETURN(auto checked_headers, checked_mcp_headers(headers));
  TAVRIN_ASSIGN_OR_RETURN(std::string checked_url, web::validate_https_url(url));
  HttpClientConfig config;
  config.total_timeout = timeout;
  config.min_tls = TlsVersion::v1_2;
  config.follow_redirects = false;
  // A user's server or a proxy in front of it may drop an idle connection at any time, and a request is
  // never retried: each one opens its own.
  config.keep_idle_connections = false;
  // A remote https server may sit behind the user's proxy; plain http only ever reaches this machine.
  config.proxy = checked_url.starts_with("http://") ? ProxyMode::none : ProxyMode::system;
  // A loopback name given in the environment must not move the server somewhere else.
  config.environment_addresses = false;
  config.environment = read_http_environment(std::move(ca_files));
  auto client = HttpClient::create(std::move(config));
  if (!client) return fail("Could not build MCP HTTP client: " + client.error().what());
  return mcp::McpHttpClient{std::move(*client), std::move(checked_url), std::move(checked_headers)};
}

}  // namespace tavrin::codex
