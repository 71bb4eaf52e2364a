// Whether the maker cloud can be reached and accepts this device's signed-in session, for the system
// status report: a signed-in account with a session already held in memory asks for the managed model
// catalogue over the signed transport; everything else only checks that the cloud's API answers.
//
//   CloudProbeOutcome outcome = co_await probe_managed_catalog(SignInState::signed_in);
//   StatusItem cloud = cloud_reachability_item(outcome);
//   StatusItem account = account_item(SignInState::signed_in, outcome);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"

namespace tavrin::status {

enum class CloudProbeOutcome { Reachable, Authorized, AuthRejected, Transient, Unreachable, TimedOut };

// The account's sign-in state as the status report determined it.
enum class SignInState { signed_in, session_expired, signed_out, storage_unavailable };

enum class ItemState { ok, warning, error };

// One item of the status report.
struct StatusItem {
  std::string id;
  std::string label;
  ItemState state = ItemState::ok;
  std::string issue_code;
  std::string message;
  std::optional<std::string> detail;

  bool operator==(const StatusItem&) const = default;
};

// The answer of one endpoint check.
struct ReachabilityAnswer {
  enum class Kind { response, timed_out, failed };
  Kind kind = Kind::failed;
  int status = 0;  // with a response
};

// HEAD of `url` within 3 seconds. `probe_name` names the check ("tavrin-reachability").
[[nodiscard]] Task<ReachabilityAnswer> reachability_check(std::string_view probe_name, std::string url);

// Never fails: every failure is one of the outcomes. Never loads or renews a session to begin with.
[[nodiscard]] Task<CloudProbeOutcome> probe_managed_catalog(SignInState sign_in);

StatusItem probe_timeout_item(std::string_view id, std::string_view label);
StatusItem cloud_reachability_item(CloudProbeOutcome outcome);
StatusItem account_item(SignInState sign_in, CloudProbeOutcome outcome);

}  // namespace tavrin::status
