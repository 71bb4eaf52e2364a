// Automation runs against an app database of their own: the run rows the store reserves and repairs, the
// executor's decisions under each policy, and run bodies with a scripted prompt turn or workflow replay,
// what they finish, announce and notify. Times come from a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "codex/app_server/process.hpp"
#include "codex/unattended.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"
#include "scheduler/completion.hpp"
#include "scheduler/executor.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/run_execution.hpp"
#include "scheduler/services.hpp"
#include "support/app_database_profile.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::scheduler {
namespace {

namespace store = database::app::scheduled;
using nlohmann::ordered_json;

constexpr std::int64_t kNow = 1'767'000'000'000;

class AutomationRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = profile_.open();
    ASSERT_TRUE(opened) << opened.error().what();
    db_ = *opened;
    runtime_.start(2);
  }

  // The started runs' threads end, then the calls they left on the database thread; freeing the runtime
  // (the member declared last) then drops the runs' copies of the database before the folders are restored.
  ~AutomationRuns() override {
    runtime_.stop();
    if (db_) (void)db_->connection().call_blocking([](database::Connection&) { return Status{}; });
  }

  void exec(const std::string& sql) { profile_.exec(sql); }
  std::string text(const std::string& sql) {
    auto value = db_->connection().call_blocking(
        [sql](database::Connection& c) { return c.query_text("SELECT COALESCE(CAST((" + sql + ") AS TEXT),'NULL')"); });
    return value ? *value : "error: " + value.error().what();
  }
  // A prompt task "t1" with the given columns.
  void add_task(const std::string& columns = "", const std::string& values = "") {
    exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at,next_run_at" + columns +
         ") VALUES ('t1','Brief','Summarise my day','daily','UTC',1,1," + std::to_string(kNow) + values + ")");
  }
  database::app::ScheduledTask task() {
    auto read = run_current_thread(database::app::read_scheduled_task(*db_, "t1"));
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : database::app::ScheduledTask{};
  }

  SchedulerServices services() {
    SchedulerServices s;
    s.executor = runtime_.executor();  // where the started runs go on
    s.database = *db_;
    s.clock = clock_;
    s.registry = registry_;
    s.emit = [this](std::string_view event, const ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + (payload.is_null() ? "" : " " + payload.dump()));
    };
    s.notify = [this](std::string title, std::string body) {
      std::lock_guard lock(mutex_);
      notes_.push_back(title + ": " + body);
    };
    s.main_window_focused = [this] { return focused_; };
    s.run_prompt = [this](database::app::ScheduledTask, std::string, CancelToken, bool away,
                          std::optional<std::string> thread) {
      prompt_away_ = away;
      return answer_prompt(prompt_, thread);
    };
    s.run_workflow = [this](std::string, std::string, CancelToken, std::int64_t, bool) { return answer_workflow(workflow_); };
    s.failure_type = [](std::string_view) { return std::string("delivery"); };
    return s;
  }
  static Task<PromptRunResult> answer_prompt(PromptRunResult result, std::optional<std::string> thread) {
    if (!result.thread_id) result.thread_id = thread;
    co_return result;
  }
  static Task<PromptRunResult> answer_after(AsyncEvent go, PromptRunResult result, std::optional<std::string> thread) {
    (void)co_await go.wait();
    if (!result.thread_id) result.thread_id = thread;
    co_return result;
  }
  static Task<WorkflowRunResult> answer_workflow(WorkflowRunResult result) { co_return result; }
  static Task<TelegramSend> sent_ok() { co_return TelegramSend{.configured = true, .sent = Status{}}; }

  // Runs the body of a reserved run to its end on this thread.
  void run_body(std::int64_t run_id, bool manual) {
    CancelToken cancel;
    registry_->add("t1", run_id, [cancel] { cancel.cancel(); });
    run_current_thread(run_automation(services(), task(), run_id, manual, cancel));
  }
  std::int64_t reserve(store::RunStart start) {
    auto id = db_->connection().call_blocking([start](database::Connection& c) { return store::start_scheduled_run(c, start); });
    EXPECT_TRUE(id) << id.error().what();
    return id ? *id : 0;
  }
  std::string run_row(std::int64_t id) {
    return text("SELECT status||'|'||COALESCE(error,'')||'|'||COALESCE(retry_at-started_at,-1)||'|'||(finished_at IS "
                "NOT NULL) FROM scheduled_task_runs WHERE id=" + std::to_string(id));
  }

  test::AppDatabaseProfile profile_{"runs-account", "tavrin-automation-runs"};
  std::optional<database::app::AppDatabase> db_;
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(static_cast<std::uint64_t>(kNow)));
  std::shared_ptr<RunCancellationRegistry> registry_ = std::make_shared<RunCancellationRegistry>();
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> notes_;
  std::optional<bool> focused_ = false;
  PromptRunResult prompt_{.thread_id = std::nullopt, .failure = std::nullopt};
  WorkflowRunResult workflow_;
  bool prompt_away_ = false;
  Runtime runtime_;  // started in SetUp, once the profile's folders are set
};

TEST_F(AutomationRuns, AReservationCopiesTheTaskAndAManualStartSupersedesOnlyWaitingRuns) {
  exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at,delivery) VALUES "
       "('t1','   ','" + std::string(70, 'p') + "','daily','UTC',1,1,'telegram')");
  const std::int64_t waiting = reserve({.task_id = "t1", .started_at = 10, .status = "deferred", .retry_at = 99});
  EXPECT_EQ(text("SELECT task_title||'|'||delivery||'|'||trigger FROM scheduled_task_runs WHERE id=" + std::to_string(waiting)),
            std::string(60, 'p') + "|telegram|schedule");
  const std::int64_t manual = reserve({.task_id = "t1", .started_at = 20, .status = "running", .manual = true});
  EXPECT_EQ(text("SELECT status||'|'||error||'|'||finished_at FROM scheduled_task_runs WHERE id=" + std::to_string(waiting)),
            "cancelled|Superseded by a manual run|20");
  // A second unfinished run conflicts and leaves everything as it was; a finished one is recorded at once.
  auto second = db_->connection().call_blocking([](database::Connection& c) {
    return store::start_scheduled_run(c, {.task_id = "t1", .started_at = 30, .status = "running", .manual = true});
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(run_conflict_message(second.error()),
            "This automation already has a run in progress. Stop it or wait for it to finish.");
  const std::int64_t skipped = reserve({.task_id = "t1", .started_at = 40, .status = "skipped"});
  EXPECT_EQ(run_row(skipped), "skipped||-1|1");
  EXPECT_EQ(run_row(manual), "running||-1|0");
  auto unknown = db_->connection().call_blocking([](database::Connection& c) {
    return store::start_scheduled_run(c, {.task_id = "nope", .started_at = 1, .status = "running", .manual = true});
  });
  EXPECT_FALSE(unknown);
}

TEST_F(AutomationRuns, AWorkflowKeepsItsFirstAutomationAndATakenIdLeavesItWithout) {
  auto ensure = [this](std::string name, std::string title) {
    return db_->connection().call_blocking([name, title](database::Connection& c) {
      return store::ensure_workflow_task(c, name, title, 5, "Europe/Paris");
    });
  };
  auto first = ensure("invoice", "Pay invoices");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->id, "workflow:invoice");
  EXPECT_EQ(first->repeat, "manual");
  EXPECT_EQ(first->timezone, "Europe/Paris");
  EXPECT_EQ(first->execution_policy, "immediate");
  EXPECT_FALSE(first->next_run_at);
  auto again = ensure("invoice", "Renamed");
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(*again, *first);
  // The id of a workflow taken by an automation of another workflow name.
  exec("INSERT INTO scheduled_tasks (id,prompt,repeat,timezone,created_at,updated_at,workflow_name) VALUES "
       "('workflow:taken','','manual','UTC',1,1,'other')");
  auto taken = ensure("taken", "T");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Query returned no rows");
}

// The receipt carries the example's own creation time; an example whose id another automation holds
// undoes the whole seeding, receipts included.
TEST_F(AutomationRuns, ExamplesAreSeededWithReceiptsOfTheirOwnTimeOrNotAtAll) {
  auto example = [](std::string id, bool enabled, std::int64_t created_at) {
    database::app::ScheduledTask task;
    task.id = "task-" + id;
    task.title = id;
    task.prompt = "p";
    task.repeat = "daily";
    task.at_minutes = 420;
    task.timezone = "UTC";
    task.delivery = "new_chat";
    task.enabled = enabled;
    task.created_at = created_at;
    task.updated_at = created_at;
    task.execution_policy = "immediate";
    task.example_id = id;
    return task;
  };
  auto seed = [this](std::vector<database::app::ScheduledTask> examples) {
    return db_->connection().call_blocking(
        [examples](database::Connection& c) { return store::seed_automation_examples(c, examples); });
  };
  add_task();
  auto clash = example("clash", false, 5);
  clash.id = "t1";
  auto refused = seed({example("a", false, 300), clash});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("UNIQUE constraint failed"), std::string::npos) << refused.error().what();
  EXPECT_EQ(text("SELECT count(*) FROM automation_example_receipts"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks"), "1");

  EXPECT_EQ(seed({example("b", true, 200), example("a", false, 300)}), Result<int>(2));
  EXPECT_EQ(text("SELECT group_concat(example_id || '=' || seeded_at || '/' || COALESCE(announced_at, '-'), ' ') FROM "
                 "(SELECT * FROM automation_example_receipts ORDER BY example_id)"),
            "a=300/- b=200/-");
  EXPECT_EQ(text("SELECT group_concat(example_id || '=' || enabled || '/' || COALESCE(paused_at, '-'), ' ') FROM "
                 "(SELECT * FROM scheduled_tasks WHERE example_id IS NOT NULL ORDER BY example_id)"),
            "a=0/300 b=1/-");
  EXPECT_EQ(seed({example("a", false, 900)}), Result<int>(0));
  EXPECT_EQ(text("SELECT seeded_at FROM automation_example_receipts WHERE example_id='a'"), "300");
}

// An edit replaces only the definition: what the row was created with and what its runs recorded stay,
// whatever the caller passes. A refused edit changes neither the task nor its runs.
TEST_F(AutomationRuns, AnUpsertKeepsTheRowsOwnColumnsAndEndsWaitingRunsOrChangesNothing) {
  add_task(",example_id,paused_at,last_run_at,last_run_status,last_error,attention_dismissed_at",
           ",'ex',3,4,'error','boom',4");
  const std::int64_t waiting = reserve({.task_id = "t1", .started_at = 10, .status = "approval", .retry_at = 99});
  auto upsert = [this](database::app::ScheduledTask task) {
    return db_->connection().call_blocking([task](database::Connection& c) { return store::upsert_scheduled_task(c, task); });
  };
  database::app::ScheduledTask edit = task();
  edit.title = "Renamed";
  edit.repeat = "fortnightly";
  edit.updated_at = 50;
  ASSERT_FALSE(upsert(edit));
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=" + std::to_string(waiting)), "approval");
  EXPECT_EQ(text("SELECT title FROM scheduled_tasks WHERE id='t1'"), "Brief");

  edit.repeat = "weekly";
  edit.created_at = 999;
  edit.example_id = "other";
  edit.last_run_status = "ok";
  ASSERT_TRUE(upsert(edit));
  EXPECT_EQ(text("SELECT title||'|'||repeat||'|'||created_at||'|'||updated_at||'|'||example_id||'|'||paused_at||'|'||"
                 "last_run_at||'|'||last_run_status||'|'||last_error||'|'||attention_dismissed_at FROM scheduled_tasks"),
            "Renamed|weekly|1|50|ex|3|4|error|boom|4");
  EXPECT_EQ(text("SELECT status||'|'||error||'|'||finished_at||'|'||COALESCE(retry_at,'-') FROM scheduled_task_runs "
                 "WHERE id=" + std::to_string(waiting)),
            "cancelled|Automation edited|50|-");
}

// Active before paused, then those with a next occurrence (earliest first), then newest created first.
TEST_F(AutomationRuns, TheListPutsActiveScheduledTasksFirstInOccurrenceOrder) {
  exec("INSERT INTO scheduled_tasks (id,prompt,repeat,timezone,created_at,updated_at,enabled,next_run_at) VALUES "
       "('paused','p','daily','UTC',9,9,0,NULL), ('ten','p','daily','UTC',1,1,1,1000), "
       "('manual-old','p','manual','UTC',2,2,1,NULL), ('nine','p','daily','UTC',1,1,1,900), "
       "('manual-new','p','manual','UTC',3,3,1,NULL)");
  auto listed = db_->connection().call_blocking([](database::Connection& c) { return store::list_scheduled_tasks(c); });
  ASSERT_TRUE(listed) << listed.error().what();
  std::vector<std::string> ids;
  for (const auto& task : *listed) ids.push_back(task.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"nine", "ten", "manual-new", "manual-old", "paused"}));
}

TEST_F(AutomationRuns, TheStartUpRepairInterruptsRunningRunsAndSkipsWaitingOnes) {
  add_task();
  exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at) VALUES "
       "('t2','Other','p','daily','UTC',1,1)");
  exec("INSERT INTO threads (id,agent_id,title,model_json,created_at,last_message_at) VALUES ('c1','default','x','{}',1,1)");
  const database::app::CaptureContext context{.device_id = "device-1", .analytics_enabled = true, .consent_epoch = 3};
  exec("INSERT INTO analytics_context (id, context) VALUES (1,'" + database::app::capture_context_json(context) + "')");
  const std::int64_t running = reserve({.task_id = "t1",
                                        .started_at = 10,
                                        .status = "running",
                                        .analytics = store::new_run_analytics(context, task(), false)});
  exec("UPDATE scheduled_task_runs SET thread_id='c1' WHERE id=" + std::to_string(running));
  const std::int64_t waiting = reserve({.task_id = "t2", .started_at = 10, .status = "approval", .retry_at = 50});
  auto repair = [this] {
    return db_->connection().call_blocking([](database::Connection& c) { return store::reconcile_interrupted(c, 77, "en"); });
  };
  // A statement that fails midway leaves every run, chat, task and the outbox as they were.
  exec("CREATE TRIGGER refuse_outcome BEFORE UPDATE ON scheduled_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(repair());
  EXPECT_EQ(run_row(running), "running||-1|0");
  EXPECT_EQ(text("SELECT count(*) FROM thread_errors"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM analytics_outbox WHERE event='scheduled_run_completed'"), "0");
  exec("DROP TRIGGER refuse_outcome");

  auto repaired = repair();
  ASSERT_TRUE(repaired) << repaired.error().what();
  EXPECT_EQ(text("SELECT created_at||'|'||json_extract(properties,'$.status')||'|'||"
                 "json_extract(properties,'$.failure_type')||'|'||(json_type(properties,'$.duration_ms') IS NULL) "
                 "FROM analytics_outbox WHERE event='scheduled_run_completed'"),
            "77|interrupted|app_closed|1");
  EXPECT_EQ(*repaired, 1);
  EXPECT_EQ(run_row(running), "interrupted|The app closed before the run finished.|-1|1");
  EXPECT_EQ(run_row(waiting), "skipped|App closed before execution|-1|1");
  EXPECT_EQ(text("SELECT error FROM thread_errors WHERE thread_id='c1'"), "The app closed before the run finished.");
  EXPECT_EQ(text("SELECT last_run_status||last_run_at FROM scheduled_tasks WHERE id='t1'"), "interrupted77");
  EXPECT_EQ(text("SELECT COALESCE(last_run_status,'none') FROM scheduled_tasks WHERE id='t2'"), "none");
}

TEST_F(AutomationRuns, TheSchedulersReadsAndReservationsSeeOnlyWhatTheyAskFor) {
  add_task();
  exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at,workflow_name) VALUES "
       "('w1','Report','','manual','UTC',1,1,'report')");
  exec("INSERT INTO threads (id,agent_id,title,model_json,created_at,last_message_at) VALUES ('c1','default','x','{}',1,1)");
  const std::int64_t due = reserve({.task_id = "t1", .started_at = 1, .status = "deferred", .retry_at = 100});
  const std::int64_t workflow = reserve({.task_id = "w1", .started_at = 1, .status = "approval", .retry_at = 101});
  exec("UPDATE scheduled_task_runs SET thread_id='c1'");
  auto conn = db_->connection();
  auto ids = [](const Result<std::vector<database::app::ScheduledRun>>& runs) {
    std::vector<std::int64_t> out;
    if (runs) for (const auto& run : *runs) out.push_back(run.id);
    return out;
  };
  EXPECT_EQ(ids(conn.call_blocking([](database::Connection& c) { return store::list_due_waiting_runs(c, 100); })),
            std::vector<std::int64_t>{due});
  EXPECT_EQ(ids(conn.call_blocking([](database::Connection& c) {
              return store::list_automation_runs(c, std::nullopt, 10, false, true);
            })),
            std::vector<std::int64_t>{workflow});
  EXPECT_TRUE(ids(conn.call_blocking([](database::Connection& c) {
                return store::list_automation_runs(c, std::nullopt, 10, false, false);
              })).empty());
  auto latest = conn.call_blocking([](database::Connection& c) { return store::latest_run_for_thread(c, "c1"); });
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, workflow);
  // An approval moves on only before its deadline.
  auto approve_at = [&](std::int64_t now) {
    return conn.call_blocking([workflow, now](database::Connection& c) {
      return store::transition_scheduled_run(c, workflow, "approval", "running", std::nullopt, std::nullopt, now);
    });
  };
  EXPECT_EQ(approve_at(101), Result<bool>(false));
  EXPECT_EQ(approve_at(100), Result<bool>(true));
  // The occurrence's reservation holds only while the task is as it was read.
  auto reserve_next = [&](std::optional<std::int64_t> expected, std::int64_t updated) {
    return conn.call_blocking([expected, updated](database::Connection& c) {
      return store::set_next_run(c, "t1", expected, updated, kNow + 1);
    });
  };
  EXPECT_EQ(reserve_next(kNow, 2), Result<bool>(false)) << "edited meanwhile";
  EXPECT_EQ(reserve_next(std::nullopt, 1), Result<bool>(false)) << "no occurrence";
  EXPECT_EQ(reserve_next(kNow, 1), Result<bool>(true));
  EXPECT_EQ(reserve_next(kNow, 1), Result<bool>(false)) << "taken once";
}

TEST_F(AutomationRuns, TheExecutorRecordsEachPolicyDecision) {
  struct Case {
    const char* policy;
    bool manual;
    DesktopState desktop;
    std::string expected;  // status|error|retry_at - started_at|finished, or the refusal
  };
  const std::vector<Case> cases = {
      {"ask", false, {}, "approval|Waiting for approval (expires in 15 minutes)|900000|0"},
      {"ask", false, {.busy = true}, "approval|Waiting for approval (expires in 15 minutes)|900000|0"},
      {"away", false, {.idle_seconds = 599}, "deferred|" + std::string(kAwayIdleDefer) + "|300000|0"},
      {"immediate", false, {.busy = true}, "deferred|" + std::string(kDesktopBusyDefer) + "|300000|0"},
      {"away", false, {.available = false, .reason = "Locked"}, "Locked"},
      {"immediate", false, {.available = false}, "ran"},
      {"away", true, {.available = false}, "ran"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM scheduled_task_runs; DELETE FROM scheduled_tasks");
    add_task(",execution_policy,delivery", ",'" + std::string(c.policy) + "','telegram'");
    SchedulerServices s = services();
    s.desktop_state = [desktop = c.desktop] { return desktop; };
    s.run_prompt = {};  // the body is not part of this table
    auto started = run_current_thread(execute_run(s, task(), c.manual));
    if (started) (void)run_current_thread(registry_->wait_for_run_stop(*started));
    // A run that started has had its body: without a runtime that body ends it in error.
    std::string got = started ? run_row(*started) : started.error().what();
    if (got == "error|the Codex runtime is unavailable|-1|1") got = "ran";
    EXPECT_EQ(got, c.expected) << c.policy << (c.manual ? " manual" : " scheduled");
  }
}

TEST_F(AutomationRuns, AnApprovalAsksTheInterfaceAndNotifiesOnlyWithoutFocus) {
  add_task(",execution_policy", ",'ask'");
  for (std::optional<bool> focus : {std::optional<bool>(true), std::optional<bool>(), std::optional<bool>(false)}) {
    exec("DELETE FROM scheduled_task_runs");
    notes_.clear();
    events_.clear();
    focused_ = focus;
    auto started = run_current_thread(execute_run(services(), task(), false));
    ASSERT_TRUE(started) << started.error().what();
    ASSERT_EQ(events_.size(), 2U);
    EXPECT_EQ(events_[0], "scheduled:tasks-changed");
    EXPECT_EQ(events_[1], "automation:approval-required {\"runId\":" + std::to_string(*started) +
                              ",\"taskId\":\"t1\",\"title\":\"Brief\"}");
    EXPECT_EQ(notes_.size(), focus == true ? 0U : 1U);
  }
  EXPECT_EQ(notes_.at(0), "Tavrin: An automation needs approval. Open Automations within 15 minutes.");
  // A paused task's occurrence writes nothing.
  exec("DELETE FROM scheduled_task_runs; UPDATE scheduled_tasks SET enabled=0");
  auto paused = run_current_thread(execute_run(services(), task(), false));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().what(), "Schedule is paused");
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs"), "0");
}

TEST_F(AutomationRuns, RunNowPreparesTheChatRunsThePromptAndAnnouncesTheFinishOnce) {
  add_task(",enabled", ",0");
  // The prompt turn waits until the answer is read, so the run read back is still the started one.
  AsyncEvent answer_read;
  SchedulerServices held = services();
  held.run_prompt = [this, answer_read](database::app::ScheduledTask, std::string, CancelToken, bool away,
                                        std::optional<std::string> thread) {
    prompt_away_ = away;
    return answer_after(answer_read, prompt_, thread);
  };
  auto answered = run_current_thread(run_task_now(held, "t1"));
  ASSERT_TRUE(answered) << answered.error().what();
  const std::string thread = (*answered)["run"]["threadId"].get<std::string>();
  EXPECT_EQ(thread.size(), 9U);
  EXPECT_EQ((*answered)["run"]["status"], "running");
  EXPECT_EQ((*answered)["run"]["trigger"], "manual");
  EXPECT_EQ((*answered)["delivery"], "new_chat");
  // The chat holds the prompt as its first message before the body answers; no default target is
  // configured, so it uses the built-in model, and a task without an agent gets the default one.
  EXPECT_EQ(text("SELECT agent_id || '|' || title || '|' || model_json || '|' || scheduled_task_id FROM threads "
                 "WHERE id='" + thread + "'"),
            "default|Brief|{\"kind\":\"model\",\"modelId\":\"auto\",\"providerId\":\"tavrin\"}|t1");
  auto first = nlohmann::json::parse(text("SELECT messages_json FROM thread_messages WHERE thread_id='" + thread + "'"));
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0]["id"].get<std::string>().size(), 9U);
  first[0].erase("id");
  EXPECT_EQ(first.dump(), R"([{"parts":[{"text":"Summarise my day","type":"text"}],"role":"user"}])");
  answer_read.set();
  const std::int64_t run_id = (*answered)["run"]["id"].get<std::int64_t>();
  run_current_thread(registry_->wait_for_run_stop(run_id));
  EXPECT_FALSE(registry_->is_run_in_flight("t1"));
  EXPECT_EQ(run_row(run_id), "ok||-1|1");
  EXPECT_FALSE(prompt_away_);
  std::lock_guard lock(mutex_);
  const std::string completed = "scheduled:run-completed {\"taskId\":\"t1\",\"runId\":" + std::to_string(run_id) +
                                ",\"delivery\":\"new_chat\",\"threadId\":\"" + thread +
                                "\",\"status\":\"ok\",\"title\":\"Brief\",\"notify\":true,\"manual\":true}";
  EXPECT_EQ(std::count(events_.begin(), events_.end(), completed), 1);
  EXPECT_EQ(notes_, (std::vector<std::string>{"Tavrin: An automation finished. Open Tavrin for details."}));
  auto missing = run_current_thread(run_task_now(services(), "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "scheduled task nope not found");
  registry_->add("t1", 999, [] {});
  auto busy = run_current_thread(run_task_now(services(), "t1"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().what(), "This task already has a run in flight.");
}

TEST_F(AutomationRuns, APromptFailureEndsTheRunInErrorOnItsChat) {
  add_task();
  exec("INSERT INTO threads (id,agent_id,title,model_json,created_at,last_message_at) VALUES ('c1','default','x','{}',1,1)");
  const std::int64_t run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  exec("UPDATE scheduled_task_runs SET thread_id='c1' WHERE id=" + std::to_string(run_id));
  prompt_ = {.thread_id = std::nullopt, .failure = "Telegram delivery failed: 403"};
  run_body(run_id, false);
  EXPECT_EQ(run_row(run_id), "error|Telegram delivery failed: 403|-1|1");
  EXPECT_EQ(text("SELECT thread_id FROM scheduled_task_runs WHERE id=" + std::to_string(run_id)), "c1");
  EXPECT_EQ(text("SELECT error FROM thread_errors WHERE thread_id='c1'"), "Telegram delivery failed: 403");
  EXPECT_EQ(notes_, (std::vector<std::string>{"Tavrin: An automation failed. Open Tavrin for details."}));
}

// The exit stops the agent runtime under a running run: the run is left running, with no error on its
// chat and no notice, for the next start-up to record as interrupted by the closing app.
TEST_F(AutomationRuns, ARunThatTheProgramsExitStopsIsRecordedAsInterruptedNotAsFailed) {
  add_task();
  exec("INSERT INTO threads (id,agent_id,title,model_json,created_at,last_message_at) VALUES ('c1','default','x','{}',1,1)");
  const std::int64_t run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  exec("UPDATE scheduled_task_runs SET thread_id='c1' WHERE id=" + std::to_string(run_id));
  prompt_ = {.thread_id = std::nullopt, .failure = "The Codex runtime is not responding."};
  auto exiting = std::make_shared<std::atomic<bool>>(true);
  SchedulerServices s = services();
  s.program_exiting = exiting;
  CancelToken cancel;
  registry_->add("t1", run_id, [cancel] { cancel.cancel(); });
  ::testing::internal::CaptureStderr();
  run_current_thread(run_automation(s, task(), run_id, false, cancel));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("automation: run " + std::to_string(run_id) +
                         " was stopped by the program's exit; the next start records it as interrupted"),
            std::string::npos)
      << printed;
  EXPECT_EQ(run_row(run_id), "running||-1|0");
  EXPECT_EQ(text("SELECT count(*) FROM thread_errors"), "0");
  EXPECT_TRUE(notes_.empty());

  auto repaired = db_->connection().call_blocking(
      [](database::Connection& c) { return store::reconcile_interrupted(c, kNow + 5, "en"); });
  ASSERT_TRUE(repaired) << repaired.error().what();
  EXPECT_EQ(run_row(run_id), "interrupted|The app closed before the run finished.|-1|1");
  EXPECT_EQ(text("SELECT error FROM thread_errors WHERE thread_id='c1'"), "The app closed before the run finished.");
}

TEST_F(AutomationRuns, ACancelEndsTheRunCancelledWhetherItCameBeforeTheStartOrDuringTheWork) {
  add_task();
  auto body = [this](std::int64_t run_id, bool cancelled_before, SchedulerServices s) {
    {
      std::lock_guard lock(mutex_);
      events_.clear();
      notes_.clear();
    }
    CancelToken cancel;
    if (cancelled_before) cancel.cancel();
    registry_->add("t1", run_id, [cancel] { cancel.cancel(); });
    run_current_thread(run_automation(std::move(s), task(), run_id, false, cancel));
    EXPECT_FALSE(registry_->is_run_in_flight("t1"));
  };
  auto finish_now = [this](std::int64_t run_id) {
    ASSERT_TRUE(db_->connection().call_blocking([run_id](database::Connection& c) {
      return store::finish_scheduled_run(
          c, "t1", run_id, {.status = "cancelled", .thread_id = std::nullopt, .error = "Chat deleted", .finished_at = 5});
    }));
  };
  const std::vector<std::string> changed_only = {"scheduled:tasks-changed"};

  // Before the start: the run ends without running, told to the list only.
  std::int64_t run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  body(run_id, true, services());
  EXPECT_EQ(run_row(run_id), "cancelled||-1|1");
  EXPECT_EQ(events_, changed_only);
  EXPECT_TRUE(notes_.empty());
  // The same once something else has ended it: nothing changes, and the list is told all the same.
  run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  finish_now(run_id);
  body(run_id, true, services());
  EXPECT_EQ(run_row(run_id), "cancelled|Chat deleted|-1|1");
  EXPECT_EQ(events_, changed_only);
  // Not cancelled, but no longer running when the body starts: left alone, silently.
  run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  finish_now(run_id);
  body(run_id, false, services());
  EXPECT_EQ(run_row(run_id), "cancelled|Chat deleted|-1|1");
  EXPECT_TRUE(events_.empty());

  // During the work: the answer came, yet the run ends cancelled and says so.
  run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  SchedulerServices s = services();
  s.run_prompt = [](database::app::ScheduledTask, std::string, CancelToken cancel, bool, std::optional<std::string>) {
    cancel.cancel();
    return answer_prompt({.thread_id = std::nullopt, .failure = std::nullopt}, std::nullopt);
  };
  body(run_id, false, s);
  EXPECT_EQ(run_row(run_id), "cancelled||-1|1");
  EXPECT_NE(std::find(events_.begin(), events_.end(),
                      "scheduled:run-completed {\"taskId\":\"t1\",\"runId\":" + std::to_string(run_id) +
                          ",\"delivery\":\"new_chat\",\"threadId\":null,\"status\":\"cancelled\",\"title\":\"Brief\","
                          "\"notify\":true,\"manual\":false}"),
            events_.end())
      << ::testing::PrintToString(events_);
  EXPECT_EQ(notes_, (std::vector<std::string>{"Tavrin: An automation was cancelled. Open Tavrin for details."}));
}

TEST_F(AutomationRuns, ARunWhoseTaskWentOrWhoseExecutionFailedIsLoggedAndNeverNotified) {
  // The task deleted while its prompt ran: the deletion settled the run, the body discards its result.
  add_task();
  std::int64_t run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  SchedulerServices s = services();
  s.run_prompt = [this](database::app::ScheduledTask, std::string, CancelToken, bool, std::optional<std::string>) {
    EXPECT_TRUE(db_->connection().call_blocking(
        [](database::Connection& c) { return store::delete_scheduled_task(c, "t1", kNow + 1, "en"); }));
    return answer_prompt({.thread_id = std::nullopt, .failure = std::nullopt, .task_gone = true}, std::nullopt);
  };
  database::app::ScheduledTask snapshot = task();
  CancelToken cancel;
  registry_->add("t1", run_id, [cancel] { cancel.cancel(); });
  ::testing::internal::CaptureStderr();
  run_current_thread(run_automation(s, snapshot, run_id, false, cancel));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "scheduler: task t1 was deleted during its run; result discarded\n");
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs"), "0");
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const std::string& e) { return e.starts_with("scheduled:run-completed"); }),
            0);
  EXPECT_TRUE(notes_.empty());

  // A workflow whose summary cannot be stored: the run ends in error with the failure's outermost text,
  // announced but not notified.
  add_task(",workflow_name", ",'report'");
  exec("CREATE TRIGGER refuse_summary BEFORE UPDATE OF summary ON scheduled_task_runs BEGIN "
       "SELECT RAISE(FAIL, 'summary refused'); END");
  run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  workflow_ = {.status = "ok", .summary = "Sent"};
  events_.clear();
  ::testing::internal::CaptureStderr();
  run_body(run_id, false);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string stored = text("SELECT error FROM scheduled_task_runs WHERE id=" + std::to_string(run_id));
  EXPECT_EQ(stored, "app sqlite call: Error(\"summary refused\")") << "the label alone would not say what failed";
  EXPECT_EQ(run_row(run_id), "error|" + stored + "|-1|1");
  EXPECT_EQ(logged.rfind("automation: run " + std::to_string(run_id) + " failed: ", 0), 0u) << logged;
  EXPECT_NE(logged.find(stored), std::string::npos) << logged;
  EXPECT_NE(std::find(events_.begin(), events_.end(),
                      "scheduled:run-completed {\"taskId\":\"t1\",\"runId\":" + std::to_string(run_id) +
                          ",\"delivery\":\"new_chat\",\"threadId\":null,\"status\":\"error\",\"title\":\"Brief\","
                          "\"notify\":true,\"manual\":false}"),
            events_.end())
      << ::testing::PrintToString(events_);
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(text("SELECT last_run_status FROM scheduled_tasks"), "error");
}

TEST_F(AutomationRuns, AWorkflowRunIsSkippedParkedOrDeliveredByItsReplay) {
  struct Case {
    const char* policy;
    bool manual;
    std::int64_t minutes_after_start;
    WorkflowRunResult replay;
    const char* delivery;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"immediate", false, 0, {.message = "Screen unavailable"}, "new_chat", "skipped|Screen unavailable|-1|1"},
      {"ask", true, 0, {.message = std::string(kDesktopBusyRefusal)}, "new_chat",
       "deferred|" + std::string(kDesktopBusyRefusal) + "|300000|0"},
      {"ask", false, 14, {.message = std::string(kNotAwayRefusal)}, "new_chat",
       "approval|" + std::string(kNotAwayRefusal) + "|900000|0"},
      {"ask", false, 15, {.message = std::string(kDesktopBusyRefusal)}, "new_chat", "skipped|Approval expired|-1|1"},
      {"immediate", false, 0, {.status = "cancelled", .summary = "Replay stopped."}, "new_chat", "cancelled||-1|1"},
      {"immediate", false, 0, {.status = "partial", .summary = "Two of three"}, "telegram",
       "error|Telegram is not connected. Configure it in Settings → Messaging.|-1|1"},
      {"immediate", false, 0, {.status = "ok", .summary = "Sent"}, "new_chat", "ok||-1|1"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM scheduled_task_runs; DELETE FROM scheduled_tasks; DELETE FROM threads");
    add_task(",execution_policy,delivery,workflow_name",
             ",'" + std::string(c.policy) + "','" + c.delivery + "','report'");
    const std::int64_t run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running", .manual = c.manual});
    clock_->set_system(test::ManualClock::at_unix_millis(static_cast<std::uint64_t>(kNow + c.minutes_after_start * 60'000)));
    workflow_ = c.replay;
    run_body(run_id, c.manual);
    EXPECT_EQ(run_row(run_id), c.expected) << c.policy << " " << c.replay.message.value_or(c.replay.status);
  }
  // The delivered summary is a chat of its own, linked to the run.
  EXPECT_EQ(text("SELECT t.title FROM threads t JOIN scheduled_task_runs r ON r.thread_id=t.id"), "Brief");
  EXPECT_EQ(text("SELECT summary FROM scheduled_task_runs"), "Sent");
}

TEST_F(AutomationRuns, AWorkflowDeliveredToTelegramSendsItsSummaryToTheHomeChat) {
  add_task(",delivery,workflow_name", ",'telegram','report'");
  const std::int64_t run_id = reserve({.task_id = "t1", .started_at = kNow, .status = "running"});
  workflow_ = {.status = "unknown", .summary = "Filed 3 invoices"};
  std::vector<std::string> sent;
  SchedulerServices s = services();
  s.send_telegram = [&sent](std::string text) {
    sent.push_back(text);
    return sent_ok();
  };
  CancelToken cancel;
  registry_->add("t1", run_id, [cancel] { cancel.cancel(); });
  run_current_thread(run_automation(s, task(), run_id, false, cancel));
  EXPECT_EQ(sent, (std::vector<std::string>{"Automation: Brief\n\nFiled 3 invoices"}));
  EXPECT_EQ(run_row(run_id), "unknown||-1|1");
  EXPECT_EQ(notes_, (std::vector<std::string>{"Tavrin: An automation needs attention. Open Tavrin for details."}));
}

TEST_F(AutomationRuns, TheReplaysRefusalsReadAsTheRunsThreeMessages) {
  const std::string agent = "agent error: ";
  const std::vector<std::pair<cua::ReplayRunResultText, std::string>> cases = {
      {agent + "Screen unavailable: The computer is locked", "Screen unavailable"},
      {agent + std::string(kDesktopBusyRefusal), std::string(kDesktopBusyRefusal)},
      {agent + std::string(kNotAwayRefusal), std::string(kNotAwayRefusal)},
      {agent + "step budget 40 exhausted", agent + "step budget 40 exhausted"},
      {std::string("replay task failed: boom"), "replay task failed: boom"},
  };
  for (const auto& [replay, message] : cases) EXPECT_EQ(workflow_run_result(replay).message, message);
  WorkflowRunResult done = workflow_run_result(cua::WorkflowReplayOutcome{.summary = "Done", .status = "success", .run_mode = "exact"});
  EXPECT_EQ(done.message, std::nullopt);
  EXPECT_EQ(done.status, "ok");
  EXPECT_EQ(done.summary, "Done");
}

Task<Result<database::app::AppDatabase>> answer_database(database::app::AppDatabase db) { co_return db; }

// The real unattended turn with a scripted chat turn: it answers in the chat run now prepared.
Task<PromptRunResult> scripted_unattended_turn(database::app::AppDatabase db, database::app::ScheduledTask task,
                                               std::string title, CancelToken cancel, bool away,
                                               std::optional<std::string> thread, std::filesystem::path root) {
  codex::UnattendedServices s;
  s.runtime = codex::new_harness_state(codex::CodexRuntimeLayout{root / "rt", root / "rt"}, root / "home", "k");
  s.run_turn = [](codex::UnattendedTurnRequest, std::shared_ptr<codex::turn::RunChunkSink> sink,
                  std::shared_ptr<codex::ThreadRunGuard>) -> Task<codex::TurnResult> {
    for (const char* chunk : {R"({"type":"start"})", R"({"type":"text-start","id":"m1"})",
                              R"({"type":"text-delta","id":"m1","delta":"All quiet."})",
                              R"({"type":"text-end","id":"m1"})", R"({"type":"finish"})"}) {
      sink->push_chunk(codex::turn::UiChunk(nlohmann::json::parse(chunk)));
    }
    co_return codex::turn::TurnOutcome{.status = codex::turn::TurnStatus::completed};
  };
  s.stop_runtime = []() -> Task<Status> { co_return Status{}; };
  s.open_database = [db]() { return answer_database(db); };
  s.read_task = [db](std::string id) { return codex::get_scheduled_task(db, std::move(id)); };
  s.resolve_workspace = [root](const std::string& key) -> Result<std::filesystem::path> { return root / "ws" / key; };
  codex::ScheduledTask unattended{.id = task.id, .prompt = task.prompt, .delivery = task.delivery, .agent_id = task.agent_id};
  Task<codex::UnattendedRunResult> running =
      codex::run_unattended_turn(std::move(thread), std::move(unattended), db, std::move(title), cancel, away, std::move(s));
  codex::UnattendedRunResult result = co_await std::move(running);
  co_return PromptRunResult{.thread_id = result.thread_id, .failure = result.failure, .task_gone = result.task_gone};
}

TEST_F(AutomationRuns, RunNowAnswersThroughTheUnattendedTurnInThePreparedChat) {
  add_task();
  SchedulerServices s = services();
  s.run_prompt = [db = *db_, root = profile_.root()](database::app::ScheduledTask task, std::string title,
                                                      CancelToken cancel, bool away, std::optional<std::string> thread) {
    return scripted_unattended_turn(db, std::move(task), std::move(title), cancel, away, std::move(thread), root);
  };
  auto answered = run_current_thread(run_task_now(s, "t1"));
  ASSERT_TRUE(answered) << answered.error().what();
  const std::string thread = (*answered)["run"]["threadId"].get<std::string>();
  const std::int64_t run_id = (*answered)["run"]["id"].get<std::int64_t>();
  run_current_thread(registry_->wait_for_run_stop(run_id));
  EXPECT_EQ(run_row(run_id), "ok||-1|1");
  EXPECT_EQ(text("SELECT thread_id FROM scheduled_task_runs WHERE id=" + std::to_string(run_id)), thread);
  const auto messages = nlohmann::json::parse(text("SELECT messages_json FROM thread_messages WHERE thread_id='" + thread + "'"));
  ASSERT_EQ(messages.size(), 2U) << messages.dump();
  EXPECT_EQ(messages[0]["parts"][0]["text"], "Summarise my day");
  EXPECT_EQ(messages[1]["parts"][0]["text"], "All quiet.");
  EXPECT_EQ(text("SELECT count(*) FROM threads"), "1") << "the answer went to the prepared chat";
}

TEST_F(AutomationRuns, ARunWithAnalyticsQueuesItsStartAndItsOutcome) {
  add_task(",delivery", ",'telegram'");
  const database::app::CaptureContext context{.device_id = "device-1", .analytics_enabled = true, .consent_epoch = 3};
  exec("INSERT INTO analytics_context (id, context) VALUES (1,'" + database::app::capture_context_json(context) + "')");
  SchedulerServices s = services();
  s.capture_context = [context] { return std::optional<database::app::CaptureContext>(context); };
  // The user switches the interface language while the run works: each event says the language of its
  // own moment.
  auto language = std::make_shared<std::string>("ja");
  s.ui_locale = [language] { return *language; };
  s.run_prompt = [language](database::app::ScheduledTask, std::string, CancelToken, bool,
                            std::optional<std::string>) {
    *language = "fr";
    return answer_prompt({.thread_id = std::nullopt, .failure = "Telegram delivery failed: 403"}, std::nullopt);
  };
  auto started = run_current_thread(execute_run(s, task(), true));
  ASSERT_TRUE(started) << started.error().what();
  run_current_thread(registry_->wait_for_run_stop(*started));
  EXPECT_EQ(text("SELECT group_concat(event, ',') FROM (SELECT event FROM analytics_outbox ORDER BY id)"),
            "scheduled_run_started,scheduled_run_completed");
  EXPECT_EQ(text("SELECT json_extract(properties,'$.status')||'|'||json_extract(properties,'$.failure_type')||'|'||"
                 "json_extract(properties,'$.trigger') FROM analytics_outbox WHERE event='scheduled_run_completed'"),
            "failure|delivery|manual");
  EXPECT_EQ(text("SELECT group_concat(json_extract(properties,'$.effective_locale'), ',') FROM (SELECT properties "
                 "FROM analytics_outbox ORDER BY id)"),
            "ja,fr");
  EXPECT_EQ(text("SELECT json_extract(analytics_context,'$.schedule_kind') FROM scheduled_task_runs"), "daily");
  EXPECT_EQ(text("SELECT json_type(analytics_context,'$.effective_locale') IS NULL FROM scheduled_task_runs"), "1")
      << "the stored record keeps no language";
}

TEST_F(AutomationRuns, ACompletionNamesAFailureTypeOnlyForARunThatDidNotSucceed) {
  add_task();
  const database::app::CaptureContext context{.device_id = "device-1", .analytics_enabled = true, .consent_epoch = 3};
  exec("INSERT INTO analytics_context (id, context) VALUES (1,'" + database::app::capture_context_json(context) + "')");
  const store::RunAnalytics analytics = store::new_run_analytics(context, task(), false);
  struct Case {
    std::string status, shown;
  } cases[] = {{"ok", "success|none"}, {"error", "failure|timeout"}, {"partial", "partial|timeout"}};
  for (const Case& c : cases) {
    exec("DELETE FROM analytics_outbox");
    const std::int64_t run = reserve({.task_id = "t1", .started_at = 10, .status = "running", .analytics = analytics});
    auto finished = db_->connection().call_blocking([run, status = c.status](database::Connection& conn) {
      return store::finish_scheduled_run(conn, "t1", run,
                                         {.status = status, .thread_id = std::nullopt, .error = std::nullopt,
                                          .finished_at = 25, .failure_type = "timeout", .effective_locale = "fr"});
    });
    ASSERT_TRUE(finished && *finished) << c.status;
    EXPECT_EQ(text("SELECT json_extract(properties,'$.status')||'|'||COALESCE(json_extract(properties,"
                   "'$.failure_type'),'none')||'|'||json_extract(properties,'$.duration_ms')||'|'||json_extract("
                   "properties,'$.effective_locale') FROM analytics_outbox WHERE event='scheduled_run_completed'"),
              c.shown + "|15|fr")
        << c.status;
  }
}

TEST_F(AutomationRuns, AFinishEndsOnlyARunItsGuardsAdmitAndKeepsOnlyAChatThatExists) {
  add_task(",last_run_status,last_error", ",'error','earlier failure'");
  exec("INSERT INTO threads (id,agent_id,title,model_json,created_at,last_message_at) VALUES ('kept','default','x','{}',1,1)");
  struct Case {
    const char* label;
    const char* status;  // the run's, retry_at 50
    bool waiting_guard, due_guard;
    std::int64_t at;
    bool finished;
  } cases[] = {
      {"no guard ends an executing run", "running", false, false, 40, true},
      {"the waiting guard spares an executing run", "running", true, false, 60, false},
      {"the waiting guard ends a waiting run", "deferred", true, false, 40, true},
      {"the due guard waits for the retry time", "approval", true, true, 49, false},
      {"the due guard admits the retry time itself", "approval", true, true, 50, true},
      {"the due guard never admits a run with no retry time", "running", false, true, 60, false},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM scheduled_task_runs");
    const bool executing = std::string_view(c.status) == "running";
    const std::int64_t run = reserve({.task_id = "t1", .started_at = 10, .status = c.status,
                                      .retry_at = executing ? std::nullopt : std::optional<std::int64_t>(50)});
    auto finish = [&](std::string task_id) {
      return db_->connection().call_blocking([run, task_id, c](database::Connection& conn) {
        return store::finish_scheduled_run(conn, task_id, run,
                                           {.status = "skipped", .thread_id = std::nullopt, .error = "why",
                                            .finished_at = c.at, .pending_only = c.waiting_guard,
                                            .due_only = c.due_guard});
      });
    };
    EXPECT_EQ(finish("t2"), Result<bool>(false)) << c.label << ": another task's run";
    EXPECT_EQ(finish("t1"), Result<bool>(c.finished)) << c.label;
    EXPECT_EQ(run_row(run), c.finished ? "skipped|why|-1|1"
                                       : std::string(c.status) + "||" + (executing ? "-1" : "40") + "|0")
        << c.label;
    EXPECT_EQ(finish("t1"), Result<bool>(false)) << c.label << ": a finished run is not finished again";
  }
  EXPECT_EQ(text("SELECT last_run_status||'|'||last_error FROM scheduled_tasks"), "error|earlier failure")
      << "a skipped run leaves the task's last outcome";

  // The chat a finish keeps: the one given, else the run's own, each only while it exists.
  const struct {
    std::optional<std::string> stored, given;
    const char* kept;
  } chats[] = {
      {"kept", std::nullopt, "kept"},
      {"kept", "gone", "NULL"},
      {"gone", std::nullopt, "NULL"},
      {std::nullopt, "kept", "kept"},
  };
  for (const auto& chat : chats) {
    exec("DELETE FROM scheduled_task_runs");
    const std::int64_t run = reserve({.task_id = "t1", .started_at = 10, .status = "running"});
    if (chat.stored) exec("UPDATE scheduled_task_runs SET thread_id='" + *chat.stored + "'");
    auto finished = db_->connection().call_blocking([run, given = chat.given](database::Connection& conn) {
      return store::finish_scheduled_run(conn, "t1", run,
                                         {.status = "ok", .thread_id = given, .error = std::nullopt, .finished_at = 30});
    });
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ(text("SELECT thread_id FROM scheduled_task_runs"), chat.kept)
        << chat.stored.value_or("none") << " / " << chat.given.value_or("none");
  }
  EXPECT_EQ(text("SELECT last_run_status||'|'||COALESCE(last_error,'NULL')||'|'||last_run_at FROM scheduled_tasks"),
            "ok|NULL|30")
      << "a success clears the earlier error";

  // A run that started after its finishing time reports no negative duration.
  const database::app::CaptureContext context{.device_id = "device-1", .analytics_enabled = true, .consent_epoch = 3};
  exec("INSERT INTO analytics_context (id, context) VALUES (1,'" + database::app::capture_context_json(context) + "')");
  exec("DELETE FROM scheduled_task_runs");
  const std::int64_t late = reserve({.task_id = "t1", .started_at = 90, .status = "running",
                                     .analytics = store::new_run_analytics(context, task(), false)});
  ASSERT_TRUE(db_->connection().call_blocking([late](database::Connection& conn) {
    return store::finish_scheduled_run(conn, "t1", late,
                                       {.status = "ok", .thread_id = std::nullopt, .error = std::nullopt, .finished_at = 30});
  }));
  EXPECT_EQ(text("SELECT json_extract(properties,'$.duration_ms') FROM analytics_outbox WHERE "
                 "event='scheduled_run_completed'"),
            "0");
}

TEST_F(AutomationRuns, ATransitionMovesOnlyAnUnfinishedRunInTheStatusItExpects) {
  add_task();
  const std::int64_t run = reserve({.task_id = "t1", .started_at = 10, .status = "deferred", .retry_at = 50,
                                    .error = "Desktop is busy; retrying in 5 minutes"});
  auto move = [&](std::string from, std::string to, std::optional<std::int64_t> retry, std::optional<std::string> error) {
    return db_->connection().call_blocking([run, from, to, retry, error](database::Connection& conn) {
      return store::transition_scheduled_run(conn, run, from, to, retry, error, 60);
    });
  };
  EXPECT_EQ(move("approval", "running", std::nullopt, std::nullopt), Result<bool>(false)) << "not in that status";
  EXPECT_EQ(move("deferred", "deferred", 99, std::string("again")), Result<bool>(true)) << "same status, new retry";
  EXPECT_EQ(run_row(run), "deferred|again|89|0");
  EXPECT_EQ(move("deferred", "running", std::nullopt, std::nullopt), Result<bool>(true));
  EXPECT_EQ(run_row(run), "running||-1|0") << "retry time and error cleared";
  ASSERT_TRUE(db_->connection().call_blocking([run](database::Connection& conn) {
    return store::finish_scheduled_run(conn, "t1", run, {.status = "cancelled", .thread_id = std::nullopt, .error = std::nullopt, .finished_at = 70});
  }));
  EXPECT_EQ(move("cancelled", "running", std::nullopt, std::nullopt), Result<bool>(false)) << "a finished run stays";
}

TEST(RunAnalyticsText, ReadsBackInAnyKeyOrderAndRefusesAMissingField) {
  const database::app::CaptureContext context{.device_id = "device-1", .analytics_enabled = true, .consent_epoch = 3};
  database::app::ScheduledTask task;
  task.repeat = "weekly";
  task.delivery = "telegram";
  const store::RunAnalytics made = store::new_run_analytics(context, task, true);
  EXPECT_NE(made.run_id, store::new_run_analytics(context, task, true).run_id);
  EXPECT_EQ(made.trigger, "manual");
  EXPECT_EQ(store::serialize_run_analytics(made),
            R"({"run_id":")" + made.run_id + R"(","context":)" + database::app::capture_context_json(context) +
                R"(,"trigger":"manual","schedule_kind":"weekly","delivery":"telegram"})")
      << "the five fields alone, in their order";
  nlohmann::json stored = nlohmann::json::parse(store::serialize_run_analytics(made));
  stored["extra"] = 1;  // written with its keys sorted, unlike the stored order
  stored["effective_locale"] = 3;  // an earlier version's key, ignored like any other
  auto back = store::parse_run_analytics(stored.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(store::serialize_run_analytics(*back), store::serialize_run_analytics(made));
  const nlohmann::json as_array = {made.run_id, stored["context"], made.trigger, made.schedule_kind, made.delivery};
  ASSERT_TRUE(store::parse_run_analytics(as_array.dump()));
  EXPECT_EQ(store::serialize_run_analytics(*store::parse_run_analytics(as_array.dump())),
            store::serialize_run_analytics(made));
  EXPECT_FALSE(store::parse_run_analytics(nlohmann::json::array({made.run_id, stored["context"], "x", "y"}).dump()));
  EXPECT_FALSE(store::parse_run_analytics(
      nlohmann::json::array({made.run_id, stored["context"], "x", "y", "z", "fr"}).dump()))
      << "exactly five elements";
  std::string twice = store::serialize_run_analytics(made);
  twice.insert(1, R"("delivery":"new_chat",)");
  EXPECT_FALSE(store::parse_run_analytics(twice)) << "a key given twice";
  stored.erase("delivery");
  EXPECT_FALSE(store::parse_run_analytics(stored.dump()));
  const Result<store::RunAnalytics> missing = store::read_run_analytics(stored.dump());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "missing field `delivery`");
  EXPECT_FALSE(store::parse_run_analytics(store::serialize_run_analytics(made) + " x"));
  EXPECT_FALSE(store::parse_run_analytics(std::nullopt));
  // The refusal is the scheduler's own line on standard error, as its other diagnostics are.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store::parse_run_analytics(std::string("{")));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("scheduler: invalid run analytics context: ", 0), 0u) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  // A context that does not read is named by its own reader's error.
  nlohmann::json unreadable = nlohmann::json::parse(store::serialize_run_analytics(made));
  unreadable["context"].erase("full_consent");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store::parse_run_analytics(unreadable.dump()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "scheduler: invalid run analytics context: missing field `full_consent`\n");
}

TEST(RunAnalyticsText, RefusesARepeatOnlyAmongTheKeysItReads) {
  const database::app::CaptureContext context{.device_id = "device-1", .analytics_enabled = true, .consent_epoch = 3};
  database::app::ScheduledTask task;
  task.repeat = "daily";
  task.delivery = "new_chat";
  const store::RunAnalytics made = store::new_run_analytics(context, task, false);
  const std::string text = store::serialize_run_analytics(made);
  const std::size_t in_context = text.find(R"("context":{)") + std::string_view(R"("context":{)").size();
  auto inserted = [&text](std::size_t at, std::string_view what) {
    std::string out = text;
    out.insert(at, what);
    return out;
  };
  const std::string in_array = nlohmann::json::array({made.run_id, "CONTEXT", made.trigger, made.schedule_kind,
                                                      made.delivery})
                                   .dump();
  std::string array_twice = in_array;
  array_twice.replace(array_twice.find(R"("CONTEXT")"), std::string_view(R"("CONTEXT")").size(),
                      R"({"device_id":"a","device_id":"device-1","full_consent":true})");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // none: reads as the record made
  };
  const Case cases[] = {
      {"inside an ignored member", inserted(1, R"("extra":{"a":1,"a":[{"b":1,"b":2}]},)"), std::nullopt},
      {"inside a member the context ignores", inserted(in_context, R"("later":{"a":1,"a":2},)"), std::nullopt},
      {"a member of the record", inserted(1, R"("delivery":"telegram",)"), "duplicate field `delivery`"},
      {"an ignored member of the record", inserted(1, R"("extra":1,"extra":2,)"), "duplicate field `extra`"},
      {"a member of the context", inserted(in_context, R"("device_id":"other",)"), "duplicate field `device_id`"},
      {"a member of the context in the array form", array_twice, "duplicate field `device_id`"},
  };
  for (const Case& c : cases) {
    const Result<store::RunAnalytics> read = store::read_run_analytics(c.text);
    if (!c.error) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().what();
      EXPECT_EQ(store::serialize_run_analytics(*read), text) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().what(), *c.error) << c.name;
    }
  }
}

TEST(RunNotificationText, NamesTheOutcomeInTheInterfaceLanguage) {
  const struct {
    const char* locale;
    const char* status;
    const char* body;
  } cases[] = {
      {"en", "ok", "An automation finished. Open Tavrin for details."},
      {"en", "partial", "An automation needs attention. Open Tavrin for details."},
      {"en", "unknown", "An automation needs attention. Open Tavrin for details."},
      {"en", "cancelled", "An automation was cancelled. Open Tavrin for details."},
      {"en", "error", "An automation failed. Open Tavrin for details."},
      {"en", "interrupted", "An automation failed. Open Tavrin for details."},
      {"en", "skipped", "An automation failed. Open Tavrin for details."},
      {"it", "ok", "Un’automazione è terminata. Apri Tavrin per i dettagli."},
      {"xx", "ok", "An automation finished. Open Tavrin for details."},
  };
  for (const auto& c : cases) EXPECT_EQ(run_notification_text(c.locale, c.status), c.body) << c.locale << " " << c.status;
}

TEST(RunRoutingTarget, AWellFormedConfiguredTargetIsUsedElseTheBuiltInModel) {
  const std::string builtin = R"({"kind":"model","modelId":"auto","providerId":"tavrin"})";
  const struct {
    std::optional<std::string> configured;
    std::string choice;
  } cases[] = {
      {std::nullopt, builtin},
      {"strategy:auto-eco", R"({"kind":"strategy","strategyId":"auto-eco"})"},
      {"strategy:", builtin},
      {"acme:gpt:4o", R"({"kind":"model","modelId":"gpt:4o","providerId":"acme"})"},
      {"acme", builtin},
      {":model", builtin},
      {"acme:", builtin},
      {" Acme : m", R"({"kind":"model","modelId":" m","providerId":" Acme "})"},
      {"tavrin:auto", builtin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(database::app::scheduled::run_routing_target(c.configured).dump(), c.choice) << c.configured.value_or("none");
    // The same text read alone names a choice exactly when it is the configured one used.
    if (!c.configured) continue;
    std::optional<nlohmann::json> named = database::app::scheduled::routing_target_json(*c.configured);
    EXPECT_EQ(named.has_value(), c.choice != builtin || *c.configured == "tavrin:auto") << *c.configured;
    if (named) {
      EXPECT_EQ(named->dump(), c.choice);
    }
  }
}

TEST(RandomBase36, EachCharacterComesUniformlyFromTheDigitsAndLowerCaseLetters) {
  // Bytes 252 to 255 would give 0-3 a fifth more often than the rest: they are drawn again.
  std::vector<std::uint8_t> stream = {255, 252, 0, 35, 36, 251, 253, 51, 10};
  std::size_t next = 0;
  std::size_t draws = 0;
  const database::app::scheduled::RandomFill fixed = [&](std::span<std::uint8_t> out) -> Status {
    ++draws;
    for (std::uint8_t& byte : out) byte = next < stream.size() ? stream[next++] : 252;
    if (next == stream.size()) next = 0;
    return {};
  };
  EXPECT_EQ(database::app::scheduled::random_base36(fixed, 6).value_or("!"), "0z0zfa");
  EXPECT_EQ(draws, 1u);
  draws = 0;
  next = 0;
  EXPECT_EQ(database::app::scheduled::random_base36(fixed, 12).value_or("!").size(), 12u);
  EXPECT_EQ(draws, 2u) << "a short draw asks the generator again";
  const database::app::scheduled::RandomFill broken = [](std::span<std::uint8_t>) -> Status {
    return fail("no randomness");
  };
  EXPECT_FALSE(database::app::scheduled::random_base36(broken, 9));
  Result<std::string> id = database::app::scheduled::random_task_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 9u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << *id;
}

TEST_F(AutomationRuns, ARunStartWaitsForTheStartUpRepair) {
  add_task();
  SchedulerServices s = services();
  s.repair_latch = std::make_shared<StartupLatch>();
  s.run_prompt = {};
  auto latch = s.repair_latch;
  Executor executor = runtime_.executor();
  std::promise<Result<std::int64_t>> done;
  spawn(executor, [](SchedulerServices s, database::app::ScheduledTask t, std::promise<Result<std::int64_t>>& out) -> Task<void> {
    out.set_value(co_await execute_run(std::move(s), std::move(t), true));
  }(s, task(), done), "run start");
  auto future = done.get_future();
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs"), "0") << "nothing is recorded before the repair";
  latch->open();
  Result<std::int64_t> started = future.get();
  ASSERT_TRUE(started) << started.error().what();
  (void)run_current_thread(registry_->wait_for_run_stop(*started));
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs"), "error") << "no runtime: the body fails the run";
}

TEST_F(AutomationRuns, TheRegistryKeepsOneEntryPerTaskAndStopsWaitOnTheBodysRelease) {
  int first = 0;
  int second = 0;
  registry_->add("t1", 1, [&] { ++first; });
  registry_->add("t1", 2, [&] { ++second; });
  EXPECT_FALSE(registry_->cancel_run_by_id(1)) << "the replaced entry is let go";
  registry_->remove("t1", 1);
  EXPECT_TRUE(registry_->is_run_in_flight("t1")) << "a stale release leaves the newer entry";
  EXPECT_TRUE(registry_->cancel_registered_run("t1"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  SchedulerServices s = services();
  EXPECT_TRUE(run_current_thread(stop_run_and_wait(s, 99))) << "an unknown run has nothing to wait for";
  s.timings.stop_wait = std::chrono::milliseconds(1);
  EXPECT_FALSE(run_current_thread(stop_run_and_wait(s, 2))) << "a body that never lets go";
  EXPECT_FALSE(run_current_thread(stop_run_and_wait(s, 2))) << "asked again";
  EXPECT_EQ(registry_->pending_waits(), 0u) << "a wait that gave up leaves no waiter behind";
  EXPECT_EQ(second, 3);
  std::thread release([this] { registry_->remove("t1", 2); });
  s.timings.stop_wait = std::chrono::hours(1);
  EXPECT_TRUE(run_current_thread(stop_run_and_wait(s, 2)));
  release.join();
  EXPECT_FALSE(registry_->is_run_in_flight("t1"));
  EXPECT_EQ(registry_->pending_waits(), 0u);
}

Task<void> note_stopped(Task<void> waiting, bool* stopped) {
  co_await std::move(waiting);
  *stopped = true;
}

TEST_F(AutomationRuns, AWaitForARunEndsOnceANewerRunOfItsTaskTakesItsEntry) {
  registry_->add("t1", 1, [] {});
  boost::asio::io_context loop;
  bool stopped = false;
  spawn(loop.get_executor(), note_stopped(registry_->wait_for_run_stop(1), &stopped), "wait for run 1");
  loop.poll();
  ASSERT_FALSE(stopped) << "run 1 is still registered";
  registry_->add("t1", 2, [] {});
  loop.poll();
  EXPECT_TRUE(stopped) << "no entry carries run 1 any more";
  EXPECT_TRUE(registry_->is_run_in_flight("t1"));
  EXPECT_EQ(registry_->pending_waits(), 0u);
  {
    boost::asio::io_context dropped;
    bool ended = false;
    spawn(dropped.get_executor(), note_stopped(registry_->wait_for_run_stop(2), &ended), "wait for run 2");
    dropped.poll();
    EXPECT_EQ(registry_->pending_waits(), 1u);
  }
  EXPECT_EQ(registry_->pending_waits(), 0u) << "a wait whose task went with its loop leaves no waiter";
  registry_->remove("t1", 2);
}

}  // namespace
}  // namespace tavrin::scheduler
