#include "integrations/google/status.hpp"

#include "core/http_reason.hpp"
#include "core/json.hpp"

#include <initializer_list>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "integrations/google/services.hpp"
#include "integrations/google/tokens.hpp"

namespace tavrin::integrations::google {
namespace {

using nlohmann::json;

constexpr std::string_view kInProgress = "Google integration check is already in progress";

json status_record(std::string_view status, std::optional<std::string> email, std::optional<std::string> detail,
            std::string_view detail_code, std::optional<std::string> error) {
  auto or_null = [](std::optional<std::string> text) { return text ? json(std::move(*text)) : json(nullptr); };
  return json{{"status", status},
              {"email", or_null(std::move(email))},
              {"detail", or_null(std::move(detail))},
              {"detail_code", detail_code},
              {"error", or_null(std::move(error))}};
}

json unverified_record(std::string detail, std::optional<std::string> error, std::optional<std::string> email) {
  return status_record("configured_unverified", std::move(email), std::move(detail), "configured_unverified", std::move(error));
}

json rejected_record(std::string email, std::string error) {
  return status_record("error", std::move(email), "Google rejected the stored access token. Reconnect this service.",
                "google_access_rejected", std::move(error));
}

std::string http_status_text(int status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

bool status_text_is(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// An element of `errors`, or else of `details`, whose `reason` is one of `reasons`.
bool has_error_reason(const json& error, std::initializer_list<std::string_view> reasons) {
  const json* list = json_member(error, "errors");
  if (!list || !list->is_array()) list = json_member(error, "details");
  if (!list || !list->is_array()) return false;
  for (const json& element : *list) {
    const json* reason = json_member(element, "reason");
    for (std::string_view wanted : reasons)
      if (status_text_is(reason, wanted)) return true;
  }
  return false;
}

std::string status_probe_url(const GoogleAccountServices& services, GoogleService service) {
  switch (service) {
    case GoogleService::gmail: return services.gmail_api_origin + "/gmail/v1/users/me/profile";
    case GoogleService::calendar: return services.api_origin + "/calendar/v3/users/me/calendarList?maxResults=1&fields=kind";
    case GoogleService::drive: return services.api_origin + "/drive/v3/about?fields=kind";
  }
  return {};
}

bool scope_listed(std::string_view scopes, std::string_view wanted) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  while (!scopes.empty()) {
    const auto start = scopes.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return false;
    scopes.remove_prefix(start);
    const auto end = scopes.find_first_of(kSpace);
    if (scopes.substr(0, end) == wanted) return true;
    scopes.remove_prefix(end == std::string_view::npos ? scopes.size() : end);
  }
  return false;
}

// Clears the refresher's flag however the refresh ends, abandoned half-way included.
struct RefreshingFlag {
  std::atomic<bool>& flag;
  ~RefreshingFlag() { flag.store(false); }
};

}  // namespace

bool is_google_rate_limited(const json& error) {
  if (status_text_is(json_member(error, "status"), "RESOURCE_EXHAUSTED")) return true;
  return has_error_reason(error, {"quotaExceeded", "QUOTA_EXCEEDED", "rateLimitExceeded", "dailyLimitExceeded",
                            "RATE_LIMIT_EXCEEDED", "userRateLimitExceeded"});
}

bool is_google_permission_denied(const json& error) {
  const json* code = json_member(error, "code");
  const bool denied = (code && code->is_number_integer() && code->get<std::int64_t>() == 403) ||
                      status_text_is(json_member(error, "status"), "PERMISSION_DENIED");
  return denied && has_error_reason(error, {"authError", "ACCESS_TOKEN_SCOPE_INSUFFICIENT", "insufficientPermissions"});
}

Task<json> probe_google_service(const GoogleAccountServices& services, GoogleService service) {
  const std::string name(google_service_name(service));
  auto stored = co_await load_google_token(services, service);
  if (!stored)
    co_return unverified_record("Google " + name + " credentials could not be checked.", stored.error().what(), std::nullopt);
  if (!*stored) co_return status_record("disconnected", std::nullopt, std::nullopt, "integration_disconnected", std::nullopt);
  const GoogleToken& token = **stored;
  if (token.granted_scopes && !scope_listed(*token.granted_scopes, google_bundle_scope(service)))
    co_return rejected_record(token.email, missing_scope_message(service));
  if (google_token_needs_refresh(token, services.unix_now_secs()))
    co_return status_record("configured_unverified", token.email,
                     "The stored access token is expired. Status checks do not refresh credentials.",
                     "google_token_expired", std::nullopt);

  auto client = services.build_https_client(services.status_probe_timeout);
  if (!client)
    co_return unverified_record("The unexpired Google token could not be verified because the request failed.",
                         "Google " + name + " request failed: " + client.error().what(), token.email);
  HttpClientRequest request("GET", status_probe_url(services, service));
  request.set_header("Authorization", "Bearer " + token.access_token, HeaderValue::sensitive);
  request.timeout = services.status_probe_timeout;
  // The probe client's own send: a redirect is an answer here, not a transport failure.
  auto reply = co_await client->send(std::move(request));
  if (!reply) {
    if (reply.error().code() == "timeout" ||
        std::string_view(reply.error().what()).find("timed out") != std::string_view::npos)
      co_return status_record("timed_out", token.email, std::nullopt, "probe_timed_out", std::nullopt);
    co_return unverified_record("The unexpired Google token could not be verified because the request failed.",
                         "Google " + name + " request failed: " + reply.error().what(), token.email);
  }
  const int status = reply->status;
  if (status >= 200 && status <= 299)
    co_return status_record("connected", token.email, "Stored access token is still valid.", "google_token_valid", std::nullopt);
  const std::string consent = ". Reconnect this service and select the requested permissions on Google's consent screen.";
  if (status == 401) co_return rejected_record(token.email, "Google " + name + " rejected access with HTTP " + http_status_text(status) + consent);
  if (status == 403) {
    json body = tavrin::parse_json_or_discarded(reply->body);
    if (body.is_discarded()) body = nullptr;
    const json* found = json_member(body, "error");
    const json error = found ? *found : json(nullptr);
    if (is_google_rate_limited(error))
      co_return unverified_record("Google access could not be checked because a usage limit was reached.",
                           "Google " + name + " returned a usage-limit error (HTTP 403). Try again later.", token.email);
    if (is_google_permission_denied(error)) co_return rejected_record(token.email, "Google " + name + " rejected access with HTTP 403" + consent);
    const json* message = json_member(error, "message");
    co_return unverified_record(
        "Google service access could not be verified. A forbidden response does not necessarily mean consent was revoked.",
        "Google " + name + " endpoint returned HTTP 403: " +
            (message && message->is_string() ? message->get<std::string>() : std::string("Unrecognized forbidden response")),
        token.email);
  }
  co_return unverified_record("The unexpired Google token could not be verified by the live service.",
                       "Google " + name + " endpoint returned HTTP " + http_status_text(status), token.email);
}

namespace {

Task<json> three_probes(const GoogleAccountServices& services) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The three probes progress together within this one task, so a refresh takes about the slowest one.
  auto [gmail, calendar, drive] = co_await (probe_google_service(services, GoogleService::gmail) &&
                                            probe_google_service(services, GoogleService::calendar) &&
                                            probe_google_service(services, GoogleService::drive));
  co_return json{{"gmail", std::move(gmail)}, {"calendar", std::move(calendar)}, {"drive", std::move(drive)}};
}

}  // namespace

Task<json> check_all_google_services(const GoogleAccountServices& services) {
  // On a strand of its own when called on the pool's bare executor (a desktop command): there the three
  // probes' reads, answered at once with nothing stored, can all end on other threads and resume this task
  // there while the group's start (which registers with this task only after starting the last probe) still
  // runs on this thread, so that one task runs on two threads at once.
  Task<json> side_by_side = on_own_strand_when_bare(three_probes(services));
  co_return co_await std::move(side_by_side);
}

Task<json> cached_google_status(const GoogleAccountServices& services) {
  GoogleStatusCache& cache = services.state->status_cache;
  const std::uint64_t g0 = services.state->status_generation.current();
  std::shared_ptr<const json> fallback;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.entry && cache.entry->generation == g0) {
      if (services.clock->monotonic_now() - cache.entry->taken_at <= services.status_ttl) co_return *cache.entry->value;
      fallback = cache.entry->value;
    }
  }
  bool expected = false;
  if (!cache.in_flight.compare_exchange_strong(expected, true)) {
    if (fallback) co_return *fallback;
    co_return json(std::string(kInProgress));
  }
  RefreshingFlag refreshing{cache.in_flight};
  const std::uint64_t g1 = services.state->status_generation.current();
  json result = co_await check_all_google_services(services);
  if (services.state->status_generation.current() == g1) {
    std::lock_guard lock(cache.mutex);
    // A result taken while the connection changed is its caller's only.
    if (services.state->status_generation.current() == g1)
      cache.entry = GoogleStatusCache::Entry{std::make_shared<const json>(result), g1, services.clock->monotonic_now()};
  }
  co_return result;
}

Result<json> normalize_google_status(json status_record) {
  const json* code = json_member(status_record, "detail_code");
  const json* email = json_member(status_record, "email");
  if (status_text_is(code, "configured_unverified") && (!email || email->is_null()))
    return fail(std::string("Google credentials could not be checked. Try again later."));
  std::string status = "connected";
  if (status_text_is(code, "google_access_rejected")) status = "error";
  if (status_text_is(code, "integration_disconnected")) status = "disconnected";
  status_record["status"] = status;
  return status_record;
}

Task<Result<json>> check_google_service_status(const GoogleAccountServices& services, std::string service_argument) {
  TAVRIN_CO_ASSIGN_OR_RETURN(GoogleService service, parse_google_service(service_argument));
  TAVRIN_CO_ASSIGN_OR_RETURN(json normalized, normalize_google_status(co_await probe_google_service(services, service)));
  normalized["service"] = std::move(service_argument);
  co_return normalized;
}

Task<Result<json>> check_all_google_status(const GoogleAccountServices& services, std::optional<bool> refresh) {
  if (refresh.value_or(false)) services.invalidate_google_status();
  const json all = co_await cached_google_status(services);
  if (all.is_string()) co_return fail(all.get<std::string>());
  if (!all.is_object()) co_return fail(std::string("Google integration status could not be checked"));
  json out = json::object();
  for (GoogleService service : kGoogleServicesInOrder) {
    const std::string name(google_service_name(service));
    TAVRIN_CO_ASSIGN_OR_RETURN(json normalized, normalize_google_status(all.value(name, json(nullptr))));
    out[name] = std::move(normalized);
  }
  co_return out;
}

}  // namespace tavrin::integrations::google
