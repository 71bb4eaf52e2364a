#include "mcp/client/managed_provider.hpp"

#include <boost/asio/this_coro.hpp>

#include "integrations/managed/start_input.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/http_server_client.hpp"

namespace tavrin::mcp::client {

namespace managed = integrations::managed;

namespace {

using nlohmann::json;
namespace client = mcp::client;

constexpr std::string_view kAuthorizationRequired = "Integration authorization is required. Reconnect this integration.";
constexpr std::string_view kOutcomeUnknown = ": Its remote outcome may be unknown; check before retrying.";
constexpr std::string_view kNoActionSubmitted = "No tool action was submitted; retry is safe.";
// A provider's tool list may be long; a single answer is still bounded.
constexpr std::size_t kMaxProviderAnswerBytes = 16 * 1024 * 1024;

// The API key is the bearer of every request; a 401 cannot be renewed past.
class ApiKeyBearer final : public BearerSource {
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

managed::IntegrationRequestError failed(std::string text) {
  return managed::IntegrationRequestError{.kind = managed::RequestErrorKind::failed, .text = std::move(text)};
}

Task<Result<std::unique_ptr<ProviderClient>>> connect_within_limit(std::string endpoint, managed::Credential credential,
                                                                   managed::ProviderConnectOptions options) {
  auto http = managed::build_integration_http_client(options.trust, options.timings, std::nullopt);
  if (!http) co_return fail("Could not initialize the integration HTTP client.");
  std::shared_ptr<BearerSource> bearer;
  if (const auto* key = std::get_if<managed::ApiKeyCredential>(&credential)) {
    if (managed::trim_unicode_space(key->key).empty() || !is_header_value(key->key)) co_return fail("Enter a valid API key.");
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
  client::ProbeHttpClient poster(McpHttpClient{std::move(*http), endpoint, {}}, CancellationSignal{},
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
  auto connecting = client::connect_with_initialize(std::move(identity), std::move(transport), CancellationSignal{},
                                                    executor);
  auto session = co_await std::move(connecting);
  if (!session) {
    const auto& sent = session.error().send_error;
    if (sent && sent->code() == kAuthorizationRequiredCode) co_return fail(std::string(kAuthorizationRequired));
    co_return fail("Could not connect to the integration's MCP server.");
  }
  co_return std::make_unique<ProviderClient>(std::move(*session));
}

Task<std::expected<std::vector<json>, managed::IntegrationRequestError>> list_all_pages(client::ClientSession& session) {
  std::vector<json> tools;
  std::optional<std::string> cursor;
  for (;;) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto listing = session.request("tools/list", std::move(params));
    auto page = co_await std::move(listing);
    if (!page) co_return std::unexpected(tool_discovery_error(page.error()));
    // A page that is no tool list is a page that failed: nothing of the provider's answer can be used.
    const auto unreadable = [] { return failed("Integration tool discovery failed. " + std::string(kNoActionSubmitted)); };
    if (!page->is_object() || !(*page)["tools"].is_array()) co_return std::unexpected(unreadable());
    for (json& tool : (*page)["tools"]) {
      if (!tool.is_object()) co_return std::unexpected(unreadable());
      tools.push_back(std::move(tool));
    }
    auto next = page->find("nextCursor");
    if (next == page->end() || next->is_null()) co_return tools;
    if (!next->is_string()) co_return std::unexpected(unreadable());
    cursor = next->get<std::string>();
  }
}

// A managed connection's provider session over the MCP client.
class McpProviderSession final : public managed::ProviderSession {
 public:
  McpProviderSession(std::unique_ptr<ProviderClient> client, managed::ProviderClientTimings timings)
      : client_(std::move(client)), timings_(timings) {}

  bool usable() const override { return client_->usable(); }

  Task<std::expected<std::vector<json>, managed::IntegrationRequestError>> list_tools() override {
    return list_provider_tools(*client_, timings_);
  }

  Task<std::expected<json, managed::IntegrationRequestError>> call_tool(std::string name, json arguments,
                                                               std::function<void()> on_sent) override {
    if (!client_->usable()) {
      co_return std::unexpected(managed::IntegrationRequestError{.kind = managed::RequestErrorKind::failed,
                                                        .text = "Integration session is closed. Reconnect before using its tools."});
    }
    if (on_sent) on_sent();
    auto calling = client_->session()->request(
        "tools/call", json{{"name", std::move(name)}, {"arguments", std::move(arguments)}},
        CancelNotice{.reason = "Request cancelled by Tavrin", .limit = timings_.cancel_notice});
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(classify_provider_failure(answer.error()));
    co_return std::move(*answer);
  }

  Task<Status> close() override { return close_provider_session(*client_, timings_); }

 private:
  std::unique_ptr<ProviderClient> client_;
  managed::ProviderClientTimings timings_;
};

}  // namespace

managed::IntegrationRequestError classify_provider_failure(const client::RequestFailure& failure) {
  if (failure.kind == client::RequestFailureKind::rpc_error) {
    return managed::IntegrationRequestError{.kind = managed::RequestErrorKind::provider, .text = {}, .rpc_error = failure.error};
  }
  if (failure.send_error) {
    if (auto status = client::http_status_in_error(*failure.send_error)) {
      std::string text = managed::provider_status_error_text(status->status, status->retry_after);
      if (status->status == 429) return managed::IntegrationRequestError{.kind = managed::RequestErrorKind::refused, .text = text};
      return failed(text + std::string(kOutcomeUnknown));
    }
    if (failure.send_error->code() == kAuthorizationRequiredCode) return failed(std::string(kAuthorizationRequired));
  }
  if (failure.kind == client::RequestFailureKind::timed_out) return managed::request_timed_out_error();
  return failed("The integration request failed. Its remote outcome may be unknown; check before retrying.");
}

managed::IntegrationRequestError tool_discovery_error(const client::RequestFailure& failure) {
  std::string detail;
  if (failure.send_error) {
    if (auto status = client::http_status_in_error(*failure.send_error)) {
      detail = managed::provider_status_error_text(status->status, status->retry_after) + " ";
    }
  }
  managed::IntegrationRequestError classified = classify_provider_failure(failure);
  if (classified.kind == managed::RequestErrorKind::provider) return classified;
  if (classified.kind == managed::RequestErrorKind::failed && classified.text == kAuthorizationRequired) return classified;
  if (failure.kind == client::RequestFailureKind::timed_out) {
    return failed("Integration tool discovery timed out. " + std::string(kNoActionSubmitted));
  }
  return managed::IntegrationRequestError{.kind = classified.kind,
                                 .text = "Integration tool discovery failed. " + detail + std::string(kNoActionSubmitted)};
}

Task<Result<std::unique_ptr<ProviderClient>>> connect_integration_client(std::string endpoint, managed::Credential credential,
                                                                        managed::ProviderConnectOptions options) {
  TAVRIN_CO_RETURN_IF_ERROR(managed::check_integration_endpoint(endpoint));
  const auto limit = options.timings.connect;
  auto connecting = connect_within_limit(std::move(endpoint), std::move(credential), std::move(options));
  auto connected = co_await with_timeout(std::move(connecting), limit);
  if (!connected && connected.error().code() == "timeout") co_return fail("Connecting to the integration timed out.");
  co_return connected;
}

Task<std::expected<std::vector<json>, managed::IntegrationRequestError>> list_provider_tools(ProviderClient& client,
                                                                                   const managed::ProviderClientTimings& timings) {
  if (!client.usable()) co_return std::unexpected(failed("Integration session is closed. Reconnect before using its tools."));
  auto listing = list_all_pages(*client.session());
  auto listed = co_await with_timeout(std::move(listing), timings.listing);
  if (!listed) co_return std::unexpected(failed("Integration tool discovery timed out. " + std::string(kNoActionSubmitted)));
  co_return std::move(*listed);
}

Task<Status> close_provider_session(ProviderClient& client, const managed::ProviderClientTimings& timings) {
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

Task<Result<std::unique_ptr<managed::ProviderSession>>> open_mcp_provider_session(std::string endpoint, managed::Credential credential,
                                                                       managed::ProviderConnectOptions options) {
  const managed::ProviderClientTimings timings = options.timings;
  auto connecting = connect_integration_client(std::move(endpoint), std::move(credential), std::move(options));
  TAVRIN_CO_ASSIGN_OR_RETURN(std::unique_ptr<ProviderClient> connected, co_await std::move(connecting));
  co_return std::make_unique<McpProviderSession>(std::move(connected), timings);
}

}  // namespace tavrin::mcp::client
