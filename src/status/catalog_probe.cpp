#include "status/catalog_probe.hpp"

#include <chrono>
#include <utility>

#include "auth/personal/cloud.hpp"
#include "auth/personal/key.hpp"
#include "auth/personal/renewal.hpp"
#include "auth/personal/transport.hpp"
#include "core/http_client.hpp"
#include "models/catalog/catalog.hpp"

namespace tavrin::status {
namespace {

constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(3);

StatusItem make_item(std::string_view id, std::string_view label, ItemState state, std::string_view code,
                     std::string_view message) {
  return StatusItem{std::string(id), std::string(label), state, std::string(code), std::string(message), std::nullopt};
}

Task<CloudProbeOutcome> reachability_outcome() {
  Task<ReachabilityAnswer> checking = reachability_check("tavrin-reachability", auth::personal::maker_api_url("/"));
  const ReachabilityAnswer answer = co_await std::move(checking);
  switch (answer.kind) {
    case ReachabilityAnswer::Kind::timed_out: co_return CloudProbeOutcome::TimedOut;
    case ReachabilityAnswer::Kind::failed: co_return CloudProbeOutcome::Unreachable;
    case ReachabilityAnswer::Kind::response: break;
  }
  co_return answer.status >= 200 && answer.status <= 299 ? CloudProbeOutcome::Reachable
                                                         : CloudProbeOutcome::Unreachable;
}

}  // namespace

Task<ReachabilityAnswer> reachability_check(std::string_view /*probe_name*/, std::string url) {
  // The maker cloud's own client: HTTPS only, no proxy, no redirects.
  auto client = auth::personal::cloud_http_client();
  if (!client) co_return ReachabilityAnswer{};
  HttpClientRequest request("HEAD", std::move(url));
  request.timeout = kProbeLimit;
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    co_return ReachabilityAnswer{answer.error().code() == "timeout" ? ReachabilityAnswer::Kind::timed_out
                                                                     : ReachabilityAnswer::Kind::failed,
                                 0};
  }
  co_return ReachabilityAnswer{ReachabilityAnswer::Kind::response, answer->status};
}

Task<CloudProbeOutcome> probe_managed_catalog(SignInState sign_in) {
  if (sign_in != SignInState::signed_in) co_return co_await reachability_outcome();
  Task<Result<HttpBodyStream>> sending = auth::personal::send_catalog_request(false, kProbeLimit);
  auto sent = co_await std::move(sending);
  if (!sent) {
    const std::string text = sent.error().what();
    if (text.find("personal_sign_in_required") != std::string::npos) co_return CloudProbeOutcome::AuthRejected;
    if (text.find(auth::personal::kKeyLostText) != std::string::npos) co_return CloudProbeOutcome::AuthRejected;
    // No session in memory: the probe never renews one, so it only checks that the cloud answers.
    if (text == auth::personal::kDiagnosticsWaitText) co_return co_await reachability_outcome();
    co_return CloudProbeOutcome::Transient;
  }
  const int status = sent->status();
  if (status == 401 || status == 403) co_return CloudProbeOutcome::AuthRejected;
  if (status < 200 || status > 299) co_return CloudProbeOutcome::Transient;
  Task<Result<models::catalog::Catalog>> reading = models::catalog::read_managed_catalog(std::move(*sent));
  auto catalog = co_await std::move(reading);
  co_return catalog ? CloudProbeOutcome::Authorized : CloudProbeOutcome::Transient;
}

StatusItem probe_timeout_item(std::string_view id, std::string_view label) {
  StatusItem item = make_item(id, label, ItemState::warning, "probe_timed_out",
                              "The status probe timed out. Refresh to try again.");
  item.detail = "probe timed out after " + std::to_string(kProbeLimit.count() / 1000) + "s";
  return item;
}

StatusItem cloud_reachability_item(CloudProbeOutcome outcome) {
  constexpr std::string_view id = "cloud-reachability";
  constexpr std::string_view label = "Tavrin cloud";
  switch (outcome) {
    case CloudProbeOutcome::Reachable:
      return make_item(id, label, ItemState::ok, "cloud_reachable", "Tavrin cloud is reachable.");
    case CloudProbeOutcome::Authorized:
      return make_item(id, label, ItemState::ok, "cloud_inference_authorized",
                       "Tavrin cloud accepted the device session and returned its model catalog.");
    case CloudProbeOutcome::AuthRejected:
      return make_item(id, label, ItemState::error, "cloud_inference_auth_rejected",
                       "Tavrin cloud rejected the stored account token. Sign in again to restore cloud inference.");
    case CloudProbeOutcome::Transient:
      return make_item(id, label, ItemState::warning, "cloud_inference_transient",
                       "Tavrin cloud inference is temporarily unavailable. Local features keep working.");
    case CloudProbeOutcome::Unreachable:
      return make_item(id, label, ItemState::warning, "cloud_unreachable",
                       "Tavrin cloud is unreachable. Local features keep working; cloud chat and sign-in won't. "
                       "Check your connection.");
    case CloudProbeOutcome::TimedOut: break;
  }
  return probe_timeout_item(id, label);
}

StatusItem account_item(SignInState sign_in, CloudProbeOutcome outcome) {
  constexpr std::string_view id = "account";
  constexpr std::string_view label = "Tavrin account";
  if (outcome == CloudProbeOutcome::AuthRejected) {
    return make_item(id, label, ItemState::error, "account_token_rejected",
                     "Tavrin cloud rejected the stored session. Sign in again.");
  }
  switch (sign_in) {
    case SignInState::signed_in: return make_item(id, label, ItemState::ok, "account_signed_in", "Signed in.");
    case SignInState::session_expired:
      return make_item(id, label, ItemState::warning, "account_expired",
                       "Sign in to resume managed cloud access. Your local profile is available.");
    case SignInState::storage_unavailable:
      return make_item(id, label, ItemState::warning, "storage_unavailable", "This storage location is unavailable.");
    case SignInState::signed_out: break;
  }
  return make_item(id, label, ItemState::warning, "account_signed_out",
                   "Not signed in. Cloud chat and cloud features are unavailable.");
}

}  // namespace tavrin::status
