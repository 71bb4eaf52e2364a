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

Task<CloudProbeOutcome> reachability_outcome(EndpointCache& cache, const auth::AuthServices& services) {
  auto url = auth::personal::maker_api_url("/", services.maker_api_base);
  if (!url) co_return CloudProbeOutcome::Unreachable;
  Task<ReachabilityAnswer> checking = reachability_check(cache, "tavrin-reachability", std::move(*url), services);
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

Task<ReachabilityAnswer> reachability_check(EndpointCache& cache, std::string_view probe_name, std::string url,
                                            const auth::AuthServices& services) {
  // The maker cloud's own client: HTTPS only, no proxy, no redirects.
  auto client = auth::auth_cloud_client(services);
  if (!client) co_return ReachabilityAnswer{};
  // Reports built close together (on demand and periodically, also at once) ask the cloud once.
  // Named before the wait: GCC 12 mishandles a braced temporary inside a co_await expression.
  // A report that overlaps a running check asks on its own rather than show a time-out that did not happen.
  EndpointProbeRequest request{.key = std::string(probe_name),
                               .url = std::move(url),
                               .head = true,
                               .client = *client,
                               .own_request_when_busy = true};
  const EndpointProbeOutcome outcome = co_await probe_endpoint_cached(cache, std::move(request));
  switch (outcome.kind) {
    case EndpointProbeOutcome::Kind::response: co_return ReachabilityAnswer{ReachabilityAnswer::Kind::response, outcome.status};
    case EndpointProbeOutcome::Kind::timed_out: co_return ReachabilityAnswer{ReachabilityAnswer::Kind::timed_out, 0};
    case EndpointProbeOutcome::Kind::model_list:
    case EndpointProbeOutcome::Kind::failed:
    case EndpointProbeOutcome::Kind::too_large: break;
  }
  co_return ReachabilityAnswer{};
}

Task<CloudProbeOutcome> probe_managed_catalog(SignInState sign_in, EndpointCache& cache,
                                              const auth::AuthServices& services) {
  if (sign_in != SignInState::signed_in) co_return co_await reachability_outcome(cache, services);
  Task<Result<HttpBodyStream>> sending = auth::personal::send_catalog_request(false, kProbeLimit, services);
  auto sent = co_await std::move(sending);
  if (!sent) {
    const std::string text = sent.error().what();
    if (text.find("personal_sign_in_required") != std::string::npos) co_return CloudProbeOutcome::AuthRejected;
    if (text.find(auth::personal::kKeyLostText) != std::string::npos) co_return CloudProbeOutcome::AuthRejected;
    // No session in memory: the probe never renews one, so it only checks that the cloud answers.
    if (text == auth::personal::kDiagnosticsWaitText) co_return co_await reachability_outcome(cache, services);
    co_return CloudProbeOutcome::Transient;
  }
  const int status = sent->status();
  if (status == 401 || status == 403) co_return CloudProbeOutcome::AuthRejected;
  if (status < 200 || status > 299) co_return CloudProbeOutcome::Transient;
  Task<Result<models::catalog::Catalog>> reading = models::catalog::read_managed_catalog(std::move(*sent));
  auto catalog = co_await std::move(reading);
  co_return catalog ? CloudProbeOutcome::Authorized : CloudProbeOutcome::Transient;
}

CloudOutcome cloud_outcome(CloudProbeOutcome outcome) {
  switch (outcome) {
    case CloudProbeOutcome::Reachable: return CloudOutcome::reachable;
    case CloudProbeOutcome::Authorized: return CloudOutcome::authorized;
    case CloudProbeOutcome::AuthRejected: return CloudOutcome::auth_rejected;
    case CloudProbeOutcome::Transient: return CloudOutcome::transient;
    case CloudProbeOutcome::Unreachable: return CloudOutcome::unreachable;
    case CloudProbeOutcome::TimedOut: break;
  }
  return CloudOutcome::timed_out;
}

AccountState account_state(SignInState sign_in) {
  switch (sign_in) {
    case SignInState::signed_in: return AccountState::signed_in;
    case SignInState::session_expired: return AccountState::session_expired;
    case SignInState::storage_unavailable: return AccountState::storage_unavailable;
    case SignInState::signed_out: break;
  }
  return AccountState::signed_out;
}

}  // namespace tavrin::status
