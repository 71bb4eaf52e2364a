#include "memory/radar/todos/store.hpp"

namespace tavrin::memory::radar::todos {

Status insert_manual_todo(database::Connection& conn, std::string_view id, std::string_view title,
                          std::optional<std::int64_t> due_at, std::int64_t now_ms) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto statement,
      conn.prepare("INSERT INTO radar_todos (id, title, kind, status, due_at, due_all_day, due_inferred, created_at, "
                   "updated_at, decided_at) VALUES (?1, ?2, 'manual', 'accepted', ?3, 1, 0, ?4, ?4, ?4)"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, id));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, title));
  TAVRIN_RETURN_IF_ERROR(statement.bind(3, due_at));
  TAVRIN_RETURN_IF_ERROR(statement.bind(4, now_ms));
  return statement.run();
}

}  // namespace tavrin::memory::radar::todos
