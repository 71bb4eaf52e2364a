#include "memory/radar/todos/commands.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/rescore.hpp"
#include "memory/vault/raw_log.hpp"

namespace tavrin::memory::radar::todos {
namespace {

using database::Connection;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kDayMs = 86'400'000;

Error failure(std::string text) { return Error(std::move(text)); }

Task<void> rescore_or_announce(const TodoServices& services, std::uint32_t added, std::uint32_t updated) {
  if (services.rescore) {
    co_await services.rescore(added, updated);
  } else {
    emit_todos_changed(services.app, added, updated);
  }
}

}  // namespace

std::int64_t TodoServices::now_ms() const { return static_cast<std::int64_t>(unix_millis(clock->system_now())); }

namespace {

Task<void> rescore_with(std::shared_ptr<const extraction::RescoreServices> services, std::uint32_t added,
                        std::uint32_t updated) {
  co_await extraction::rescore_todo_suggestions(*services, added, updated);
}

}  // namespace

RescoreSuggestions program_rescore(database::vault::Db db, std::optional<platform::framework::AppHandle> app,
                                   AnalyticsSink analytics) {
  auto services = std::make_shared<const extraction::RescoreServices>(
      extraction::RescoreServices{.db = std::move(db), .app = std::move(app), .analytics = std::move(analytics),
                                  .clock = shared_real_clock()});
  // Not a coroutine lambda: the call's frame keeps its own reference to the services, whatever becomes of
  // the function object while it runs.
  return [services](std::uint32_t added, std::uint32_t updated) {
    return rescore_with(services, added, updated);
  };
}

std::string todo_failure_text(const Error& error) {
  if (is_todo_refusal(error)) return error.message();
  if (auto refusal = refusal_text(error)) return "sqlite call: Invalid parameter name: " + *refusal;
  return database::vault::map_memory_db_call_error(error).what();
}

Task<Result<TodoActionOutcome>> run_todo_action(const TodoServices& services, TodoAction request, std::string actor) {
  RadarOperationAnalytics analytics = radar_operation_analytics(std::move(actor), services.analytics);
  const std::int64_t now = services.now_ms();
  auto unit = [request, now, id = new_uuid_v4()](Connection& c) { return apply_todo_action(c, request, now, id); };
  // The to-do, its review and what Radar learns from it live only in the index: a quit drains them.
  std::string kept = "Radar to-do " + request.action;
  if (request.id) kept += " of " + *request.id;
  if (request.reason) kept += " (" + *request.reason + ")";
  auto applied = co_await services.db.connection().call_kept(std::move(kept), std::move(unit));
  if (!applied) co_return std::unexpected(failure(todo_failure_text(applied.error())));
  co_await finish_todo_action(services, analytics, request, *applied);
  co_return std::move(*applied);
}

Task<void> finish_todo_action(const TodoServices& services, const RadarOperationAnalytics& analytics,
                              const TodoAction& request, const TodoActionOutcome& outcome) {
  report_todo_action(analytics, request, outcome, services.raw_log_dir, services.now_ms() * 1'000'000);
  if (request.action == "update") {
    emit_todos_changed(services.app, 0, 1);
  } else {
    co_await rescore_or_announce(services, request.action == "create" ? 1 : 0, request.action == "create" ? 0 : 1);
  }
}

ordered_json triage_answer(const TodoActionOutcome& outcome) {
  if (!outcome.todo) return nullptr;
  ordered_json answer = todo_json(*outcome.todo);
  answer["mutedSenderEmail"] = outcome.muted_sender ? ordered_json(*outcome.muted_sender) : ordered_json(nullptr);
  answer["mutedFeedbackId"] = outcome.muted_feedback_id ? ordered_json(*outcome.muted_feedback_id) : ordered_json(nullptr);
  return answer;
}

Task<Result<ordered_json>> list_todos_answer(const TodoServices& services,
                                             std::optional<std::vector<std::string>> statuses,
                                             std::optional<std::uint32_t> limit) {
  std::vector<std::string> kept;
  if (!statuses) {
    kept = {"suggested", "accepted"};
  } else {
    for (std::string& status : *statuses) {
      if (std::ranges::find(kTodoStatuses, status) != std::end(kTodoStatuses)) kept.push_back(std::move(status));
    }
  }
  const std::uint32_t capped = std::clamp<std::uint32_t>(limit.value_or(200), 1, 500);
  auto unit = [kept = std::move(kept), capped](Connection& c) { return list_radar_todos(c, kept, capped); };
  auto listed = co_await services.db.call(std::move(unit));
  if (!listed) co_return std::unexpected(failure(listed.error().what()));
  ordered_json answer;
  answer["todos"] = ordered_json::array();
  for (const json& todo : *listed) answer["todos"].push_back(todo_json(todo));
  co_return answer;
}

Task<Result<ordered_json>> sender_preferences_answer(const TodoServices& services) {
  const AccountEpochs epochs = account_epochs(services.accounts.get());
  auto unit = [now = services.now_ms(), accounts = services.accounts](Connection& c) -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(auto preferences, list_sender_preferences(c));
    TAVRIN_ASSIGN_OR_RETURN(extraction::LearningProfile profile, extraction::load_learning_profile(c, now));
    std::vector<LearnedSender> learned;
    for (const auto& [email, entry] : profile.senders) {  // the map keeps them in byte order
      if (auto effect = extraction::learned_sender_preference(profile, entry)) {
        learned.push_back(LearnedSender{effect->email, effect->accepted, effect->dismissed, effect->effect});
      }
    }
    return sender_preferences_json(preferences, learned, account_epochs(accounts.get()));
  };
  auto read = co_await services.db.call(std::move(unit));
  if (!read) co_return std::unexpected(failure(read.error().what()));
  if (account_epochs(services.accounts.get()) != epochs) co_return std::unexpected(failure(std::string(kPreferencesAccountChanged)));
  co_return ordered_json::parse(*read);
}

Task<Status> update_sender_preference(const TodoServices& services, std::string sender_email,
                                      std::optional<std::string> mode, std::optional<std::string> previous_email,
                                      AccountEpochs epochs) {
  if (mode && *mode != "mute" && *mode != "normal") co_return std::unexpected(failure("Unknown sender preference"));
  auto sender = normalize_sender_email(sender_email);
  if (!sender) co_return std::unexpected(sender.error());
  std::optional<std::string> previous;
  if (previous_email) {
    auto checked = normalize_sender_email(*previous_email);
    if (!checked) co_return std::unexpected(checked.error());
    previous = std::move(*checked);
  }
  RadarOperationAnalytics analytics = radar_operation_analytics("user", services.analytics);
  auto unit = [sender = *sender, mode, previous, epochs, accounts = services.accounts,
               now = services.now_ms()](Connection& c) {
    return set_sender_preference(c, sender, mode ? std::optional<std::string_view>(*mode) : std::nullopt,
                                 previous ? std::optional<std::string_view>(*previous) : std::nullopt, epochs,
                                 accounts.get(), now);
  };
  std::string kept = "Radar sender preference " + std::string(mode ? *mode : "cleared") + " for " + *sender;
  auto dismissed = co_await services.db.connection().call_kept(std::move(kept), std::move(unit));
  if (!dismissed) co_return std::unexpected(failure(todo_failure_text(dismissed.error())));
  analytics.capture_radar_item_action(*dismissed, "dismiss", "never_from_sender");
  co_await rescore_or_announce(services, 0, 0);
  co_return Status{};
}

Task<Status> undo_review_mute(const TodoServices& services, std::int64_t feedback_id) {
  RadarOperationAnalytics analytics = radar_operation_analytics("user", services.analytics);
  auto unit = [feedback_id, now = services.now_ms()](Connection& c) {
    return undo_review_sender_mute(c, feedback_id, now);
  };
  std::string kept = "Radar undo of the sender mute of review " + std::to_string(feedback_id);
  auto undone = co_await services.db.connection().call_kept(std::move(kept), std::move(unit));
  if (!undone) co_return std::unexpected(failure(todo_failure_text(undone.error())));
  if (!*undone) co_return std::unexpected(failure("This review already changed; refresh Radar and try again"));
  const std::string todo_id = (*undone)->todo_id;
  auto read = [todo_id](Connection& c) { return get_todo(c, todo_id); };
  auto reviewed = co_await services.db.call(std::move(read));
  if (reviewed && *reviewed) {
    analytics.capture_todo_action_event("radar_item_action", **reviewed, "undo", std::nullopt, false);
    log_todo_action(services.raw_log_dir, "undo_dismiss", **reviewed, services.now_ms() * 1'000'000);
  }
  analytics.capture_radar_item_action((*undone)->reopened, "undo", std::nullopt);
  co_await rescore_or_announce(services, 0, 1);
  co_return Status{};
}

Task<Result<ordered_json>> todo_settings_answer(const TodoServices& services) {
  auto unit = [now = services.now_ms()](Connection& c) { return extraction::load_learning_profile(c, now); };
  auto profile = co_await services.db.call(std::move(unit));
  if (!profile) co_return std::unexpected(failure(profile.error().what()));
  std::uint32_t skips = 0;
  for (const auto& [email, entry] : profile->senders) {
    if (entry.accepted == 0 && entry.dismissed > 2) ++skips;
  }
  ordered_json answer;
  answer["decisions"] = profile->accepted_total + profile->dismissed_total;
  answer["accepted"] = profile->accepted_total;
  answer["dismissed"] = profile->dismissed_total;
  answer["mutedSenders"] = static_cast<std::uint32_t>(profile->muted.size());
  answer["learnedSkips"] = skips;
  co_return answer;
}

Task<Result<ordered_json>> review_history_answer(const TodoServices& services, std::uint32_t days,
                                                 bool include_accepted, std::string search,
                                                 std::optional<RadarFeedbackCursor> cursor) {
  const std::int64_t now = services.now_ms();
  if (days != 30 && days != 90) co_return std::unexpected(failure("Choose 30 or 90 days"));
  const AccountEpochs epochs = account_epochs(services.accounts.get());
  auto unit = [since = now - std::int64_t{days} * kDayMs, include_accepted, cursor,
               search = unicode_lowercase(trim_unicode_space(search), true)](Connection& c) {
    return select_review_history(c, since, include_accepted, cursor, search);
  };
  auto rows = co_await services.db.call(std::move(unit));
  if (!rows) co_return std::unexpected(failure(rows.error().what()));
  if (account_epochs(services.accounts.get()) != epochs) co_return std::unexpected(failure(std::string(kHistoryAccountChanged)));
  co_return ordered_json::parse(review_history_page_json(*rows, epochs));
}

Task<Status> correct_review(const TodoServices& services, const json& correction) {
  RadarOperationAnalytics analytics = radar_operation_analytics("user", services.analytics);
  const std::int64_t now = services.now_ms();
  const std::string feedback = correction.at("feedback").get<std::string>();
  std::string action = "dismiss";
  std::optional<std::string> reason = feedback;
  if (feedback == "accepted") {
    action = "accept";
    reason.reset();
  } else if (feedback != "not_mine" && feedback != "not_a_task" && feedback != "already_done" &&
             feedback != "never_from_sender") {
    co_return std::unexpected(failure("Unknown review feedback"));
  }
  const std::int64_t review_id = correction.at("id").get<std::int64_t>();
  const AccountEpochs epochs{correction.at("gmailEpoch").get<std::uint64_t>(),
                             correction.at("calendarEpoch").get<std::uint64_t>()};
  auto unit = [review_id, revision = correction.at("revision").get<std::int64_t>(), action, reason, epochs,
               accounts = services.accounts, now](Connection& c) {
    return correct_review_feedback(c, review_id, revision, action,
                                   reason ? std::optional<std::string_view>(*reason) : std::nullopt, epochs,
                                   accounts.get(), now);
  };
  std::string kept = "Radar feedback of review " + std::to_string(review_id) + " corrected to " + feedback;
  auto dismissed = co_await services.db.connection().call_kept(std::move(kept), std::move(unit));
  if (!dismissed) co_return std::unexpected(failure(todo_failure_text(dismissed.error())));
  analytics.capture_radar_item_action(*dismissed, "dismiss", "never_from_sender");
  LogEvent event{
      .ts_ns = services.now_ms() * 1'000'000,
      .source = "radar",
      .kind = "feedback_correction",
      .text = "Review feedback corrected to " + feedback,
      .ref = "radar-feedback://" + std::to_string(review_id),
      .meta_json = json{{"feedback", feedback}, {"feedbackId", review_id}}.dump(),
  };
  if (Status appended = append_log_event(services.raw_log_dir, event); !appended) {
    print_stderr_line("radar feedback correction log: " + appended.error().what());
  }
  co_await rescore_or_announce(services, 0, 0);
  co_return Status{};
}

Task<Result<ordered_json>> check_snapshot_answer(const TodoServices& services, std::optional<json> previous) {
  const AccountEpochs epochs = account_epochs(services.accounts.get());
  ordered_json unchanged;
  unchanged["snapshot"] = nullptr;
  unchanged["hasNewSuggestions"] = false;
  if (previous && (previous->at("gmailEpoch").get<std::uint64_t>() != epochs.gmail ||
                   previous->at("calendarEpoch").get<std::uint64_t>() != epochs.calendar)) {
    co_return unchanged;
  }
  auto read = [](Connection& c) { return suggested_todo_ids(c); };
  auto current = co_await services.db.call(std::move(read));
  if (account_epochs(services.accounts.get()) != epochs) co_return unchanged;
  if (!current) co_return std::unexpected(failure(current.error().what()));
  bool has_new = false;
  if (previous) {
    std::unordered_set<std::string> seen;
    for (const json& id : previous->at("ids")) seen.insert(id.get<std::string>());
    has_new = std::ranges::any_of(*current, [&](const std::string& id) { return !seen.contains(id); });
  }
  ordered_json answer;
  answer["snapshot"]["ids"] = ordered_json::array();
  for (const std::string& id : *current) answer["snapshot"]["ids"].push_back(id);
  answer["snapshot"]["gmailEpoch"] = epochs.gmail;
  answer["snapshot"]["calendarEpoch"] = epochs.calendar;
  answer["hasNewSuggestions"] = has_new;
  co_return answer;
}

}  // namespace tavrin::memory::radar::todos
