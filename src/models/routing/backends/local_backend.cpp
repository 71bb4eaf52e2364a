#include "models/routing/backends/local_backend.hpp"

#include "core/json.hpp"
#include "models/providers/provider_urls.hpp"

namespace tavrin::models::routing::backends {

Task<Result<HttpBodyStream>> send_local_completion(const LocalChatEndpoint& endpoint, const nlohmann::json& messages,
                                                   const std::optional<nlohmann::json>& tools, bool stream,
                                                   const nlohmann::json& extra) {
  HttpClientRequest request("POST", endpoint.base_url + "/v1/chat/completions");
  providers::authorize_local_request(request, endpoint.base_url);
  request.set_header("Content-Type", "application/json");
  request.body = providers::chat_completion_request_text(endpoint.model, messages, tools, stream, extra);
  const HttpClient client = endpoint.client ? *endpoint.client : providers::local_http_client();
  co_return co_await client.open(std::move(request));
}

Task<BackendResult<ChatCompletionResult>> local_complete(LocalChatEndpoint endpoint, const nlohmann::json& messages,
                                                         const std::optional<nlohmann::json>& tools,
                                                         const nlohmann::json& extra) {
  const providers::BackendStart start(endpoint.clock);
  auto response = co_await send_local_completion(endpoint, messages, tools, false, extra);
  if (!response) co_return std::unexpected(providers::backend_transport_error("local complete request", response.error(), start));
  const int status = response->status();
  if (status >= 200 && status <= 299) {
    auto body = co_await response->read_all();
    if (!body) co_return std::unexpected(providers::backend_transport_error("local complete parse", body.error(), start));
    auto reply = parse_json(*body);
    if (!reply) co_return std::unexpected(providers::backend_transport_error("local complete parse", reply.error(), start));
    co_return providers::parse_chat_completion_reply(*reply, endpoint.model);
  }
  const auto code = static_cast<std::uint16_t>(status);
  const std::string body = co_await providers::read_error_body(*response);
  providers::LocalErrorCode error = providers::local_error_code(code, body);
  co_return std::unexpected(providers::backend_status_error(code, error.code + ": " + error.message, start));
}

}  // namespace tavrin::models::routing::backends
