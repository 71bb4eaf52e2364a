#include "database/app/settings_batch.hpp"

#include "database/connection.hpp"

namespace tavrin::database::app {

Status put_settings_batch(Connection& conn, std::span<const std::pair<std::string, std::string>> entries) {
  return with_immediate_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(
        auto stmt, c.prepare("INSERT INTO settings (key,value,updated_at) VALUES (?1,?2,unixepoch()) ON CONFLICT(key) "
                             "DO UPDATE SET value=excluded.value,updated_at=excluded.updated_at"));
    for (const auto& [key, value] : entries) {
      stmt.reset();
      stmt.clear_bindings();
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, key));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(2, value));
      TAVRIN_RETURN_IF_ERROR(stmt.run());
    }
    return {};
  });
}

}  // namespace tavrin::database::app
