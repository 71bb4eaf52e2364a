#include "database/vault/digest_cursor.hpp"

#include "database/connection.hpp"

namespace tavrin::database::vault {

Result<std::string> get_digest_cursor(Connection& conn) {
  return conn.query_text("SELECT last_ts FROM digest_cursor WHERE id = 1");
}

Result<std::int64_t> set_digest_cursor(Connection& conn, std::string_view last_ts) {
  TAVRIN_ASSIGN_OR_RETURN(Statement statement,
                          conn.prepare("UPDATE digest_cursor SET last_ts = ?1, updated_at = datetime('now') WHERE id = 1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, last_ts));
  TAVRIN_RETURN_IF_ERROR(statement.run());
  return conn.changes();
}

Result<std::int64_t> reset_digest_cursor(Connection& conn) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("UPDATE digest_cursor SET last_ts = '1970-01-01T00:00:00Z' WHERE id = 1"));
  return conn.changes();
}

}  // namespace tavrin::database::vault
