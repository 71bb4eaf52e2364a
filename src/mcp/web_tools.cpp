#include "mcp/web_tools.hpp"

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/link_local.hpp"
#include "models/routing/completion.hpp"
#include "web/extract.hpp"
#include "web/fetch.hpp"
#include "web/search.hpp"
#include "web/url_rules.hpp"

namespace tavrin::mcp {
namespace {

constexpr std::uint64_t kArtifactBodyLimit = 5'242'880;
constexpr std::string_view kArtifactUserAgent = "Tavrin-Artifact/1.0";

const std::string* url_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find("url");
  if (found == arguments.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Artifacts may reach this machine and the local network, never a link-local address.
bool artifact_address_refused(std::string_view address) {
  std::optional<IpAddress> parsed = IpAddress::parse(address);
  return !parsed || is_link_local_ip(*parsed);
}

// The search's cloud step goes through the routing client of this process: in process in the desktop, over
// loopback to the desktop's routing server in a helper.
Task<Result<nlohmann::json>> routed_search_completion(models::routing::CompletionRoad road, std::string operation,
                                                      nlohmann::json body) {
  auto reply =
      co_await models::routing::request_main_app_completion(std::move(road), std::move(operation), std::move(body), false);
  if (!reply) co_return fail(std::move(reply).error());
  co_return std::move(reply->first);
}

}  // namespace

Task<ToolOutcome> web_search_tool(models::routing::CompletionRoad road, nlohmann::json arguments,
                                  web::WebSearchNetwork network) {
  web::CloudCompletion complete = [road = std::move(road)](std::string operation, nlohmann::json body) {
    return routed_search_completion(road, std::move(operation), std::move(body));
  };
  Result<std::string> text =
      co_await web::run_web_search(std::move(arguments), std::move(complete), {}, std::move(network));
  if (!text) co_return fail(text.error().what());
  co_return nlohmann::json(std::move(*text));
}

Task<ToolOutcome> web_extract_tool(nlohmann::json arguments, web::WebFetchTimings timings,
                                   std::shared_ptr<ExtraCaFiles> ca_files) {
  const std::string* url = url_argument(arguments);
  if (!url) co_return fail(std::string("missing 'url'"));
  Result<std::string> text = co_await web::extract_web_page(*url, timings, std::move(ca_files));
  if (!text) co_return fail(text.error().message());
  co_return nlohmann::json(std::move(*text));
}

Task<ToolOutcome> http_get_tool(nlohmann::json arguments, web::WebFetchTimings timings,
                                std::shared_ptr<ExtraCaFiles> ca_files) {
  const std::string* url = url_argument(arguments);
  if (!url) co_return fail(std::string("missing 'url'"));
  Result<std::string> normalised = web::validate_https_url(*url);
  if (!normalised) co_return fail(normalised.error().message());
  Result<web::PinnedTarget> target =
      co_await web::resolve_pinned_target(std::move(*normalised), true, artifact_address_refused);
  if (!target) co_return fail(target.error().message());

  HttpClientConfig config;
  config.total_timeout = timings.artifact_timeout;
  config.min_tls = TlsVersion::v1_2;
  config.follow_redirects = false;
  config.proxy = ProxyMode::none;
  config.environment_addresses = false;
  config.environment = read_http_environment(std::move(ca_files));
  if (const web::PageFetchSeams* seams = web::page_fetch_seams()) config.extra_ca_pem = seams->extra_ca_pem;
  if (!target->literal) config.fixed_addresses.push_back({target->url_host, target->port, target->address});
  Result<HttpClient> client = HttpClient::create(std::move(config));
  if (!client) co_return fail(client.error().what());

  HttpClientRequest request("GET", target->url);
  request.set_header("User-Agent", std::string(kArtifactUserAgent));
  Result<HttpBodyStream> response = co_await client->open(std::move(request));
  if (!response) {
    co_return fail("Direct HTTP request failed (proxies are disabled for address validation): " +
                              response.error().what());
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    response->cancel();
    co_return fail("HTTP " + std::to_string(status));
  }
  if (std::optional<std::uint64_t> declared = web::declared_content_length(*response);
      declared && *declared > kArtifactBodyLimit) {
    response->cancel();
    co_return fail(std::string("response too large"));
  }
  Result<std::string> body = co_await web::read_body_limited(*response, kArtifactBodyLimit);
  if (!body) co_return fail(body.error().message());
  if (!is_valid_utf8(*body)) co_return fail(std::string("non-text response"));
  if (Result<nlohmann::json> parsed = parse_json(*body)) co_return std::move(*parsed);
  co_return nlohmann::json(std::move(*body));
}

}  // namespace tavrin::mcp
