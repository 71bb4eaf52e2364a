#include "database/app/secrets.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "database/connection.hpp"

namespace tavrin::database::app {

Result<std::shared_ptr<SecretStoreState>> init_secret_store(Connection& conn) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("PRAGMA secure_delete=ON"));
  return std::make_shared<SecretStoreState>();
}

Status checkpoint_or_busy(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  TAVRIN_ASSIGN_OR_RETURN(auto busy, stmt.query_int64());
  if (busy != 0) return fail("credential cleanup checkpoint is busy", fmt::format("sqlite:{}", SQLITE_BUSY));
  return {};
}

namespace {
Result<bool> secret_cleanup_pending(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT cleanup_pending FROM secret_encryption WHERE id=1"));
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return false;
  TAVRIN_ASSIGN_OR_RETURN(auto pending, stmt.get_int64(0));
  return pending != 0;
}
}  // namespace

Status finish_credential_cleanup(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(bool pending, secret_cleanup_pending(conn));
  if (!pending) return {};
  TAVRIN_RETURN_IF_ERROR(checkpoint_or_busy(conn));
  TAVRIN_RETURN_IF_ERROR(conn.exec("VACUUM"));
  TAVRIN_RETURN_IF_ERROR(checkpoint_or_busy(conn));
  return conn.exec("UPDATE secret_encryption SET cleanup_pending=0 WHERE id=1");
}

}  // namespace tavrin::database::app
