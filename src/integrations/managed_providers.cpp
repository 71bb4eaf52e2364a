#include "integrations/managed_providers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavrin::integrations::managed {

namespace {

#ifndef TAVRIN_SLACK_CLIENT_ID
#define TAVRIN_SLACK_CLIENT_ID ""
#endif

constexpr std::string_view kSlackUnavailable = "Slack connections are not available in this Tavrin build.";
constexpr std::string_view kMondayTokensUnavailable =
    "monday.com personal tokens require an internal Tavrin build. Use browser OAuth in public builds.";

using Scopes = std::vector<std::string>;

// The hosts the providers publish their remote MCP servers on. Rerod and Mailchimp Transactional publish
// none this build knows; they stay unavailable unless an origin is configured.
struct PublishedOrigin {
  std::string_view key;
  std::string_view origin;
};
constexpr PublishedOrigin kPublishedOrigins[] = {
    {"LINEAR", "https://mcp.linear.app"},
    {"POSTHOG", "https://mcp.posthog.com"},
    {"SLACK", "https://mcp.slack.com"},
    {"NOTION", "https://mcp.notion.com"},
    {"STRIPE", "https://mcp.stripe.com"},
    {"ATLASSIAN", "https://mcp.atlassian.com"},
    {"CALENDLY", "https://mcp.calendly.com"},
    {"GITHUB", "https://api.githubcopilot.com"},
    {"GRANOLA", "https://mcp.granola.ai"},
    {"ATTIO", "https://mcp.attio.com"},
    {"CLICKUP", "https://mcp.clickup.com"},
    {"CLOSE", "https://mcp.close.com"},
    {"MIXPANEL", "https://mcp.mixpanel.com"},
    {"MIXPANEL_EU", "https://mcp-eu.mixpanel.com"},
    {"MIXPANEL_IN", "https://mcp-in.mixpanel.com"},
    {"AMPLITUDE", "https://mcp.amplitude.com"},
    {"AMPLITUDE_EU", "https://mcp.eu.amplitude.com"},
    {"APOLLO", "https://mcp.apollo.io"},
    {"HUNTER", "https://mcp.hunter.io"},
    {"GITLAB", "https://gitlab.com"},
    {"MONDAY", "https://mcp.monday.com"},
};
constexpr std::string_view kOriginKeys[] = {
    "LINEAR",    "POSTHOG",  "REROD",       "SLACK",  "NOTION",   "STRIPE",      "ATLASSIAN",
    "CALENDLY",  "GITHUB",   "MAILCHIMP_TRANSACTIONAL", "GRANOLA", "ATTIO",     "CLICKUP",
    "CLOSE",     "MIXPANEL", "MIXPANEL_EU", "MIXPANEL_IN", "AMPLITUDE", "AMPLITUDE_EU", "APOLLO",
    "HUNTER",    "GITLAB",   "MONDAY",
};

std::string upper_key(std::string_view id) {
  std::string key(id);
  for (char& c : key) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return key;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

Scopes slack_read_scopes() {
  return {"search:read.public", "search:read.private", "search:read.mpim", "search:read.im", "search:read.files",
          "search:read.users",  "channels:history",    "groups:history",   "mpim:history",   "im:history",
          "channels:read",      "groups:read",         "mpim:read",        "im:read",        "users:read",
          "users:read.email",   "files:read",          "emoji:read",       "reactions:read", "canvases:read",
          "lists:read"};
}
Scopes slack_write_scopes() {
  return {"chat:write",      "channels:write", "groups:write",   "im:write",   "mpim:write",
          "reactions:write", "canvases:write", "lists:write",    "files:write"};
}
Scopes atlassian_read_scopes() {
  return {"offline_access",
          "read:me",
          "read:account",
          "read:jira:agent-interface",
          "search:jira:agent-interface",
          "read:confluence:agent-interface",
          "search:confluence:agent-interface",
          "search:rovo:agent-interface"};
}
Scopes joined(Scopes first, const Scopes& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}
Scopes mixpanel_scopes() {
  return {"projects",  "analysis",         "events",            "insights",  "segmentation",
          "retention", "data:read",        "funnels",           "flows",     "data_definitions",
          "dashboard_reports", "bookmarks", "user_details",     "business_context"};
}
Scopes apollo_scopes() {
  return {"read_user_profile",      "app_scopes",           "people_bulk_match",     "organizations_bulk_enrich",
          "organizations_enrich",   "people_match",         "webhook_result_read",   "mixed_people_api_search",
          "organizations_job_posting", "mixed_companies_search", "organizations_search", "contact_write",
          "contact_update",         "contacts_search",      "contact_read",          "account_write",
          "account_update",         "opportunities_list",   "opportunity_read",      "opportunity_write",
          "tasks_create",           "tasks_list",           "users_list",            "custom_fields_list",
          "tags_list",              "lists_create",         "lists_update",          "lists_add_entities",
          "lists_remove_entities",  "api_usage_stats_read", "credit_usage_stats_read"};
}
Scopes monday_scopes() {
  return {"ai:consume",     "me:read",         "apps:read",        "apps:write",       "docs:read",
          "docs:write",     "tags:read",       "items:read",       "items:write",      "teams:read",
          "teams:write",    "users:read",      "users:write",      "assets:read",      "boards:read",
          "boards:write",   "account:read",    "updates:read",     "updates:write",    "webhooks:read",
          "webhooks:write", "workspaces:read", "workspaces:write", "departments:read", "departments:write",
          "notifications:write"};
}
Scopes posthog_scopes() {
  return {"action:read", "action:write", "access_control:read", "account:read", "account:write",
          "activity_log:read", "alert:read", "annotation:read", "annotation:write", "approvals:read",
          "autoresearch:read", "autoresearch:write", "batch_export:read", "billing:read",
          "business_knowledge:read", "business_knowledge:write", "canvas:read", "canvas:write", "cohort:read",
          "cohort:write", "comment:read", "comment:write", "conversation:read", "cross_project_dashboard:read",
          "customer_analytics:read", "customer_analytics:write", "customer_task:read", "customer_task:write",
          "data_catalog:read", "data_catalog:write", "dashboard:read", "dashboard:write", "dashboard_template:read",
          "dataset:read", "dataset:write", "early_access_feature:read", "early_access_feature:write",
          "endpoint:read", "endpoint:write", "engineering_analytics:read", "error_tracking:read",
          "error_tracking:write", "evaluation:read", "evaluation:write", "element:read", "event_definition:read",
          "event_definition:write", "experiment:read", "experiment:write", "experiment_holdout:read",
          "experiment_holdout:write", "experiment_saved_metric:read", "experiment_saved_metric:write",
          "external_data_source:read", "feature_flag:read", "feature_flag:write", "group:read",
          "health_issue:read", "heatmap:read", "heatmap:write", "hog_flow:read", "hog_function:read",
          "insight:read", "insight:write", "insight_variable:write", "integration:read", "llm_analytics:read",
          "llm_analytics:write", "ai_observability_clusters:read", "ai_observability_clusters:write",
          "llm_prompt:read", "llm_prompt:write", "llm_provider_key:read", "llm_skill:read", "llm_skill:write",
          "logs:read", "logs:write", "loop:read", "loop:write", "marketing_analytics:read",
          "marketing_analytics:write", "mcp_analytics:read", "mcp_analytics:write", "mcp_registry:read",
          "metrics:read", "notebook:read", "notebook:write", "offline_evaluation_ingestion:write",
          "organization:read", "organization_member:read", "person:read", "product_enablement:write",
          "project:read", "property_definition:read", "property_definition:write", "query:read",
          "replay_scanner:read", "replay_scanner:write", "review_hog:read", "review_hog:write",
          "session_recording:read", "session_recording:write", "session_recording_playlist:read",
          "session_recording_playlist:write", "signal_scout:read", "signal_scout:write", "stamphog:read",
          "stamphog:write", "streamlit_app:read", "streamlit_app:write", "subscription:read", "survey:read",
          "survey:write", "tagger:read", "tagger:write", "ticket:read", "ticket:write", "task:read", "task:write",
          "today:read", "tracing:read", "field_note:read", "field_note:write", "uploaded_media:read",
          "uploaded_media:write", "usage_metric:read", "usage_metric:write", "user:read", "user:write",
          "vision_alert:read", "vision_alert:write", "visual_review:read", "visual_review:write",
          "warehouse_table:read", "warehouse_table:write", "warehouse_view:read", "warehouse_view:write",
          "web_analytics:read", "web_analytics:write"};
}

struct Row {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view docs_url;
  std::vector<AuthMethod> auth;
  std::vector<AccessMode> access;
  std::string_view read_path;
  std::string_view read_write_path;
  Scopes read_scopes;
  Scopes read_write_scopes;
  std::optional<std::string_view> read_write_label = {};
  std::optional<std::string_view> note = {};
};

std::vector<Row> rows() {
  const std::vector<AuthMethod> oauth{AuthMethod::OAuth};
  const std::vector<AuthMethod> both{AuthMethod::OAuth, AuthMethod::ApiKey};
  const std::vector<AuthMethod> key{AuthMethod::ApiKey};
  const std::vector<AccessMode> rw{AccessMode::ReadWrite};
  const std::vector<AccessMode> r_rw{AccessMode::Read, AccessMode::ReadWrite};
  return {
      {"linear", "Linear", "Search issues, follow projects, and update your team's work.", "https://linear.app/docs/mcp",
       both, r_rw, "/mcp/readonly", "/mcp", {"read"}, {"read", "write"}},
      {"posthog", "PostHog", "Analyze product usage, manage feature flags, and run experiments.",
       "https://posthog.com/docs/model-context-protocol", both, rw, "/mcp", "/mcp", {}, posthog_scopes()},
      {"rerod", "Rerod", "Connect your Rerod account for email and contact workflows.",
       "https://rerod.com/docs/mcp-server", oauth, rw, "", "", {}, {"mcp"}, "Read and write access",
       "Read-only Rerod tools run without approval. Other actions require approval in chat and cannot run in the "
       "background. Start a new chat after connecting."},
      {"slack", "Slack", "Search messages, read threads, and work with your Slack workspace.",
       "https://docs.slack.dev/ai/slack-mcp-server/", oauth, r_rw, "/mcp", "/mcp", slack_read_scopes(),
       joined(slack_read_scopes(), slack_write_scopes())},
      {"notion", "Notion", "Search, read, and update pages and databases in your workspace.",
       "https://developers.notion.com/guides/mcp/overview", oauth, rw, "/mcp", "/mcp", {"default"}, {"default"}},
      {"stripe", "Stripe", "Look up customers, payments, invoices, and subscriptions.", "https://docs.stripe.com/mcp",
       both, rw, "", "", {"mcp"}, {"mcp"}},
      {"atlassian", "Jira & Confluence", "Search and update Jira work items and Confluence pages.",
       "https://support.atlassian.com/cloud/rovo-mcp/", oauth, r_rw, "/v2/mcp", "/v2/mcp", atlassian_read_scopes(),
       joined(atlassian_read_scopes(), {"write:jira:agent-interface", "write:confluence:agent-interface"})},
      {"calendly", "Calendly", "Check availability, book meetings, and manage event types.",
       "https://developer.calendly.com/docs/mcp/calendly-mcp-server", oauth, r_rw, "", "", {"mcp:scheduling:read"},
       {"mcp:scheduling:read", "mcp:scheduling:write"}},
      {"github", "GitHub", "Browse repositories, issues, and pull requests.", "https://github.com/github/github-mcp-server",
       key, r_rw, "/mcp/readonly", "/mcp/", {}, {}},
      {"mailchimp_transactional", "Mailchimp Transactional", "Send transactional email and check delivery with Mandrill.",
       "https://mailchimp.com/developer/transactional/guides/how-to-use-mailchimps-transactional-messaging-mcp/", key,
       rw, "/mcp", "/mcp", {}, {}},
      {"granola", "Granola", "Search your meeting notes and transcripts.", "https://help.granola.ai/article/granola-mcp",
       oauth, rw, "/mcp", "/mcp", {}, {"mcp", "offline_access"}, "Meeting notes and transcripts",
       "Access is limited to your own notes and plan. Enterprise administrators must enable MCP; transcripts require "
       "a paid plan."},
      {"attio", "Attio", "Search and manage CRM records, notes, and tasks.", "https://docs.attio.com/mcp/overview", oauth,
       rw, "/mcp", "/mcp", {}, {"openid", "offline_access", "mcp"}, std::nullopt,
       "Access follows your workspace permissions and plan, including updating and deleting CRM content."},
      {"clickup", "ClickUp", "Work with tasks, documents, and workspace chat.",
       "https://help.clickup.com/docs/connect-an-ai-assistant-to-clickups-mcp-server", oauth, rw, "/mcp", "/mcp", {},
       {"read", "write"}, std::nullopt,
       "Choose the Workspaces to authorize. Workspace plan and daily MCP usage limits apply; reconnect if your "
       "session expires."},
      {"close", "Close", "Search and update leads, contacts, and opportunities.", "https://developer.close.com/mcp",
       oauth, r_rw, "/mcp", "/mcp", {"mcp.read", "offline_access"}, {"mcp.read", "mcp.write_safe", "offline_access"},
       "Read and update (no deletion)",
       "Choose your Close organization. Read and update access excludes deletion; read-only access uses Close's read "
       "permission and shows only tools Close marks read-only."},
      {"mixpanel", "Mixpanel", "Analyze product usage and manage analytics content.", "https://docs.mixpanel.com/docs/mcp",
       oauth, rw, "/mcp", "/mcp", {}, mixpanel_scopes(), std::nullopt,
       "Choose your project's data region. Your organization administrator may need to enable MCP in organization "
       "settings. Project permissions and query limits apply."},
      {"amplitude", "Amplitude", "Query product analytics and manage charts and dashboards.",
       "https://amplitude.com/docs/amplitude-ai/amplitude-mcp", oauth, rw, "/mcp", "/mcp", {},
       {"mcp:read", "mcp:write", "offline_access"}, std::nullopt,
       "Choose your organization's data region. Administrators can restrict MCP in Content Access settings; project "
       "read and write permissions apply."},
      {"apollo", "Apollo.io", "Search and enrich prospects and update CRM records.", "https://docs.apollo.io/docs/apollo-mcp",
       oauth, rw, "/mcp", "/mcp", {}, apollo_scopes(), "Search, enrich and update CRM",
       "Search and enrichment consume Apollo credits and depend on your plan and work email. This grant covers CRM "
       "updates. Apollo's partnership distribution path separately requires a preregistered OAuth app."},
      {"hunter", "Hunter", "Find and enrich contacts and manage outreach.",
       "https://help.hunter.io/en/articles/16770963-how-to-connect-hunter-to-gemini-with-mcp", oauth, rw, "/mcp", "/mcp",
       {}, {"read", "write"}, std::nullopt,
       "Uses Hunter account permissions for searches, enrichment, and outreach. Credits and plan limits apply; connect "
       "with your Hunter account."},
      {"gitlab", "GitLab", "Work with repositories, issues, and merge requests.",
       "https://docs.gitlab.com/user/model_context_protocol/mcp_server/", oauth, rw, "/api/v4/mcp", "/api/v4/mcp", {},
       {"mcp"}, std::nullopt,
       "GitLab MCP is in beta. Your top-level group must enable MCP and administrators must allow dynamic client "
       "registration. If registration is blocked or rate limited, contact your administrator or retry later."},
      {"monday", "monday.com", "Manage boards, items, documents, and workspace activity.",
       "https://developer.monday.com/api-reference/docs/mcp-dynamic-client-registration", oauth, rw, "/mcp", "/mcp", {},
       monday_scopes(), std::nullopt,
       "Connect with your monday.com account using browser OAuth. Personal tokens are restricted to internal builds "
       "and inherit your account permissions."},
  };
}

struct RegionRow {
  std::string_view provider;
  std::string_view id;
  std::string_view label;
  std::string_view key;  // origin key
};
constexpr RegionRow kRegions[] = {
    {"amplitude", "us", "US", "AMPLITUDE"},   {"amplitude", "eu", "EU", "AMPLITUDE_EU"},
    {"mixpanel", "us", "US", "MIXPANEL"},     {"mixpanel", "eu", "EU", "MIXPANEL_EU"},
    {"mixpanel", "in", "India", "MIXPANEL_IN"},
};

std::string trim_slashes_right(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

template <class T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

std::optional<std::string> usable_slack_client_id(std::string_view text) {
  text = trim_ascii_space(text);
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto dot = text.find('.');
  if (dot == std::string_view::npos || !digits(text.substr(0, dot)) || !digits(text.substr(dot + 1))) {
    return std::nullopt;
  }
  return std::string(text);
}

CatalogueSettings program_catalogue_settings() {
  CatalogueSettings settings;
  for (const PublishedOrigin& origin : kPublishedOrigins) settings.origins.emplace(origin.key, origin.origin);
  for (std::string_view key : kOriginKeys) {
    const std::string name = "TAVRIN_MCP_ORIGIN_" + std::string(key);
    if (const char* value = std::getenv(name.c_str())) settings.origins[std::string(key)] = value;
  }
  settings.slack_client_id = env_or("TAVRIN_SLACK_CLIENT_ID", TAVRIN_SLACK_CLIENT_ID);
  if (const char* port = std::getenv("TAVRIN_SLACK_CALLBACK_PORT")) {
    const std::string_view text(port);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535) {
      settings.slack_callback_port = static_cast<std::uint16_t>(value);
    }
  }
  settings.web_base_url = env_or("TAVRIN_WEB_BASE_URL", "");
  settings.rerod_issuer = env_or("TAVRIN_REROD_ISSUER", "");
  return settings;
}

IntegrationCatalogue::IntegrationCatalogue(CatalogueSettings settings)
    : settings_(std::move(settings)), slack_client_id_(usable_slack_client_id(settings_.slack_client_id)) {
  auto origin_of = [&](std::string_view key) -> std::optional<std::string> {
    auto found = settings_.origins.find(std::string(key));
    if (found == settings_.origins.end() || found->second.empty()) return std::nullopt;
    return trim_slashes_right(found->second);
  };
  for (Row& row : rows()) {
    IntegrationProvider provider{.id = std::string(row.id),
                                 .name = std::string(row.name),
                                 .description = std::string(row.description),
                                 .docs_url = std::string(row.docs_url),
                                 .auth_methods = std::move(row.auth),
                                 .access_modes = std::move(row.access),
                                 .endpoints = {},
                                 .scopes = {std::move(row.read_scopes), std::move(row.read_write_scopes)},
                                 .regions = {},
                                 .read_write_label = row.read_write_label ? std::optional<std::string>(*row.read_write_label)
                                                                          : std::nullopt,
                                 .availability_note = row.note ? std::optional<std::string>(*row.note) : std::nullopt,
                                 .unavailable_reason = std::nullopt};
    const std::optional<std::string> origin = origin_of(upper_key(row.id));
    // An unknown origin leaves the endpoints empty; the reason below keeps them from being used.
    const std::string base = origin.value_or("");
    provider.endpoints = {base + std::string(row.read_path), base + std::string(row.read_write_path)};
    for (const RegionRow& region : kRegions) {
      if (region.provider != row.id) continue;
      const std::string region_origin = origin_of(region.key).value_or("");
      provider.regions.push_back({std::string(region.id), std::string(region.label), region_origin + "/mcp"});
    }
    const std::string missing = provider.name + " connections are not available in this Tavrin build.";
    if (!origin) provider.unavailable_reason = missing;
    if (row.id == "rerod" && (settings_.web_base_url.empty() || settings_.rerod_issuer.empty())) {
      provider.unavailable_reason = missing;
    }
    if (row.id == "slack" && !slack_client_id_) provider.unavailable_reason = std::string(kSlackUnavailable);
    providers_.push_back(std::move(provider));
  }
}

Result<const IntegrationProvider*> IntegrationCatalogue::provider(std::string_view id) const {
  for (const IntegrationProvider& provider : providers_) {
    if (provider.id.size() == id.size() && provider.id == id) return &provider;
  }
  return fail("Unsupported integration provider: " + std::string(id));
}

std::map<AuthMethod, std::string> IntegrationCatalogue::auth_unavailable_reasons(const IntegrationProvider& provider) const {
  std::map<AuthMethod, std::string> reasons;
  for (AuthMethod method : provider.auth_methods) {
    if (provider.id == "slack" && method == AuthMethod::OAuth && !slack_client_id_) {
      reasons.emplace(method, kSlackUnavailable);
    }
    if (provider.id == "monday" && method == AuthMethod::ApiKey) reasons.emplace(method, kMondayTokensUnavailable);
  }
  return reasons;
}

bool IntegrationCatalogue::is_offered(const IntegrationProvider& provider) const {
  if (provider.unavailable_reason || provider.auth_methods.empty()) return false;
  auto reasons = auth_unavailable_reasons(provider);
  return std::any_of(provider.auth_methods.begin(), provider.auth_methods.end(),
                     [&](AuthMethod method) { return !reasons.contains(method); });
}

namespace {

nlohmann::ordered_json info_json(const IntegrationCatalogue& catalogue, const IntegrationProvider& provider) {
  using nlohmann::ordered_json;
  ordered_json info;
  info["id"] = provider.id;
  info["name"] = provider.name;
  info["description"] = provider.description;
  info["docs_url"] = provider.docs_url;
  info["auth_methods"] = ordered_json::array();
  for (AuthMethod method : provider.auth_methods) info["auth_methods"].push_back(database::app::to_text(method));
  info["access_modes"] = ordered_json::array();
  for (AccessMode mode : provider.access_modes) info["access_modes"].push_back(database::app::to_text(mode));
  info["regions"] = ordered_json::array();
  for (const ProviderRegion& region : provider.regions) {
    info["regions"].push_back(ordered_json{{"id", region.id}, {"name", region.label}});
  }
  info["permission_labels"] = ordered_json::object();
  if (provider.read_write_label) info["permission_labels"]["read_write"] = *provider.read_write_label;
  info["availability_note"] = provider.availability_note ? ordered_json(*provider.availability_note) : ordered_json();
  info["auth_unavailable_reasons"] = ordered_json::object();
  for (AuthMethod method : provider.auth_methods) {
    auto reasons = catalogue.auth_unavailable_reasons(provider);
    if (auto found = reasons.find(method); found != reasons.end()) {
      info["auth_unavailable_reasons"][std::string(database::app::to_text(method))] = found->second;
    }
  }
  if (provider.unavailable_reason) info["unavailable_reason"] = *provider.unavailable_reason;
  return info;
}

}  // namespace

Result<nlohmann::ordered_json> IntegrationCatalogue::provider_info(std::string_view id) const {
  TAVRIN_ASSIGN_OR_RETURN(const IntegrationProvider* provider, this->provider(id));
  return info_json(*this, *provider);
}

nlohmann::ordered_json IntegrationCatalogue::listing() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const IntegrationProvider& provider : providers_) out.push_back(info_json(*this, provider));
  return out;
}

Result<std::string> IntegrationCatalogue::slack_client_id() const {
  if (!slack_client_id_) return fail(std::string(kSlackUnavailable));
  return *slack_client_id_;
}

Result<OAuthClientSetup> IntegrationCatalogue::oauth_client_setup(std::string_view id) const {
  TAVRIN_ASSIGN_OR_RETURN(const IntegrationProvider* provider, this->provider(id));
  if (!contains(provider->auth_methods, AuthMethod::OAuth)) {
    return fail("Unsupported authentication method for integration provider: " + provider->id);
  }
  if (id == "calendly") return DynamicRegistration{.use_localhost = true};
  if (id == "slack") {
    TAVRIN_ASSIGN_OR_RETURN(std::string client_id, slack_client_id());
    return FixedClient{.client_id = std::move(client_id), .callback_port = settings_.slack_callback_port};
  }
  if (id == "rerod") {
    return MetadataDocument{.document_url = trim_slashes_right(settings_.web_base_url) + "/oauth/rerod/client.json",
                            .redirect_path = "/oauth/rerod/callback",
                            .issuer = settings_.rerod_issuer};
  }
  return DynamicRegistration{.use_localhost = false};
}

bool IntegrationCatalogue::tool_within_access(std::string_view id, AccessMode mode, const nlohmann::json& tool) const {
  if (mode == AccessMode::ReadWrite) return true;
  auto provider = this->provider(id);
  if (provider && (*provider)->endpoint(AccessMode::Read) != (*provider)->endpoint(AccessMode::ReadWrite)) return true;
  if (!tool.is_object()) return false;
  auto annotations = tool.find("annotations");
  if (annotations == tool.end() || !annotations->is_object()) return false;
  auto hint = annotations->find("readOnlyHint");
  return hint != annotations->end() && hint->is_boolean() && hint->get<bool>();
}

Status IntegrationCatalogue::check_build_availability(std::string_view id, AuthMethod method) const {
  if (id == "slack" && method == AuthMethod::OAuth && !slack_client_id_) return fail(std::string(kSlackUnavailable));
  if (id == "monday" && method == AuthMethod::ApiKey) return fail(std::string(kMondayTokensUnavailable));
  // A provider this build has no origin for is refused before anything is contacted. Slack's own refusal is
  // only for OAuth (above): any other method of it goes on to the method check.
  if (auto provider = this->provider(id); id != "slack" && provider && (*provider)->unavailable_reason) {
    return fail(*(*provider)->unavailable_reason);
  }
  return {};
}

Result<std::string> IntegrationCatalogue::resolve_provider_endpoint(std::string_view id, AuthMethod method,
                                                                    AccessMode mode,
                                                                    const std::optional<std::string>& region) const {
  TAVRIN_ASSIGN_OR_RETURN(const IntegrationProvider* provider, this->provider(id));
  if (!contains(provider->auth_methods, method)) return fail("Unsupported authentication method for " + provider->name);
  if (!contains(provider->access_modes, mode)) return fail("Unsupported access mode for " + provider->name);
  if (!provider->regions.empty()) {
    if (!region) return fail("Choose the account's data region before connecting");
    for (const ProviderRegion& candidate : provider->regions) {
      if (candidate.id == *region) return candidate.endpoint;
    }
    return fail("Unsupported data region for this provider");
  }
  if (region) return fail("This provider does not support regional endpoints");
  return provider->endpoint(mode);
}

const IntegrationCatalogue& program_integration_catalogue() {
  static const IntegrationCatalogue catalogue(program_catalogue_settings());
  return catalogue;
}

}  // namespace tavrin::integrations::managed

namespace tavrin::integrations {

std::optional<std::string> usable_slack_client_id(const std::string& raw) {
  return managed::usable_slack_client_id(raw);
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
    const managed::IntegrationCatalogue& catalogue = managed::program_integration_catalogue();
    std::vector<ProviderListing> out;
    for (const managed::IntegrationProvider& provider : catalogue.providers()) {
      ProviderListing listing{provider.id, provider.name, {}, {}, provider.unavailable_reason};
      for (managed::AuthMethod method : provider.auth_methods) {
        listing.auth_methods.emplace_back(database::app::to_text(method));
      }
      for (auto& [method, reason] : catalogue.auth_unavailable_reasons(provider)) {
        listing.auth_unavailable_reasons.emplace(std::string(database::app::to_text(method)), reason);
      }
      out.push_back(std::move(listing));
    }
    return out;
  }();
  return listings;
}

}  // namespace tavrin::integrations
