// Whether the maker cloud can be reached and accepts this device's signed-in session, for the system
// status report: a signed-in account with a session already held in memory asks for the managed model
// catalogue over the signed transport; everything else only checks that the cloud's API answers.
//
//   CloudProbeOutcome outcome = co_await probe_managed_catalog(SignInState::signed_in, state->endpoints);
//   StatusItem cloud = cloud_reachability_item(cloud_outcome(outcome));
//   StatusItem account = account_item(account_state(SignInState::signed_in), outcome == CloudProbeOutcome::AuthRejected);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/services.hpp"
#include "core/runtime.hpp"
#include "status/builders.hpp"
#include "status/network_probes.hpp"

namespace tavrin::status {

enum class CloudProbeOutcome { Reachable, Authorized, AuthRejected, Transient, Unreachable, TimedOut };

// The account's sign-in state as the status report determined it.
enum class SignInState { signed_in, session_expired, signed_out, storage_unavailable };

// The answer of one endpoint check.
struct ReachabilityAnswer {
  enum class Kind { response, timed_out, failed };
  Kind kind = Kind::failed;
  int status = 0;  // with a response
};

// HEAD of `url` within 3 seconds, through the services' cloud client, as a cached endpoint probe keyed by
// `probe_name` ("tavrin-reachability"): an answer serves 20 s, and while one check runs another gets the
// earlier answer or, when there is none, asks on its own.
[[nodiscard]] Task<ReachabilityAnswer> reachability_check(
    EndpointCache& cache, std::string_view probe_name, std::string url,
    const auth::AuthServices& services = auth::program_auth_services());

// Never fails: every failure is one of the outcomes. Never loads or renews a session to begin with. The
// reachability check keeps its answers in `cache`.
[[nodiscard]] Task<CloudProbeOutcome> probe_managed_catalog(
    SignInState sign_in, EndpointCache& cache, const auth::AuthServices& services = auth::program_auth_services());

// The outcome as the cloud and account items read it.
CloudOutcome cloud_outcome(CloudProbeOutcome outcome);
AccountState account_state(SignInState sign_in);

}  // namespace tavrin::status
