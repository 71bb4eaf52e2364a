// The desktop program driven over tavrin-bridge as the interface drives it, without an agent runtime:
// chat threads, automations (their checks, next runs, edits, pauses, run pages, cancellations and the
// examples) with the change events a second terminal prints, titles through a provider on loopback, and
// artifact edits and imports; the scheduler's passes under an X server of the test's own (an "away" run
// waits for idleness, a desktop another automation holds defers every run). With the pinned agent
// runtime and a scripted model: a run started now answers through the runtime and announces its end, an
// "ask" task comes due as a run awaiting approval, a program killed outright has its runs settled at
// the next start, and a delivered run's agent thread is unloaded with its tool server, then loaded again
// by a message to the run's chat, and unloaded once more when that chat is deleted, even in the middle of a
// turn, which the deletion stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/app_server/containment.hpp"
#include "codex/codex_test_support.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "cua/desktop_lock.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "e2e/chat_harness.hpp"
#include "e2e/desktop_program.hpp"
#include "e2e/program_database.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/scripted_responses.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/notification_daemon.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/stored_session.hpp"
#include "support/xvfb.hpp"


namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAutomationsAccount = "u1";
constexpr std::chrono::seconds kStartLimit{120};
// Passes close together, so that an occurrence made due a moment ahead is taken up at once.
constexpr const char* kQuickPasses = R"({"scheduler_first_pass_ms": 50, "scheduler_pass_interval_ms": 50})";

std::int64_t wall_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The automation's next run moved a moment ahead in the program's database: the next passes find it due
// then, after the previous pass began, so it is run rather than missed.
std::string due_shortly(const std::string& id) {
  return "UPDATE scheduled_tasks SET next_run_at=" + std::to_string(wall_millis() + 1'500) + " WHERE id='" + id + "';";
}

std::string sse_chunk(const std::string& content) {
  json chunk = {{"id", "c1"},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", "up-model"},
                {"choices", json::array({{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// Runs `sql` on the app database of the program whose folders are under `root`, beside the running program.
void exec_in_database_of(const fs::path& root, const std::string& sql) {
  Status done = in_program_database(root, root / "data" / "Tavrin" / "profiles" / kAutomationsAccount,
                                    [&](database::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(done) << done.error().what();
}

// The bridge calls of a test on the program whose folders are under `root_`.
class ProgramCalls {
 protected:
  // Runs `tavrin-bridge <command> <args>` and answers its answer line.
  json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  json call(const std::string& command, const json& args) { return bridge({command, args.dump()}); }
  json result(const std::string& command, const json& args) {
    json answer = call(command, args);
    EXPECT_EQ(answer.value("ok", false), true) << command << " " << answer.dump();
    return answer.value("result", json());
  }
  std::string error(const std::string& command, const json& args) {
    json answer = call(command, args);
    EXPECT_EQ(answer.value("ok", true), false) << command << " " << answer.dump();
    return answer.value("error", json()).is_string() ? answer["error"].get<std::string>() : answer.dump();
  }

  fs::path root_;
};

class DesktopAutomations : public ::testing::Test, protected ProgramCalls {
 protected:
  // OpenSSL is set up on the main thread and the encrypting engine registered before the test opens
  // the program's database itself.
  static void SetUpTestSuite() {
    (void)random_bytes(1);
    ASSERT_TRUE(database::engine::initialize_engine());
  }

  void SetUp() override {
    auto root = make_private_root("automations-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    fs::create_directories(root_ / "files");
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kAutomationsAccount));
  }

  void TearDown() override {
    stop();
    if (gate_) gate_->open();
    provider_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::map<std::string, std::string> environment(const std::string& timings) const {
    std::map<std::string, std::string> env = desktop_environment(root_, std::nullopt);
    env.erase("TAVRIN_TIMINGS");
    if (!timings.empty()) env["TAVRIN_TIMINGS"] = timings;
    return env;
  }

  void start(const std::string& timings = {}, const std::map<std::string, std::string>& extra = {}) {
    env_ = environment(timings);
    for (const auto& [name, value] : extra) env_[name] = value;
    err_ = root_ / "desktop.err";
    auto child = test::spawn_logging_to({.program = test::built_program("Tavrin"), .env = env_}, err_);
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!bridge({"codex_approval_modes"}).value("ok", false)) {
      ASSERT_FALSE(desktop_->try_wait().has_value()) << "the program ended at start:\n" << read_file(err_).value_or("");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(err_).value_or("");
      std::this_thread::yield();
    }
  }
  void stop() {
    if (events_) {
      (void)events_->kill(SIGKILL);
      (void)events_->wait_for(kStartLimit);
      events_.reset();
    }
    if (desktop_) {
      const json quit = bridge({"--ui", "tray-menu", "quit"});
      if (!desktop_->wait_for(kStartLimit)) {
        // Whether the quit was taken at all tells a lost request from a wind-up that hangs.
        ADD_FAILURE() << "the program did not quit; the quit request answered " << quit.dump() << "\n"
                      << read_file(err_).value_or("");
        (void)desktop_->kill(SIGKILL);
      }
      desktop_.reset();
    }
  }


  // A second terminal printing the program's events.
  void watch_events() {
    platform::ProcessOptions options{.program = test::built_program("tavrin-bridge"), .args = {"--events"}, .env = env_};
    options.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child) << child.error().what();
    events_.emplace(std::move(*child));
  }
  // Whether the events terminal printed something within `wait`.
  bool event_pending(std::chrono::milliseconds wait) {
    if (pending_events_.find('\n') != std::string::npos) return true;
    pollfd fd{.fd = events_->stdout_pipe().get(), .events = POLLIN, .revents = 0};
    return ::poll(&fd, 1, static_cast<int>(wait.count())) > 0;
  }
  // Pauses and resumes `probe` until the events terminal shows it is connected, then lets the last
  // probes' events arrive and drops them.
  void wait_until_watching(const std::string& probe) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      result("scheduled_set_enabled", {{"id", probe}, {"enabled", false}});
      if (event_pending(std::chrono::milliseconds(200))) break;
    }
    while (event_pending(std::chrono::milliseconds(300))) (void)next_event();
  }
  // The next printed event's name.
  std::string next_event() {
    auto line = test::read_line(events_->stdout_pipe().get(), pending_events_);
    if (!line) return "no event: " + line.error().what();
    json event = json::parse(*line, nullptr, false);
    return event.is_object() ? event.value("event", std::string()) : *line;
  }

  // The task's newest run once it exists.
  json newest_run(const std::string& task) {
    json runs;
    EXPECT_TRUE(test::eventually([&] {
      runs = result("scheduled_list_runs", {{"taskId", task}, {"limit", 1}});
      return !runs.empty();
    }, kStartLimit)) << "no run of " << task << "\n" << read_file(err_).value_or("");
    return runs.empty() ? json() : runs[0];
  }

  // Rows the scheduler would have made, written straight into the running program's database.
  void exec_in_program_database(const std::string& sql) { ASSERT_NO_FATAL_FAILURE(exec_in_database_of(root_, sql)); }


  // A provider whose chat completions stream `content`, or hold after their first chunk.
  void serve_provider(const std::string& content, bool hold) {
    provider_ = std::make_unique<test::FakeHttpServer>();
    test::FakeReply reply{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}};
    reply.chunks = {sse_chunk(content), "data: [DONE]\n\n"};
    if (hold) {
      gate_ = std::make_shared<test::FakeGate>();
      reply.hold_after_first_chunk = gate_;
    }
    provider_->on("POST", "/v1/chat/completions", reply);
    result("upsert_provider", acme_provider(provider_->url("/v1")));
  }

  static json input(json overrides = json::object()) {
    json in = {{"prompt", "Summarise my inbox"}, {"repeat", "daily"}, {"atMinutes", 540},
               {"timezone", "Europe/Paris"},     {"delivery", "new_chat"}, {"notify", true}};
    in.update(overrides);
    return in;
  }

  fs::path err_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
  std::optional<platform::ChildProcess> events_;
  std::string pending_events_;
  std::unique_ptr<test::FakeHttpServer> provider_;
  std::shared_ptr<test::FakeGate> gate_;
};

TEST_F(DesktopAutomations, AutomationsAreDefinedEditedPausedAndCancelledFromTheInterface) {
  ASSERT_NO_FATAL_FAILURE(start());
  json probe = result("scheduled_create", {{"input", input({{"repeat", "manual"}})}});
  ASSERT_NO_FATAL_FAILURE(watch_events());
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(probe["id"]));
  json daily = result("scheduled_create", {{"input", input({{"title", "  Inbox  "}})}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(daily["title"], "Inbox");
  EXPECT_EQ(daily["enabled"], true);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(daily["nextRunAt"].is_number_integer()) << daily.dump();
  const std::int64_t next = daily["nextRunAt"];
  EXPECT_GT(next, now - 60'000);
  EXPECT_LE(next, now + 25 * 3'600'000LL);
  EXPECT_EQ((next / 60'000) % 30, 0) << "09:00 in Paris is on a half hour of UTC";

  EXPECT_EQ(error("scheduled_create", {{"input", input({{"repeat", "custom"}, {"cron", "*/10 * * * *"}})}}),
            "cron occurrences must be at least 15 minutes apart (found a 10-minute gap)");
  EXPECT_NE(error("scheduled_create", {{"input", input({{"notify", "yes"}})}}).find("invalid args `input`"),
            std::string::npos);
  json custom = result("scheduled_create",
                       {{"input", input({{"repeat", "custom"}, {"cron", "30 2 * * 1-5"}, {"timezone", "America/Toronto"}})}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(custom["cron"], "30 2 * * 1-5");
  EXPECT_EQ(custom["atMinutes"], nullptr);
  EXPECT_TRUE(custom["nextRunAt"].is_number_integer());

  const std::string id = daily["id"];
  json edited = result("scheduled_update", {{"id", id}, {"input", input({{"repeat", "manual"}})}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(edited["nextRunAt"], nullptr);
  EXPECT_EQ(edited["createdAt"], daily["createdAt"]);
  EXPECT_EQ(error("scheduled_update", {{"id", "nope"}, {"input", input()}}), "scheduled task nope not found");

  json paused = result("scheduled_set_enabled", {{"id", custom["id"]}, {"enabled", false}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["nextRunAt"], nullptr);
  json resumed = result("scheduled_set_enabled", {{"id", custom["id"]}, {"enabled", true}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(resumed["nextRunAt"], custom["nextRunAt"]) << "the same next weekday slot";

  // Runs the scheduler would have made: twelve finished ones, one awaiting approval, one executing.
  std::string rows;
  for (int run = 1; run <= 12; ++run) {
    rows += "INSERT INTO scheduled_task_runs (id, task_id, started_at, finished_at, status) VALUES (" +
            std::to_string(run) + ",'" + id + "',1,2,'ok');";
  }
  rows += "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at) VALUES (13,'" + id +
          "',3,'approval',9);";
  rows += "INSERT INTO scheduled_task_runs (id, task_id, started_at, status) VALUES (14,'" +
          custom["id"].get<std::string>() + "',3,'running');";
  ASSERT_NO_FATAL_FAILURE(exec_in_program_database(rows));

  json first_page = result("scheduled_list_runs", {{"taskId", id}});
  ASSERT_EQ(first_page.size(), 10u);
  EXPECT_EQ(first_page[0]["id"], 13);
  EXPECT_EQ(first_page[0]["status"], "approval");
  json older = result("scheduled_list_runs", {{"taskId", id}, {"beforeId", first_page[9]["id"]}, {"limit", 5}});
  ASSERT_EQ(older.size(), 3u);
  EXPECT_EQ(older[2]["id"], 1);
  EXPECT_TRUE(result("scheduled_list_runs", {{"taskId", id}, {"beforeId", 1}}).empty());

  EXPECT_EQ(result("automation_cancel_run", {{"runId", 13}}), nullptr);
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  json cancelled = result("scheduled_list_runs", {{"taskId", id}, {"limit", 1}})[0];
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error"], "Cancelled before execution");
  EXPECT_EQ(cancelled["retryAt"], nullptr);
  EXPECT_EQ(result("automation_cancel_run", {{"runId", 13}}), nullptr) << "already finished";
  EXPECT_EQ(error("automation_cancel_run", {{"runId", 99}}), "Run no longer exists");
  EXPECT_EQ(error("automation_cancel_run", {{"runId", 14}}), "This run is no longer active. Refresh its status.")
      << "no executor, replay or replay process holds it";

  result("scheduled_seed_examples", {{"language", "en"}, {"timezone", "Europe/Paris"}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  result("scheduled_seed_examples", {{"language", "en"}, {"timezone", "Europe/Paris"}});
  // The second call adds nothing: the next event seen is the next change's.
  result("scheduled_set_enabled", {{"id", id}, {"enabled", false}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
}

TEST_F(DesktopAutomations, ThreadsTitlesAndArtifactVersions) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve_provider("<think>a trip</think>\n**Title:**\n\"Lisbon weekend trip.\"", false));
  const json choice = {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}};
  json thread = {{"id", "t1"},     {"agentId", "default"}, {"title", ""},       {"model", choice},
                 {"createdAt", 1}, {"lastMessageAt", 1},   {"pinned", false}};
  EXPECT_EQ(result("chat_upsert_thread", thread), nullptr);
  thread["approvalModeId"] = "Full-Access";
  EXPECT_EQ(error("chat_upsert_thread", thread), "\"Full-Access\" is not an approval mode");
  EXPECT_EQ(result("chat_set_thread_error", {{"threadId", "t1"}, {"error", "Provider failed"}}), nullptr);

  json title = result("chat_generate_title", {{"threadId", "t1"},
                                              {"model", choice},
                                              {"text", "Plan a weekend in Lisbon with <message> tags"},
                                              {"attachmentNames", {"map.png"}},
                                              {"deferLocal", true}});
  EXPECT_EQ(title, (json{{"title", "Lisbon weekend trip"}, {"deferred", false}}));
  ASSERT_EQ(provider_->requests().size(), 1u);
  json sent = json::parse(provider_->requests()[0].body);
  EXPECT_EQ(sent["model"], "up-model");
  const std::string user = sent["messages"][1]["content"];
  EXPECT_NE(user.find("with [message] tags"), std::string::npos) << user;
  EXPECT_NE(user.find("<attachments>\nmap.png\n</attachments>"), std::string::npos) << user;
  EXPECT_EQ(result("chat_generate_title",
                   {{"threadId", "t1"}, {"text", "  "}, {"attachmentNames", json::array()}, {"deferLocal", false}}),
            (json{{"title", nullptr}, {"deferred", false}}));

  json edit = {{"threadId", "t1"}, {"artifactId", "plan"}, {"relPath", "notes\\plan.md"}, {"content", "# Lisbon"},
               {"kind", "markdown"}, {"title", "Plan"}};
  json first = result("save_artifact_edit", edit);
  json second = result("save_artifact_edit", edit);
  EXPECT_EQ(first["commitSha"], second["commitSha"]);
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["relPath"], "notes\\plan.md");
  EXPECT_EQ(first["source"], "user");
  const fs::path artifacts = root_ / "data" / "Tavrin" / "profiles" / kAutomationsAccount / "chats" / "t1" / "artifacts";
  EXPECT_EQ(read_file(artifacts / "notes" / "plan.md").value_or(""), "# Lisbon");
  EXPECT_EQ(result("artifact_working_path", {{"threadId", "t1"}, {"relPath", "notes\\plan.md"}}),
            (artifacts / "notes" / "plan.md").string());
  json reserved = edit;
  reserved["relPath"] = ".versions/x";
  EXPECT_EQ(error("save_artifact_edit", reserved),
            "artifact path uses the reserved versions directory");

  ASSERT_TRUE(atomic_write_file(root_ / "files" / "chart.svg", std::string_view("<svg/>")));
  json import = {{"threadId", "t1"}, {"srcPath", (root_ / "files" / "chart.svg").string()}, {"artifactId", "chart"},
                 {"kind", "image"}, {"title", "Chart"}, {"sourceMessageId", "m1"}};
  json imported = result("import_artifact", import);
  EXPECT_EQ(imported["relPath"], "chart/chart.svg");
  EXPECT_EQ(imported["source"], "model");
  fs::remove(root_ / "files" / "chart.svg");
  EXPECT_EQ(result("import_artifact", import)["id"], imported["id"]) << "once per producing message";
}

TEST_F(DesktopAutomations, ATitleThatDoesNotComeBackInTimeIsAnError) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"chat_title_limit_ms": 300})"));
  ASSERT_NO_FATAL_FAILURE(serve_provider("Never finished", true));
  const json choice = {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}};
  EXPECT_EQ(error("chat_generate_title",
                  {{"threadId", "t2"}, {"model", choice}, {"text", "Hello"}, {"attachmentNames", json::array()},
                   {"deferLocal", false}}),
            "chat title: timed out after 30 seconds");
}

TEST_F(DesktopAutomations, ChatsKeepTheirMessagesRevisionsAndStateAcrossLoads) {
  ASSERT_NO_FATAL_FAILURE(start());
  json empty = result("chat_load_all", json::object());
  EXPECT_EQ(empty, (json{{"threads", json::array()}, {"activeThreadId", nullptr}, {"activeMessages", nullptr},
                         {"activeArtifacts", json::array()}, {"threadErrors", json::object()},
                         {"pendingThreadIds", json::array()}}));

  auto thread = [](const std::string& id, std::int64_t last, bool pinned) {
    return json{{"id", id},      {"agentId", "default"}, {"title", id},      {"model", nullptr},
                {"createdAt", 1}, {"lastMessageAt", last}, {"pinned", pinned}};
  };
  for (const json& t : {thread("old-pinned", 10, true), thread("recent", 50, false), thread("older", 20, false),
                        thread("phone", 60, false)}) {
    EXPECT_EQ(result("chat_upsert_thread", t), nullptr);
  }
  ASSERT_NO_FATAL_FAILURE(exec_in_program_database(
      "INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, created_at, "
      "last_message_at) VALUES ('c1','phone','telegram','a','e','Phone',1,1);"
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id, finished_at) VALUES "
      "(1,'digest',1,'ok','older',2), (2,'digest-2',3,'running','older',NULL);"
      "INSERT INTO thread_messages (thread_id, messages_json) VALUES ('recent', '{not json');"));

  const std::string refusal = "Use Settings → Messaging to manage this conversation.";
  EXPECT_EQ(error("chat_save_messages", {{"threadId", "phone"}, {"messages", json::array()}}), refusal);
  EXPECT_EQ(error("chat_set_pending_turn", {{"threadId", "phone"}, {"pending", true}}), refusal);
  EXPECT_EQ(error("chat_set_active_thread", {{"threadId", "phone"}}), refusal);
  EXPECT_EQ(result("chat_mark_read", {{"threadId", "phone"}, {"revision", 3}}), nullptr);

  // A part holding an array named "bytes" is kept as sent, not as the bytes the bridge reads such arrays into.
  const json messages = json::parse(
      R"([{"id":"m1","role":"user","parts":[{"type":"text","text":"Hi"},{"type":"data","data":{"bytes":[1,255]}}]}])");
  EXPECT_EQ(result("chat_save_messages", {{"threadId", "old-pinned"}, {"messages", messages}, {"contentChanged", true}}), 1);
  EXPECT_EQ(result("chat_save_messages", {{"threadId", "old-pinned"}, {"messages", messages}, {"contentChanged", true}}), 2);
  EXPECT_EQ(result("chat_save_messages", {{"threadId", "old-pinned"}, {"messages", messages}, {"contentChanged", nullptr}}), 2);
  EXPECT_EQ(result("chat_save_messages", {{"threadId", "old-pinned"}, {"messages", messages}}), 2);
  EXPECT_EQ(result("chat_save_messages", {{"threadId", "no-row"}, {"messages", {{"any", "value"}}}}), 0);
  EXPECT_EQ(result("chat_load_messages", {{"threadId", "old-pinned"}}), messages);
  EXPECT_EQ(result("chat_load_messages", {{"threadId", "unknown"}}), nullptr);

  // The read marker never passes the content revision and never moves back.
  EXPECT_EQ(result("chat_mark_read", {{"threadId", "old-pinned"}, {"revision", 9}}), nullptr);
  EXPECT_EQ(result("chat_mark_read", {{"threadId", "old-pinned"}, {"revision", -1}}), nullptr);
  EXPECT_EQ(result("chat_mark_read", {{"threadId", "unknown"}, {"revision", 1}}), nullptr);
  EXPECT_NE(error("chat_mark_read", {{"threadId", "old-pinned"}, {"revision", 1.5}}).find("revision"), std::string::npos);

  EXPECT_EQ(result("chat_set_pending_turn", {{"threadId", "recent"}, {"pending", true}}), nullptr);
  EXPECT_EQ(result("chat_set_pending_turn", {{"threadId", "recent"}, {"pending", true}}), nullptr);
  EXPECT_EQ(result("chat_set_pending_turn", {{"threadId", "older"}, {"pending", false}}), nullptr);
  EXPECT_EQ(result("chat_set_thread_error", {{"threadId", "older"}, {"error", "Provider failed"}}), nullptr);
  EXPECT_EQ(result("chat_set_active_thread", {{"threadId", "old-pinned"}}), nullptr);

  json snapshot = result("chat_load_all", json::object());
  std::vector<std::string> order;
  for (const json& t : snapshot["threads"]) order.push_back(t["id"]);
  ASSERT_EQ(order.size(), 3u) << "the channel's thread is not listed";
  EXPECT_EQ(order[0], "old-pinned");
  EXPECT_EQ(order[1], "recent");
  EXPECT_EQ(order[2], "older");
  EXPECT_EQ(snapshot["threads"][0]["contentRevision"], 2);
  EXPECT_EQ(snapshot["threads"][0]["lastReadRevision"], 2);
  EXPECT_EQ(snapshot["threads"][2]["scheduledTaskId"], "digest-2");
  EXPECT_EQ(snapshot["threads"][2]["activeScheduledRun"]["id"], 2);
  EXPECT_TRUE(snapshot["threads"][1]["activeScheduledRun"].is_null());
  EXPECT_EQ(snapshot["activeThreadId"], "old-pinned");
  EXPECT_EQ(snapshot["activeMessages"], messages);
  EXPECT_EQ(snapshot["threadErrors"], (json{{"older", "Provider failed"}}));
  EXPECT_EQ(snapshot["pendingThreadIds"], json::array({"recent"}));

  // A pointer to a thread without a row, or cleared, leaves no active thread.
  EXPECT_EQ(result("chat_set_active_thread", {{"threadId", "gone"}}), nullptr);
  EXPECT_TRUE(result("chat_load_all", json::object())["activeThreadId"].is_null());
  EXPECT_EQ(result("chat_set_active_thread", json::object()), nullptr);
  EXPECT_TRUE(result("chat_load_all", json::object())["activeThreadId"].is_null());
  EXPECT_EQ(result("chat_set_pending_turn", {{"threadId", "recent"}, {"pending", false}}), nullptr);
  EXPECT_EQ(result("chat_load_all", json::object())["pendingThreadIds"], json::array());
}

TEST_F(DesktopAutomations, ArtifactVersionsAreReadByHashWithinTheSizeCap) {
  ASSERT_NO_FATAL_FAILURE(start());
  json edit = {{"threadId", "t1"}, {"artifactId", "plan"}, {"relPath", "notes/plan.md"}, {"content", "# Lisbon"},
               {"kind", "markdown"}, {"title", "Plan"}};
  json first = result("save_artifact_edit", edit);
  edit["content"] = "# Porto";
  json second = result("save_artifact_edit", edit);
  json listed = result("chat_list_artifacts", {{"threadId", "t1"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], first["id"]);
  EXPECT_EQ(listed[1]["id"], second["id"]);
  EXPECT_EQ(result("chat_list_artifacts", {{"threadId", "unknown"}}), json::array());

  auto blob = [&](const std::string& thread, const std::string& rel, const std::string& hash) {
    json answer = call("read_artifact_blob", {{"threadId", thread}, {"relPath", rel}, {"commitSha", hash}});
    return answer;
  };
  const std::string sha = first["commitSha"];
  for (const char* rel : {"notes/plan.md", "../x"}) {
    json answer = blob("t1", rel, sha);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    auto bytes = base64_decode(answer["result"]["__raw"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "# Lisbon");
  }
  const std::string zeros(64, '0');
  for (const std::string& bad : {sha.substr(1), sha + "0", "g" + sha.substr(1)}) {
    EXPECT_EQ(error("read_artifact_blob", {{"threadId", "t1"}, {"relPath", "x"}, {"commitSha", bad}}),
              "invalid content hash: " + bad);
  }
  const std::string missing =
      error("read_artifact_blob", {{"threadId", "t1"}, {"relPath", "x"}, {"commitSha", zeros}});
  EXPECT_EQ(missing.rfind("read version " + zeros + ": ", 0), 0u) << missing;
  EXPECT_TRUE(missing.ends_with(": No such file or directory (os error 2)")) << missing;
  const fs::path chats = root_ / "data" / "Tavrin" / "profiles" / kAutomationsAccount / "chats";
  EXPECT_EQ(error("read_artifact_blob", {{"threadId", "never"}, {"relPath", "x"}, {"commitSha", zeros}})
                .rfind("open artifact storage: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(chats / "never"));

  // The cap is inclusive. Versions are stored under lower-case names; an upper-case hash names its own file.
  const std::string at_cap_name(64, 'a');
  const std::string upper(64, 'A');
  const std::string lower(64, 'b');
  const fs::path versions = chats / "t1" / "artifacts" / ".versions";
  constexpr std::uintmax_t kCap = 26'214'400;
  {
    std::ofstream(versions / at_cap_name, std::ios::binary).close();
    fs::resize_file(versions / at_cap_name, kCap);
    std::ofstream(versions / lower, std::ios::binary).close();
    fs::resize_file(versions / lower, kCap + 1);
  }
  EXPECT_EQ(error("read_artifact_blob", {{"threadId", "t1"}, {"relPath", "x"}, {"commitSha", upper}}),
            "read version " + upper + ": No such file or directory (os error 2)");
  json at_cap = blob("t1", "x", at_cap_name);
  ASSERT_TRUE(at_cap.value("ok", false)) << at_cap.dump().substr(0, 300);
  EXPECT_EQ(at_cap["result"]["__raw"].get_ref<const std::string&>().size(), kCap / 3 * 4 + 4);
  EXPECT_EQ(error("read_artifact_blob", {{"threadId", "t1"}, {"relPath", "x"}, {"commitSha", lower}}),
            "read version " + lower + ": artifact_too_large: Files larger than 25 MiB cannot be versioned or previewed.");

  const fs::path artifacts = chats / "t1" / "artifacts";
  EXPECT_EQ(result("artifact_working_path", {{"threadId", "t1"}, {"relPath", "a\\b.txt"}}), (artifacts / "a/b.txt").string());
  EXPECT_EQ(result("artifact_working_path", {{"threadId", "t1"}, {"relPath", "docs/.versions/a"}}),
            (artifacts / "docs/.versions/a").string());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {".VERSIONS/a", "artifact path uses the reserved versions directory"},
      {"../x", "path must contain nonempty relative components"},
      {"./x", "path must contain nonempty relative components"},
      {"a//b", "path must contain nonempty relative components"},
      {"/x", "path must contain nonempty relative components"},
      {"", "path must contain nonempty relative components"},
      {"CON.txt", "path contains a reserved device name"},
      {"com1", "path contains a reserved device name"},
      {"a:b", "path contains a nonportable filename"},
      {"x?", "path contains a nonportable filename"},
      {"name.", "path contains a nonportable filename"},
  };
  for (const auto& [rel, text] : refused) {
    EXPECT_EQ(error("artifact_working_path", {{"threadId", "t1"}, {"relPath", rel}}), text) << rel;
  }
}

TEST_F(DesktopAutomations, AutomationRecordsAreMaintainedWithTheirEvents) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(result("scheduled_list", json::object()), json::array());
  EXPECT_EQ(result("scheduled_list_activity", json::object()), json::array());
  EXPECT_EQ(result("scheduled_get", {{"id", ""}}), nullptr);
  json preview = result("scheduled_preview", {{"input", {{"repeat", "weekly"}, {"atMinutes", 540}, {"daysOfWeek", "3, 1,1"},
                                                          {"timezone", "Europe/Paris"}}}});
  EXPECT_EQ(preview["description"], "Weekly on Mon, Wed at 9:00 AM");
  EXPECT_EQ(preview["nextRuns"].size(), 3u);
  EXPECT_EQ(result("scheduled_preview", {{"input", {{"repeat", "manual"}, {"timezone", "Nowhere/Land"}}}}),
            (json{{"description", "Manual only"}, {"nextRuns", json::array()}, {"error", nullptr}}));

  json probe = result("scheduled_create", {{"input", input({{"repeat", "manual"}})}});
  ASSERT_NO_FATAL_FAILURE(watch_events());
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(probe["id"]));
  json task = result("scheduled_create", {{"input", input()}});
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  const std::string id = task["id"];
  EXPECT_EQ(result("scheduled_get", {{"id", id}}), task);
  EXPECT_EQ(result("scheduled_list", json::object()).size(), 2u);

  ASSERT_NO_FATAL_FAILURE(exec_in_program_database(
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at, task_title) VALUES (1,'" + id +
      "',1,'approval',1000,'Inbox');"
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, finished_at, task_title) VALUES (2,'" + id +
      "',1,'ok',5,'Inbox');"
      "UPDATE scheduled_tasks SET last_run_at=5, last_run_status='error' WHERE id='" + id + "';"
      "INSERT INTO automation_example_receipts (example_id, seeded_at) VALUES ('daily-brief', 1);"));
  EXPECT_EQ(error("automation_approve_run", {{"runId", 1}}), "Approval expired. Run the automation again when ready.");
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(error("automation_approve_run", {{"runId", 1}}), "This run is not waiting for approval");
  EXPECT_EQ(error("automation_approve_run", {{"runId", 77}}), "Run no longer exists");
  EXPECT_EQ(result("automations_list_runs", {{"taskId", id}, {"limit", 0}}).size(), 1u);
  json runs = result("automations_list_runs", {{"taskId", id}});
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["status"], "skipped");
  EXPECT_EQ(runs[1]["error"], "Approval expired");
  EXPECT_EQ(result("automations_list_runs", json::object()).size(), 2u);

  EXPECT_NE(error("automations_list_runs", {{"limit", -1}}).find("limit"), std::string::npos);

  // An approval before the deadline starts the run; without an agent runtime it ends as an error.
  ASSERT_NO_FATAL_FAILURE(exec_in_program_database(
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at, task_title) VALUES (3,'" + id +
      "',1,'approval',9000000000000,'Inbox');"));
  EXPECT_EQ(result("automation_approve_run", {{"runId", 3}}), nullptr);
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  json approved;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    approved = result("automations_list_runs", {{"taskId", id}, {"limit", 1}});
    if (!approved.empty() && approved[0]["id"] == 3 && approved[0]["status"] != "running") break;
    std::this_thread::yield();
  }
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0]["status"], "error") << approved.dump();
  EXPECT_FALSE(approved[0].value("error", "").empty()) << approved.dump();
  EXPECT_EQ(error("automation_approve_run", {{"runId", 3}}), "This run is not waiting for approval");
  // The events of the run's end are not the ones counted below.
  while (event_pending(std::chrono::milliseconds(300))) (void)next_event();

  EXPECT_EQ(result("scheduled_dismiss_attention", {{"taskId", id}, {"failedAt", 5}}), nullptr);
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(result("scheduled_acknowledge_examples", {{"exampleIds", {"daily-brief", "never"}}}), nullptr);
  EXPECT_EQ(result("scheduled_delete", {{"id", id}}), nullptr);
  EXPECT_EQ(next_event(), "scheduled:tasks-changed") << "the acknowledgement sends no event";
  EXPECT_EQ(result("scheduled_delete", {{"id", "no-such-task"}}), nullptr);
  EXPECT_EQ(next_event(), "scheduled:tasks-changed");
  EXPECT_EQ(result("scheduled_get", {{"id", id}}), nullptr);
  json activity = result("scheduled_list_activity", json::object());
  ASSERT_EQ(activity.size(), 1u) << activity.dump();
  EXPECT_EQ(activity[0]["taskExists"], false);
  EXPECT_EQ(activity[0]["title"], "Inbox");

  EXPECT_EQ(error("ensure_workflow_automation", {{"name", "never-saved"}}).empty(), false);
  EXPECT_EQ(result("scheduled_list", json::object()).size(), 1u) << "nothing was added for an unsaved workflow";
}

// Under an X server of the test's own, an "away" task that comes due while the user has just typed waits for
// ten idle minutes, and while another automation holds the desktop every run waits five minutes.
TEST_F(DesktopAutomations, UnderAnXServerARunWaitsForAnIdleOrFreeDesktop) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb screen;
  ASSERT_FALSE(screen.display().empty());
  ASSERT_NO_FATAL_FAILURE(start(kQuickPasses, {{"DISPLAY", screen.display()}}));

  const std::string away = result("scheduled_create", {{"input", input({{"executionPolicy", "away"}})}})["id"];
  ASSERT_TRUE(screen.key("shift"));
  ASSERT_NO_FATAL_FAILURE(exec_in_program_database(due_shortly(away)));
  json waiting = newest_run(away);
  EXPECT_EQ(waiting["status"], "deferred") << waiting.dump();
  EXPECT_EQ(waiting["error"], "Waiting for 10 minutes of inactivity; checking again in 5 minutes");
  EXPECT_EQ(waiting["trigger"], "schedule");
  ASSERT_TRUE(waiting["startedAt"].is_number_integer()) << waiting.dump();
  EXPECT_EQ(waiting["retryAt"], waiting["startedAt"].get<std::int64_t>() + 300'000);

  // The test holds the desktop as another automation would.
  test::ScopedEnv data("XDG_DATA_HOME", (root_ / "data").string());
  auto held = cua::acquire_desktop_lock();
  ASSERT_TRUE(held) << held.error().what();
  const std::string busy = result("scheduled_create", {{"input", input()}})["id"];
  ASSERT_NO_FATAL_FAILURE(exec_in_program_database(due_shortly(busy)));
  json deferred = newest_run(busy);
  EXPECT_EQ(deferred["status"], "deferred") << deferred.dump();
  EXPECT_EQ(deferred["error"], "Desktop is busy; retrying in 5 minutes");
  EXPECT_EQ(deferred["retryAt"], deferred["startedAt"].get<std::int64_t>() + 300'000);
}

// The program with the pinned agent runtime, the provider "acme" on a scripted model as its default
// target, and passes close together; killed outright and started again where a test says so.
class DesktopAutomationRuns : public ::testing::Test, protected ProgramCalls {
 protected:
  void SetUp() override {
    auto package = codex::test_support::pinned_runtime_package();
    if (!package) TAVRIN_PEER_MISSING(package.error().what());
    if (auto why = test::NotificationDaemon::missing()) TAVRIN_PEER_MISSING(*why);
    ASSERT_TRUE(notifications_.ready()) << notifications_.failure();
    auto root = make_private_root("automation-runs-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kAutomationsAccount));
    env_ = desktop_environment(root_, codex::test_support::pinned_runtime_executable(*package));
    env_["TAVRIN_TIMINGS"] = kQuickPasses;
    // The desktop's notifications go to a notification service of the test's own.
    env_["DBUS_SESSION_BUS_ADDRESS"] = notifications_.bus_address();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(bridge({"upsert_provider", acme_provider(model_.base_url()).dump()}).value("ok", false), true);
    ASSERT_EQ(call("set_default_target", {{"target", "acme:up-model"}}).value("ok", false), true);
  }

  void TearDown() override {
    if (gate_) gate_->open();
    quit_desktop_program(root_, desktop_, kStartLimit);
    if (events_) (void)events_->wait_for(kStartLimit);
    // Whatever runtime a killed program left goes with the folders.
    std::error_code ec;
    const fs::path receipts = root_ / "data" / "Tavrin" / "profiles" / kAutomationsAccount / "codex" / "runtime-generations";
    for (const auto& entry : fs::directory_iterator(receipts, ec)) {
      auto text = read_file(entry.path());
      if (!text) continue;
      auto receipt = codex::decode_runtime_receipt(*text);
      if (!receipt) continue;
      for (auto pid : {receipt->native_pid, receipt->guard_pid}) {
        if (pid && process_alive(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    }
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void start() {
    auto child = start_desktop_program(root_, env_, root_ / ("desktop-" + std::to_string(++starts_) + ".err"));
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
    auto events = listen_to_program_events(root_);
    ASSERT_TRUE(events) << events.error().what();
    events_.emplace(std::move(*events));
  }
  void kill_program() {
    ASSERT_TRUE(desktop_->kill(SIGKILL));
    (void)desktop_->wait_for(kStartLimit);
    desktop_.reset();
    (void)events_->wait_for(kStartLimit);
    events_.reset();
  }
  std::string errors() const { return read_file(root_ / ("desktop-" + std::to_string(starts_) + ".err")).value_or(""); }

  std::string create(const json& overrides) {
    json in = {{"prompt", "Summarise my inbox"}, {"repeat", "manual"}, {"timezone", "UTC"},
               {"delivery", "new_chat"},         {"notify", true}};
    in.update(overrides);
    return result("scheduled_create", {{"input", in}}).value("id", "");
  }
  // The first payload of the event `name` that `matches`, once the program printed it.
  json event(const std::string& name, const std::function<bool(const json&)>& matches) {
    json found;
    EXPECT_TRUE(test::eventually([&] {
      for (const json& payload : program_events_named(root_, name)) {
        if (matches(payload)) {
          found = payload;
          return true;
        }
      }
      return false;
    }, kStartLimit)) << "no " << name << "\n" << errors();
    return found;
  }
  json run_of(const std::string& task, std::int64_t run_id) {
    for (const json& run : result("scheduled_list_runs", {{"taskId", task}})) {
      if (run["id"] == run_id) return run;
    }
    return json();
  }
  bool notified(const std::string& body) {
    for (const json& shown : bridge({"--ui", "inspect"}).value("result", json()).value("notifications", json::array())) {
      if (shown.value("title", "") == "Tavrin" && shown.value("body", "") == body) return true;
    }
    return false;
  }

  // The program's own tool servers (`Tavrin mcp`) under the running runtime: the runtime starts one for
  // each agent thread it has loaded.
  std::vector<pid_t> tool_servers() const {
    std::optional<std::uint32_t> runtime;
    std::error_code ec;
    const fs::path receipts = root_ / "data" / "Tavrin" / "profiles" / kAutomationsAccount / "codex" / "runtime-generations";
    for (const auto& entry : fs::directory_iterator(receipts, ec)) {
      auto text = read_file(entry.path());
      auto receipt = text ? codex::decode_runtime_receipt(*text) : Result<codex::Receipt>(fail("unreadable"));
      if (receipt && receipt->native_pid && process_alive(*receipt->native_pid)) runtime = receipt->native_pid;
    }
    std::vector<pid_t> found;
    if (!runtime) return found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = read_file(entry.path() / "stat");
      auto cmdline = read_file(entry.path() / "cmdline");
      if (!stat || !cmdline) continue;
      // The parent is the fourth field, after the command's closing parenthesis and the state.
      const std::size_t close = stat->rfind(')');
      if (close == std::string::npos) continue;
      unsigned long parent = 0;
      char state = 0;
      if (std::sscanf(stat->c_str() + close + 1, " %c %lu", &state, &parent) != 2 || parent != *runtime) continue;
      const std::size_t first_end = cmdline->find('\0');
      if (first_end != std::string::npos && cmdline->compare(first_end + 1, 4, std::string("mcp\0", 4)) == 0) {
        found.push_back(static_cast<pid_t>(std::stoul(name)));
      }
    }
    return found;
  }
  // Whether the process ends within the start limit (released by its exit, not polled).
  static bool ends(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd exit{.fd = fd, .events = POLLIN, .revents = 0};
    const bool ended = ::poll(&exit, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) == 1;
    ::close(fd);
    return ended;
  }

  test::NotificationDaemon notifications_;
  std::map<std::string, std::string> env_;
  std::optional<platform::ChildProcess> desktop_;
  std::optional<platform::ChildProcess> events_;
  int starts_ = 0;
  test::ScriptedResponses model_;
  std::shared_ptr<test::FakeGate> gate_;
};

TEST_F(DesktopAutomationRuns, ARunStartedNowAnswersThroughTheRuntimeAndASecondWaitsForIt) {
  EXPECT_EQ(error("scheduled_run_now", {{"id", "nope"}}), "scheduled task nope not found");
  const std::string task = create({{"title", "Inbox digest"}});
  result("scheduled_set_enabled", {{"id", task}, {"enabled", false}});

  model_.push(test::ScriptedResponses::text("Three mails need you."));
  json started = result("scheduled_run_now", {{"id", task}});
  EXPECT_EQ(started["delivery"], "new_chat") << started.dump();
  const json run = started["run"];
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["trigger"], "manual");
  EXPECT_EQ(run["taskId"], task);
  const std::string thread = run.value("threadId", "");
  EXPECT_EQ(thread.size(), 9u) << run.dump();
  EXPECT_EQ(thread.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << thread;

  const std::int64_t run_id = run["id"];
  json completed = event("scheduled:run-completed", [&](const json& p) { return p.value("runId", 0) == run_id; });
  EXPECT_EQ(completed["status"], "ok") << completed.dump();
  EXPECT_EQ(completed["manual"], true);
  EXPECT_EQ(completed["threadId"], thread);
  EXPECT_EQ(completed["title"], "Inbox digest");
  // The chat holds the prompt and the run's answer as the interface shows a finished message.
  const json stored = result("chat_load_messages", {{"threadId", thread}});
  ASSERT_TRUE(stored.is_array() && stored.size() == 2) << stored.dump();
  EXPECT_EQ(stored[1]["role"], "assistant");
  json texts = json::array();
  for (const json& part : stored[1]["parts"]) {
    EXPECT_NE(part.value("type", ""), "text-start") << part.dump();
    if (part.value("type", "") == "text") texts.push_back(part);
  }
  EXPECT_EQ(texts, json::parse(R"([{"type":"text","text":"Three mails need you.","state":"done"}])")) << stored.dump();
  ASSERT_GE(model_.requests().size(), 1u);
  EXPECT_NE(model_.bodies()[0].dump().find("Summarise my inbox"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return notified("An automation finished. Open Tavrin for details."); }))
      << bridge({"--ui", "inspect"}).dump();
  const test::ReceivedNotification finished{"Tavrin", "Tavrin", "An automation finished. Open Tavrin for details."};
  EXPECT_TRUE(test::eventually([&] {
    auto shown = notifications_.received();
    return shown && std::find(shown->begin(), shown->end(), finished) != shown->end();
  })) << "the notification service never showed the run's end";

  // While the model holds the next run, another start of the task is refused.
  gate_ = std::make_shared<test::FakeGate>();
  model_.push(test::ScriptedResponses::held(gate_));
  json held = result("scheduled_run_now", {{"id", task}});
  EXPECT_EQ(held["run"]["status"], "running") << held.dump();
  ASSERT_TRUE(model_.wait_for_requests(2)) << errors();
  EXPECT_EQ(error("scheduled_run_now", {{"id", task}}), "This task already has a run in flight.");
}

TEST_F(DesktopAutomationRuns, AnAskTaskComesDueAsAnApprovalAndAKilledProgramsRunsAreSettledAtTheNextStart) {
  // A run the model holds when the program is killed.
  const std::string held_task = create({{"title", "Held"}});
  gate_ = std::make_shared<test::FakeGate>();
  model_.push(test::ScriptedResponses::held(gate_));
  const std::int64_t held_run = result("scheduled_run_now", {{"id", held_task}})["run"].value("id", 0);
  ASSERT_TRUE(model_.wait_for_requests(1)) << errors();

  // Without the window in front (hidden, or none at all), the approval is asked for with a notification too.
  (void)bridge({"--ui", "window", "hide"});
  const std::string ask = create({{"title", "Ask first"}, {"repeat", "daily"}, {"atMinutes", 540}, {"executionPolicy", "ask"}});
  ASSERT_NO_FATAL_FAILURE(exec_in_database_of(root_, due_shortly(ask)));

  json asked = event("automation:approval-required", [&](const json& p) { return p.value("taskId", "") == ask; });
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked.size(), 3u) << asked.dump();
  EXPECT_EQ(asked["title"], "Ask first");
  const std::int64_t approval_run = asked.value("runId", 0);
  json waiting = run_of(ask, approval_run);
  EXPECT_EQ(waiting["status"], "approval") << waiting.dump();
  EXPECT_EQ(waiting["error"], "Waiting for approval (expires in 15 minutes)");
  ASSERT_TRUE(waiting["startedAt"].is_number_integer());
  EXPECT_EQ(waiting["retryAt"], waiting["startedAt"].get<std::int64_t>() + 900'000);
  EXPECT_TRUE(test::eventually([&] { return notified("An automation needs approval. Open Automations within 15 minutes."); }))
      << bridge({"--ui", "inspect"}).dump();

  ASSERT_NO_FATAL_FAILURE(kill_program());
  ASSERT_NO_FATAL_FAILURE(start());
  json interrupted;
  ASSERT_TRUE(test::eventually([&] {
    interrupted = run_of(held_task, held_run);
    return interrupted.value("status", "") != "running";
  }, kStartLimit)) << interrupted.dump();
  EXPECT_EQ(interrupted["status"], "interrupted") << interrupted.dump();
  EXPECT_EQ(interrupted["error"], "The app closed before the run finished.");
  json skipped = run_of(ask, approval_run);
  EXPECT_EQ(skipped["status"], "skipped") << skipped.dump();
  EXPECT_EQ(skipped["error"], "App closed before execution");
  EXPECT_EQ(skipped["retryAt"], nullptr);
  json held_task_now = result("scheduled_get", {{"id", held_task}});
  EXPECT_EQ(held_task_now["lastRunStatus"], "interrupted");
  EXPECT_EQ(held_task_now["lastError"], "The app closed before the run finished.");
}


TEST_F(DesktopAutomationRuns, ARunsAgentThreadIsUnloadedOnceDeliveredAndItsChatResumesIt) {
  const std::string task = create({{"title", "Inbox digest"}});
  std::string chat;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    gate_ = std::make_shared<test::FakeGate>();
    test::FakeReply answer = test::ScriptedResponses::text(std::vector<std::string>{"Three mails ", "need you."});
    answer.hold_after_first_chunk = gate_;
    const std::size_t asked = model_.requests().size();
    model_.push(answer);
    const json run = result("scheduled_run_now", {{"id", task}})["run"];
    ASSERT_TRUE(model_.wait_for_requests(asked + 1)) << errors();
    // While its turn runs, the run's thread is loaded with its tool server.
    const std::vector<pid_t> loaded = tool_servers();
    ASSERT_EQ(loaded.size(), 1u) << errors();
    gate_->open();
    const std::int64_t run_id = run.value("id", 0);
    json completed = event("scheduled:run-completed", [&](const json& p) { return p.value("runId", 0) == run_id; });
    EXPECT_EQ(completed["status"], "ok") << completed.dump();
    chat = completed.value("threadId", "");
    // Delivered, the run's thread is unloaded and its tool server ends; one run leaves no process behind.
    EXPECT_TRUE(ends(loaded[0])) << "the tool server of run " << round << " still runs";
    EXPECT_TRUE(tool_servers().empty()) << errors();
  }

  // A message to the last run's chat resumes its thread, which holds the run's prompt and answer.
  const json stored = result("chat_load_messages", {{"threadId", chat}});
  ASSERT_TRUE(stored.is_array() && stored.size() == 2) << stored.dump();
  const std::size_t asked = model_.requests().size();
  model_.push(test::ScriptedResponses::text("The first one is from your bank."));
  const json choice = {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}};
  json messages = json::array({{{"role", "user"}, {"content", "Summarise my inbox"}},
                               {{"role", "assistant"}, {"content", "Three mails need you."}},
                               {{"role", "user"}, {"content", "Which one first?"}}});
  json args = {{"threadId", chat}, {"model", choice}, {"messages", messages}, {"onChunk", {{"__channel", 1}}}};
  Terminal asking = Terminal::start(env_, {"send_message", args.dump()});
  auto answered = asking.answer();
  ASSERT_TRUE(answered) << answered.error().what() << "\n" << errors();
  EXPECT_EQ((*answered)["ok"], true) << answered->dump();
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), asked + 1);
  const std::string sent = bodies.back()["input"].dump();
  EXPECT_NE(sent.find("Which one first?"), std::string::npos) << sent;
  // The runtime's own record of the run: its unattended notice and answer, which the chat does not store.
  EXPECT_NE(sent.find("This run is unattended"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Three mails need you."), std::string::npos) << sent;
  // The chat the user talks in keeps its thread loaded, until the chat is deleted: then its tool server ends.
  const std::vector<pid_t> kept = tool_servers();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(result("chat_delete_thread", {{"threadId", chat}}), nullptr);
  EXPECT_TRUE(ends(kept[0])) << "the deleted chat's tool server still runs";
  EXPECT_TRUE(tool_servers().empty()) << errors();
}

TEST_F(DesktopAutomationRuns, AChatDeletedWhileItAnswersHasItsTurnStoppedAndItsToolServerEnds) {
  const std::string chat = "held-chat";
  const json choice = {{"kind", "model"}, {"providerId", "acme"}, {"modelId", "up-model"}};
  EXPECT_EQ(result("chat_upsert_thread", {{"id", chat}, {"agentId", "default"}, {"title", "Held"}, {"createdAt", 1},
                                          {"lastMessageAt", 1}, {"pinned", false}, {"model", choice}}),
            nullptr);
  gate_ = std::make_shared<test::FakeGate>();
  test::FakeReply answer = test::ScriptedResponses::text(std::vector<std::string>{"Still ", "thinking."});
  answer.hold_after_first_chunk = gate_;
  model_.push(answer);
  json args = {{"threadId", chat},
               {"model", choice},
               {"messages", json::array({{{"role", "user"}, {"content", "Think it over"}}})},
               {"onChunk", {{"__channel", 1}}}};
  Terminal asking = Terminal::start(env_, {"send_message", args.dump()});
  ASSERT_TRUE(model_.wait_for_requests(1)) << errors();
  const std::vector<pid_t> loaded = tool_servers();
  ASSERT_EQ(loaded.size(), 1u) << errors();

  // The model never goes on: the deletion itself ends the turn, and the chat's thread goes with it.
  EXPECT_EQ(result("chat_delete_thread", {{"threadId", chat}}), nullptr);
  auto answered = asking.answer();
  ASSERT_TRUE(answered) << answered.error().what() << "\n" << errors();
  // The turn ends as a stopped one does, without the rest of the held answer.
  EXPECT_EQ((*answered)["ok"], true) << answered->dump();
  std::string streamed;
  for (const json& line : asking.lines()) streamed += line.dump() + "\n";
  EXPECT_EQ(streamed.find("thinking."), std::string::npos) << streamed;
  EXPECT_TRUE(ends(loaded[0])) << "the tool server of the chat deleted while it answered still runs";
  EXPECT_TRUE(tool_servers().empty()) << errors();
}

}  // namespace
}  // namespace tavrin::e2e
