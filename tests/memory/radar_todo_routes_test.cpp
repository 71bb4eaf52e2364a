#include "memory/radar/todo_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "radar_fixture.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000'000;

class TodoRoutes : public RadarIndex {
 protected:
  std::vector<std::string> listed_ids(const json& body) {
    RouteAnswer answer = bridge_radar_todos(conn, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> ids;
    if (answer.status == 200) {
      json listed = json::parse(answer.body);
      for (const json& todo : listed["todos"]) ids.push_back(todo["id"]);
    }
    return ids;
  }
  RouteAnswer change(const json& body) { return bridge_radar_todo(conn, body, kNow, "new-id").answer; }
};

TEST_F(TodoRoutes, ListOrdersSuggestionsThenAcceptedAndFiltersStatuses) {
  exec(todo_row("s-low", "suggested", ", score", ", 0.2") + todo_row("s-high", "suggested", ", score", ", 0.9") +
       todo_row("s-none-old", "suggested") + todo_row("s-none-new", "suggested") + todo_row("a-undated", "accepted") +
       todo_row("a-late", "accepted", ", due_at", ", 200") + todo_row("a-soon", "accepted", ", due_at", ", 100") +
       todo_row("d1", "done") + todo_row("x1", "dismissed") +
       "UPDATE radar_todos SET created_at = 5 WHERE id = 's-none-new';");

  EXPECT_EQ(listed_ids(json::object()), (std::vector<std::string>{"s-high", "s-low", "s-none-new", "s-none-old",
                                                                  "a-soon", "a-late", "a-undated"}));
  EXPECT_EQ(listed_ids({{"statuses", {"done", "Done", "later"}}}), std::vector<std::string>{"d1"});
  EXPECT_EQ(listed_ids({{"statuses", json::array({"nope"})}}), std::vector<std::string>{});
  EXPECT_EQ(listed_ids({{"statuses", nullptr}, {"limit", 0}}), std::vector<std::string>{"s-high"});
  EXPECT_EQ(listed_ids({{"limit", 10000}}).size(), 7u);

  EXPECT_EQ(bridge_radar_todos(conn, {{"limit", "ten"}}).status, 422);
  EXPECT_EQ(bridge_radar_todos(conn, {{"statuses", "done"}}).status, 422);
}

TEST_F(TodoRoutes, ListedTodosCarryWebLinksAndTheSuggestionsSender) {
  exec(todo_row("from-mail", "suggested", ", source_kind, source_id, thread_id", ", 'message', 'm1', 'th1'") +
       todo_row("from-event", "accepted", ", source_kind, source_id", ", 'event', 'gone'") +
       todo_row("person", "suggested", ", person_email, hint, confidence", ", ' Bo@Example.com ', '[\"x\"]', 0.5") +
       message_row("m1", "th1", " Ana@Example.com", 10) + message_row("m2", "th1", "me@example.com", 20, true));
  RouteAnswer answer = bridge_radar_todos(conn, json::object());
  ASSERT_EQ(answer.status, 200);
  std::map<std::string, json> todos;
  json listed = json::parse(answer.body);
  for (const json& todo : listed["todos"]) todos[todo["id"]] = todo;

  EXPECT_EQ(todos["from-mail"]["webLink"], "https://mail.google.com/mail/u/0/#all/m1");
  EXPECT_EQ(todos["from-mail"]["senderEmail"], "ana@example.com");
  EXPECT_EQ(todos["from-event"]["webLink"], nullptr);
  EXPECT_EQ(todos["from-event"]["senderEmail"], nullptr);
  EXPECT_EQ(todos["person"]["senderEmail"], "bo@example.com");
  EXPECT_EQ(todos["person"]["hint"], nullptr);  // not a hint list, nor the sentence form
  EXPECT_EQ(todos["person"]["confidence"], 0.5);
  // Written with the keys in ascending order, like every bridge answer.
  EXPECT_TRUE(answer.body.starts_with("{\"todos\":[{\"amount\":")) << answer.body;
}

TEST_F(TodoRoutes, ChangeRefusesBadRequestsWithTheAgentsMessages) {
  exec(todo_row("s1", "suggested") + todo_row("a1", "accepted"));
  struct Case {
    json body;
    int status;
    const char* error;
  };
  const char* kDismissReason = "Dismiss requires reason: not_a_task, not_mine, already_done, or never_from_sender.";
  for (const Case& c : std::vector<Case>{
           {{{"action", "Accept"}, {"id", "s1"}},
            400,
            "Use action: create, update, accept, dismiss, done, undone, snooze, unsnooze, or delete."},
           {{{"action", "create"}}, 400, "create requires title"},
           {{{"action", "update"}}, 400, "update requires id"},
           {{{"action", "done"}}, 400, "This action requires id"},
           {{{"action", "create"}, {"title", " "}}, 400, "title is required"},
           {{{"action", "done"}, {"id", "missing"}}, 404, "to-do not found"},
           {{{"action", "dismiss"}, {"id", "s1"}}, 400, kDismissReason},
           {{{"action", "dismiss"}, {"id", "s1"}, {"reason", "meh"}}, 400, kDismissReason},
           {{{"action", "accept"}, {"id", "s1"}, {"reason", "not_mine"}}, 400,
            "reason is only valid when dismissing a to-do"},
           {{{"action", "snooze"}, {"id", "a1"}}, 400, "snoozeUntil is required"},
           {{{"action", "accept"}, {"id", "a1"}}, 409, "The to-do changed. Read its current state before retrying."},
           {{{"action", "dismiss"}, {"id", "s1"}, {"reason", "never_from_sender"}}, 500, "Could not update the to-do."},
       }) {
    RouteAnswer answer = change(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(answer.body, json({{"error", c.error}}).dump()) << c.body.dump();
  }
  EXPECT_EQ(rows("SELECT id || '=' || status AS v FROM radar_todos ORDER BY id"), "a1=accepted;s1=suggested");
  EXPECT_EQ(text("SELECT count(*) FROM radar_todo_feedback"), "0");
  EXPECT_EQ(change({{"id", "s1"}}).status, 422);

  // What the agent is not told goes to standard error whole, as the desktop commands would answer it.
  ::testing::internal::CaptureStderr();
  (void)change({{"action", "dismiss"}, {"id", "s1"}, {"reason", "never_from_sender"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "radar to-do bridge mutation: sqlite call: Invalid parameter name: No sender could be identified; choose "
            "another dismissal reason\n");

  // The request as an array of its values in field order: trailing values may be left out.
  EXPECT_EQ(change(json::array({"done", "missing"})).body, json({{"error", "to-do not found"}}).dump());
  EXPECT_EQ(change(json::array({"create", nullptr, " "})).body, json({{"error", "title is required"}}).dump());
  for (const json& body : {json::array(), json::array({"done", "s1", nullptr, nullptr, nullptr, nullptr, false, 1}),
                           json::array({"snooze", "a1", nullptr, nullptr, nullptr, 1.5}), json("done")}) {
    EXPECT_EQ(change(body).status, 422) << body.dump();
  }
  EXPECT_EQ(change(json::array()).body,
            "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct RadarTodoReq "
            "with 7 elements");
}

TEST_F(TodoRoutes, ChangeCarriesOutActionsAndRecordsReviews) {
  exec(todo_row("s1", "suggested", ", due_inferred, due_at", ", 1, 50") +
       todo_row("s2", "suggested", ", person_email", ", 'ana@example.com'") +
       todo_row("s3", "suggested", ", person_email", ", 'ANA@example.com'"));

  RouteAnswer created = change({{"action", "create"}, {"title", " Call Bo "}, {"dueAt", 123}});
  ASSERT_EQ(created.status, 200) << created.body;
  json todo = json::parse(created.body);
  EXPECT_EQ(todo["id"], "new-id");
  EXPECT_EQ(todo["title"], "Call Bo");
  EXPECT_EQ(todo["status"], "accepted");
  EXPECT_EQ(todo["dueAt"], 123);

  RouteAnswer accepted = change({{"action", "accept"}, {"id", "s1"}, {"title", "Renamed"}, {"clearDue", true}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  todo = json::parse(accepted.body);
  EXPECT_EQ(todo["status"], "accepted");
  EXPECT_EQ(todo["dueAt"], nullptr);
  EXPECT_EQ(todo["dueInferred"], false);
  EXPECT_EQ(text("SELECT action || '|' || detail || '|' || title FROM radar_todo_feedback WHERE todo_id = 's1'"),
            "edit_accept|Title s1|Renamed");

  // Dismissing as never from the sender mutes the sender and dismisses the sender's other suggestions.
  RouteAnswer muted = change({{"action", "dismiss"}, {"id", "s2"}, {"reason", "never_from_sender"}});
  ASSERT_EQ(muted.status, 200) << muted.body;
  EXPECT_EQ(rows("SELECT id || '=' || status || '/' || dismiss_reason AS v FROM radar_todos WHERE id IN ('s2', 's3') "
                 "ORDER BY id"),
            "s2=dismissed/never_from_sender;s3=dismissed/never_from_sender");
  EXPECT_EQ(text("SELECT sender_email || '|' || mode || '|' || (source_feedback_id = (SELECT id FROM "
                 "radar_todo_feedback WHERE todo_id = 's2')) FROM radar_todo_mutes"),
            "ana@example.com|mute|1");

  for (const char* action : {"snooze", "unsnooze", "done", "undone"}) {
    RouteAnswer answer = change({{"action", action}, {"id", "s1"}, {"snoozeUntil", 999}});
    EXPECT_EQ(answer.status, 200) << action << answer.body;
  }
  EXPECT_EQ(text("SELECT status || '|' || ifnull(snoozed_until, 'null') FROM radar_todos WHERE id = 's1'"),
            "accepted|null");

  RouteAnswer deleted = change({{"action", "delete"}, {"id", "new-id"}});
  EXPECT_EQ(deleted, (RouteAnswer{200, "null"}));
  EXPECT_EQ(text("SELECT count(*) FROM radar_todos WHERE id = 'new-id'"), "0");
  EXPECT_EQ(change({{"action", "delete"}, {"id", "new-id"}}).status, 404);
}

// The read after a decision is a call of its own: when it fails, the decision and its review stay stored.
TEST_F(TodoRoutes, DecisionStaysWhenTheReadAfterItFails) {
  exec(todo_row("s1", "suggested") +
       "CREATE TRIGGER spoil_row AFTER UPDATE OF status ON radar_todos BEGIN UPDATE radar_todos SET created_at = "
       "'unreadable' WHERE id = NEW.id; END;");
  RouteAnswer answer = change({{"action", "accept"}, {"id", "s1"}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(text("SELECT status FROM radar_todos WHERE id = 's1'"), "accepted");
  EXPECT_EQ(text("SELECT action FROM radar_todo_feedback WHERE todo_id = 's1'"), "accept");
}

// So are an edit and a create: the row read back is a read of its own, and the change stays when it fails.
TEST_F(TodoRoutes, AnEditOrACreateStaysWhenTheReadAfterItFails) {
  struct Case {
    const char* trigger;  // spoils the row the change wrote, so that reading it back fails
    json body;
    const char* stored;   // the query that shows the change stayed
  };
  const Case cases[] = {
      {"AFTER UPDATE OF title ON radar_todos", {{"action", "update"}, {"id", "a1"}, {"title", "Renamed"}},
       "SELECT title FROM radar_todos WHERE id = 'a1'"},
      {"AFTER INSERT ON radar_todos", {{"action", "create"}, {"title", "Renamed"}},
       "SELECT title FROM radar_todos WHERE id = 'new-id'"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM radar_todos; DROP TRIGGER IF EXISTS spoil_row;" + todo_row("a1", "accepted") +
         "CREATE TRIGGER spoil_row " + c.trigger +
         " BEGIN UPDATE radar_todos SET created_at = 'unreadable' WHERE id = NEW.id; END;");
    RouteAnswer answer = change(c.body);
    EXPECT_EQ(answer.status, 500) << c.trigger << ": " << answer.body;
    EXPECT_EQ(text(c.stored), "Renamed") << c.trigger;
  }
}

// A title or snippet cut from mail may hold a byte that is not UTF-8: it is answered as U+FFFD, and the
// rest of the answer stands.
TEST_F(TodoRoutes, TextThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  exec(todo_row("s1", "suggested", ", source_snippet", ", CAST(X'50617920FF' AS TEXT)") +
       "UPDATE radar_todos SET title = CAST(X'5061792072656E74FE' AS TEXT) WHERE id = 's1';");
  RouteAnswer listed = bridge_radar_todos(conn, json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  json todo = json::parse(listed.body)["todos"][0];
  EXPECT_EQ(todo["title"], "Pay rent\uFFFD");
  EXPECT_EQ(todo["sourceSnippet"], "Pay \uFFFD");

  RouteAnswer accepted = change({{"action", "accept"}, {"id", "s1"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(json::parse(accepted.body)["title"], "Pay rent\uFFFD");
  EXPECT_EQ(text("SELECT hex(title) FROM radar_todos WHERE id = 's1'"), "5061792072656E74FE");  // stored as it was
}

}  // namespace
}  // namespace tavrin::memory::radar
