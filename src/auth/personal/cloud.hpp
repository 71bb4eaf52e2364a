// Every call to the maker cloud for the signed-in personal account: the table of operations, the
// personal session for the call, a fresh proof per attempt, and the judging of the service's
// authentication answers. The caller reads the body of the response it gets back.
//
//   Task<Result<PersonalCloudResponse>> sending = send_personal_request({PersonalCloudOperationKind::ListSessions});
//   TAVRIN_CO_ASSIGN_OR_RETURN(PersonalCloudResponse response, co_await std::move(sending));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "auth/personal/session.hpp"
#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "models/catalog/catalog.hpp"
#include "models/routing/maker_cloud.hpp"

namespace tavrin::auth::personal {

enum class PersonalCloudOperationKind {
  ChatCompletions,
  Responses,
  ModelCatalog,
  Feedback,
  ListSessions,
  RevokeSession,
  RevokeSessions,
};

struct PersonalCloudOperation {
  PersonalCloudOperationKind kind = PersonalCloudOperationKind::ChatCompletions;
  bool allow_renewal = true;  // ModelCatalog only: whether loading its session may renew
  Uuid session{};             // RevokeSession only
};

// Method and full URL of an operation on the maker API base address; the not-configured text without one.
[[nodiscard]] Result<std::pair<std::string, std::string>> personal_cloud_endpoint(const PersonalCloudOperation& operation,
                                                                                 const AuthServices& services);

// Attached to successful chat completion and responses answers: fed every streamed chunk, it reports
// the first clean cloud success after a sign-in to the analytics of the services that sent it.
struct CloudOperation {
  Uuid session_id;
  std::string operation;  // "chat" or "responses"
  bool succeeded = false;
  bool failed = false;
  std::shared_ptr<const AuthAnalytics> reports_to{};  // none drops the report

  void observe_cloud_chunk(const nlohmann::json& chunk);
  void note_cloud_success() const;
  // One Responses event: an error, a failed or incomplete response marks the failure; a completed one
  // reports the success at once.
  void observe_cloud_responses_event(const nlohmann::json& event);
};

struct PersonalCloudResponse {
  HttpBodyStream response;
  // Set when the service declared the session invalid: the failure text of loading a new session, or
  // none when a new session was loaded.
  std::optional<std::optional<std::string>> final_admission_rejection;
  std::optional<CloudOperation> cloud_operation;
};

// Adds what the operation needs to the prepared request: a time-out, headers, a byte body.
using RequestCustomisation = std::function<HttpClientRequest(HttpClientRequest)>;

// Each send goes through the services' cloud client, clock and key store.
// Loads the session and sends; a session declared invalid whose reload failed ends in that failure text.
[[nodiscard]] Task<Result<PersonalCloudResponse>> send_personal_request(
    PersonalCloudOperation operation, RequestCustomisation customise = {},
    const AuthServices& services = program_auth_services());
// The same, but a session declared invalid fails with "Cloud request unconfirmed. Check your connection.".
[[nodiscard]] Task<Result<PersonalCloudResponse>> send_confirmed_personal_request(
    PersonalCloudOperation operation, RequestCustomisation customise = {},
    const AuthServices& services = program_auth_services());
// With a session the caller loaded; leaves final_admission_rejection on the response.
[[nodiscard]] Task<Result<PersonalCloudResponse>> send_with_personal_session(
    PersonalCloudOperation operation, PersonalSession session, RequestCustomisation customise = {},
    const AuthServices& services = program_auth_services());

// The chat completions and Responses calls for the completion paths of the routing server, which cannot
// depend on this library: their streamed paths send plainly, the chat whole-answer path confirmed.
models::routing::MakerCloudSender maker_cloud_sender(AuthServices services = program_auth_services());
// The managed model catalogue's signed GET and the stored credential's identity.
models::catalog::CatalogTransport managed_catalog_transport(AuthServices services = program_auth_services());
// One signed catalogue GET, each attempt limited to `limit` with the body read; `picker_opened` false
// uses only a session already held in memory. The services are kept by the task.
[[nodiscard]] Task<Result<HttpBodyStream>> send_catalog_request(bool picker_opened, std::chrono::milliseconds limit,
                                                                AuthServices services = program_auth_services());

// Whether the service declared the session invalid in answer to `operation`.
bool is_session_invalid(const PersonalCloudOperation& operation, int status, const HttpHeaders& headers);

}  // namespace tavrin::auth::personal
