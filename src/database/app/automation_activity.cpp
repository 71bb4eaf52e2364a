#include "database/app/automation_activity.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

nlohmann::ordered_json to_json(const AutomationActivity& activity) {
  constexpr auto kFields = TAVRIN_RECORD_FIELDS(task_id, title, task_exists, enabled, paused_at, last_run_at,
                                                last_run_status, last_error, attention_dismissed_at, total_runs);
  nlohmann::ordered_json json = record_json(activity, kFields);
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (const ScheduledRun& run : activity.runs) runs.push_back(to_json(run));
  json["runs"] = std::move(runs);
  return json;
}

std::string task_display_title(std::string_view title, std::string_view prompt) {
  std::string_view trimmed_title = trim_unicode_space(title);
  if (!trimmed_title.empty()) return std::string(trimmed_title);
  std::string_view body = trim_unicode_space(prompt);
  std::string_view line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_unicode_space(line);
  if (line.empty()) return "Scheduled task";
  // Cut at the 61st code point, counting UTF-8 lead bytes.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) continue;
    if (characters == 60) return std::string(line.substr(0, i)) + "\u2026";
    ++characters;
  }
  return std::string(line);
}

namespace {

// The reads see one state of the database; the transaction wrote nothing, so it ends in ROLLBACK.
template <class F>
auto with_read_transaction(Connection& conn, F&& body) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return R(std::unexpected(std::move(begun).error()));
  RollbackGuard guard(conn);
  R result = body(conn);
  if (conn.autocommit()) return result;
  if (auto ended = conn.exec("ROLLBACK"); !ended && result) return R(std::unexpected(std::move(ended).error()));
  return result;
}

}  // namespace

Result<std::vector<AutomationActivity>> list_scheduled_activity(Connection& conn) {
  return with_read_transaction(conn, [](Connection& c) -> Result<std::vector<AutomationActivity>> {
    TAVRIN_ASSIGN_OR_RETURN(
        auto groups,
        c.prepare("WITH ids AS (SELECT id FROM scheduled_tasks WHERE workflow_name IS NULL UNION SELECT task_id FROM "
                  "scheduled_task_runs WHERE workflow_name IS NULL) SELECT ids.id, t.id IS NOT NULL AS task_exists, "
                  "COALESCE(t.enabled, 0) AS enabled, t.title, t.prompt, t.paused_at, NULLIF((SELECT task_title FROM "
                  "scheduled_task_runs WHERE task_id=ids.id ORDER BY id DESC LIMIT 1), '') AS run_title, "
                  "t.last_run_at, t.last_run_status, t.last_error, t.attention_dismissed_at, (SELECT count(*) FROM "
                  "scheduled_task_runs WHERE task_id=ids.id) AS total_runs FROM ids LEFT JOIN scheduled_tasks t ON "
                  "t.id=ids.id WHERE EXISTS (SELECT 1 FROM scheduled_task_runs WHERE task_id=ids.id) OR t.last_error "
                  "IS NOT NULL"));
    TAVRIN_ASSIGN_OR_RETURN(auto activity, collect_rows<AutomationActivity>(groups, [](RowReader& row) {
                              AutomationActivity entry;
                              entry.task_id = row.text("id");
                              entry.task_exists = row.flag("task_exists");
                              entry.enabled = row.flag("enabled");
                              auto title = row.optional_text("title");
                              auto prompt = row.optional_text("prompt");
                              entry.paused_at = row.optional_int64("paused_at");
                              auto run_title = row.optional_text("run_title");
                              entry.last_run_at = row.optional_int64("last_run_at");
                              entry.last_run_status = row.optional_text("last_run_status");
                              entry.last_error = row.optional_text("last_error");
                              entry.attention_dismissed_at = row.optional_int64("attention_dismissed_at");
                              entry.total_runs = row.int64("total_runs");
                              entry.title = entry.task_exists
                                                ? task_display_title(title.value_or(""), prompt.value_or(""))
                                                : run_title.value_or("Scheduled task");
                              return entry;
                            }));
    TAVRIN_ASSIGN_OR_RETURN(
        auto runs,
        c.prepare(fmt::format("SELECT {} FROM scheduled_task_runs WHERE task_id=?1 AND (status IN "
                              "('running','deferred','approval') OR id IN (SELECT id FROM scheduled_task_runs WHERE "
                              "task_id=?1 AND status NOT IN ('running','deferred','approval') ORDER BY id DESC LIMIT "
                              "5)) ORDER BY id DESC",
                              kScheduledRunColumns)));
    for (AutomationActivity& entry : activity) {
      runs.reset();
      TAVRIN_RETURN_IF_ERROR(runs.bind(1, entry.task_id));
      TAVRIN_ASSIGN_OR_RETURN(entry.runs, collect_rows<ScheduledRun>(runs, map_scheduled_run));
    }
    return activity;
  });
}

Task<Result<std::vector<AutomationActivity>>> list_scheduled_activity(const AppDatabase& db) {
  co_return co_await db.call([](Connection& conn) { return list_scheduled_activity(conn); });
}

}  // namespace tavrin::database::app
