// Saved managed integration connections (`integration_connections`): which provider, under which
// label, how it authenticates, whether it may write, in which catalogue region, and whether its stored
// credential (secret "integrations.connection." + id) may be used. Metadata only; the credential lives
// in the secret store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/secrets.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

enum class AuthMethod { OAuth, ApiKey };      // "oauth", "api_key"
enum class AccessMode { Read, ReadWrite };    // "read", "read_write"
std::string_view to_text(AuthMethod method) noexcept;
std::string_view to_text(AccessMode mode) noexcept;
std::optional<AuthMethod> parse_auth_method(std::string_view text) noexcept;
std::optional<AccessMode> parse_access_mode(std::string_view text) noexcept;

struct IntegrationConnectionRecord {
  std::string id;  // a current id is 32 hexadecimal characters
  std::string provider_id;
  std::string label;
  AuthMethod auth_method = AuthMethod::OAuth;
  AccessMode access_mode = AccessMode::Read;
  std::string created_at;  // text chosen by the writer, ordered as text
  std::string updated_at;
  std::optional<std::string> region;  // a catalogue region id, never an endpoint
  bool credential_enabled = true;

  friend bool operator==(const IntegrationConnectionRecord&, const IntegrationConnectionRecord&) = default;
};

inline constexpr std::string_view kIntegrationCredentialPrefix = "integrations.connection.";

// Every record, by `created_at` then id. One row that does not map fails the whole read.
[[nodiscard]] Result<std::vector<IntegrationConnectionRecord>> load_integration_connections(Connection& conn);
[[nodiscard]] Task<Result<std::vector<IntegrationConnectionRecord>>> load_integration_connections(const AppDatabase& db);

// True when a row was deleted. The credential is not touched.
[[nodiscard]] Task<Result<bool>> delete_integration_connection(const AppDatabase& db, std::string id);

// An unknown id changes nothing and succeeds.
[[nodiscard]] Task<Status> set_connection_credential_enabled(const AppDatabase& db, std::string id, bool enabled);

// Disables every enabled connection of the provider.
[[nodiscard]] Task<Status> disable_provider_credentials(const AppDatabase& db, std::string provider_id);

// The save of a connection with its credential, one "BEGIN IMMEDIATE" transaction: a first save
// inserts the row only while the provider has no connection with a current id; then the upsert (which
// leaves a row of another provider alone) must change exactly one row; then the credential is sealed
// under "integrations.connection." + id. False, with everything rolled back, when nothing was saved.
// The record's `credential_enabled` is ignored: a saved connection is enabled.
[[nodiscard]] Result<bool> save_integration_connection(Connection& conn, const CredentialKey& key,
                                                       const IntegrationConnectionRecord& record, bool first_save,
                                                       std::string_view credential);

}  // namespace tavrin::database::app
