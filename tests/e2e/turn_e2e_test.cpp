// Agent turns on the real pinned runtime, offline: the runtime's model calls go through our gateway to a
// scripted Responses endpoint, its streamed items come back as interface chunks, and its approvals and
// questions are answered through the answer commands while the turn runs.
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <thread>

#include "codex/app_server/client.hpp"
#include "codex/chat_turn.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/db.hpp"
#include "codex/app_server/containment.hpp"
#include "core/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "codex/turn/commands.hpp"
#include "codex/turn/turn.hpp"
#include "core/runtime.hpp"
#include "e2e/chat_harness.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;
using test::ScriptedResponses;

class RecordingSink final : public codex::turn::RunChunkSink {
 public:
  void push_chunk(codex::turn::UiChunk chunk) override {
    std::lock_guard lock(mutex_);
    chunks_.push_back(json(chunk));
    arrived_.notify_all();
  }
  void turn_started(std::string turn_id) override {
    std::lock_guard lock(mutex_);
    turn_id_ = std::move(turn_id);
    arrived_.notify_all();
  }
  std::vector<json> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& chunk : chunks()) out.push_back(chunk.value("type", ""));
    return out;
  }
  // Releases the waits: nothing more will come.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }
  // The first chunk of that type, once it has arrived; nothing when the turn ended without one.
  std::optional<json> wait_for(const std::string& type) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    arrived_.wait_for(lock, kArrivalLimit, [&] {
      for (const auto& chunk : chunks_) {
        if (chunk.value("type", "") == type) found = chunk;
      }
      return found.has_value() || ended_;
    });
    return found;
  }
  std::optional<std::string> wait_for_turn_id() {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kArrivalLimit, [&] { return !turn_id_.empty() || ended_; });
    return turn_id_.empty() ? std::nullopt : std::optional<std::string>(turn_id_);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> chunks_;
  std::string turn_id_;
  bool ended_ = false;
};

using TurnAnswer = Result<codex::turn::TurnOutcome>;

class TurnOnRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    world_ = ChatWorld::get(why);
    if (world_ == nullptr) TAVRIN_PEER_MISSING(why);
    world_->model().clear();
    first_request_ = world_->model().requests().size();
    runtime_.emplace(*world_, "ask-for-approval");
  }
  void TearDown() override { runtime_.reset(); }

  // Starts a runtime thread and runs one turn on it in the background.
  std::future<TurnAnswer> start_turn(const std::string& text) { return start_turn_on(runtime_->start_thread(), text); }
  std::future<TurnAnswer> start_turn_on(Result<codex::ResolvedThread> thread, const std::string& text) {
    EXPECT_TRUE(thread) << thread.error().what();
    auto client = runtime_->client();
    EXPECT_TRUE(client);
    if (!thread || !client) return {};
    context_.run_key = runtime_->thread_id();
    context_.approvals = runtime_->state()->pending_approvals.get();
    context_.client = *client;
    thread_ = *thread;
    return std::async(std::launch::async, [this, text] {
      std::vector<codex::turn::InputItem> input{codex::turn::InputItem::make_text(text)};
      TurnAnswer answer = run_current_thread(codex::turn::start_and_follow_turn(
          context_, {thread_.thread_id, thread_.model}, std::move(input), sink_, 0));
      sink_.end();
      return answer;
    });
  }
  static TurnAnswer finished(std::future<TurnAnswer>& turn) {
    if (!turn.valid()) return fail("the turn did not start");
    if (turn.wait_for(kArrivalLimit) != std::future_status::ready) return fail("no end");
    return turn.get();
  }
  // The model requests of this test, parsed.
  std::vector<json> model_requests() const {
    auto bodies = world_->model().bodies();
    return {bodies.begin() + static_cast<std::ptrdiff_t>(first_request_), bodies.end()};
  }
  // The output the runtime sent back for a call, from the request that followed it.
  static std::string call_output(const json& body, const std::string& call_id) {
    for (const auto& item : body.value("input", json::array())) {
      if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id) {
        return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
      }
    }
    return "<no output for " + call_id + ">";
  }

  // One turn of the test's chat through the chat turn driver, as a message sent from the interface runs:
  // the chat's agent thread is started, or resumed from the stored mapping.
  codex::ChatTurnRequest chat_request(json messages) const {
    codex::ChatTurnRequest request;
    request.thread_id = runtime_->thread_id();
    request.messages = std::move(messages);
    request.settings = runtime_->settings();
    return request;
  }
  TurnAnswer chat_turn(json messages) {
    auto run = codex::begin_thread_run(runtime_->state()->runs, runtime_->thread_id());
    if (!run) return fail(std::move(run).error());
    ChunkTap tap(sink_);
    auto services = codex::runtime_chat_turn_services(runtime_->state(), nullptr, world_->database());
    codex::ChatTurnResult result = run_current_thread(
        codex::run_chat_turn(chat_request(std::move(messages)), std::move(services), tap, *run, 0, nullptr));
    if (!result) return fail(std::move(result).error());
    return *result;
  }
  std::optional<std::string> stored_mapping() const {
    auto found = run_current_thread(database::app::lookup_codex_thread_id(world_->database(), runtime_->thread_id()));
    return found ? *found : std::nullopt;
  }
  static json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
  static json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

  // Passes the sink's chunks on without ending it, for turns run on the test's own thread.
  class ChunkTap final : public codex::turn::RunChunkSink {
   public:
    explicit ChunkTap(RecordingSink& sink) : sink_(sink) {}
    void push_chunk(codex::turn::UiChunk chunk) override { sink_.push_chunk(std::move(chunk)); }
    void turn_started(std::string turn_id) override { sink_.turn_started(std::move(turn_id)); }

   private:
    RecordingSink& sink_;
  };

  ChatWorld* world_ = nullptr;
  std::size_t first_request_ = 0;
  std::optional<ChatRuntime> runtime_;
  codex::turn::TurnContext context_;
  codex::ResolvedThread thread_;
  RecordingSink sink_;
};

TEST_F(TurnOnRuntime, StreamsTheAnswerThroughTheGatewayInOrder) {
  world_->model().push(ScriptedResponses::text(std::vector<std::string>{"Hel", "lo ", "there"}));
  auto turn = start_turn("Say hello");
  TurnAnswer outcome = finished(turn);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "Hello there");
  EXPECT_EQ(outcome->status, codex::turn::TurnStatus::completed);
  EXPECT_FALSE(outcome->failure);
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"start", "start-step", "text-start", "text-delta", "text-delta",
                                                     "text-delta", "text-end", "data-usage", "finish-step"}));
  std::string streamed;
  for (const auto& chunk : sink_.chunks()) {
    if (chunk["type"] == "text-delta") streamed += chunk["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello there");

  // The runtime's request reached the provider through the gateway: the provider's own key and model.
  const auto requests = world_->model().requests();
  ASSERT_EQ(requests.size(), first_request_ + 1);
  EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-acme-test");
  const json body = model_requests().at(0);
  EXPECT_EQ(body["model"], kProviderModel);
  EXPECT_NE(body["input"].dump().find("Say hello"), std::string::npos);
}

TEST_F(TurnOnRuntime, ACommandRunsOnceTheUserApprovesIt) {
  world_->model().push(ScriptedResponses::function_call(
      "exec_command",
      {{"cmd", "echo approved-output"}, {"sandbox_permissions", "require_escalated"}, {"justification", "Show it"}},
      "call_cmd"));
  world_->model().push(ScriptedResponses::text("It printed."));
  auto turn = start_turn("Run echo");

  auto request = sink_.wait_for("data-approval-request");
  ASSERT_TRUE(request) << "no approval card";
  EXPECT_EQ((*request)["data"]["approvalKind"], "command");
  EXPECT_NE((*request)["data"].dump().find("echo approved-output"), std::string::npos) << request->dump();
  // A decision the card does not offer is refused and the runtime keeps waiting.
  Status always = run_current_thread(codex::turn::respond_to_approval(
      *runtime_->state()->pending_approvals, {}, (*request)["id"].get<std::string>(), codex::turn::Decision::accept_always));
  ASSERT_FALSE(always);
  EXPECT_EQ(always.error().what(), "\"acceptAlways\" is not one of the choices offered for this request");
  Status accepted = run_current_thread(codex::turn::respond_to_approval(
      *runtime_->state()->pending_approvals, {}, (*request)["id"].get<std::string>(), codex::turn::Decision::accept));
  ASSERT_TRUE(accepted) << accepted.error().what();

  TurnAnswer outcome = finished(turn);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, codex::turn::TurnStatus::completed);
  EXPECT_EQ(outcome->text, "It printed.");
  // The card was shown again as resolved with the decision, and the command's output went to the model.
  bool resolved = false;
  for (const auto& chunk : sink_.chunks()) {
    if (chunk["type"] == "data-approval-request" && chunk["data"].value("resolved", false)) {
      resolved = true;
      EXPECT_EQ(chunk["data"]["decision"], "accept");
    }
  }
  EXPECT_TRUE(resolved);
  const auto bodies = model_requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(call_output(bodies[1], "call_cmd").find("approved-output"), std::string::npos)
      << call_output(bodies[1], "call_cmd");
}

TEST_F(TurnOnRuntime, TheUsersAnswerToAQuestionReachesTheModel) {
  const json questions = json::array({{{"id", "colour"},
                                       {"header", "Colour"},
                                       {"question", "Which colour?"},
                                       {"options", json::array({{{"label", "Blue (Recommended)"}, {"description", "calm"}},
                                                                {{"label", "Red"}, {"description", "bold"}}})}}});
  world_->model().push(ScriptedResponses::function_call("request_user_input", {{"questions", questions}}, "call_ask"));
  world_->model().push(ScriptedResponses::text("Blue it is."));
  auto turn = start_turn("Ask me");

  auto question = sink_.wait_for("data-user-input-request");
  ASSERT_TRUE(question) << "no question card";
  EXPECT_EQ((*question)["data"]["questions"][0]["question"], "Which colour?");
  const std::string key = (*question)["id"].get<std::string>();
  Status wrong = run_current_thread(
      codex::turn::respond_to_approval(*runtime_->state()->pending_approvals, {}, key, codex::turn::Decision::accept));
  EXPECT_FALSE(wrong);
  Status answered = run_current_thread(codex::turn::respond_to_user_input(
      *runtime_->state()->pending_approvals, {}, key, {{"answers", {{"colour", {{"answers", {"Blue (Recommended)"}}}}}}}));
  ASSERT_TRUE(answered) << answered.error().what();

  TurnAnswer outcome = finished(turn);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "Blue it is.");
  const auto bodies = model_requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(call_output(bodies[1], "call_ask").find("Blue (Recommended)"), std::string::npos)
      << call_output(bodies[1], "call_ask");
}

TEST_F(TurnOnRuntime, AnInterruptEndsATurnWhoseModelIsStillAnswering) {
  auto gate = std::make_shared<test::FakeGate>();
  world_->model().push(ScriptedResponses::held(gate));
  auto turn = start_turn("Think hard");
  auto turn_id = sink_.wait_for_turn_id();
  ASSERT_TRUE(turn_id);
  ASSERT_TRUE(world_->model().wait_for_requests(first_request_ + 1));

  Status interrupted =
      run_current_thread(codex::turn::send_turn_interrupt(*context_.client, thread_.thread_id, *turn_id));
  EXPECT_TRUE(interrupted) << interrupted.error().what();
  TurnAnswer outcome = finished(turn);
  gate->open();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, codex::turn::TurnStatus::interrupted);
  EXPECT_FALSE(outcome->failure);
}

TEST_F(TurnOnRuntime, AResumedThreadWhoseHistoryIsRefusedContinuesInAFreshThread) {
  world_->model().push(ScriptedResponses::text("Nice to meet you, Ada."));
  TurnAnswer first = chat_turn(json::array({user("My name is Ada")}));
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_EQ(first->status, codex::turn::TurnStatus::completed) << first->failure.value_or("");
  const std::optional<std::string> old_thread = stored_mapping();
  ASSERT_TRUE(old_thread);

  // The resumed thread's history is refused once; the retry in a fresh thread is answered.
  world_->model().push(ScriptedResponses::error(
      400, {{"error", {{"code", "invalid_request"}, {"type", "invalid_request_error"}, {"message", "bad history"}}}}));
  world_->model().push(ScriptedResponses::text("Your name is Ada."));
  const std::size_t before = sink_.chunks().size();
  TurnAnswer second = chat_turn(json::array({user("My name is Ada"), assistant("Nice to meet you, Ada."),
                                             user("What is my name?")}));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->status, codex::turn::TurnStatus::completed) << second->failure.value_or("");
  EXPECT_EQ(second->text, "Your name is Ada.");

  std::vector<std::string> shown;
  for (std::size_t i = before; i < sink_.chunks().size(); ++i) shown.push_back(sink_.chunks()[i].value("type", ""));
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "data-history-reseeded"), 1) << json(shown).dump();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "error"), 0) << "the refused attempt is never shown";
  // The chat now points at the fresh thread, which was seeded with the conversation so far.
  const std::optional<std::string> new_thread = stored_mapping();
  ASSERT_TRUE(new_thread);
  EXPECT_NE(*new_thread, *old_thread);
  const auto bodies = model_requests();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string retried = bodies[2]["input"].dump();
  EXPECT_NE(retried.find("My name is Ada"), std::string::npos) << retried;
  EXPECT_NE(retried.find("What is my name?"), std::string::npos) << retried;
}

TEST_F(TurnOnRuntime, ATurnPastItsDeadlineIsInterruptedAndReported) {
  auto gate = std::make_shared<test::FakeGate>();
  world_->model().push(ScriptedResponses::held(gate));
  codex::TurnDeadlineTimings timings;
  auto request = chat_request(json::array({user("Take your time")}));
  auto services = codex::runtime_chat_turn_services(runtime_->state(), nullptr, world_->database());
  ChunkTap tap(sink_);
  bool runtime_stopped = false;
  auto turn = std::async(std::launch::async, [&] {
    return run_current_thread(codex::run_turn_with_deadline(
        runtime_->state()->runs, runtime_->thread_id(),
        [&](std::shared_ptr<codex::ThreadRunGuard> guard) -> Task<codex::TurnResult> {
          codex::ChatTurnResult result = co_await codex::run_chat_turn(request, services, tap, *guard, 0, nullptr);
          if (!result) co_return fail(result.error());
          co_return *result;
        },
        codex::kScheduledTurnDeadline, CancelToken{},
        [&]() -> Task<Status> {
          runtime_stopped = true;
          co_return Status{};
        },
        timings));
  });
  // The deadline passes while the model is still answering.
  ASSERT_TRUE(world_->model().wait_for_requests(first_request_ + 1));
  timings.deadline_now.cancel();
  ASSERT_EQ(turn.wait_for(kArrivalLimit), std::future_status::ready);
  codex::TurnResult result = turn.get();
  gate->open();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "the turn timed out after 600 seconds");
  EXPECT_FALSE(runtime_stopped) << "the interrupt ended the turn within its wind-down";
  EXPECT_FALSE(runtime_->state()->runs.has_run(runtime_->thread_id())) << "the run slot is free";

  // The runtime stays usable: the chat's next turn is answered.
  world_->model().push(ScriptedResponses::text("Done now."));
  TurnAnswer next = chat_turn(json::array({user("Take your time"), user("Are you there?")}));
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(next->text, "Done now.");
}

// Run by the next test as a desktop process of its own, which it kills outright in the middle of a turn.
TEST_F(TurnOnRuntime, HelperDesktopMidTurn) {
  const char* out = std::getenv("TAVRIN_E2E_HELPER_OUT");
  if (out == nullptr) return;  // only the helper of KillingTheDesktopMidTurnLeavesNoRuntime: alone it has nothing to do
  world_->model().push(ScriptedResponses::held(std::make_shared<test::FakeGate>()));
  auto turn = start_turn("Remember the word heliotrope");
  ASSERT_TRUE(world_->model().wait_for_requests(first_request_ + 1));
  const json report = {{"thread", thread_.thread_id}, {"generation", runtime_->generation().value_or("")}};
  ASSERT_TRUE(atomic_write_file(out, std::string_view(report.dump())));
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(TurnOnRuntime, KillingTheDesktopMidTurnLeavesNoRuntimeAndTheThreadResumes) {
  const std::filesystem::path out = world_->root() / ("helper-" + runtime_->thread_id() + ".json");
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  std::optional<platform::ChildProcess> desktop;
  {
    platform::ProcessOptions options{.program = *self, .args = {"--gtest_filter=TurnOnRuntime.HelperDesktopMidTurn"}};
    options.env = test::process_environment();
    (*options.env)[kSharedRootVariable] = world_->root().string();
    (*options.env)["TAVRIN_E2E_HELPER_OUT"] = out.string();
    options.stdout_mode = platform::Stdio::null;
    auto spawned = platform::spawn_process(options);
    ASSERT_TRUE(spawned) << spawned.error().what();
    desktop.emplace(std::move(*spawned));
  }
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) || desktop->try_wait().has_value(); }));
  ASSERT_TRUE(std::filesystem::exists(out)) << "the helper desktop ended before its turn ran";
  const json report = json::parse(read_file(out).value());
  const std::string generation = report["generation"].get<std::string>();
  const std::filesystem::path home = world_->profile() / "codex";
  auto receipt = codex::decode_runtime_receipt(read_file(codex::runtime_receipt_path(home, generation).value()).value());
  ASSERT_TRUE(receipt) << receipt.error().what();
  ASSERT_TRUE(receipt->native_pid && receipt->guard_pid);
  EXPECT_TRUE(process_alive(*receipt->native_pid));

  ASSERT_TRUE(desktop->kill(SIGKILL));
  desktop->wait();
  // The guard sees the desktop's end, takes the runtime's whole tree down and confirms it in the receipt.
  EXPECT_TRUE(eventually([&] {
    auto confirmed = codex::runtime_cleanup_confirmed(home, generation);
    return confirmed && *confirmed && !process_alive(*receipt->native_pid) && !process_alive(*receipt->guard_pid);
  })) << "the runtime of the killed desktop is still there";
  if (process_alive(*receipt->native_pid)) ::kill(static_cast<pid_t>(*receipt->native_pid), SIGKILL);

  // The next start resumes the thread with what it had stored before the kill.
  ASSERT_TRUE(world_->register_provider());
  world_->model().push(ScriptedResponses::text("You said heliotrope."));
  auto turn = start_turn_on(runtime_->resume_thread(report["thread"].get<std::string>()), "Which word was it?");
  TurnAnswer outcome = finished(turn);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, codex::turn::TurnStatus::completed) << outcome->failure.value_or("");
  EXPECT_EQ(outcome->text, "You said heliotrope.");
  const auto bodies = model_requests();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0]["input"].dump().find("Remember the word heliotrope"), std::string::npos);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace tavrin::e2e
