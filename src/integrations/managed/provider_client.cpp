#include "integrations/managed/provider_client.hpp"

#include <charconv>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "integrations/managed/start_input.hpp"
#include "mcp/http_server_client.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::json;
namespace client = mcp::client;

constexpr std::string_view kAuthorizationRequired = "Integration authorization is required. Reconnect this integration.";
constexpr std::string_view kOutcomeUnknown = ": Its remote outcome may be unknown; check before retrying.";
constexpr std::string_view kNoActionSubmitted = "No tool action was submitted; retry is safe.";
// A provider's tool list may be long; a single answer is still bounded.
constexpr std::size_t kMaxProviderAnswerBytes = 16 * 1024 * 1024;

// The API key is the bearer of every request; a 401 cannot be renewed past.
class ApiKeyBearer final : public client::BearerSource {
 public:
  explicit ApiKeyBearer(std::string key) : key_(std::move(key)) {}
  Task<Result<std::string>> token() override { co_return key_; }
  Task<Result<std::string>> renew(std::string /*rejected*/) override { co_return key_; }

 private:
  std::string key_;
};

bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

IntegrationRequestError failed(std::string text) {
  return IntegrationRequestError{.kind = RequestErrorKind::failed, .text = std::move(text)};
}

Task<Result<std::unique_ptr<ProviderClient>>> connect_within_limit(std::string endpoint, Credential credential,
                                                                   ProviderConnectOptions options) {
  auto http = build_integration_http_client(options.trust, options.timings, std::nullopt);
  if (!http) co_return fail("Could not initialize the integration HTTP client.");
  std::shared_ptr<client::BearerSource> bearer;
  if (const auto* key = std::get_if<ApiKeyCredential>(&credential)) {
    if (trim_unicode_space(key->key).empty() || !is_header_value(key->key)) co_return fail("Enter a valid API key.");
    bearer = std::make_shared<ApiKeyBearer>(key->key);
  } else {
    bearer = options.oauth_bearer;
    if (!bearer && options.find_oauth_bearer) {
      auto finding = options.find_oauth_bearer();
      TAVRIN_CO_ASSIGN_OR_RETURN(bearer, co_await std::move(finding));
    }
    if (!bearer) co_return fail(std::string(kAuthorizationRequired));
  }
  const Executor executor = co_await boost::asio::this_coro::executor;
  client::ProbeHttpClient poster(mcp::McpHttpClient{std::move(*http), endpoint, {}}, mcp::CancellationSignal{},
                                 std::make_shared<client::HttpProbeNote>(), options.timings.shutdown_wait,
                                 kMaxProviderAnswerBytes);
  auto transport = std::make_unique<client::StreamableHttpTransport>(
      std::move(poster),
      client::HttpTransportSettings{.endpoint = endpoint,
                                    .pass_through = false,
                                    .control_post_limit = std::chrono::milliseconds(2000),
                                    .delete_wait = options.timings.shutdown_wait,
                                    .bearer = std::move(bearer)},
      executor);
  client::ClientIdentity identity{
      .name = "Tavrin", .version = "0.2.26", .protocol_version = "2026-07-28", .capabilities = json::object()};
  auto connecting = client::connect_with_initialize(std::move(identity), std::move(transport), mcp::CancellationSignal{},
                                                    executor);
  auto session = co_await std::move(connecting);
  if (!session) {
    const auto& sent = session.error().send_error;
    if (sent && sent->code() == client::kAuthorizationRequiredCode) co_return fail(std::string(kAuthorizationRequired));
    co_return fail("Could not connect to the integration's MCP server.");
  }
  co_return std::make_unique<ProviderClient>(std::move(*session));
}

Task<std::expected<std::vector<json>, IntegrationRequestError>> list_all_pages(client::ClientSession& session) {
  std::vector<json> tools;
  std::optional<std::string> cursor;
  for (;;) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto listing = session.request("tools/list", std::move(params));
    auto page = co_await std::move(listing);
    if (!page) co_return std::unexpected(tool_discovery_error(page.error()));
    if (!page->is_object() || !(*page)["tools"].is_array()) co_return std::unexpected(failed("Invalid MCP tool schema."));
    for (json& tool : (*page)["tools"]) {
      if (!tool.is_object()) co_return std::unexpected(failed("Invalid MCP tool schema."));
      tools.push_back(std::move(tool));
    }
    auto next = page->find("nextCursor");
    if (next == page->end() || next->is_null()) co_return tools;
    if (!next->is_string()) co_return std::unexpected(failed("Invalid MCP tool schema."));
    cursor = next->get<std::string>();
  }
}

}  // namespace

Result<HttpClient> build_integration_http_client(const IntegrationHttpTrust& trust, const ProviderClientTimings& timings,
                                                 std::optional<std::chrono::milliseconds> total) {
  HttpClientConfig config;
  config.total_timeout = total;
  config.connect_timeout = timings.http_connect;
  config.min_tls = TlsVersion::v1_2;
  config.https_only = true;
  config.follow_redirects = false;
  config.proxy = ProxyMode::none;
  config.extra_ca_pem = trust.extra_ca_pem;
  config.system_roots = trust.system_roots;
  config.environment = read_http_environment(trust.ca_files);
  return HttpClient::create(std::move(config));
}

Status check_integration_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("Invalid integration endpoint.");
  const auto& u = *parsed;
  if (u.scheme() != "https" || !u.has_authority() || u.host().empty() || !u.user().empty() || u.has_password() ||
      u.has_fragment()) {
    return fail("Integration endpoints must be HTTPS URLs without embedded credentials.");
  }
  return {};
}

std::string IntegrationRequestError::error_text() const {
  if (kind != RequestErrorKind::provider) return text;
  std::string out = "Integration provider returned JSON-RPC error " + std::to_string(rpc_error.value("code", 0)) + ": " +
                    rpc_error.value("message", std::string());
  if (rpc_error.contains("data")) out += " (data: " + rpc_error["data"].dump() + ")";
  return out;
}

std::string http_status_text(int status, const std::optional<std::string>& retry_after) {
  std::string out = "Integration provider returned HTTP " + std::to_string(status) + ".";
  if (!retry_after) return out;
  std::string_view value = *retry_after;
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return out;
  seconds = std::clamp<std::uint64_t>(seconds, 1, 3600);
  return out + " Retry-After: " + std::to_string(seconds) + " seconds.";
}

IntegrationRequestError classify_provider_failure(const client::RequestFailure& failure) {
  if (failure.kind == client::RequestFailureKind::rpc_error) {
    return IntegrationRequestError{.kind = RequestErrorKind::provider, .text = {}, .rpc_error = failure.error};
  }
  if (failure.send_error) {
    if (auto status = client::http_status_in_error(*failure.send_error)) {
      std::string text = http_status_text(status->status, status->retry_after);
      if (status->status == 429) return IntegrationRequestError{.kind = RequestErrorKind::refused, .text = text};
      return failed(text + std::string(kOutcomeUnknown));
    }
    if (failure.send_error->code() == client::kAuthorizationRequiredCode) return failed(std::string(kAuthorizationRequired));
  }
  if (failure.kind == client::RequestFailureKind::timed_out) {
    return failed("The integration request timed out. Its remote outcome may be unknown; check before retrying.");
  }
  return failed("The integration request failed. Its remote outcome may be unknown; check before retrying.");
}

IntegrationRequestError tool_discovery_error(const client::RequestFailure& failure) {
  std::string detail;
  if (failure.send_error) {
    if (auto status = client::http_status_in_error(*failure.send_error)) {
      detail = http_status_text(status->status, status->retry_after) + " ";
    }
  }
  IntegrationRequestError classified = classify_provider_failure(failure);
  if (classified.kind == RequestErrorKind::provider) return classified;
  if (classified.kind == RequestErrorKind::failed && classified.text == kAuthorizationRequired) return classified;
  if (failure.kind == client::RequestFailureKind::timed_out) {
    return failed("Integration tool discovery timed out. " + std::string(kNoActionSubmitted));
  }
  return IntegrationRequestError{.kind = classified.kind,
                                 .text = "Integration tool discovery failed. " + detail + std::string(kNoActionSubmitted)};
}

json provider_error_tool_result(const json& rpc_error) {
  IntegrationRequestError as_error{.kind = RequestErrorKind::provider, .text = {}, .rpc_error = rpc_error};
  json error = {{"code", rpc_error.value("code", 0)}, {"message", rpc_error.value("message", std::string())}};
  if (rpc_error.contains("data")) error["data"] = rpc_error["data"];
  return json{{"content", json::array({json{{"type", "text"}, {"text", as_error.error_text()}}})},
              {"structuredContent", json{{"error", std::move(error)}}},
              {"isError", true}};
}

Task<Result<std::unique_ptr<ProviderClient>>> connect_integration_client(std::string endpoint, Credential credential,
                                                                        ProviderConnectOptions options) {
  TAVRIN_CO_RETURN_IF_ERROR(check_integration_endpoint(endpoint));
  const auto limit = options.timings.connect;
  auto connecting = connect_within_limit(std::move(endpoint), std::move(credential), std::move(options));
  auto connected = co_await with_timeout(std::move(connecting), limit);
  if (!connected && connected.error().code() == "timeout") co_return fail("Connecting to the integration timed out.");
  co_return connected;
}

Task<std::expected<std::vector<json>, IntegrationRequestError>> list_provider_tools(ProviderClient& client,
                                                                                   const ProviderClientTimings& timings) {
  if (!client.usable()) co_return std::unexpected(failed("Integration session is closed. Reconnect before using its tools."));
  auto listing = list_all_pages(*client.session());
  auto listed = co_await with_timeout(std::move(listing), timings.listing);
  if (!listed) co_return std::unexpected(failed("Integration tool discovery timed out. " + std::string(kNoActionSubmitted)));
  co_return std::move(*listed);
}

Task<Status> close_provider_session(ProviderClient& client, const ProviderClientTimings& timings) {
  if (client.cleanup_failure_) co_return fail(*client.cleanup_failure_);
  if (!client.closing_) {
    client.closing_ = std::move(client.session_);
    if (!client.closing_) co_return Status{};
  }
  // Stopping the loop closes the transport (the DELETE of the session) in the loop's own task, which goes
  // on when this wait gives up.
  std::shared_ptr<client::ClientSession> closing = client.closing_;
  Status closed = co_await closing->close_within(timings.shutdown_wait);
  if (!closed && closed.error().code() == "timeout") co_return fail("Integration session is still closing. Try again shortly.");
  client.closing_.reset();
  if (closed) co_return Status{};
  client.cleanup_failure_ = "Integration session cleanup failed. Restart Tavrin before reconnecting.";
  co_return fail(*client.cleanup_failure_);
}

}  // namespace tavrin::integrations::managed
