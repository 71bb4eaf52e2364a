#include "database/app/scheduled/example_receipts.hpp"

#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app::scheduled {

Result<std::vector<std::string>> pending_example_ids(database::Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt,
                          conn.prepare("SELECT r.example_id FROM automation_example_receipts r JOIN scheduled_tasks t "
                                       "ON t.example_id=r.example_id WHERE r.announced_at IS NULL ORDER BY r.example_id"));
  return database::collect_rows<std::string>(stmt, [](database::RowReader& row) { return row.text("example_id"); });
}

}  // namespace tavrin::database::app::scheduled
