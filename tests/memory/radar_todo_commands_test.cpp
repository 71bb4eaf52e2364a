// The Radar to-do steps behind the desktop commands, over a private memory index: create, edit and
// review with their refusals, effects and answers; sender preferences, the review history and its
// corrections; the check for new suggestions; and the small readings of the Radar status.
#include "memory/radar/todos/commands.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/radar/todos/status.hpp"
#include "memory/radar/todos/transaction.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory_test_support.hpp"
#include "radar_fixture.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::memory::radar::todos {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kCommandsNow = 1'800'000'000'000;

class TodoCommands : public testing::MemoryWorld {
 protected:
  void SetUp() override {
    root_ = memory_root() / "default";
    auto opened = run_current_thread(database::vault::open_vault_index(root_, {}));
    ASSERT_TRUE(opened) << opened.error().what();
    services.emplace(TodoServices{.db = *opened, .raw_log_dir = raw_logs_dir(root_)});
    services->clock = clock;
    services->analytics = [this](std::string name, json properties, const auto& /*started*/) {
      events.push_back(name + " " + properties.value("action", json()).dump());
    };
    services->rescore = [this](std::uint32_t added, std::uint32_t updated) -> Task<void> {
      rescores.push_back({added, updated});
      co_return;
    };
  }
  void exec(const std::string& sql) {
    auto done = run_current_thread(services->db.call([sql](database::Connection& c) { return c.exec(sql); }));
    ASSERT_TRUE(done) << done.error().what() << "\n" << sql;
  }
  std::string text(std::string_view query) {
    auto value = run_current_thread(services->db.call([q = std::string(query)](database::Connection& c) {
      return c.query_text("SELECT ifnull(CAST((" + q + ") AS TEXT), 'null')");
    }));
    return value ? *value : "error: " + value.error().what();
  }
  Result<TodoActionOutcome> act(TodoAction request) {
    return run_current_thread(run_todo_action(*services, std::move(request), "user"));
  }
  std::string failure_of(TodoAction request) {
    auto done = act(std::move(request));
    return done ? "ok" : done.error().message();
  }
  std::vector<LogEvent> logged() { return read_log_events(services->raw_log_dir).value_or(std::vector<LogEvent>{}); }

  std::shared_ptr<test::ManualClock> clock =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(kCommandsNow));
  std::optional<TodoServices> services;
  std::vector<std::string> events;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rescores;
  std::filesystem::path root_;
};

// A body that throws inside the store's transaction leaves the connection outside it, its writes gone, so
// the next unit on the connection does not run inside a transaction it never began.
TEST(TodoTransaction, ABodyThatThrowsIsRolledBack) {
  auto conn = database::Connection::open(std::string(":memory:"));
  ASSERT_TRUE(conn) << conn.error().what();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER)"));
  auto throwing = [&]() -> Result<Outcome<int>> {
    TAVRIN_RETURN_IF_ERROR(conn->exec("INSERT INTO t VALUES (1)"));
    throw std::runtime_error("the body broke off");
  };
  EXPECT_THROW((void)in_transaction<int>(*conn, throwing), std::runtime_error);
  EXPECT_TRUE(conn->autocommit());
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM t").value_or(-1), 0);
}

TEST_F(TodoCommands, CreateAnswersTheRecordInOrderAndReportsIt) {
  auto created = act({.action = "create", .title = "  Pay rent  "});
  ASSERT_TRUE(created) << created.error().what();
  ordered_json todo = todo_json(*created->todo);
  std::vector<std::string> keys;
  for (const auto& [key, value] : todo.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "status", "dueAt", "dueAllDay", "dueInferred",
                                            "personName", "personEmail", "amount", "confidence", "score", "hint",
                                            "sourceKind", "sourceId", "threadId", "sourceSnippet", "webLink",
                                            "dismissReason", "snoozedUntil", "createdAt", "updatedAt", "decidedAt",
                                            "senderEmail"}));
  EXPECT_EQ(todo["title"], "Pay rent");
  EXPECT_EQ(todo["kind"], "manual");
  EXPECT_EQ(todo["status"], "accepted");
  EXPECT_EQ(todo["dueAllDay"], true);
  EXPECT_EQ(todo["createdAt"], kCommandsNow);
  EXPECT_EQ(todo["decidedAt"], kCommandsNow);
  EXPECT_EQ(todo["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(events, std::vector<std::string>{"radar_item_created null"});
  EXPECT_EQ(rescores, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}}));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "create: Pay rent");
  EXPECT_EQ(lines[0].ref, "todo://" + todo["id"].get<std::string>());

  auto second = act({.action = "create", .title = "Pay rent"});
  ASSERT_TRUE(second);
  EXPECT_NE(second->todo->at("id"), created->todo->at("id"));
  EXPECT_EQ(failure_of({.action = "create", .title = " \t"}), "title is required");
}

TEST_F(TodoCommands, TriageRefusesInTheOrderTheInterfaceSeesAndWritesNothing) {
  exec(radar::todo_row("s1", "suggested") + radar::todo_row("a1", "accepted"));
  struct Case {
    TodoAction request;
    const char* failure;
  };
  for (const Case& c : std::vector<Case>{
           {{.action = "done", .id = "nope", .title = "  "}, "title is required"},
           {{.action = "done", .id = "nope"}, "to-do not found"},
           {{.action = "snooze", .id = "a1", .reason = "not_mine"}, "snoozeUntil is required"},
           {{.action = "dismiss", .id = "s1"}, "dismiss reason is required"},
           {{.action = "dismiss", .id = "s1", .reason = "NOT_MINE"}, "invalid dismiss reason"},
           {{.action = "Accept", .id = "s1"}, "unknown to-do action: Accept"},
           {{.action = "edit_accept", .id = "s1"}, "unknown to-do action: edit_accept"},
           // The triage command reviews an existing to-do: creating or editing is not one of its actions.
           {{.action = "create", .id = "s1", .title = "New", .review_only = true}, "unknown to-do action: create"},
           {{.action = "update", .id = "s1", .title = "New", .review_only = true}, "unknown to-do action: update"},
           {{.action = "done", .id = "a1", .reason = "not_mine"}, "reason is only valid when dismissing a to-do"},
           {{.action = "done", .id = "s1"}, "state changed under us"},
           {{.action = "dismiss", .id = "s1", .reason = "never_from_sender"},
            "sqlite call: Invalid parameter name: No sender could be identified; choose another dismissal reason"},
       }) {
    EXPECT_EQ(failure_of(c.request), c.failure) << c.request.action;
  }
  EXPECT_EQ(text("SELECT group_concat(v) FROM (SELECT id || '=' || status AS v FROM radar_todos ORDER BY id)"),
            "a1=accepted,s1=suggested");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_feedback"), "0");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(TodoCommands, TriageAppliesDecisionsWithTheirReviewsAndEffects) {
  exec(radar::todo_row("s1", "suggested", ", due_at, due_inferred", ", 50, 1") +
       radar::todo_row("s2", "suggested", ", person_email", ", ' Ana@Example.COM '") +
       radar::todo_row("s3", "suggested", ", person_email", ", 'ana@example.com'") +
       radar::todo_row("s4", "suggested"));

  auto accepted = act({.action = "accept", .id = "s1", .clear_due = true});
  ASSERT_TRUE(accepted) << accepted.error().what();
  EXPECT_EQ(accepted->todo->at("dueAt"), nullptr);
  EXPECT_EQ(accepted->todo->at("dueInferred"), false);
  auto plain = act({.action = "accept", .id = "s4"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(text("SELECT group_concat(todo_id || ':' || action || ':' || ifnull(detail, '-'), ' ') FROM "
                 "radar_todo_feedback"),
            "s1:edit_accept:- s4:accept:-");

  auto muted = act({.action = "dismiss", .id = "s2", .reason = "never_from_sender"});
  ASSERT_TRUE(muted) << muted.error().what();
  ordered_json answer = triage_answer(*muted);
  EXPECT_EQ(answer["mutedSenderEmail"], "ana@example.com");
  EXPECT_EQ(answer["mutedFeedbackId"], std::stoll(text("SELECT id FROM radar_todo_feedback WHERE todo_id = 's2'")));
  EXPECT_EQ(muted->cascaded_ids, std::vector<std::string>{"s3"});
  EXPECT_EQ(text("SELECT sender_email || '|' || mode FROM radar_todo_mutes"), "ana@example.com|mute");

  for (const char* action : {"done", "undone"}) ASSERT_TRUE(act({.action = action, .id = "s1"})) << action;
  auto deleted = act({.action = "delete", .id = "s1"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(triage_answer(*deleted), nullptr);
  EXPECT_EQ(text("SELECT action || '|' || title FROM radar_todo_feedback ORDER BY id DESC LIMIT 1"), "delete|Title s1");

  std::vector<std::string> lines;
  for (const LogEvent& line : logged()) lines.push_back(line.text + " " + line.ref.value_or(""));
  EXPECT_EQ(lines, (std::vector<std::string>{"edit_accept: Title s1 todo://s1", "accept: Title s4 todo://s4",
                                             "dismiss: Title s2 todo://s2", "done: Title s1 todo://s1",
                                             "undone: Title s1 todo://s1", "delete: Title s1 todo://s1"}));
  EXPECT_EQ(events, (std::vector<std::string>{"radar_item_action \"accept\"", "radar_item_action \"accept\"",
                                              "radar_item_action \"dismiss\"", "radar_item_action \"dismiss\"",
                                              "radar_item_completed null", "radar_item_action \"undo\"",
                                              "radar_item_action \"delete\""}));
  EXPECT_EQ(rescores.size(), 6u);
}

// A decision whose to-do is gone when it is read back (deleted in between) is logged as a removal of the
// to-do as it was, and the dismissals of its mute are not reported against a to-do that no longer exists.
TEST_F(TodoCommands, ADecisionWhoseToDoVanishedIsLoggedAsItsRemoval) {
  const json before = {{"id", "v1"}, {"title", "Gone"}, {"kind", "reply"}, {"sourceKind", "message"}};
  TodoActionOutcome outcome;
  outcome.before = before;
  outcome.logged_action = "dismiss";
  outcome.cascaded_ids = {"v2"};
  TodoAction request{.action = "dismiss", .id = "v1", .reason = "never_from_sender"};
  RadarOperationAnalytics analytics = radar_operation_analytics("user", services->analytics);
  run_current_thread(finish_todo_action(*services, analytics, request, outcome));

  std::vector<std::string> lines;
  for (const LogEvent& line : logged()) lines.push_back(line.text + " " + line.ref.value_or(""));
  EXPECT_EQ(lines, std::vector<std::string>{"delete: Gone todo://v1"});
  EXPECT_EQ(events, std::vector<std::string>{"radar_item_action \"dismiss\""});
  EXPECT_EQ(rescores.size(), 1u);
}

TEST_F(TodoCommands, UpdateEditsFieldsAndReportsOnlyRealEdits) {
  exec(radar::todo_row("a1", "accepted", ", due_at, due_all_day, due_inferred", ", 70, 1, 1"));
  auto same = act({.action = "update", .id = "a1"});
  ASSERT_TRUE(same);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(rescores.empty());  // an edit re-scores nothing

  auto flag = act({.action = "update", .id = "a1", .due_all_day = false});
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->todo->at("dueAllDay"), false);
  EXPECT_EQ(flag->todo->at("dueAt"), 70);
  EXPECT_EQ(flag->todo->at("dueInferred"), true);
  auto cleared = act({.action = "update", .id = "a1", .due_at = 90, .clear_due = true});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->todo->at("dueAt"), nullptr);
  EXPECT_EQ(cleared->todo->at("dueInferred"), false);
  EXPECT_EQ(events, (std::vector<std::string>{"radar_item_action \"edit\"", "radar_item_action \"edit\""}));
  EXPECT_EQ(logged().size(), 3u);

  EXPECT_EQ(failure_of({.action = "update", .id = "gone"}), "to-do not found");
  EXPECT_EQ(failure_of({.action = "update", .id = "gone", .title = "   "}), "to-do not found");
  EXPECT_EQ(failure_of({.action = "update", .id = "a1", .title = "   "}), "title is required");
}

TEST_F(TodoCommands, ListKeepsTheKnownStatusesInReviewOrderWithinTheLimits) {
  exec(radar::todo_row("s_lo", "suggested", ", score, created_at", ", 0.5, 6") +
       radar::todo_row("s_none", "suggested", ", created_at", ", 7") +
       radar::todo_row("s_hi", "suggested", ", score, created_at", ", 0.9, 5") +
       radar::todo_row("a_nodue", "accepted") +
       radar::todo_row("a_due", "accepted", ", due_at, snoozed_until", ", 100, 999") +
       radar::todo_row("d_old", "done") +
       "UPDATE radar_todos SET updated_at = 5 WHERE id = 'd_old';" + radar::todo_row("d_new", "done") +
       "UPDATE radar_todos SET updated_at = 9 WHERE id = 'd_new';");
  auto ids = [&](std::optional<std::vector<std::string>> statuses, std::optional<std::uint32_t> limit) {
    auto listed = run_current_thread(list_todos_answer(*services, std::move(statuses), limit));
    if (!listed) return "error: " + listed.error().message();
    EXPECT_EQ(listed->size(), 1u);
    std::string out;
    for (const auto& todo : listed->at("todos")) out += (out.empty() ? "" : ",") + todo.at("id").get<std::string>();
    return out;
  };
  using Statuses = std::optional<std::vector<std::string>>;
  struct Case {
    Statuses statuses;
    std::optional<std::uint32_t> limit;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "s_hi,s_lo,s_none,a_due,a_nodue"},
           {Statuses({"accepted", "suggested"}), std::nullopt, "s_hi,s_lo,s_none,a_due,a_nodue"},
           {Statuses({"done"}), std::nullopt, "d_new,d_old"},
           {Statuses({"Done"}), std::nullopt, ""},
           {Statuses({"bogus"}), std::nullopt, ""},
           {Statuses(std::vector<std::string>{}), std::nullopt, ""},
           {Statuses({"done", "bogus", "done"}), std::nullopt, "d_new,d_old"},
           {std::nullopt, 0u, "s_hi"},
           {std::nullopt, 4u, "s_hi,s_lo,s_none,a_due"},
       }) {
    EXPECT_EQ(ids(c.statuses, c.limit), c.expected);
  }
  auto listed = run_current_thread(list_todos_answer(*services, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("todos")[3].at("snoozedUntil"), 999);  // a snoozed to-do is listed as it is

  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) INSERT INTO radar_todos (id, "
       "title, kind, status, created_at, updated_at) SELECT 'bulk' || i, 'Bulk', 'ask', 'accepted', 1, 1 FROM n;");
  auto count = [&](std::optional<std::uint32_t> limit) {
    auto all = run_current_thread(list_todos_answer(*services, std::nullopt, limit));
    return all ? all->at("todos").size() : 0u;
  };
  EXPECT_EQ(count(std::nullopt), 200u);
  EXPECT_EQ(count(100'000u), 500u);
}

TEST_F(TodoCommands, RecordsReadWithFallbacksAndOldHints) {
  exec(radar::todo_row("k", "suggested") +
       "UPDATE radar_todos SET kind = 'Bill', status = 'pending', score = 0.5, hint = 'Usually accepted from "
       "Ann@X.com; nonsense; Usually dismissed from x.org; Usually dismissed from a b.c; ask items are usually "
       "dismissed; Ask items are usually dismissed' WHERE id = 'k';");
  auto read = run_current_thread(services->db.call([](database::Connection& c) { return get_todo(c, "k"); }));
  ASSERT_TRUE(read && *read);
  const ordered_json todo = todo_json(**read);
  EXPECT_EQ(todo["kind"], "manual");
  EXPECT_EQ(todo["status"], "suggested");
  EXPECT_EQ(todo["hint"].dump(),
            R"([{"kind":"sender","value":"Ann@X.com","direction":"positive"},)"
            R"({"kind":"sender_domain","value":"x.org","direction":"negative"},)"
            R"({"kind":"task_kind","value":"ask","direction":"negative"}])");
  EXPECT_EQ(parse_todo_hints("[]"), nullptr);
  // A stray lead byte does not hide the blank after it: the candidate holds white space.
  EXPECT_TRUE(parse_todo_hints("Usually accepted from \xC3 a@b.c").is_null());
  EXPECT_EQ(parse_todo_hints(R"([["sender","a@b.c","positive"]])")[0]["value"], "a@b.c");
  EXPECT_EQ(parse_todo_hints(R"([{"kind":"sender","value":"a@b.c","direction":"up"}])"), nullptr);
  EXPECT_EQ(parse_todo_hints(R"([{"kind":"sender","value":"a@b.c","value":"d@e.f","direction":"positive"}])"),
            nullptr);
}

// A title cut from mail may hold a byte that is not UTF-8: the record keeps it, and what is written as text
// (the log's meta, the review page) shows it as U+FFFD.
TEST_F(TodoCommands, ATitleThatIsNotUtf8IsListedDecidedLoggedAndReviewed) {
  exec(radar::todo_row("s1", "suggested") +
       "UPDATE radar_todos SET title = CAST(X'50617920FF' AS TEXT) WHERE id = 's1';");
  auto listed = run_current_thread(list_todos_answer(*services, std::nullopt, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(listed->at("todos")[0].at("title"), "Pay \xFF");

  auto accepted = act({.action = "accept", .id = "s1"});
  ASSERT_TRUE(accepted) << accepted.error().what();
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].meta_json);
  EXPECT_EQ(json::parse(*lines[0].meta_json)["title"], "Pay \uFFFD");

  auto page = run_current_thread(review_history_answer(*services, 30, true, "", std::nullopt));
  ASSERT_TRUE(page) << page.error().what();
  ASSERT_EQ((*page)["rows"].size(), 1u);
  EXPECT_EQ((*page)["rows"][0]["title"], "Pay \uFFFD");
}

TEST_F(TodoCommands, SenderPreferencesAreCheckedStoredAndLearned) {
  const AccountEpochs epochs = account_epochs(services->accounts.get());
  auto update = [&](std::string sender, std::optional<std::string> mode, std::optional<std::string> previous = {}) {
    auto done = run_current_thread(update_sender_preference(*services, sender, mode, previous, epochs));
    return done ? std::string("ok") : done.error().message();
  };
  exec(radar::todo_row("s1", "suggested", ", person_email", ", 'bo@example.com'"));
  EXPECT_EQ(update("bo@example.com", "Mute"), "Unknown sender preference");
  for (const char* bad : {"a@@b", "@b.c", "a@", "a b@c", "a,b@c", "a;b@c", "\"a\"@c", "<a@c>"}) {
    EXPECT_EQ(update(bad, "mute"), "Enter a valid sender email address") << bad;
  }
  EXPECT_EQ(update(" Bo@Example.COM ", "mute"), "ok");
  EXPECT_EQ(text("SELECT status || '/' || dismiss_reason FROM radar_todos WHERE id = 's1'"), "dismissed/never_from_sender");
  EXPECT_EQ(update("bo@example.com", "normal"), "sqlite call: Invalid parameter name: A preference already exists for this sender");
  EXPECT_EQ(update("bo@example.com", "normal", "bo@example.com"), "ok");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_feedback WHERE action = 'unmute'"), "1");

  // Three dismissals of one sender teach a skip; the settings count them.
  for (int i = 0; i < 3; ++i) {
    exec("INSERT INTO radar_todo_feedback (todo_id, action, reason, at, title, kind, source_kind, sender_email) "
         "VALUES ('x" + std::to_string(i) + "', 'dismiss', 'not_a_task', " + std::to_string(kCommandsNow - 1000) +
         ", 'T', 'ask', 'message', 'Cy@Example.com')");
  }
  auto preferences = run_current_thread(sender_preferences_answer(*services));
  ASSERT_TRUE(preferences) << preferences.error().what();
  EXPECT_EQ((*preferences)["explicit"].dump(), R"([{"email":"bo@example.com","mode":"normal","createdAt":)" +
                                                   std::to_string(kCommandsNow) + "}]");
  EXPECT_EQ((*preferences)["learned"].dump(), R"([{"email":"cy@example.com","accepted":0,"dismissed":3,"effect":"skip"}])");
  auto settings = run_current_thread(todo_settings_answer(*services));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->dump(), R"({"decisions":3,"accepted":0,"dismissed":3,"mutedSenders":0,"learnedSkips":1})");
}

TEST_F(TodoCommands, HistoryCorrectionAndUndoGuardTheirInputs) {
  auto history = [&](std::uint32_t days) {
    auto page = run_current_thread(review_history_answer(*services, days, true, "  PAY ", std::nullopt));
    return page ? page->dump() : page.error().message();
  };
  for (std::uint32_t days : {0u, 7u, 60u, 365u}) EXPECT_EQ(history(days), "Choose 30 or 90 days") << days;
  exec(radar::todo_row("s1", "suggested", ", person_email", ", 'bo@example.com'") +
       "UPDATE radar_todos SET title = 'Pay invoice 42' WHERE id = 's1';");
  auto dismissed = act({.action = "dismiss", .id = "s1", .reason = "never_from_sender"});
  ASSERT_TRUE(dismissed);
  const std::int64_t review = *dismissed->muted_feedback_id;
  json page = json::parse(history(30));
  ASSERT_EQ(page["rows"].size(), 1u);
  EXPECT_EQ(page["rows"][0]["feedback"], "never_from_sender");

  // The search is lower-cased as whole words are, so a closing capital sigma finds the final small one.
  exec("INSERT INTO radar_todo_feedback (todo_id, action, reason, at, title, kind) VALUES ('g', 'dismiss', "
       "'not_mine', " + std::to_string(kCommandsNow - 1000) + ", 'Νέος δρόμος', 'ask')");
  auto greek = run_current_thread(review_history_answer(*services, 30, false, " ΔΡΌΜΟΣ ", std::nullopt));
  ASSERT_TRUE(greek) << greek.error().what();
  ASSERT_EQ((*greek)["rows"].size(), 1u);
  EXPECT_EQ((*greek)["rows"][0]["title"], "Νέος δρόμος");

  const AccountEpochs epochs = account_epochs(services->accounts.get());
  auto correct = [&](std::string feedback, std::int64_t revision) {
    json correction{{"id", review}, {"revision", revision}, {"feedback", feedback},
                    {"gmailEpoch", epochs.gmail}, {"calendarEpoch", epochs.calendar}};
    auto done = run_current_thread(correct_review(*services, correction));
    return done ? std::string("ok") : done.error().message();
  };
  EXPECT_EQ(correct("Accepted", 0), "Unknown review feedback");
  EXPECT_EQ(correct("not_mine", 0), "ok");
  EXPECT_EQ(correct("accepted", 0),
            "sqlite call: Invalid parameter name: This review changed or expired; refresh and try again");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_mutes"), "0");
  EXPECT_EQ(logged().back().ref, "radar-feedback://" + std::to_string(review));

  // A corrected review cannot be undone.
  auto undone = run_current_thread(undo_review_mute(*services, review));
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().message(), "This review already changed; refresh Radar and try again");
}

TEST_F(TodoCommands, UndoingAMuteReopensItsSuggestionsOnce) {
  exec(radar::todo_row("s1", "suggested", ", person_email", ", 'bo@example.com'") +
       radar::todo_row("s2", "suggested", ", person_email", ", 'bo@example.com'"));
  auto dismissed = act({.action = "dismiss", .id = "s1", .reason = "never_from_sender"});
  ASSERT_TRUE(dismissed);
  events.clear();
  ASSERT_TRUE(run_current_thread(undo_review_mute(*services, *dismissed->muted_feedback_id)));
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos WHERE status = 'suggested'"), "2");
  EXPECT_EQ(events, (std::vector<std::string>{"radar_item_action \"undo\"", "radar_item_action \"undo\""}));
  EXPECT_EQ(logged().back().text, "undo_dismiss: Title s1");
  EXPECT_FALSE(run_current_thread(undo_review_mute(*services, *dismissed->muted_feedback_id)));
}

// A mute and a review given just before the quit, queued behind a slow index call, live nowhere but in the
// index: the quit's close drains them past its limit, while a plain read queued beside them is refused.
TEST_F(TodoCommands, AMuteAndAReviewQueuedAtTheQuitAreWrittenPastTheCloseLimit) {
  exec(radar::todo_row("s1", "suggested") + radar::todo_row("s2", "suggested", ", person_email", ", 'bo@example.com'"));
  const AccountEpochs epochs = account_epochs(services->accounts.get());
  database::DatabaseHandle index = services->db.connection();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    (void)index.call_blocking([&entered, released](database::Connection&) -> Status {
      entered.set_value();
      released.wait();
      return {};
    });
  });
  entered.get_future().wait();
  boost::asio::io_context io;
  std::optional<Status> muted;
  std::optional<Result<TodoActionOutcome>> reviewed;
  std::optional<Result<std::string>> plain;
  boost::asio::co_spawn(io, update_sender_preference(*services, "bo@example.com", "mute", std::nullopt, epochs),
                        [&](std::exception_ptr, Status done) { muted = std::move(done); });
  boost::asio::co_spawn(io, run_todo_action(*services, {.action = "dismiss", .id = "s1", .reason = "not_a_task"}, "user"),
                        [&](std::exception_ptr, Result<TodoActionOutcome> done) { reviewed = std::move(done); });
  boost::asio::co_spawn(io, services->db.call([](database::Connection& c) { return c.query_text("SELECT 'read'"); }),
                        [&](std::exception_ptr, Result<std::string> done) { plain = std::move(done); });
  io.poll();  // all three queued behind the held call
  std::optional<Status> closed;
  std::thread closer([&] { closed = index.close(std::chrono::milliseconds(0), std::chrono::hours(1)); });
  while (!plain) io.run_one();
  EXPECT_EQ(plain->error().what(), "sqlite call: ConnectionClosed");
  release.set_value();
  holder.join();
  closer.join();
  io.restart();
  io.run();
  ASSERT_TRUE(muted && reviewed && closed);
  EXPECT_TRUE(*muted) << muted->error().what();
  EXPECT_TRUE(*reviewed) << reviewed->error().what();
  EXPECT_EQ(closed->error().what(),
            "the database did not close within 0 ms: a call was still running; 1 queued calls were not written");

  auto reopened = run_current_thread(database::vault::open_vault_index(root_, {}));
  ASSERT_TRUE(reopened) << reopened.error().what();
  services->db = *reopened;
  EXPECT_EQ(text("SELECT status || '/' || dismiss_reason FROM radar_todos WHERE id = 's1'"), "dismissed/not_a_task");
  EXPECT_EQ(text("SELECT status || '/' || dismiss_reason FROM radar_todos WHERE id = 's2'"), "dismissed/never_from_sender");
}

TEST_F(TodoCommands, CheckSnapshotReportsOnlyNewSuggestions) {
  exec(radar::todo_row("s1", "suggested") + radar::todo_row("s2", "suggested"));
  auto check = [&](std::optional<json> previous) {
    auto answer = run_current_thread(check_snapshot_answer(*services, std::move(previous)));
    EXPECT_TRUE(answer) << answer.error().what();
    return answer ? json::parse(answer->dump()) : json();
  };
  json first = check(std::nullopt);
  EXPECT_EQ(first["hasNewSuggestions"], false);
  EXPECT_EQ(first["snapshot"]["ids"].size(), 2u);
  EXPECT_EQ(check(first["snapshot"])["hasNewSuggestions"], false);
  exec(radar::todo_row("s3", "suggested") + "UPDATE radar_todos SET status = 'accepted' WHERE id = 's1';");
  EXPECT_EQ(check(first["snapshot"])["hasNewSuggestions"], true);
  json moved = first["snapshot"];
  moved["gmailEpoch"] = moved["gmailEpoch"].get<std::uint64_t>() + 1;
  EXPECT_EQ(check(moved).dump(), R"({"hasNewSuggestions":false,"snapshot":null})");

  // With the accounts unchanged, a failed reading is the command's failure, not an empty snapshot.
  exec("DROP TABLE radar_todos");
  auto failed = run_current_thread(check_snapshot_answer(*services, first["snapshot"]));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("sqlite call: ")) << failed.error().what();
}

// The Radar status over a private index, without a Google account or a sync: the to-do figures by their
// boundaries, the newest finished run, the pending sources from the cached counts or counted afresh, the
// stored extraction time read strictly, the record in its key order, and the first failing read as the answer.
TEST_F(TodoCommands, TheRadarStatusSnapshotReadsEachFigureByItsRules) {
  const std::int64_t now = kCommandsNow;
  const infra::bridge::TimeSource utc{.clock = clock, .offset_at = [](std::int64_t) { return 0; }};
  const std::int64_t day_end = radar_day_end(utc, now);
  const std::int64_t day = 86'400'000;
  auto snapshot = [&] {
    return run_current_thread(radar_status_snapshot(RadarStatusServices{.db = services->db, .time = &utc}));
  };
  auto todo = [&](const char* id, const char* status, std::optional<std::int64_t> due, std::optional<std::int64_t> snoozed) {
    auto value = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("NULL"); };
    exec(std::string("INSERT INTO radar_todos (id, title, kind, status, due_at, snoozed_until, created_at, updated_at) "
                     "VALUES ('") + id + "', 'T', 'ask', '" + status + "', " + value(due) + ", " + value(snoozed) + ", 1, 1)");
  };
  todo("at-day-end", "accepted", day_end, std::nullopt);
  todo("yesterday", "accepted", now - day, std::nullopt);
  todo("snoozed-a-minute", "accepted", now - day, now + 60'000);
  todo("snoozed-until-now", "accepted", now - day, now);
  todo("no-due", "accepted", std::nullopt, std::nullopt);
  todo("suggested-today", "suggested", now, std::nullopt);
  auto review = [&](const char* todo_id, const char* action, const char* title, const char* kind, std::int64_t at) {
    exec(std::string("INSERT INTO radar_todo_feedback (todo_id, action, title, kind, at) VALUES ('") + todo_id + "', '" +
         action + "', " + title + ", " + kind + ", " + std::to_string(at) + ")");
  };
  const std::int64_t window = now - 7'776'000'000;
  review("yesterday", "accept", "NULL", "NULL", window);  // title and kind from the to-do
  review("yesterday", "accept", "NULL", "NULL", window - 1);
  for (const char* action : {"undone", "snooze", "done"}) review("yesterday", action, "'T'", "'ask'", now);
  review("removed", "dismiss", "'Gone'", "'ask'", now);
  review("removed", "dismiss", "NULL", "NULL", now);
  exec("INSERT INTO radar_sync_runs (started_at, finished_at, trigger, ok, error) VALUES (1, 2, 'timer', 0, 'boom'), "
       "(3, NULL, 'manual', NULL, NULL)");
  exec("INSERT INTO radar_meta (key, value) VALUES ('todos.pending_sources', ' {\"threads\": 3, \"events\": 2} '), "
       "('todos.last_extract_at', '+5'), ('todos.last_extract_error', 'model gone')");

  auto status = snapshot();
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ(radar_status_json(*status).dump(),
            R"({"enabledSources":["gmail","calendar"],"services":{"gmail":{"connected":false,"email":null,)"
            R"("backfillDone":false,"lastSyncAt":null,"lastError":null,"baselineAt":null},"calendar":{"connected":false,)"
            R"("email":null,"backfillDone":false,"lastSyncAt":null,"lastError":null,"baselineAt":null}},"syncing":false,)"
            R"("lastSyncAt":2,"lastSyncOk":false,"lastError":"boom","counts":{"messages":0,"threads":0,"events":0,)"
            R"("changes24h":0},"todos":{"forReview":1,"dueToday":2,"pendingSources":5,"lastExtractAt":5,)"
            R"("lastExtractError":"model gone","decisions":2},"windowDays":14})");

  // A cached value that is no pair of counts is counted afresh (nothing waits here); a time with a blank is none.
  for (const char* cached : {"[]", R"({"threads": 3})"}) {
    exec(std::string("UPDATE radar_meta SET value = '") + cached + "' WHERE key = 'todos.pending_sources'");
    exec("UPDATE radar_meta SET value = ' 5' WHERE key = 'todos.last_extract_at'");
    exec("UPDATE radar_sync_runs SET ok = NULL WHERE id = 1");
    auto again = snapshot();
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_EQ(again->todos.pending_sources, 0) << cached;
    EXPECT_EQ(again->todos.last_extract_at, std::nullopt) << cached;
    EXPECT_EQ(again->last_sync_ok, std::nullopt);
  }

  exec("DROP TABLE radar_todo_feedback");
  auto failed = snapshot();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("sqlite call: ")) << failed.error().what();
  EXPECT_NE(failed.error().what().find("radar_todo_feedback"), std::string::npos) << failed.error().what();
}

TEST(RadarStatusReadings, PendingCountsStoredTimesAndDueExternalTasks) {
  EXPECT_EQ(parse_pending_counts(R"( {"threads":3,"events":2} )")->threads, 3u);
  EXPECT_EQ(parse_pending_counts("[4,5]")->events, 5u);
  for (const char* bad : {"[]", R"({"threads":3})", R"({"threads":-1,"events":0})", R"({"threads":1.5,"events":0})", "x"}) {
    EXPECT_FALSE(parse_pending_counts(bad)) << bad;
  }
  EXPECT_EQ(parse_stored_millis("+5"), 5);
  EXPECT_EQ(parse_stored_millis("-7"), -7);
  for (const char* bad : {" 5", "5.0", "", "+", "+-5", "99999999999999999999"}) EXPECT_FALSE(parse_stored_millis(bad)) << bad;

  auto due = count_due_external_tasks(
      nlohmann::json::parse(R"([{"status":"accepted","dueDate":"2027-01-02"},{"status":"accepted","dueDate":"2027-01-03T10:00"},
          {"status":"accepted","dueDate":"2027-01-04"},{"status":"done","dueDate":"2027-01-01"},
          {"status":"Accepted","dueDate":"2020-01-01"},{"status":"accepted","dueDate":"2027-13-01"},
          {"status":"accepted","dueDate":"2027-02-30"},{"status":"accepted","dueDate":"02/01/2027"},
          {"status":"accepted","dueDate":"soon"},{"status":"accepted"},"accepted"])"),
      "2027-01-03");
  EXPECT_EQ(due, 2);

  // The day of the due figure ends at the next local midnight, and a day after now when the clocks skip it.
  const std::int64_t hour = 3'600'000;
  const std::int64_t gap_at = 1'725'768'000'000;  // 2024-09-08T04:00Z: UTC-4 jumps to UTC-3 at local midnight
  const infra::bridge::TimeSource zone{.offset_at = [&](std::int64_t second) {
    return second < gap_at / 1000 ? -4 * 3600 : -3 * 3600;
  }};
  EXPECT_EQ(radar_day_end(zone, gap_at - 8 * hour), gap_at - 8 * hour + 24 * hour);
  EXPECT_EQ(radar_day_end(zone, gap_at - 32 * hour), gap_at - 24 * hour);
  EXPECT_EQ(radar_day_end(zone, gap_at + 8 * hour), gap_at + 23 * hour);
  EXPECT_EQ(count_due_external_tasks(nlohmann::json::object(), "2027-01-03").error().message(), "Invalid saved tasks");
}

}  // namespace
}  // namespace tavrin::memory::radar::todos
