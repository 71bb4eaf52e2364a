#include "memory/radar/extraction/rescore.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/extraction/scoring.hpp"
#include "memory/radar/todos/store.hpp"
#include "memory/radar/todos/transaction.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using database::Connection;
using database::RowReader;

constexpr double kBaseWithoutConfidence = 0.5;
constexpr double kSameScore = 1e-9;

struct SuggestionRow {
  std::string id;
  std::string kind;
  std::optional<std::string> person_email;
  std::optional<double> confidence;
  std::optional<double> score;
  std::optional<std::string> hint;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_id;
  std::optional<std::string> thread_id;
};

std::string_view scored_kind(std::string_view kind) {
  for (std::string_view known : {"commitment", "ask", "bill", "deadline", "manual"}) {
    if (kind == known) return known;
  }
  return "ask";
}

Status run_update(Connection& conn, std::string_view sql, double score, const std::optional<std::string>& hint,
                  std::int64_t now_ms, const std::string& id, bool& changed) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(conn, sql, score, hint, now_ms, id));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t rows, conn.query_int64("SELECT changes()"));
  changed = rows > 0;
  return {};
}

}  // namespace

Result<RescoreCounts> apply_todo_rescore(Connection& conn, const LearningProfile& profile, std::int64_t now_ms) {
  using todos::Outcome;
  return todos::in_transaction<RescoreCounts>(conn, [&]() -> Result<Outcome<RescoreCounts>> {
    TAVRIN_ASSIGN_OR_RETURN(auto select,
                            conn.prepare("SELECT t.id, t.kind, t.person_email, t.confidence, t.score, t.hint, "
                                         "t.source_kind, t.source_id, t.thread_id FROM radar_todos t WHERE t.status = "
                                         "'suggested'"));
    TAVRIN_ASSIGN_OR_RETURN(auto rows, database::collect_rows<SuggestionRow>(select, [](RowReader& r) {
                              return SuggestionRow{r.text(0),          r.text(1),          r.optional_text(2),
                                                   r.optional_real(3), r.optional_real(4), r.optional_text(5),
                                                   r.optional_text(6), r.optional_text(7), r.optional_text(8)};
                            }));
    RescoreCounts counts;
    for (const SuggestionRow& row : rows) {
      std::optional<std::string> sender;
      if (row.source_kind == "message") {
        TAVRIN_ASSIGN_OR_RETURN(sender, todos::source_sender_email(conn, row.thread_id, row.source_id));
      }
      const TodoScore scored =
          score_todo(profile, scored_kind(row.kind), row.person_email, sender, row.confidence.value_or(kBaseWithoutConfidence));
      const std::optional<std::string> hint = todo_hint_json(scored.hints);
      bool changed = false;
      if (scored.score < kScoreThreshold) {
        TAVRIN_RETURN_IF_ERROR(run_update(conn,
                                          "UPDATE radar_todos SET status = 'expired', score = ?1, hint = ?2, updated_at "
                                          "= ?3, decided_at = ?3 WHERE id = ?4 AND status = 'suggested'",
                                          scored.score, hint, now_ms, row.id, changed));
        if (!changed) continue;
        TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(conn,
                                                         "INSERT INTO radar_todo_feedback (todo_id, action, reason, "
                                                         "at) VALUES (?1, 'expire', 'learned', ?2)",
                                                         row.id, now_ms));
        // An expiry rewrote the row too: the interface hears of it as a changed to-do.
        ++counts.updated;
        ++counts.expired;
        continue;
      }
      if (row.score && std::abs(*row.score - scored.score) <= kSameScore && row.hint == hint) continue;
      TAVRIN_RETURN_IF_ERROR(run_update(
          conn, "UPDATE radar_todos SET score = ?1, hint = ?2, updated_at = ?3 WHERE id = ?4 AND status = 'suggested'",
          scored.score, hint, now_ms, row.id, changed));
      if (changed) ++counts.updated;
    }
    return Outcome<RescoreCounts>{counts};
  });
}

Task<void> rescore_todo_suggestions(const RescoreServices& services, std::uint32_t added, std::uint32_t updated) {
  const todos::RadarOperationAnalytics analytics = todos::radar_operation_analytics("system", services.analytics);
  const tavrin::Clock& clock = services.clock ? *services.clock : real_clock();
  const auto now_ms = static_cast<std::int64_t>(unix_millis(clock.system_now()));

  // The closures are named before they are awaited: GCC 12 destroys a lambda's init-captures twice when
  // the lambda is a temporary inside a co_await expression.
  auto load = [now_ms](Connection& c) { return load_learning_profile(c, now_ms); };
  Result<LearningProfile> profile = co_await services.db.call(std::move(load));
  Result<RescoreCounts> counts = std::unexpected(Error(""));
  if (profile) {
    auto apply = [profile = std::move(*profile), now_ms](Connection& c) { return apply_todo_rescore(c, profile, now_ms); };
    counts = co_await services.db.call(std::move(apply));
  } else {
    counts = std::unexpected(std::move(profile).error());
  }
  if (!counts) {
    print_stderr_line("radar to-do rescore: " + counts.error().what());
    todos::emit_todos_changed(services.app, added, updated);
    co_return;
  }
  if (counts->expired > 0) {
    nlohmann::json properties = nlohmann::json::object();
    properties["reason"] = "learned";
    properties["count"] = counts->expired;
    analytics.capture_radar_event_if_current("radar_items_expired", std::move(properties));
  }
  todos::emit_todos_changed(services.app, added, updated + counts->updated);
}

}  // namespace tavrin::memory::radar::extraction
