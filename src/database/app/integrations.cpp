#include "database/app/integrations.hpp"

#include <fmt/format.h>

#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace integrations_detail {

Error conversion_error(int index, std::string_view what, std::string_view text) {
  return Error(fmt::format("Conversion error from type Text at index: {}, {}: {}", index, what, text));
}

Result<IntegrationConnectionRecord> map_connection(const Statement& row) {
  IntegrationConnectionRecord record;
  std::string auth;
  TAVRIN_RETURN_IF_ERROR(read_columns(row, 0, record.id, record.provider_id, record.label, auth));
  auto method = parse_auth_method(auth);
  if (!method) return fail(conversion_error(3, "invalid auth method", auth));
  record.auth_method = *method;
  TAVRIN_ASSIGN_OR_RETURN(std::string access, row.get_text(4));
  auto mode = parse_access_mode(access);
  if (!mode) return fail(conversion_error(4, "invalid access mode", access));
  record.access_mode = *mode;
  std::int64_t enabled = 0;
  TAVRIN_RETURN_IF_ERROR(read_columns(row, 5, record.created_at, record.updated_at, record.region, enabled));
  record.credential_enabled = enabled != 0;
  return record;
}

}  // namespace integrations_detail

using namespace integrations_detail;

std::string_view to_text(AuthMethod method) noexcept { return method == AuthMethod::OAuth ? "oauth" : "api_key"; }
std::string_view to_text(AccessMode mode) noexcept { return mode == AccessMode::Read ? "read" : "read_write"; }

std::optional<AuthMethod> parse_auth_method(std::string_view text) noexcept {
  if (text == "oauth") return AuthMethod::OAuth;
  if (text == "api_key") return AuthMethod::ApiKey;
  return std::nullopt;
}

std::optional<AccessMode> parse_access_mode(std::string_view text) noexcept {
  if (text == "read") return AccessMode::Read;
  if (text == "read_write") return AccessMode::ReadWrite;
  return std::nullopt;
}

Result<std::vector<IntegrationConnectionRecord>> load_integration_connections(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id, provider_id, label, auth_method, access_mode, created_at, "
                                                  "updated_at, region, credential_enabled FROM integration_connections "
                                                  "ORDER BY created_at ASC, id ASC"));
  return collect_rows<IntegrationConnectionRecord>(stmt, map_connection);
}

Task<Result<std::vector<IntegrationConnectionRecord>>> load_integration_connections(const AppDatabase& db) {
  return db.call([](Connection& c) { return load_integration_connections(c); });
}

Task<Result<bool>> delete_integration_connection(const AppDatabase& db, std::string id) {
  return db.call([id = std::move(id)](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t changed, run_bound(c, "DELETE FROM integration_connections WHERE id=?1", id));
    return changed > 0;
  });
}

Task<Status> set_connection_credential_enabled(const AppDatabase& db, std::string id, bool enabled) {
  return db.call([id = std::move(id), enabled](Connection& c) {
    return exec_bound(c, "UPDATE integration_connections SET credential_enabled=?2 WHERE id=?1", id,
                      std::int64_t{enabled ? 1 : 0});
  });
}

Task<Status> disable_provider_credentials(const AppDatabase& db, std::string provider_id) {
  return db.call([provider_id = std::move(provider_id)](Connection& c) {
    return exec_bound(c,
                      "UPDATE integration_connections SET credential_enabled=0 WHERE provider_id=?1 AND "
                      "credential_enabled=1",
                      provider_id);
  });
}

Result<bool> save_integration_connection(Connection& conn, const CredentialKey& key,
                                         const IntegrationConnectionRecord& record, bool first_save,
                                         std::string_view credential) {
  // The transaction must not commit when nothing was saved, so it is run by hand here.
  TAVRIN_RETURN_IF_ERROR(conn.exec("BEGIN IMMEDIATE"));
  RollbackGuard guard(conn);
  auto body = [&]() -> Result<bool> {
    const std::string_view auth = to_text(record.auth_method);
    const std::string_view access = to_text(record.access_mode);
    if (first_save) {
      TAVRIN_ASSIGN_OR_RETURN(
          std::int64_t inserted,
          run_bound(conn,
                    "INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, "
                    "created_at, updated_at, region, credential_enabled) SELECT ?1,?2,?3,?4,?5,?6,?7,?8,0 WHERE NOT "
                    "EXISTS (SELECT 1 FROM integration_connections WHERE provider_id=?2 AND length(id)=32 AND "
                    "length(CAST(id AS BLOB))=32 AND id NOT GLOB '*[^0-9a-fA-F]*')",
                    record.id, record.provider_id, record.label, auth, access, record.created_at, record.updated_at,
                    record.region));
      if (inserted != 1) return false;
    }
    TAVRIN_ASSIGN_OR_RETURN(
        std::int64_t upserted,
        run_bound(conn,
                  "INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, created_at, "
                  "updated_at, region, credential_enabled) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(id) DO "
                  "UPDATE SET label=excluded.label, auth_method=excluded.auth_method, "
                  "access_mode=excluded.access_mode, updated_at=excluded.updated_at, region=excluded.region, "
                  "credential_enabled=excluded.credential_enabled WHERE "
                  "integration_connections.provider_id=excluded.provider_id",
                  record.id, record.provider_id, record.label, auth, access, record.created_at, record.updated_at,
                  record.region, std::int64_t{1}));
    if (upserted != 1) return false;
    TAVRIN_RETURN_IF_ERROR(put_secret(conn, key, std::string(kIntegrationCredentialPrefix) + record.id, credential));
    return true;
  };
  Result<bool> saved = body();
  Status committed;
  if (saved && *saved) committed = conn.exec("COMMIT");
  if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
  if (!saved) return saved;
  TAVRIN_RETURN_IF_ERROR(committed);
  return *saved;
}

}  // namespace tavrin::database::app
