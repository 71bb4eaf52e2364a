// The Radar to-do steps behind the desktop commands and the memory bridge's to-do route: list, create,
// edit and review to-dos, the sender preferences, the learned settings, the review history and its
// corrections, and the check for new suggestions. Each step awaits its memory database calls, then
// reports analytics, appends the raw-log line and tells the interface that the to-dos changed.
//
//   TodoServices services{.db = runtime.db, .raw_log_dir = raw_logs_dir(runtime.root), .app = app};
//   auto created = co_await run_todo_action(services, {.action = "create", .title = "Pay rent"}, "user");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/radar/todos/actions.hpp"
#include "memory/radar/todos/effects.hpp"
#include "memory/radar/todos/learning.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::radar::todos {

// Re-scores the open suggestions after a review change and announces "radar:todos-changed" with the
// counts it is given plus what it changed.
using RescoreSuggestions = std::function<Task<void>(std::uint32_t added, std::uint32_t updated)>;

struct TodoServices {
  database::vault::Db db;
  std::filesystem::path raw_log_dir = {};                 // the vault's raw/logs
  std::optional<platform::framework::AppHandle> app = {};  // interface events; none: no events
  AnalyticsSink analytics = {};                           // empty: no analytics
  // The Google account counters answers carry and decisions are checked against; none: 0 and 0.
  std::shared_ptr<const integrations::google::GoogleServiceGenerations> accounts = {};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // Empty: the change is announced as it is, nothing re-scored.
  RescoreSuggestions rescore = {};

  std::int64_t now_ms() const;
};

// The re-scoring of the program: a fresh learning profile over the open suggestions, then the event.
[[nodiscard]] RescoreSuggestions program_rescore(database::vault::Db db, std::optional<platform::framework::AppHandle> app,
                                                 AnalyticsSink analytics);

// The text a failed step answers: a refusal of the store as it is, a refusal raised inside a
// transaction as "sqlite call: Invalid parameter name: <sentence>", any other failure as the memory
// database call shows it.
[[nodiscard]] std::string todo_failure_text(const Error& error);

// Creates, edits or reviews one to-do for `actor` ("user" or "agent").
[[nodiscard]] Task<Result<TodoActionOutcome>> run_todo_action(const TodoServices& services, TodoAction request,
                                                              std::string actor);
// What follows a stored action: analytics, the raw-log line, then the re-scoring (create and reviews)
// or the bare announcement (edits).
[[nodiscard]] Task<void> finish_todo_action(const TodoServices& services, const RadarOperationAnalytics& analytics,
                                            const TodoAction& request, const TodoActionOutcome& outcome);

// The triage answer: the to-do's 24 keys, then mutedSenderEmail and mutedFeedbackId; null without a to-do.
[[nodiscard]] nlohmann::ordered_json triage_answer(const TodoActionOutcome& outcome);

// {"todos": [...]} of `statuses` (absent: suggested and accepted; unknown names dropped), `limit`
// (absent: 200) kept within 1..500.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> list_todos_answer(const TodoServices& services,
                                                                     std::optional<std::vector<std::string>> statuses,
                                                                     std::optional<std::uint32_t> limit);

[[nodiscard]] Task<Result<nlohmann::ordered_json>> sender_preferences_answer(const TodoServices& services);
[[nodiscard]] Task<Status> update_sender_preference(const TodoServices& services, std::string sender_email,
                                                    std::optional<std::string> mode,
                                                    std::optional<std::string> previous_email, AccountEpochs epochs);
[[nodiscard]] Task<Status> undo_review_mute(const TodoServices& services, std::int64_t feedback_id);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> todo_settings_answer(const TodoServices& services);
[[nodiscard]] Task<Result<nlohmann::ordered_json>> review_history_answer(const TodoServices& services,
                                                                         std::uint32_t days, bool include_accepted,
                                                                         std::string search,
                                                                         std::optional<RadarFeedbackCursor> cursor);
// `correction` is {id, revision, feedback, gmailEpoch, calendarEpoch}, already checked for its types.
[[nodiscard]] Task<Status> correct_review(const TodoServices& services, const nlohmann::json& correction);
// `previous` is {ids, gmailEpoch, calendarEpoch} or none.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> check_snapshot_answer(const TodoServices& services,
                                                                         std::optional<nlohmann::json> previous);

}  // namespace tavrin::memory::radar::todos
