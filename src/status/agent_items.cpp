// The status items of the agent runtime, the account, the network and the custom providers.
#include "status/builders.hpp"

#include <fmt/format.h>

#include "core/pieces.hpp"
#include "status/builder_support.hpp"
#include "status/redaction.hpp"

namespace tavrin::status {

StatusItem harness_detection_item(std::string_view id, std::string_view label, const std::optional<HarnessRecord>& record,
                                  std::optional<std::chrono::milliseconds> age) {
  if (!age) {
    return diagnostic(status_item(id, label, ItemStatus::not_applicable, "Initial harness detection is running.",
                                  "harness_detection_pending", std::nullopt, std::nullopt));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
  const std::string age_text = seconds > 59 ? fmt::format("{}m", seconds / 60) : fmt::format("{}s", seconds);
  const std::string suffix = " Detection age: " + age_text + ".";
  StatusItem item;
  if (!record) {
    item = status_item(id, label, ItemStatus::warning,
                       "The CLI detection result was unavailable; a refresh is recommended." + suffix,
                       "harness_detection_failed", std::nullopt, std::nullopt);
  } else if (record->status == "ready") {
    item = status_item(id, label, ItemStatus::ok, "The CLI is installed and ready." + suffix, "harness_ready",
                       std::nullopt, record->version);
  } else if (record->status == "missing") {
    item = status_item(id, label, ItemStatus::not_applicable, "This optional CLI harness is not installed." + suffix,
                       "harness_not_installed", std::nullopt, std::nullopt);
  } else if (record->status == "timed_out") {
    item = status_item(id, label, ItemStatus::warning, "The CLI did not respond \u2014 it may be wedged." + suffix,
                       "harness_detection_timed_out", std::nullopt, record->version);
  } else if (record->status == "logged_out") {
    item = status_item(id, label, ItemStatus::warning, "The CLI is installed but not logged in." + suffix,
                       "harness_logged_out", std::nullopt, record->version);
  } else {
    item = status_item(id, label, ItemStatus::warning,
                       "The CLI detection result was not recognized; a refresh is recommended." + suffix,
                       "harness_detection_failed", std::nullopt, record->version);
  }
  item.detail_args = DetailArgs{{"age", age_text}};
  return diagnostic(std::move(item));
}

StatusItem codex_auth_item(CodexAuthState state) {
  const ItemOf make{"codex-auth", "ChatGPT / Codex authorization"};
  switch (state) {
    case CodexAuthState::not_connected:
      return make(ItemStatus::not_applicable, "ChatGPT is not connected.", "codex_auth_not_connected");
    case CodexAuthState::unreadable:
      return make(ItemStatus::warning, "The stored ChatGPT authorization could not be read. Reconnect ChatGPT.",
                  "codex_auth_invalid");
    case CodexAuthState::expired:
      return make(ItemStatus::warning,
                  "The stored ChatGPT access token has expired. It will refresh on the next explicit ChatGPT request.",
                  "codex_auth_expired");
    case CodexAuthState::valid: break;
  }
  return make(ItemStatus::ok, "The stored ChatGPT access token has not expired.", "codex_auth_valid");
}

StatusItem cloud_reachability_item(CloudOutcome outcome) {
  constexpr std::string_view kId = "cloud-reachability";
  constexpr std::string_view kLabel = "Tavrin cloud";
  const ItemOf make{kId, kLabel, Visibility::primary};
  switch (outcome) {
    case CloudOutcome::reachable: return make(ItemStatus::ok, "Tavrin cloud is reachable.", "cloud_reachable");
    case CloudOutcome::authorized:
      return make(ItemStatus::ok, "Tavrin cloud accepted the device session and returned its model catalog.",
                  "cloud_inference_authorized");
    case CloudOutcome::auth_rejected:
      return make(ItemStatus::error,
                  "Tavrin cloud rejected the stored account token. Sign in again to restore cloud inference.",
                  "cloud_inference_auth_rejected");
    case CloudOutcome::transient:
      return make(ItemStatus::warning, "Tavrin cloud inference is temporarily unavailable. Local features keep working.",
                  "cloud_inference_transient");
    case CloudOutcome::unreachable:
      return make(ItemStatus::warning,
                  "Tavrin cloud is unreachable. Local features keep working; cloud chat and sign-in won't. Check "
                  "your connection.",
                  "cloud_unreachable");
    case CloudOutcome::timed_out: break;
  }
  return probe_timeout_item(kId, kLabel);
}

StatusItem update_feed_item(UpdateFeedOutcome outcome) {
  const ItemOf make{"update-feed", "Update feed"};
  switch (outcome) {
    case UpdateFeedOutcome::reachable: return make(ItemStatus::ok, "The update feed is reachable.", "update_feed_reachable");
    case UpdateFeedOutcome::unreachable:
      return make(ItemStatus::warning, "Updates can't be checked right now. Try again when the network is available.",
                  "update_feed_unreachable");
    case UpdateFeedOutcome::timed_out: break;
  }
  return make(ItemStatus::warning, "The update feed check timed out. Refresh to try again.", "update_feed_timed_out");
}

StatusItem account_item(AccountState state, bool cloud_rejected_session) {
  const ItemOf make{"account", "Tavrin account", Visibility::primary};
  if (cloud_rejected_session) {
    return make(ItemStatus::error, "Tavrin cloud rejected the stored session. Sign in again.", "account_token_rejected");
  }
  switch (state) {
    case AccountState::signed_in: return make(ItemStatus::ok, "Signed in.", "account_signed_in");
    case AccountState::session_expired:
      return make(ItemStatus::warning, "Sign in to resume managed cloud access. Your local profile is available.",
                  "account_expired");
    case AccountState::storage_unavailable:
      return make(ItemStatus::warning, "This storage location is unavailable.", "storage_unavailable");
    case AccountState::signed_out: break;
  }
  return make(ItemStatus::warning, "Not signed in. Cloud chat and cloud features are unavailable.", "account_signed_out");
}

StatusItem router_item(const RouterStatusSnapshot& snapshot, bool timed_out) {
  if (timed_out) return probe_timeout_item("router", "Local router");
  if (snapshot.listening && snapshot.ready) {
    return status_item("router", "Local router", ItemStatus::ok, "The local routing service is running.", "router_ok",
                       std::nullopt, std::nullopt);
  }
  constexpr std::string_view kDown =
      "The local routing service is not running. Restart Tavrin, then open logs if it does not come back.";
  StatusItem item;
  const std::string error = snapshot.last_start_error.value_or("");
  if (!snapshot.last_start_error) {
    item = status_item("router", "Local router", ItemStatus::warning, std::string(kDown), "router_down",
                       FixAction::open_logs(), std::nullopt);
  } else if (error.size() > 33 && error.starts_with("local_router_database_unavailable:")) {
    item = status_item("router", "Local router", ItemStatus::error,
                       "The chat database could not be opened. Review the database and storage checks, then open logs "
                       "for details.",
                       "local_router_database_unavailable", FixAction::open_logs(), std::nullopt);
  } else if (error.size() > 24 && error.starts_with("local_router_unavailable:")) {
    item = status_item("router", "Local router", ItemStatus::error,
                       "The local chat connection could not start. Quit other Tavrin instances, reopen Tavrin, and "
                       "review the error below if it persists.",
                       "local_router_unavailable", FixAction::open_logs(), std::nullopt);
  } else {
    item = status_item("router", "Local router", ItemStatus::warning, std::string(kDown), "router_down",
                       FixAction::open_logs(), std::nullopt);
  }
  if (snapshot.last_start_error) item.error = redact_home_paths(error);
  return item;
}

StatusItem with_strategy_notice(StatusItem router, const models::routing::StrategyNotice& notice) {
  using Kind = models::routing::StrategyNotice::Kind;
  switch (notice.kind) {
    case Kind::config_fallback:
      return set_status_issue(std::move(router),
                              "strategies.json could not be parsed, so the builtin routing strategies are being used.",
                              "router_strategy_config_fallback");
    case Kind::presets_restored:
      return set_status_issue(std::move(router),
                              "Saved routing presets were missing and restored to defaults. Save the affected strategy "
                              "settings to confirm them before using automatic approval.",
                              "router_strategy_presets_restored");
    case Kind::none: break;
  }
  return router;
}

StatusItem mcp_registration_item(const McpRegistrationOutcome& outcome) {
  using Kind = McpRegistrationOutcome::Kind;
  const ItemOf make{"tavrin-mcp", "Tavrin MCP toolkit"};
  switch (outcome.kind) {
    case Kind::valid:
      return make(ItemStatus::ok, "Codex is configured to launch the current Tavrin MCP binary.", "mcp_registration_valid");
    case Kind::missing:
      return make(ItemStatus::warning, "The Tavrin MCP toolkit is not declared in the Codex configuration.",
                  "mcp_registration_missing");
    case Kind::stale: {
      StatusItem item = make(ItemStatus::warning, "The Codex configuration names an Tavrin MCP binary that has moved.",
                             "mcp_registration_stale");
      item.error = redact_home_paths("registered command " + outcome.registered + "; expected " + outcome.expected);
      return item;
    }
    case Kind::unverified: break;
  }
  StatusItem item = make(ItemStatus::warning, "The Tavrin MCP registration could not be verified.", "configured_unverified");
  item.error = redact_home_paths(outcome.error);
  return item;
}

// --- providers -------------------------------------------------------------------------------------

std::string_view provider_check_text(ProviderCheckOutcome outcome) {
  switch (outcome) {
    case ProviderCheckOutcome::authorized: return "compatible and authorized";
    case ProviderCheckOutcome::credentials_rejected: return "credentials rejected";
    case ProviderCheckOutcome::not_openai_compatible:
      return "endpoint responded but does not look like an OpenAI-compatible /models";
    case ProviderCheckOutcome::unreachable: return "unreachable";
    case ProviderCheckOutcome::url_not_allowed:
      return "saved URL not allowed; remote providers need an HTTPS URL without credentials, a query, or a fragment";
  }
  return "unreachable";
}

ProviderCheckOutcome overall_provider_outcome(const std::vector<ProviderCheckResult>& results) {
  auto any = [&](std::initializer_list<ProviderCheckOutcome> wanted) {
    return std::any_of(results.begin(), results.end(), [&](const ProviderCheckResult& r) {
      return std::find(wanted.begin(), wanted.end(), r.outcome) != wanted.end();
    });
  };
  if (any({ProviderCheckOutcome::credentials_rejected})) return ProviderCheckOutcome::credentials_rejected;
  if (any({ProviderCheckOutcome::not_openai_compatible})) return ProviderCheckOutcome::not_openai_compatible;
  if (any({ProviderCheckOutcome::unreachable, ProviderCheckOutcome::url_not_allowed})) {
    return ProviderCheckOutcome::unreachable;
  }
  return ProviderCheckOutcome::authorized;
}

StatusItem active_provider_item(const std::vector<ProviderCheckResult>& results, ProviderCheckOutcome overall) {
  std::vector<std::string> parts;
  for (const ProviderCheckResult& result : results) {
    parts.push_back(result.provider_id + ": " + std::string(provider_check_text(result.outcome)));
  }
  const std::string listed = join_pieces(parts, "; ");
  ItemStatus status = ItemStatus::warning;
  std::string_view code = "active_provider_unreachable";
  switch (overall) {
    case ProviderCheckOutcome::authorized:
      status = ItemStatus::ok;
      code = "active_provider_authorized";
      break;
    case ProviderCheckOutcome::credentials_rejected:
      status = ItemStatus::error;
      code = "active_provider_auth_rejected";
      break;
    case ProviderCheckOutcome::not_openai_compatible: code = "active_provider_configured_unverified"; break;
    case ProviderCheckOutcome::unreachable:
    case ProviderCheckOutcome::url_not_allowed: break;
  }
  StatusItem item = diagnostic(status_item("active-provider", "Active custom providers", status,
                                           "Provider results: " + listed, code, std::nullopt, std::nullopt));
  item.detail_args = DetailArgs{{"providers", listed}};
  return item;
}

StatusItem provider_registry_item(ProviderRegistryState state) {
  const ItemOf make{"provider-registry", "Provider registry"};
  switch (state) {
    case ProviderRegistryState::loaded:
      return make(ItemStatus::ok, "The provider registry loaded normally.", "provider_registry_ok");
    case ProviderRegistryState::corrupt:
      return make(ItemStatus::warning,
                  "The provider settings could not be read and have been preserved. Provider edits are blocked until "
                  "the saved settings can be recovered.",
                  "provider_registry_corrupt");
    case ProviderRegistryState::restored: break;
  }
  return make(ItemStatus::warning,
              "Saved builtin providers were missing and restored to defaults. Save the affected provider settings to "
              "confirm them before using automatic approval.",
              "provider_registry_restored");
}

}  // namespace tavrin::status
