// The built-in catalogue of managed integration providers: what each is called, how the user may sign in
// to it, which access levels it offers, the remote MCP endpoint and OAuth scopes of each level, its data
// regions, how the program identifies itself to its authorization server, and the listing the settings
// page shows. The start checks of a connection (start input, build availability, endpoint resolution)
// read it too.
//
//   const IntegrationCatalogue& catalogue = program_integration_catalogue();
//   auto endpoint = catalogue.resolve_provider_endpoint("linear", AuthMethod::OAuth, AccessMode::Read, {});
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "database/app/integrations.hpp"

namespace tavrin::integrations::managed {

using database::app::AccessMode;
using database::app::AuthMethod;

struct ProviderRegion {
  std::string id;
  std::string label;
  std::string endpoint;
};

struct DynamicRegistration {
  bool use_localhost = false;
};
// The port registered with the provider for the client's redirect URI.
inline constexpr std::uint16_t kSlackCallbackPort = 42817;
struct FixedClient {
  std::string client_id;
  std::uint16_t callback_port = kSlackCallbackPort;
};
struct MetadataDocument {
  std::string document_url;
  std::string redirect_path;
  std::string issuer;
};
using OAuthClientSetup = std::variant<DynamicRegistration, FixedClient, MetadataDocument>;

struct IntegrationProvider {
  std::string id;
  std::string name;
  std::string description;
  std::string docs_url;
  std::vector<AuthMethod> auth_methods;
  std::vector<AccessMode> access_modes;
  std::array<std::string, 2> endpoints;               // by access mode: read, read_write
  std::array<std::vector<std::string>, 2> scopes;     // by access mode: read, read_write
  std::vector<ProviderRegion> regions;
  std::optional<std::string> read_write_label;        // permission label of read_write
  std::optional<std::string> availability_note;
  // Why this build cannot connect the provider at all (no known MCP origin, no usable client identity).
  std::optional<std::string> unavailable_reason;

  const std::string& endpoint(AccessMode mode) const { return endpoints[mode == AccessMode::Read ? 0 : 1]; }
  const std::vector<std::string>& scopes_for(AccessMode mode) const { return scopes[mode == AccessMode::Read ? 0 : 1]; }
};

// Where this build reaches the providers. `origins` maps an upper-case provider id, or id + "_" + region
// id for a region other than US ("MIXPANEL_EU"), to an HTTPS origin; an id without an origin cannot be
// connected in this build.
struct CatalogueSettings {
  std::map<std::string, std::string> origins;
  std::string slack_client_id;
  std::uint16_t slack_callback_port = kSlackCallbackPort;
  std::string web_base_url;  // the maker's web host, publishing the Rerod client document
  std::string rerod_issuer;
};

// The build's published origins, each replaced by TAVRIN_MCP_ORIGIN_<ID> when set; the Slack client of
// the build (TAVRIN_SLACK_CLIENT_ID in the environment overrides it) and its callback port (42817, or
// TAVRIN_SLACK_CALLBACK_PORT when that is a port number, for a client registered with another),
// TAVRIN_WEB_BASE_URL and TAVRIN_REROD_ISSUER.
CatalogueSettings program_catalogue_settings();

// Trims `raw` and accepts "<digits>.<digits>".
std::optional<std::string> usable_slack_client_id(std::string_view raw);

class IntegrationCatalogue {
 public:
  explicit IntegrationCatalogue(CatalogueSettings settings);

  // The 20 records in catalogue order.
  const std::vector<IntegrationProvider>& providers() const { return providers_; }
  // Byte-for-byte id match; "Unsupported integration provider: <id>" otherwise.
  [[nodiscard]] Result<const IntegrationProvider*> provider(std::string_view id) const;
  // The listing entry of one provider, and the whole listing as `list_integration_providers` answers it.
  [[nodiscard]] Result<nlohmann::ordered_json> provider_info(std::string_view id) const;
  nlohmann::ordered_json listing() const;
  // Named to the agent as connectable.
  bool is_offered(const IntegrationProvider& provider) const;

  [[nodiscard]] Result<std::string> slack_client_id() const;
  [[nodiscard]] Result<OAuthClientSetup> oauth_client_setup(std::string_view id) const;
  // Whether a remote tool stays in a connection's list under `mode`.
  bool tool_within_access(std::string_view id, AccessMode mode, const nlohmann::json& tool) const;

  // Start checks, in the order a start runs them.
  [[nodiscard]] Status check_build_availability(std::string_view id, AuthMethod method) const;
  [[nodiscard]] Result<std::string> resolve_provider_endpoint(std::string_view id, AuthMethod method, AccessMode mode,
                                                              const std::optional<std::string>& region) const;
  // The reasons an offered auth method cannot be used in this build.
  std::map<AuthMethod, std::string> auth_unavailable_reasons(const IntegrationProvider& provider) const;

 private:
  CatalogueSettings settings_;
  std::optional<std::string> slack_client_id_;
  std::vector<IntegrationProvider> providers_;
};

// The process's catalogue, built once from program_catalogue_settings().
const IntegrationCatalogue& program_integration_catalogue();

}  // namespace tavrin::integrations::managed

// The agent-facing view of the catalogue.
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
