// A claimed channel turn run through the chat turn driver against the scripted fake agent runtime: the
// saved outcome with its reply message, deliveries, native identity and drafts; a cancel; a deadline
// whose runtime never answers; the early answer when nothing of the prompt can be read; reply planning.
#include "channels/conversations/execution.hpp"

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_store_fixture.hpp"
#include "channels/conversations/events.hpp"
#include "chat/attachments.hpp"
#include "codex/app_server/client.hpp"
#include "codex/fake_runtime.hpp"
#include "codex/turn/items.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "platform/account_context.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

constexpr auto kHangGuard = std::chrono::seconds(60);

json started(const std::string& id) {
  return {{"expect", "thread/start"},
          {"result", {{"thread", {{"id", id}}}, {"model", "gpt-test"}, {"approvalPolicy", "on-request"},
                      {"approvalsReviewer", "user"}, {"sandbox", {{"type", "workspaceWrite"}, {"networkAccess", false}}}}}};
}
json turn_started(const std::string& thread, const std::string& turn) {
  return {{"expect", "turn/start"}, {"params", {{"threadId", thread}}}, {"result", {{"turn", {{"id", turn}}}}}};
}
json note(const std::string& thread, const std::string& method, json params) {
  params["threadId"] = thread;
  return {{"send", {{"method", method}, {"params", std::move(params)}}}};
}
json delta(const std::string& thread, const std::string& turn, const std::string& text) {
  return note(thread, "item/agentMessage/delta", {{"turnId", turn}, {"itemId", "m"}, {"delta", text}});
}
json completed(const std::string& thread, const std::string& turn, const std::string& status = "completed") {
  return note(thread, "turn/completed", {{"turn", {{"id", turn}, {"status", status}}}});
}

// A monotonic clock that moves only when told, except that while armed each reading taken on the arming
// thread comes `step` after the one before it: a piece of work measured there lasts one step.
class SteppingClock final : public Clock {
 public:
  void arm(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    step_ = step;
    armed_ = std::this_thread::get_id();
  }
  // Disarms; answers the last reading given while armed.
  MonotonicTime disarm() {
    std::lock_guard lock(mutex_);
    armed_ = {};
    return last_given_;
  }
  void set(MonotonicTime at) {
    std::lock_guard lock(mutex_);
    mono_ = at;
  }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonic_now() const override {
    std::lock_guard lock(mutex_);
    const MonotonicTime now = mono_;
    if (armed_ == std::this_thread::get_id()) {
      last_given_ = now;
      mono_ += step_;
    }
    return now;
  }

 private:
  mutable std::mutex mutex_;
  mutable MonotonicTime mono_ = std::chrono::steady_clock::now();  // guarded by mutex_
  mutable MonotonicTime last_given_{};                              // guarded by mutex_
  std::chrono::nanoseconds step_{0};                                // guarded by mutex_
  std::thread::id armed_{};                                         // guarded by mutex_
};

class ChannelExecution : public testing::ChannelStoreTest {
 protected:
  void SetUp() override {
    ChannelStoreTest::SetUp();
    (void)platform::set_account_context("records");  // once per process
  }
  void TearDown() override {
    if (client_) codex::close_app_server_client(*client_, "test over");
    if (child_) (void)child_->kill_group();
    reader_.join_blocking();
    ChannelStoreTest::TearDown();
  }

  void start_runtime(const json& steps) {
    // The client reads on the fixture's runtime, which ends with the test.
    auto started = test::start_fake_app_server(runtime_folder_.path(), steps);
    ASSERT_TRUE(started) << started.error().what();
    child_.emplace(std::move(*started));
    codex::StartedAppServerClient connected = codex::start_app_server_client(
        executor(), std::move(child_->stdout_pipe()), std::move(child_->stdin_pipe()), "gen-1");
    client_ = connected.client;
    reader_ = connected.reader;
  }

  // A fresh fake for the next case of a table.
  void restart_runtime(const json& steps) {
    if (client_) codex::close_app_server_client(*client_, "next case");
    if (child_) (void)child_->kill_group();
    reader_.join_blocking();
    start_runtime(steps);
  }

  // A remote message admitted and its turn claimed as running under generation "gen-1".
  ChannelTurnRecord claim(RemoteMessage message, const std::string& chat_id = "chat-1") {
    auto admitted = admit(std::move(message), testing::kNow, chat(chat_id));
    EXPECT_TRUE(admitted) << admitted.error().what();
    conversation_id_ = value("SELECT id FROM channel_conversations WHERE external_id='" + chat_id + "'");
    return claim_again();
  }
  ChannelTurnRecord claim_again() {
    auto claimed = on_db([&](database::Connection& c) {
      return dispatch_next_channel_turn(c, conversation_id_, "launch-1", "gen-1", testing::kNow + 10);
    });
    EXPECT_TRUE(claimed && *claimed) << (claimed ? "nothing to claim" : claimed.error().what());
    return claimed && *claimed ? **claimed : ChannelTurnRecord{};
  }

  ChannelTurnServices services() {
    ChannelTurnServices out{.db = db()};
    out.run_chat_turn = [this](codex::ChatTurnRequest request, codex::turn::RunChunkSink& sink,
                               const codex::ThreadRunGuard& run, std::int64_t start_time,
                               codex::ChatThreadObserver* observer) {
      if (consent_moves_during_run_) {
        std::lock_guard lock(mutex_);
        consent_epoch_ = consent_epoch_.value_or(0) + 1;
      }
      codex::ChatTurnServices chat;
      chat.connect = [this]() -> Task<Result<std::shared_ptr<codex::AppServerClient>>> { co_return client_; };
      chat.read_mapping = [](std::string) -> Task<Result<std::optional<std::string>>> { co_return std::nullopt; };
      chat.record_mapping = [](std::string, std::string, std::int64_t) -> Task<Status> { co_return Status{}; };
      chat.computer_use_enabled = [] { return false; };
      chat.approvals = std::make_shared<codex::PendingApprovalRegistry>();
      return codex::run_chat_turn(std::move(request), std::move(chat), sink, run, start_time, observer);
    };
    out.stop_runtime = [this]() -> Task<Status> {
      ++runtime_stops_;
      co_return Status{};
    };
    out.check_runtime_cleanup = [this](const std::string& generation) -> Result<bool> {
      std::lock_guard lock(mutex_);
      cleanup_checks_.push_back(generation);
      return generation_stopped_;
    };
    out.stop_runtime_generation = [this](std::string) -> Task<Status> {
      std::lock_guard lock(mutex_);
      generation_stopped_ = generation_stops_cleanly_;
      co_return Status{};
    };
    out.remember_completion = [this](const std::string& id, const ChannelTurnCompletion& c) {
      std::lock_guard lock(mutex_);
      pending_[id] = c.status;
    };
    out.forget_completion = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      pending_.erase(id);
    };
    out.store_draft = [this](const std::string& conversation, const ChannelTurnDraft& draft) {
      std::lock_guard lock(mutex_);
      drafts_[conversation] = json::parse(channel_turn_draft_json(draft).dump());
      stored_.push_back(channel_turn_draft_json(draft).dump());
      ++draft_count_;
    };
    out.forget_draft = [this](const std::string& conversation) {
      std::lock_guard lock(mutex_);
      drafts_.erase(conversation);
    };
    out.emit_draft = [this](const nlohmann::ordered_json& draft) {
      std::lock_guard lock(mutex_);
      emitted_.push_back(draft.dump());
      if (pass_deadline_on_draft_) deadline_now_.cancel();
    };
    out.wake_workers = [this] { ++wakes_; };
    out.capture_context = [this] {
      std::lock_guard lock(mutex_);
      return consent_epoch_;
    };
    out.report_unattended = [this](std::uint64_t epoch, std::string kind, bool sign_in) {
      std::lock_guard lock(mutex_);
      reports_.push_back(kind + (sign_in ? ":sign-in@" : ":other@") + std::to_string(epoch));
    };
    out.timings.draft_interval = std::chrono::hours(1);
    out.timings.deadline_race.deadline_now = deadline_now_;
    out.timings.deadline_race.wind_down = wind_down_;
    if (tune_services_) tune_services_(out);
    return out;
  }

  Status execute(ChannelTurnRecord turn, CancelToken stop = {}) {
    ChannelTurnRun run{.conversation_id = conversation_id_, .turn = std::move(turn), .stop = stop,
                       .dispatched = dispatched_, .runtime_generation = "gen-1"};
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> pending = done->get_future();
    auto driving = [](ChannelTurnServices services, ChannelTurnRun run, std::shared_ptr<std::promise<Status>> done) -> Task<void> {
      Status status = co_await execute_channel_turn(std::move(services), std::move(run));
      done->set_value(std::move(status));
    };
    spawn(executor(), driving(services(), std::move(run), done), "channel turn");
    if (pending.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the channel turn hung";
      if (client_) codex::close_app_server_client(*client_, "hung");
      pending.wait();
    }
    return pending.get();
  }

  std::string turn_row(const std::string& columns) {
    return value("SELECT " + columns + " FROM channel_turns WHERE conversation_id='" + conversation_id_ +
                 "' ORDER BY seq DESC LIMIT 1");
  }
  json reply_message() {
    return json::parse(value("SELECT json FROM channel_messages WHERE thread_id=(SELECT thread_id FROM "
                             "channel_conversations WHERE id='" + conversation_id_ + "') ORDER BY seq DESC LIMIT 1"));
  }
  std::string replies() {
    return value("SELECT group_concat(payload,'|') FROM channel_deliveries WHERE kind='reply' AND conversation_id='" +
                 conversation_id_ + "'");
  }

  test::TempDir runtime_folder_{"tavrin-channel-runtime"};
  std::optional<platform::ChildProcess> child_;
  std::shared_ptr<codex::AppServerClient> client_;
  TaskHandle reader_;
  std::string conversation_id_;
  CancelToken deadline_now_;
  // Only a runtime that never answers waits it out.
  std::chrono::milliseconds wind_down_ = std::chrono::seconds(30);
  std::shared_ptr<std::atomic<bool>> dispatched_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void(ChannelTurnServices&)> tune_services_;

  std::mutex mutex_;
  std::map<std::string, std::string> pending_;  // guarded by mutex_
  std::map<std::string, json> drafts_;          // guarded by mutex_
  std::vector<std::string> emitted_;            // guarded by mutex_
  std::vector<std::string> stored_;             // guarded by mutex_
  std::vector<std::string> reports_;            // guarded by mutex_
  std::optional<std::uint64_t> consent_epoch_ = 7;  // guarded by mutex_
  bool consent_moves_during_run_ = false;
  std::vector<std::string> cleanup_checks_;     // guarded by mutex_
  bool generation_stopped_ = false;             // guarded by mutex_
  bool generation_stops_cleanly_ = true;        // guarded by mutex_
  bool pass_deadline_on_draft_ = false;         // guarded by mutex_
  int draft_count_ = 0;                         // guarded by mutex_
  std::atomic<int> wakes_{0};
  std::atomic<int> runtime_stops_{0};
};

TEST_F(ChannelExecution, ACompletedTurnIsSavedWithItsReplyIdentityAndDrafts) {
  start_runtime(json::array({started("th-1"), turn_started("th-1", "t1"), delta("th-1", "t1", "Hello "),
                             delta("th-1", "t1", "back"), completed("th-1", "t1")}));
  const ChannelTurnRecord turn = claim(text_message("m1", "hi"));
  // A desktop chat left its agent thread on the conversation's thread: not seeded by the conversation, so
  // it is forgotten and the conversation's context marked as reset.
  exec("INSERT INTO codex_threads (thread_id,codex_thread_id,created_at,updated_at) SELECT thread_id,'desk-1',0,0 "
       "FROM channel_conversations");
  Status done = execute(turn);
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(value("SELECT COUNT(*) FROM codex_threads"), "0");
  EXPECT_EQ(value("SELECT context_reset FROM channel_conversations"), "1");

  EXPECT_EQ(turn_row("status||'|'||native_thread_id||'|'||native_turn_id||'|'||runtime_generation||'|'||model_json"),
            "completed|th-1|t1|gen-1|{\"id\":\"gpt-test\"}");
  const json reply = reply_message();
  EXPECT_EQ(reply["id"], turn.assistant_message_id);
  EXPECT_EQ(reply["metadata"], json({{"contextWindowTruncated", false}, {"channelOutcome", "completed"}}));
  EXPECT_EQ(replies(), "🤖 Hello back");
  // A fresh thread gets the history: the seed attempt is recorded against it.
  EXPECT_EQ(value("SELECT seed_native_thread_id||'|'||seed_turn_id FROM channel_conversations"), "th-1|" + turn.id);
  EXPECT_TRUE(dispatched_->load());

  std::lock_guard lock(mutex_);
  EXPECT_TRUE(pending_.empty());
  EXPECT_TRUE(drafts_.empty()) << "the saved turn's draft is gone";
  ASSERT_EQ(draft_count_, 1) << "the first chunk drafts; the rest wait for the interval";
  // The view's draft is the very document the event carried, keys in the order they were streamed.
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0], emitted_[0]);
  EXPECT_TRUE(emitted_[0].starts_with(R"({"conversationId":)")) << emitted_[0];
  EXPECT_NE(emitted_[0].find(R"("message":{"id":)" + json(turn.assistant_message_id).dump() + R"(,"role":"assistant","parts":)"),
            std::string::npos)
      << emitted_[0];
  const json draft = json::parse(emitted_[0]);
  EXPECT_EQ(draft["draftRevision"], 1);
  EXPECT_EQ(draft["turnId"], turn.id);
  EXPECT_EQ(draft["runtimeGeneration"], "gen-1");
  EXPECT_EQ(draft.begin().key(), "assistantMessageId") << "keys sorted only in this reading";
  EXPECT_EQ(reports_, std::vector<std::string>{"channel:other@7"});
  EXPECT_EQ(wakes_.load(), 1);
}

// The unattended result goes under the analytics snapshot of the turn's start, and a turn that began
// without one reports nothing, whatever analytics holds by its end.
TEST_F(ChannelExecution, TheUnattendedResultKeepsTheSnapshotTakenAsTheTurnBegan) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> at_start;
    std::vector<std::string> reports;
  };
  const Case cases[] = {{"snapshot moved during the run", 7, {"channel:other@7"}},
                        {"no analytics at the start", std::nullopt, {}}};
  consent_moves_during_run_ = true;
  int chat_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_runtime(json::array({started("th-1"), turn_started("th-1", "t1"), delta("th-1", "t1", "ok"), completed("th-1", "t1")}));
    const ChannelTurnRecord turn = claim(text_message("m1", "hi"), "chat-" + std::to_string(++chat_number));
    {
      std::lock_guard lock(mutex_);
      consent_epoch_ = c.at_start;
      reports_.clear();
    }
    Status done = execute(turn);
    ASSERT_TRUE(done) << done.error().what();
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(consent_epoch_.has_value()) << "the snapshot moved while the turn ran";
    EXPECT_EQ(reports_, c.reports);
  }
}

TEST_F(ChannelExecution, CancelledAndFailedTurnsAnswerWithTheirFixedReplies) {
  struct Case {
    const char* name;
    json steps;
    bool cancel;
    std::string row;    // status|error
    std::string reply;  // the delivery
  };
  const Case cases[] = {
      {"cancelled before it starts",
       json::array({started("th-1"), turn_started("th-1", "t1"), {{"expect", "turn/interrupt"}, {"result", json::object()}},
                    completed("th-1", "t1", "interrupted")}),
       true, "interrupted|the turn was cancelled",
       "🤖 This request was interrupted."},
      {"failed by the agent", json::array({started("th-1"), turn_started("th-1", "t1"), completed("th-1", "t1", "failed")}),
       false, "failed|the turn failed", "🤖 I couldn't complete this request. Check Tavrin for details."},
      {"completed with nothing to say", json::array({started("th-1"), turn_started("th-1", "t1"), completed("th-1", "t1")}),
       false, "completed|NULL", "🤖 Done."},
      {"refused by the sign-in", json::array({started("th-1"), turn_started("th-1", "t1"),
                                              note("th-1", "error", {{"turnId", "t1"}, {"error", {{"message", "personal_sign_in_required: no key"}}}}),
                                              completed("th-1", "t1", "failed")}),
       false, "failed|personal_sign_in_required: Sign in to resume automations and cloud access.",
       "🤖 Sign in to resume automations and cloud access."},
  };
  int chat_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_runtime(c.steps);
    const ChannelTurnRecord turn = claim(text_message("m1", "hi"), "chat-" + std::to_string(++chat_number));
    CancelToken stop;
    if (c.cancel) stop.cancel();
    Status done = execute(turn, stop);
    ASSERT_TRUE(done) << done.error().what();
    EXPECT_EQ(turn_row("status||'|'||COALESCE(error,'NULL')"), c.row);
    EXPECT_EQ(replies(), c.reply);
  }
}

// A turn/start the runtime answers with an error settles its dispatch: nothing is left for the clean-up gate.
TEST_F(ChannelExecution, ARefusedTurnStartLeavesNoDispatchToCleanUp) {
  start_runtime(json::array({started("th-1"), {{"expect", "turn/start"}, {"error", {{"code", -1}, {"message", "nope"}}}}}));
  const ChannelTurnRecord turn = claim(text_message("m1", "hi"));
  Status done = execute(turn);
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(turn_row("status||'|'||error"), "failed|could not start the turn: app-server error: nope (code -1)");
  EXPECT_TRUE(dispatched_->load()) << "the input was handed over all the same";
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(cleanup_checks_.empty());
}

// The spacing after a draft is twenty times its build, kept between 150 ms and 2 s, with no rounding of
// the build: for each build time, a chunk just inside the spacing is not drafted, one at its end is.
TEST_F(ChannelExecution, DraftsAreSpacedTwentyTimesTheirBuildWithinTheirBounds) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::microseconds build;
    std::chrono::microseconds spacing;
  };
  const std::vector<Case> cases = {{7900us, 158ms}, {1ms, 150ms}, {50ms, 1s}, {200ms, 2s}};
  auto clock = std::make_shared<SteppingClock>();
  std::vector<std::string> seen;  // per case: drafts after the first chunk, just inside, at the end
  tune_services_ = [&](ChannelTurnServices& services) {
    services.clock = clock;
    services.timings.draft_interval = 150ms;
    services.timings.draft_interval_cap = 2s;
    services.run_chat_turn = [&](codex::ChatTurnRequest, codex::turn::RunChunkSink& sink, const codex::ThreadRunGuard&,
                                 std::int64_t, codex::ChatThreadObserver*) -> Task<codex::ChatTurnResult> {
      auto drafts = [&] {
        std::lock_guard lock(mutex_);
        return std::to_string(draft_count_);
      };
      for (const Case& c : cases) {
        const std::string before = drafts();
        clock->arm(c.build);
        sink.push_chunk(codex::turn::delta_chunk("text-delta", "m", "a"));
        const auto published = clock->disarm();
        std::string counts = before + ">" + drafts();
        clock->set(published + c.spacing - 1us);
        sink.push_chunk(codex::turn::delta_chunk("text-delta", "m", "b"));
        counts += "," + drafts();
        clock->set(published + c.spacing);
        sink.push_chunk(codex::turn::delta_chunk("text-delta", "m", "c"));
        counts += "," + drafts();
        seen.push_back(counts);
        clock->set(published + c.spacing + 10s);  // past any spacing the last draft set
      }
      co_return codex::turn::TurnOutcome{.status = codex::turn::TurnStatus::completed};
    };
  };
  Status done = execute(claim(text_message("m1", "hi")));
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(seen, (std::vector<std::string>{"0>1,1,2", "2>3,3,4", "4>5,5,6", "6>7,7,8"}));
}

// A chunk that cannot be written as JSON is left out whole: it neither reaches the transcript nor
// spends the first draft, which goes to the next chunk.
TEST_F(ChannelExecution, AChunkThatCannotBeWrittenIsIgnoredAndDraftsNothing) {
  tune_services_ = [&](ChannelTurnServices& services) {
    services.run_chat_turn = [&](codex::ChatTurnRequest, codex::turn::RunChunkSink& sink, const codex::ThreadRunGuard&,
                                 std::int64_t, codex::ChatThreadObserver*) -> Task<codex::ChatTurnResult> {
      sink.push_chunk(codex::turn::delta_chunk("text-delta", "m", "\xff\xfe"));
      {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(draft_count_, 0);
      }
      sink.push_chunk(codex::turn::delta_chunk("text-delta", "m", "readable"));
      co_return codex::turn::TurnOutcome{.status = codex::turn::TurnStatus::completed};
    };
  };
  Status done = execute(claim(text_message("m1", "hi")));
  ASSERT_TRUE(done) << done.error().what();
  std::lock_guard lock(mutex_);
  ASSERT_EQ(emitted_.size(), 1u);
  const json draft = json::parse(emitted_[0]);
  EXPECT_EQ(draft["draftRevision"], 1);
  EXPECT_NE(draft["message"]["parts"].dump().find("readable"), std::string::npos) << emitted_[0];
}

TEST_F(ChannelExecution, OnlyTheNewestHundredMessagesAreReadAndOlderOnesAreNoted) {
  struct Case {
    int messages;  // the prompt last
    bool truncated;
  };
  const Case cases[] = {{150, true}, {100, false}};
  int chat_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    restart_runtime(json::array({started("th-1"), turn_started("th-1", "t1"), delta("th-1", "t1", "ok"), completed("th-1", "t1")}));
    const ChannelTurnRecord turn = claim(text_message("m1", "latest"), "chat-" + std::to_string(++chat_number));
    // The prompt moves to the end; short earlier messages fill the seqs before it.
    const std::string thread = value("SELECT thread_id FROM channel_conversations WHERE id='" + conversation_id_ + "'");
    exec("UPDATE channel_messages SET seq=" + std::to_string(c.messages) + " WHERE thread_id='" + thread + "'");
    exec("UPDATE channel_conversations SET next_message_seq=" + std::to_string(c.messages + 1) + " WHERE id='" +
         conversation_id_ + "'");
    for (int seq = 1; seq < c.messages; ++seq) {
      const char* role = seq % 2 == 1 ? "user" : "assistant";
      const json message = {{"id", thread + "-" + std::to_string(seq)}, {"role", role},
                            {"parts", {{{"type", "text"}, {"text", "earlier " + std::to_string(seq)}}}}};
      exec("INSERT INTO channel_messages (thread_id,seq,message_id,turn_id,created_at,json) VALUES ('" + thread + "'," +
           std::to_string(seq) + ",'" + message["id"].get<std::string>() + "','" + turn.id + "',0,'" + message.dump() + "')");
    }
    Status done = execute(turn);
    ASSERT_TRUE(done) << done.error().what();
    EXPECT_EQ(reply_message()["metadata"]["contextWindowTruncated"], c.truncated);
  }
}

TEST_F(ChannelExecution, ARuntimeThatNeverEndsTheTurnIsStoppedBeforeTheTurnIsSaved) {
  // The turn is under way (its first chunk drafted) when the deadline passes; the runtime answers
  // neither the turn nor the interrupt.
  pass_deadline_on_draft_ = true;
  wind_down_ = std::chrono::milliseconds(50);
  start_runtime(json::array({started("th-1"), turn_started("th-1", "t1"), delta("th-1", "t1", "thinking")}));
  ChannelTurnRecord turn = claim(text_message("m1", "hi"));
  Status done = execute(turn);
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_EQ(runtime_stops_.load(), 1);
  EXPECT_EQ(turn_row("status||'|'||error"),
            "interrupted|the turn timed out after 300 seconds; the unresponsive chat runtime was stopped");
  EXPECT_EQ(replies(), "🤖 This request was interrupted.");
  EXPECT_EQ(cleanup_checks_, (std::vector<std::string>{"gen-1", "gen-1"}));
}

TEST_F(ChannelExecution, AnUnconfirmedRuntimeCleanupLeavesTheTurnRunning) {
  pass_deadline_on_draft_ = true;
  wind_down_ = std::chrono::milliseconds(50);
  generation_stops_cleanly_ = false;
  start_runtime(json::array({started("th-1"), turn_started("th-1", "t1"), delta("th-1", "t1", "thinking")}));
  ChannelTurnRecord turn = claim(text_message("m1", "hi"));
  Status done = execute(turn);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), kAwaitingCleanup);
  EXPECT_EQ(turn_row("status"), "running");
  EXPECT_EQ(replies(), "NULL");
}

TEST_F(ChannelExecution, AnUnreadablePromptWithoutTextIsAnsweredWithoutTheAgent) {
  RemoteMessage message = text_message("m1", "  ");
  message.attachments.push_back(file("f1"));
  auto admitted = admit(std::move(message));
  ASSERT_TRUE(admitted) << admitted.error().what();
  conversation_id_ = value("SELECT id FROM channel_conversations");
  const std::string thread = value("SELECT thread_id FROM channel_conversations");
  auto folder = chat::thread_attachments_dir(thread);
  std::filesystem::create_directories(*folder);
  std::ofstream(*folder / "a.jpg") << "changed since";
  exec("UPDATE channel_attachments SET status='ready',prepared_json='{\"kind\":\"image\",\"path\":\"a.jpg\","
       "\"fileHashes\":{\"a.jpg\":\"" + std::string(64, '0') + "\"}}'");
  ChannelTurnRecord turn = claim_again();
  Status done = execute(turn);
  ASSERT_TRUE(done) << done.error().what();
  const std::string reply =
      "I couldn't read these attachments: photo.jpg (A saved attachment changed after it was received. Send it "
      "again.). Please send the attachments again.";
  EXPECT_EQ(turn_row("status||'|'||error||'|'||COALESCE(model_json,'none')"), "failed|" + reply + "|none");
  EXPECT_EQ(replies(), "🤖 " + reply);
  EXPECT_EQ(reply_message()["metadata"], json({{"channelOutcome", "failed"}}));
  EXPECT_FALSE(dispatched_->load());
}

// The turn recalls from and records into the profile's memory like a desktop chat; a prompt whose
// attachments all failed goes without, and its reply leads with the notice.
TEST_F(ChannelExecution, MemoryServesATurnUnlessNothingOfItsPromptIsUsable) {
  struct Case {
    const char* name;
    bool unreadable_attachment;
    std::vector<std::string> searched;
    std::vector<std::string> recorded;
    std::string reply;
  };
  const std::string text = "what did I say about Lisbon?";
  const std::string notice =
      "I couldn't read these attachments: photo.jpg (A saved attachment changed after it was received. Send it "
      "again.).";
  const Case cases[] = {
      {"text only", false, {text}, {text + "|Porto"}, "🤖 Porto"},
      {"every attachment unreadable", true, {}, {}, "🤖 " + notice + "\n\nPorto"},
  };
  std::vector<std::string> searched;
  std::vector<std::string> recorded;
  tune_services_ = [&](ChannelTurnServices& services) {
    services.memory = [&]() -> std::optional<codex::MemoryRecallSources> {
      codex::MemoryRecallSources sources;
      sources.vault_search = [&](std::string query, std::size_t) -> Task<Result<std::vector<codex::VaultHit>>> {
        searched.push_back(query);
        co_return std::vector<codex::VaultHit>{};
      };
      sources.record_turn = [&](const std::string&, const std::string& user, const std::string& assistant) {
        recorded.push_back(user + "|" + assistant);
      };
      return sources;
    };
  };
  int chat_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    searched.clear();
    recorded.clear();
    restart_runtime(json::array({started("th-1"), turn_started("th-1", "t1"), delta("th-1", "t1", "Porto"),
                                 completed("th-1", "t1")}));
    const std::string chat_id = "chat-" + std::to_string(++chat_number);
    RemoteMessage message = text_message("m1", text);
    if (c.unreadable_attachment) message.attachments.push_back(file("f1"));
    ASSERT_TRUE(admit(std::move(message), testing::kNow, chat(chat_id)));
    conversation_id_ = value("SELECT id FROM channel_conversations WHERE external_id='" + chat_id + "'");
    if (c.unreadable_attachment) {
      const std::string thread = value("SELECT thread_id FROM channel_conversations WHERE id='" + conversation_id_ + "'");
      auto folder = chat::thread_attachments_dir(thread);
      std::filesystem::create_directories(*folder);
      std::ofstream(*folder / "a.jpg") << "changed since";
      exec("UPDATE channel_attachments SET status='ready',prepared_json='{\"kind\":\"image\",\"path\":\"a.jpg\","
           "\"fileHashes\":{\"a.jpg\":\"" + std::string(64, '0') + "\"}}'");
    }
    Status done = execute(claim_again());
    ASSERT_TRUE(done) << done.error().what();
    EXPECT_EQ(searched, c.searched);
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(replies(), c.reply);
    if (c.unreadable_attachment) {
      EXPECT_EQ(reply_message()["parts"][0], json({{"type", "text"}, {"text", notice + "\n\n"}}));
    }
  }
}

TEST_F(ChannelExecution, TheRegisteredFormatOrThePlatformsOwnSplitsTheReply) {
  database::app::ChannelConversationRecord discord;
  discord.platform = "discord";
  discord.account_id = "bot";
  ChannelTurnServices services = this->services();
  auto planned = plan_reply_deliveries(services, discord, std::string(5000, 'a'));
  ASSERT_TRUE(planned) << planned.error().what();
  ASSERT_EQ(planned->size(), 3u);
  for (const DeliveryIntent& chunk : *planned) {
    EXPECT_TRUE(chunk.payload.starts_with("🤖 "));
    EXPECT_LE(chunk.payload.size(), 2000u + 2u) << "the prefix is 2 UTF-16 units and 4 bytes";
    EXPECT_FALSE(chunk.wire_id);
  }
  services.registered_format = [](const std::string&, const std::string&) { return MessageFormat{3, MessageLengthUnit::Characters}; };
  EXPECT_EQ(plan_reply_deliveries(services, discord, "long reply").error().message(), "The channel's message limit is too small");
  EXPECT_EQ(channel_message_format("matrix").error().message(), "Unsupported channel message format");
}

// The labels of every unreadable attachment, each with its error when it has one, joined by ", ".
TEST(UnreadableAttachmentsNotice, NamesEachUnreadableAttachmentInOrder) {
  auto attachment = [](json data) { return json{{"type", "data-channel-attachment"}, {"data", std::move(data)}}; };
  struct Case {
    const char* name;
    json parts;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"two failed",
       json::array({json{{"type", "text"}, {"text", "look"}},
                    attachment({{"filename", "a.pdf"}, {"status", "failed"}, {"error", "too large"}}),
                    attachment({{"filename", "b.png"}, {"status", "failed"}}),
                    attachment({{"filename", "c.png"}, {"status", "ready"}})}),
       "I couldn't read these attachments: a.pdf (too large), b.png."},
      {"an empty first name keeps its separator",
       json::array({attachment({{"filename", ""}, {"status", "failed"}}),
                    attachment({{"filename", "b.png"}, {"status", "failed"}})}),
       "I couldn't read these attachments: , b.png."},
      {"all ready", json::array({attachment({{"filename", "c.png"}, {"status", "ready"}})}), std::nullopt},
      {"no attachment", json::array({json{{"type", "text"}, {"text", "hi"}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unreadable_attachments_notice(json{{"parts", c.parts}}), c.notice) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::channels
