#include "integrations/managed/connections.hpp"

#include <algorithm>

#include <map>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "database/app/integration_actions.hpp"
#include "database/app/secrets.hpp"
#include "integrations/managed/attempts.hpp"

namespace tavrin::integrations::managed {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kUnavailable = "Credentials are unavailable. Reconnect to continue.";
constexpr std::string_view kMismatch = "Credentials do not match this connection. Reconnect to continue.";
constexpr std::string_view kDisabled =
    "This connection is disabled. Reconnect to replace its credentials, or Remove to delete it.";

bool matches_row(const StoredConnection& stored, const database::app::IntegrationConnectionRecord& row) {
  if (stored.provider_id != row.provider_id || stored.auth_method != row.auth_method ||
      stored.access_mode != row.access_mode || stored.region != row.region) {
    return false;
  }
  const bool api_key = std::holds_alternative<ApiKeyCredential>(stored.credential);
  return api_key == (row.auth_method == AuthMethod::ApiKey);
}

}  // namespace

std::string_view to_text(ConnectionStatus status) noexcept {
  switch (status) {
    case ConnectionStatus::unverified: return "unverified";
    case ConnectionStatus::ready: return "ready";
    case ConnectionStatus::disconnected: return "disconnected";
    case ConnectionStatus::needs_auth: return "needs_auth";
    case ConnectionStatus::unavailable: return "unavailable";
  }
  return "disconnected";
}

ordered_json connection_summary(const ConnectionEntry& entry) {
  const auto& record = entry.record;
  ordered_json out;
  out["id"] = record.id;
  out["provider_id"] = record.provider_id;
  out["label"] = record.label;
  out["auth_method"] = database::app::to_text(record.auth_method);
  out["access_mode"] = database::app::to_text(record.access_mode);
  out["region"] = record.region ? ordered_json(*record.region) : ordered_json();
  out["created_at"] = record.created_at;
  out["updated_at"] = record.updated_at;
  out["status"] = to_text(entry.status);
  out["tool_count"] = entry.tool_count;
  out["message"] = entry.message ? ordered_json(*entry.message) : ordered_json();
  return out;
}

Task<Result<std::vector<ConnectionEntry>>> load_saved_connections(database::app::AppDatabase db,
                                                                 const IntegrationCatalogue& catalogue, const Clock& clock) {
  const auto now = static_cast<std::int64_t>(unix_seconds(clock.system_now()));
  auto recovering = database::app::cancel_open_integration_actions(db, std::nullopt, now);
  Status recovered = co_await std::move(recovering);
  if (!recovered) co_return fail("Could not recover protected action records");
  auto reading_rows = database::app::load_integration_connections(db);
  TAVRIN_CO_ASSIGN_OR_RETURN(auto rows, co_await std::move(reading_rows));

  std::map<std::string, int> enabled_per_provider;
  for (const auto& row : rows) {
    if (row.credential_enabled && is_connection_id(row.id)) ++enabled_per_provider[row.provider_id];
  }
  database::storage::CredentialKeyRef key = db.secret_store()->credential_key();
  std::vector<ConnectionEntry> entries;
  bool told_unreadable_disabled = false;
  for (auto& row : rows) {
    if (!is_connection_id(row.id)) {
      print_stderr_line("Skipping integration metadata with an invalid connection ID");
      continue;
    }
    ConnectionEntry entry{.record = row};
    if (enabled_per_provider[row.provider_id] >= 2) {
      entry.provider_conflict = true;
      entries.push_back(std::move(entry));
      continue;
    }
    const std::string name = std::string(database::app::kIntegrationCredentialPrefix) + row.id;
    auto reading = db.call([key, name](database::Connection& c) { return database::app::get_secret(c, *key, name); });
    auto secret = co_await std::move(reading);
    if (!row.credential_enabled) {
      // A disabled row's document is only looked for; one that cannot be read counts as still stored,
      // so that one sealed value gone bad does not keep every integration command (Remove included) from
      // the service.
      if (!secret && !told_unreadable_disabled) {
        told_unreadable_disabled = true;
        print_stderr_line("A disabled integration connection's stored credential could not be read; it is listed as "
                    "disabled");
      }
      if (!secret || *secret) entry.message = std::string(kDisabled);
    } else if (!secret) {
      entry.message = std::string(kUnavailable);
    } else if (*secret) {
      auto stored = decode_stored_connection(**secret);
      if (stored && matches_row(*stored, row) &&
          check_close_scopes(catalogue, row.provider_id, row.access_mode, stored->credential)) {
        entry.credential = std::move(stored->credential);
        entry.status = ConnectionStatus::unverified;
        entry.message = std::string(kCheckingSavedConnection);
      } else {
        entry.message = std::string(kMismatch);
      }
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

Status check_close_scopes(const IntegrationCatalogue& catalogue, std::string_view provider_id, AccessMode mode,
                          const Credential& credential) {
  const auto* oauth = std::get_if<OAuthCredential>(&credential);
  if (provider_id != "close" || !oauth) return {};
  TAVRIN_ASSIGN_OR_RETURN(const IntegrationProvider* provider, catalogue.provider(provider_id));
  const std::vector<std::string>& allowed = provider->scopes_for(mode);
  for (const std::string& scope : oauth->credentials.granted_scopes) {
    if (std::find(allowed.begin(), allowed.end(), scope) == allowed.end()) {
      return fail("Close granted more access than selected. Revoke Tavrin in Close and reconnect with the requested "
                  "permissions.");
    }
  }
  return {};
}

}  // namespace tavrin::integrations::managed
