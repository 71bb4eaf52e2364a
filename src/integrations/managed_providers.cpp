#include "integrations/managed_providers.hpp"

#include <algorithm>
#include <string_view>

namespace tavrin::integrations {

namespace {

#ifndef TAVRIN_SLACK_CLIENT_ID
#define TAVRIN_SLACK_CLIENT_ID ""
#endif

constexpr std::string_view kSlackUnavailable = "Slack connections are not available in this Tavrin build.";
constexpr std::string_view kMondayTokensUnavailable =
    "monday.com personal tokens require an internal Tavrin build. Use browser OAuth in public builds.";

struct BuiltInProvider {
  std::string_view id;
  std::string_view name;
  std::vector<std::string> auth_methods;
};

std::vector<BuiltInProvider> built_in_providers() {
  const std::vector<std::string> oauth{"oauth"};
  const std::vector<std::string> both{"oauth", "api_key"};
  const std::vector<std::string> key{"api_key"};
  return {
      {"linear", "Linear", both},
      {"posthog", "PostHog", both},
      {"rerod", "Rerod", oauth},
      {"slack", "Slack", oauth},
      {"notion", "Notion", oauth},
      {"stripe", "Stripe", both},
      {"atlassian", "Jira & Confluence", oauth},
      {"calendly", "Calendly", oauth},
      {"github", "GitHub", key},
      {"mailchimp_transactional", "Mailchimp Transactional", key},
      {"granola", "Granola", oauth},
      {"attio", "Attio", oauth},
      {"clickup", "ClickUp", oauth},
      {"close", "Close", oauth},
      {"mixpanel", "Mixpanel", oauth},
      {"amplitude", "Amplitude", oauth},
      {"apollo", "Apollo.io", oauth},
      {"hunter", "Hunter", oauth},
      {"gitlab", "GitLab", oauth},
      {"monday", "monday.com", oauth},
  };
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> usable_slack_client_id(const std::string& raw) {
  std::string_view text(raw);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!all_digits(text.substr(0, dot)) || !all_digits(text.substr(dot + 1))) return std::nullopt;
  return std::string(text);
}

bool is_provider_offered(const ProviderListing& listing) {
  if (listing.unavailable_reason || listing.auth_methods.empty()) return false;
  return std::any_of(listing.auth_methods.begin(), listing.auth_methods.end(), [&](const std::string& method) {
    return !listing.auth_unavailable_reasons.contains(method);
  });
}

std::vector<std::string> offered_provider_names() {
  std::vector<std::string> names;
  for (const ProviderListing& provider : offered_providers()) {
    if (is_provider_offered(provider)) names.push_back(provider.name);
  }
  return names;
}

const std::vector<ProviderListing>& offered_providers() {
  static const std::vector<ProviderListing> listings = [] {
    const bool slack_usable = usable_slack_client_id(TAVRIN_SLACK_CLIENT_ID).has_value();
    std::vector<ProviderListing> out;
    for (BuiltInProvider& provider : built_in_providers()) {
      ProviderListing listing{std::string(provider.id), std::string(provider.name), std::move(provider.auth_methods), {}, {}};
      for (const std::string& method : listing.auth_methods) {
        if (listing.id == "slack" && method == "oauth" && !slack_usable) {
          listing.auth_unavailable_reasons.emplace(method, kSlackUnavailable);
        }
        if (listing.id == "monday" && method == "api_key") {
          listing.auth_unavailable_reasons.emplace(method, kMondayTokensUnavailable);
        }
      }
      if (listing.id == "slack" && !slack_usable) listing.unavailable_reason = std::string(kSlackUnavailable);
      out.push_back(std::move(listing));
    }
    return out;
  }();
  return listings;
}

}  // namespace tavrin::integrations
