#include "auth/personal/cloud.hpp"

#include <strings.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/dpop/proof.hpp"
#include "auth/personal/renewal.hpp"
#include "auth/personal/retirement.hpp"
#include "auth/personal/storage.hpp"
#include "auth/personal/transport.hpp"
#include "models/catalog/catalog.hpp"
#include "models/routing/maker_cloud.hpp"

namespace tavrin::auth::personal {
namespace {


constexpr std::string_view kSessionInvalidChallenge = R"(DPoP error="session_invalid")";

bool is_session_operation(PersonalCloudOperationKind kind) {
  return kind == PersonalCloudOperationKind::ListSessions || kind == PersonalCloudOperationKind::RevokeSession ||
         kind == PersonalCloudOperationKind::RevokeSessions;
}

bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A header name is an HTTP token; anything else would be refused only once the proof was signed and the
// request on its way.
bool header_name_is_valid(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool header_value_is_valid(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

Result<std::pair<std::string, std::string>> personal_cloud_endpoint(const PersonalCloudOperation& operation,
                                                                   const AuthServices& services) {
  auto on_host = [&services](std::string method, std::string_view path) -> Result<std::pair<std::string, std::string>> {
    TAVRIN_ASSIGN_OR_RETURN(std::string url, maker_api_url(path, services.maker_api_base));
    return std::pair<std::string, std::string>{std::move(method), std::move(url)};
  };
  switch (operation.kind) {
    case PersonalCloudOperationKind::ChatCompletions:
      return on_host("POST", "/v1/openrouter/chat/completions");
    case PersonalCloudOperationKind::Responses:
      return on_host("POST", "/v1/openrouter/responses");
    case PersonalCloudOperationKind::ModelCatalog:
      return on_host("GET", "/v1/openrouter/catalog?wire=responses");
    case PersonalCloudOperationKind::Feedback:
      return on_host("POST", "/v1/feedback");
    case PersonalCloudOperationKind::ListSessions:
      return on_host("GET", "/auth/v2/sessions");
    case PersonalCloudOperationKind::RevokeSession:
      return on_host("DELETE", "/auth/v2/sessions/" + operation.session.to_string());
    case PersonalCloudOperationKind::RevokeSessions:
      return on_host("DELETE", "/auth/v2/sessions");
  }
  return on_host("GET", "/");
}

void CloudOperation::observe_cloud_chunk(const nlohmann::json& chunk) {
  if (!chunk.is_object()) return;
  if (auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) failed = true;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return;
  auto reason = (*choices)[0].find("finish_reason");
  if (reason == (*choices)[0].end() || !reason->is_string()) return;
  const auto& text = reason->get_ref<const std::string&>();
  if (text == "stop" || text == "length" || text == "tool_calls" || text == "function_call") {
    succeeded = true;
  } else {
    failed = true;
  }
}

void CloudOperation::observe_cloud_responses_event(const nlohmann::json& event) {
  if (!event.is_object()) return;
  auto text_at = [&event](const char* pointer) -> std::string {
    const nlohmann::json::json_pointer at(pointer);
    return event.contains(at) && event.at(at).is_string() ? event.at(at).get<std::string>() : std::string();
  };
  auto present = [&event](const char* pointer) {
    const nlohmann::json::json_pointer at(pointer);
    return event.contains(at) && !event.at(at).is_null();
  };
  const auto type_member = event.find("type");
  const bool typed = type_member != event.end() && type_member->is_string();
  const std::string type = typed ? type_member->get<std::string>() : std::string();
  const std::string status = text_at("/response/status");
  if (type == "error" || type == "response.incomplete" || type == "response.failed" || present("/error") ||
      present("/response/error") || status == "incomplete" || status == "cancelled" || status == "failed") {
    failed = true;
    return;
  }
  const bool completed =
      typed ? type == "response.completed" : text_at("/object") == "response" && text_at("/status") == "completed";
  if (!completed) return;
  succeeded = true;
  note_cloud_success();
}

void CloudOperation::note_cloud_success() const {
  if (!succeeded || failed) return;
  if (!reports_to) return;
  if (FirstCloudSuccess record = reports_to->first_cloud_success()) record(*this);
}

bool is_session_invalid(const PersonalCloudOperation& operation, int status, const HttpHeaders& headers) {
  const auto challenge = headers.get("WWW-Authenticate");
  if (!challenge || *challenge != kSessionInvalidChallenge) return false;
  if (operation.kind == PersonalCloudOperationKind::ChatCompletions) return status == 401;
  if (operation.kind == PersonalCloudOperationKind::Responses) {
    return status == 400 && headers.get("x-should-retry") == std::optional<std::string_view>("false");
  }
  return false;
}

Task<Result<PersonalCloudResponse>> send_with_personal_session(PersonalCloudOperation operation,
                                                               PersonalSession session,
                                                               RequestCustomisation customise,
                                                               const AuthServices& services) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto endpoint, personal_cloud_endpoint(operation, services));
  auto [method, url] = std::move(endpoint);
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpClient client, auth_cloud_client(services));
  HttpClientRequest request(method, url);
  if (customise) request = customise(std::move(request));
  for (const auto& header : request.headers) {
    if (!header_name_is_valid(header.name) || !header_value_is_valid(header.value)) {
      co_return fail("Invalid managed request");
    }
  }
  for (const auto& header : request.headers) {
    if (same_header_name(header.name, "DPoP") || same_header_name(header.name, "Authorization")) {
      co_return fail("Invalid managed operation");
    }
  }
  if (request.method != method || request.url != url) co_return fail("Invalid managed operation");

  const OwnerSnapshot owner{session.account_id, session.generation, services.credential_owner, services.session};
  auto key = std::make_shared<const Key>(session.key);
  auto signer = dpop::dpop_signer_from_key(key, services.key_store, services.analytics);
  Result<HttpBodyStream> sent = std::unexpected(Error());
  if (!signer) {
    sent = std::unexpected(std::move(signer).error());
  } else {
    Task<Result<HttpBodyStream>> sending = open_signed_request(
        client, std::move(request), std::string(session.access_token->str()), owner, std::move(*signer),
        services.cloud_clock);
    sent = co_await std::move(sending);
  }
  if (!sent) {
    if (sent.error().message() == kKeyLostText) {
      Task<Status> retiring = commit_pending_key_change(session, true, services);
      if (Status retired = co_await std::move(retiring); !retired) co_return std::unexpected(std::move(retired).error());
    }
    co_return std::unexpected(std::move(sent).error());
  }

  PersonalCloudResponse out{std::move(*sent), std::nullopt, std::nullopt};
  const int status = out.response.status();
  if (is_session_invalid(operation, status, out.response.headers())) {
    Task<Result<PersonalSession>> reloading = cached_personal_session(true, session, services);
    auto reloaded = co_await std::move(reloading);
    out.final_admission_rejection =
        reloaded ? std::optional<std::string>() : std::optional<std::string>(reloaded.error().what());
    co_return out;
  }
  TAVRIN_CO_RETURN_IF_ERROR(ensure_owner_current(owner));
  if (is_session_operation(operation.kind)) {
    if (auto text = personal_cloud_status_error(status)) co_return fail(std::move(*text));
  }
  const auto code = dpop_error_code(status, out.response.headers());
  if (code == "invalid_grant" || code == "session_expired") {
    services.session->invalidate_cached(session);
  } else if (code == "session_revoked") {
    Task<Status> retiring = commit_pending_key_change(session, false, services);
    if (Status retired = co_await std::move(retiring); !retired) co_return std::unexpected(std::move(retired).error());
    co_return fail(std::string(kSignInRequiredText));
  }
  if (status >= 200 && status <= 299) {
    if (operation.kind == PersonalCloudOperationKind::ChatCompletions) {
      out.cloud_operation = CloudOperation{.session_id = session.session_id, .operation = "chat",
                                           .reports_to = services.analytics};
    } else if (operation.kind == PersonalCloudOperationKind::Responses) {
      out.cloud_operation = CloudOperation{.session_id = session.session_id, .operation = "responses",
                                           .reports_to = services.analytics};
    }
  }
  co_return out;
}

namespace {

Task<Result<PersonalCloudResponse>> load_and_send(PersonalCloudOperation operation, RequestCustomisation customise,
                                                  const AuthServices& services) {
  // An unconfigured cloud says so, before a session is loaded or renewed for a call that cannot leave.
  TAVRIN_CO_RETURN_IF_ERROR(personal_cloud_endpoint(operation, services));
  const bool allow_renewal =
      operation.kind == PersonalCloudOperationKind::ModelCatalog ? operation.allow_renewal : true;
  Task<Result<PersonalSession>> loading = cached_personal_session(allow_renewal, std::nullopt, services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalSession session, co_await std::move(loading));
  Task<Result<PersonalCloudResponse>> sending =
      send_with_personal_session(std::move(operation), std::move(session), std::move(customise), services);
  co_return co_await std::move(sending);
}

}  // namespace

Task<Result<PersonalCloudResponse>> send_personal_request(PersonalCloudOperation operation,
                                                          RequestCustomisation customise,
                                                          const AuthServices& services) {
  Task<Result<PersonalCloudResponse>> sending = load_and_send(std::move(operation), std::move(customise), services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalCloudResponse response, co_await std::move(sending));
  if (response.final_admission_rejection) {
    auto rejection = std::move(*response.final_admission_rejection);
    response.final_admission_rejection.reset();
    if (rejection) co_return fail(std::move(*rejection));
  }
  co_return response;
}

Task<Result<PersonalCloudResponse>> send_confirmed_personal_request(PersonalCloudOperation operation,
                                                                    RequestCustomisation customise,
                                                                    const AuthServices& services) {
  Task<Result<PersonalCloudResponse>> sending = load_and_send(std::move(operation), std::move(customise), services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalCloudResponse response, co_await std::move(sending));
  if (response.final_admission_rejection) co_return fail(std::string(kCloudUnconfirmedText));
  co_return response;
}

namespace {

Task<Result<models::routing::MakerCloudReply>> send_maker_chat(models::routing::MakerChatRequest request,
                                                               AuthServices services) {
  const std::chrono::seconds limit = request.limit;
  RequestCustomisation customise = [body = std::move(request.body), headers = std::move(request.headers),
                                    limit](HttpClientRequest prepared) {
    prepared.set_header("Content-Type", "application/json");
    for (const auto& [name, value] : headers) prepared.set_header(name, value);
    prepared.body = body;
    // Replaces the client's own total limit: a completion may stream far longer.
    prepared.timeout = limit;
    return prepared;
  };
  const PersonalCloudOperation operation{.kind = request.operation == models::routing::MakerOperation::responses
                                                     ? PersonalCloudOperationKind::Responses
                                                     : PersonalCloudOperationKind::ChatCompletions};
  Task<Result<PersonalCloudResponse>> sending =
      request.confirmed ? send_confirmed_personal_request(operation, std::move(customise), services)
                        : send_personal_request(operation, std::move(customise), services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalCloudResponse response, co_await std::move(sending));
  models::routing::MakerCloudReply reply{
      .response = std::move(response.response), .observe_chunk = {}, .note_success = {}};
  if (response.cloud_operation) {
    auto tracker = std::make_shared<CloudOperation>(std::move(*response.cloud_operation));
    if (request.operation == models::routing::MakerOperation::responses) {
      // A Responses answer tells its outcome in its events; the completed one reports the success.
      reply.observe_chunk = [tracker](const nlohmann::json& event) { tracker->observe_cloud_responses_event(event); };
    } else {
      reply.observe_chunk = [tracker](const nlohmann::json& chunk) { tracker->observe_cloud_chunk(chunk); };
      reply.note_success = [tracker] { tracker->note_cloud_success(); };
    }
  }
  co_return reply;
}

}  // namespace

models::routing::MakerCloudSender maker_cloud_sender(AuthServices services) {
  return [services = std::move(services)](models::routing::MakerChatRequest request) {
    return send_maker_chat(std::move(request), services);
  };
}

Task<Result<HttpBodyStream>> send_catalog_request(bool picker_opened, std::chrono::milliseconds limit,
                                                  AuthServices services) {
  RequestCustomisation customise = [limit](HttpClientRequest prepared) {
    prepared.timeout = limit;
    return prepared;
  };
  const PersonalCloudOperation operation{.kind = PersonalCloudOperationKind::ModelCatalog,
                                         .allow_renewal = picker_opened};
  Task<Result<PersonalCloudResponse>> sending = send_personal_request(operation, std::move(customise), services);
  TAVRIN_CO_ASSIGN_OR_RETURN(PersonalCloudResponse response, co_await std::move(sending));
  co_return std::move(response.response);
}

namespace {

// The catalogue's read of the stored session keeps its services alive while it runs.
Task<Result<std::string>> stored_session_id(AuthServices services) {
  co_return co_await load_stored_credentials(services);
}

}  // namespace

models::catalog::CatalogTransport managed_catalog_transport(AuthServices services) {
  std::shared_ptr<const Clock> clock = services.clock;
  return models::catalog::CatalogTransport{
      .load_stored_credentials = [services]() { return stored_session_id(services); },
      .send_catalog_request =
          [services = std::move(services)](bool picker_opened, std::chrono::milliseconds limit) {
            return send_catalog_request(picker_opened, limit, services);
          },
      .clock = std::move(clock),
  };
}

}  // namespace tavrin::auth::personal
