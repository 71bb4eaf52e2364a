// The managed integration providers this build knows, as the agent-facing texts name them: each
// provider's display name, its connection methods and the reasons this build cannot use the provider or
// one of its methods.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::integrations {

struct ProviderListing {
  std::string id;
  std::string name;                                            // display name, e.g. "Linear"
  std::vector<std::string> auth_methods;                       // "oauth" and/or "api_key", in order
  std::map<std::string, std::string> auth_unavailable_reasons;  // method -> why this build cannot use it
  std::optional<std::string> unavailable_reason;               // why the whole provider is unavailable
};

// Whether the agent is told it can connect this provider: no provider-wide reason, at least one method,
// and a method without a reason.
bool is_provider_offered(const ProviderListing& listing);

// One listing per built-in provider, in catalogue order; made once per process on first use.
const std::vector<ProviderListing>& offered_providers();
// The display names of the listings is_provider_offered accepts, in catalogue order.
std::vector<std::string> offered_provider_names();

// Trims `raw` and accepts "<digits>.<digits>"; the message telling Slack is unavailable otherwise.
std::optional<std::string> usable_slack_client_id(const std::string& raw);

}  // namespace tavrin::integrations
