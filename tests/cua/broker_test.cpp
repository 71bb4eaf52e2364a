// The computer-use broker over real loopback connections, with the desktop action pipeline behind it as in
// the program: discovery file, request-line errors, who may connect and how long a line may take to arrive,
// session tools, the policy switch, the desktop claim, the user's stop and an unresponsive worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "core/files.hpp"
#include "cua/broker.hpp"
#include "cua/broker_client.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/session_state.hpp"
#include "cua_fixture.hpp"
#include "desktop_rig.hpp"
#include "platform/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/other_account.hpp"
#include "support/run_program.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A tool call that holds the worker thread until the test lets it go. Shared with the worker thread, which
// outlives the test's frame until then. A test that ends before it lets the call go (a failed assertion)
// frees the worker at the wait limit, so that the broker's shutdown is not held for good.
struct HungCall {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool done = false;
  AbandonFlag flag;  // the call's abandon mark, as the worker got it

  void hang(AbandonFlag abandoned) {
    std::unique_lock lock(mutex);
    flag = std::move(abandoned);
    (void)changed.wait_for(lock, test::kEventuallyLimit, [&] { return release; });
    done = true;
    changed.notify_all();
  }
  void release_and_wait() {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    if (!changed.wait_for(lock, test::kEventuallyLimit, [&] { return done; })) {
      ADD_FAILURE() << "the hung tool call never reached the worker, or never ended once let go";
    }
  }
};

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->timings.read_deadline = read_deadline_;
    ASSERT_TRUE(start_computer_use_broker_at(state_, discovery()));
    auto config = load_broker_config_at(discovery());
    ASSERT_TRUE(config) << config.error().what();
    config_ = *config;
  }
  void TearDown() override {
    shutdown_computer_use_broker(*state_);
    EXPECT_FALSE(listening());
  }

  fs::path discovery() const { return profile_.computer_use() / "broker.json"; }
  bool listening() {
    std::lock_guard lock(state_->mutex);
    return state_->listen_port.has_value();
  }

  Result<json> call(const std::string& session, const std::string& tool, json arguments = json::object()) {
    return run_current_thread(broker_call_with(config_, session, tool, std::move(arguments)));
  }

  // A connection to the broker. Its reads give up after a minute, which only stops a broken broker from
  // hanging the test.
  platform::UniqueFd connect_to_broker() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(config_.port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval bound{60, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
  }
  // Everything the broker writes on `fd` until it closes the connection.
  static std::string answer_on(const platform::UniqueFd& fd) {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }

  // One connection: `bytes` written, then the answer line as the broker wrote it.
  std::string raw(const std::string& bytes) {
    platform::UniqueFd fd = connect_to_broker();
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    return answer_on(fd);
  }

  std::string request_line(const std::string& session, const std::string& tool, const json& arguments) {
    nlohmann::ordered_json line;
    line["token"] = config_.token;
    line["session_id"] = session;
    line["tool_name"] = tool;
    line["arguments"] = arguments;
    return line.dump() + "\n";
  }

  // A scroll of session "mcp:7" that runs until it is stopped, called on a thread of its own; once it runs.
  // `acted` is set should the call ever go past its wait of `wait`.
  std::future<Result<json>> scroll_until_stopped(std::shared_ptr<std::atomic<bool>> acted = {},
                                                 std::chrono::milliseconds wait = std::chrono::hours(1)) {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    tools_->on("computer.scroll", [started, acted, wait](const ComputerToolCall&, const json&) -> Task<ToolAnswer> {
      started->set_value();
      boost::asio::steady_timer pending(co_await boost::asio::this_coro::executor, wait);
      co_await pending.async_wait(boost::asio::use_awaitable);
      if (acted) acted->store(true);
      co_return json("finished");
    });
    auto answer = std::async(std::launch::async, [this] { return call("mcp:7", "computer.scroll"); });
    running.wait();
    return answer;
  }

  std::chrono::milliseconds read_deadline_ = 200ms;
  testing::SignedInProfile profile_;
  std::shared_ptr<OwnedThreads> threads_ = std::make_shared<OwnedThreads>();
  std::shared_ptr<ComputerUseBrokerState> state_ = new_computer_use_broker_state(threads_);
  testing::DesktopRig rig_{state_};
  std::shared_ptr<testing::FakeDispatcher> tools_ = rig_.dispatcher;
  BrokerConfig config_;
};

TEST_F(Broker, WritesItsDiscoveryFileOwnerOnlyAndRemovesItAtExit) {
  auto text = read_file(discovery());
  ASSERT_TRUE(text);
  const std::regex form(
      "\\{\n  \"version\": 2,\n  \"port\": [0-9]+,\n  \"token\": \"[0-9a-f]{64}\",\n  \"pid\": [0-9]+\n\\}");
  EXPECT_TRUE(std::regex_match(*text, form)) << *text;
  EXPECT_EQ(config_.pid, static_cast<std::uint32_t>(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(discovery().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  shutdown_computer_use_broker(*state_);
  EXPECT_FALSE(listening()) << "the accept thread has ended";
  EXPECT_FALSE(fs::exists(discovery()));
  EXPECT_EQ(load_broker_config().error().what().substr(0, 36), "Computer Use broker is not running: ");
}

TEST_F(Broker, AnswersEveryMalformedRequestLineWithItsOwnText) {
  std::string wrong_token = config_.token;
  wrong_token.back() = wrong_token.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string bytes;
    std::string answer_start;
  } cases[] = {
      {"", R"({"error":"read Computer Use broker request: timed out"})"},
      {"   \n", R"({"error":"empty Computer Use broker request"})"},
      {"\xff\n", R"({"error":"read Computer Use broker request: stream did not contain valid UTF-8"})"},
      {"{}\n", R"({"error":"invalid Computer Use request: missing field `token`"})"},
      {"[1]\n", R"({"error":"invalid Computer Use request: invalid type)"},
      {R"({"token":"t","session_id":"s","tool_name":"x","arguments":{},"token":"t"})" "\n",
       R"({"error":"invalid Computer Use request: duplicate field `token`"})"},
      {R"({"token":"short","session_id":"s","tool_name":"computer.observe","arguments":{}})" "\n",
       R"({"error":"Computer Use broker authentication failed"})"},
      // A key repeated inside the arguments or among ignored members does not spoil the request line.
      {R"({"token":"short","session_id":"s","tool_name":"computer.observe","arguments":{"a":1,"a":2},"x":1,"x":2})" "\n",
       R"({"error":"Computer Use broker authentication failed"})"},
      {R"({"token":")" + wrong_token + R"(","session_id":"s","tool_name":"computer.observe","arguments":{}})" "\n",
       R"({"error":"Computer Use broker authentication failed"})"},
  };
  for (const Case& c : cases) {
    const std::string answer = raw(c.bytes);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.bytes << " -> " << answer;
    EXPECT_TRUE(answer.ends_with("\n")) << answer;
  }
  EXPECT_TRUE(tools_->calls().empty()) << "no refused line reached the desktop";
  EXPECT_EQ(raw(request_line("s", "computer.observe", json{{"unknown", "kept"}})),
            R"({"result":{"arguments":{"unknown":"kept","window_id":100},"seen":"computer.observe"}})" "\n");
}

TEST_F(Broker, ALineStillTricklingInAtItsDeadlineIsCutOff) {
  platform::UniqueFd fd = connect_to_broker();
  // A byte well within every read's time-out, but the whole line never comes; the bound only ends the
  // trickle for a broker that never answers.
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int i = 0; i < 500 && !answered.load(); ++i) {
      if (::send(fd.get(), "{", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string answer = answer_on(fd);
  answered.store(true);
  trickle.join();
  EXPECT_EQ(answer, R"({"error":"read Computer Use broker request: timed out"})" "\n");
}

// A deadline no test outlasts: only the broker's own choices end these connections.
class BrokerWithoutDeadline : public Broker {
 protected:
  BrokerWithoutDeadline() { read_deadline_ = std::chrono::hours(1); }
};

TEST_F(BrokerWithoutDeadline, IdleConnectionsAndASlowSenderLeaveEveryCallAnswered) {
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(connect_to_broker());
  platform::UniqueFd slow = connect_to_broker();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const auto deadline = std::chrono::steady_clock::now() + test::kEventuallyLimit;
    while (!done.load() && std::chrono::steady_clock::now() < deadline && ::send(slow.get(), " ", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(5ms);
    }
  });
  // The answer bound only ends the test when a held accept thread never gets to the call.
  const BrokerCallTimings bounded{.connect = std::chrono::seconds(60), .answer = std::chrono::seconds(60)};
  for (int i = 0; i < 5; ++i) {
    auto answer = run_current_thread(broker_call_with(config_, "mcp:1", "computer.observe", json::object(), bounded));
    EXPECT_TRUE(answer) << answer.error().what();
  }
  // Too many lines arriving at once: the oldest went without an answer to make room.
  EXPECT_EQ(answer_on(idle[0]), "");
  done.store(true);
  trickle.join();
}

TEST_F(BrokerWithoutDeadline, AnotherAccountsConnectionIsClosedBeforeItsLineIsRead) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  // A whole, valid request with the right token: only who sends it differs.
  const std::string line = request_line("intruder", "computer.observe", json::object());
  const test::ProgramRun run = test::round_trip_as_other_account("127.0.0.1", config_.port, line);
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(run.out, "") << "closed without an answer";
  EXPECT_TRUE(tools_->calls().empty()) << "nothing of the other account's line reached the desktop";
  EXPECT_TRUE(call("mcp:1", "computer.observe")) << "our own callers are still served";
}

// A connection whose account cannot be checked (here: reset before the broker took it, so the kernel no
// longer knows its peer) is closed with a line in the log that says why; the callers after it are served.
TEST_F(BrokerWithoutDeadline, AConnectionWhoseAccountCannotBeCheckedIsClosedWithALogLine) {
  auto gate = std::make_shared<HungCall>();
  auto entered = std::make_shared<std::promise<void>>();
  tools_->on("computer.click", [gate, entered](const ComputerToolCall& c, const json&) -> Task<ToolAnswer> {
    entered->set_value();
    gate->hang(c.abandoned);
    co_return json("done");
  });
  ::testing::internal::CaptureStderr();
  // The accept thread serves one call at a time: while this one runs, the next connection waits unaccepted.
  auto holding = std::async(std::launch::async, [this] { return call("mcp:1", "computer.click"); });
  entered->get_future().wait();
  {
    platform::UniqueFd reset = connect_to_broker();
    const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(::setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  }
  gate->release_and_wait();
  EXPECT_TRUE(holding.get());
  // Taken in the order they came: once this call is answered, the reset connection has been dealt with.
  EXPECT_TRUE(call("mcp:1", "computer.observe"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[computer-use] broker closed a connection whose account could not be checked: "),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(config_.token), std::string::npos);
}

TEST_F(Broker, PassesArgumentsThroughAndRunsTheSessionTools) {
  for (const json& arguments : {json("text"), json::array({1, "two"}), json{{"a", {{"b", nullptr}}}}}) {
    auto answer = call("mcp:42", "computer.type", arguments);
    ASSERT_TRUE(answer) << answer.error().what();
    EXPECT_EQ((*answer)["arguments"], arguments);
  }
  EXPECT_EQ(call("  ", "__tavrin.begin_session").error().what(), "invalid Computer Use session id");
  EXPECT_EQ(call("a\tb", "computer.observe").error().what(), "invalid Computer Use session id");

  EXPECT_EQ(*call("turn", "__tavrin.begin_session", {{"generation", 7}, {"requireIdle", "yes"}}),
            json({{"started", true}}));
  EXPECT_EQ(*call("turn", "__tavrin.yield_desktop"), json({{"released", true}, {"requireIdle", false}}));
  EXPECT_EQ(*call("turn", "__tavrin.end_session", {{"generation", 6}}), json({{"ended", true}}));
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->sessions.at("turn"), 7u) << "an older generation's end leaves the session begun";
  }
  EXPECT_EQ(*call("turn", "__tavrin.desktop_denial"), json({{"error", nullptr}}));
  const std::string denial = "Try later. Screen unavailable: the computer is locked.";
  EXPECT_EQ(*call("turn", "__tavrin.desktop_result", {{"error", denial}}), json({{"recorded", true}}));
  (void)call("turn", "__tavrin.desktop_result", {{"error", "some other failure"}});
  EXPECT_EQ(*call("turn", "__tavrin.desktop_denial"), json({{"error", denial}}));
  (void)call("turn", "__tavrin.desktop_result");
  EXPECT_EQ(*call("turn", "__tavrin.desktop_denial"), json({{"error", nullptr}}));

  stop_all_sessions(*state_, Clock::now(), std::nullopt);
  EXPECT_EQ(call("turn", "__tavrin.yield_desktop").error().what(), kCancelText);
  EXPECT_EQ(call("turn", "computer.observe").error().what(), kCancelText);
  EXPECT_EQ(*call("turn", "__tavrin.end_session", {{"generation", 7}}), json({{"ended", true}}));
  EXPECT_TRUE(call("turn", "computer.observe")) << "an ended session starts afresh";
}

TEST_F(Broker, RefusesWhilePolicyIsOffTheDesktopIsHeldOrTheSessionWasStopped) {
  {
    std::lock_guard lock(state_->mutex);
    state_->policy.enabled = false;
  }
  EXPECT_EQ(call("mcp:1", "computer.list_windows").error().what(), kPolicyOffText);
  {
    std::lock_guard lock(state_->mutex);
    state_->policy.enabled = true;
  }
  {
    auto held = acquire_desktop_lock();
    ASSERT_TRUE(held) << held.error().what();
    EXPECT_EQ(call("mcp:1", "computer.observe").error().what(), kDesktopBusyText);
  }
  EXPECT_TRUE(call("mcp:1", "computer.observe"));
  const std::size_t seen = tools_->calls().size();

  stop_all_sessions(*state_, Clock::now(), std::string("Computer Use stopped: the overlay failed"));
  EXPECT_EQ(call("mcp:1", "computer.observe").error().what(), "Computer Use stopped: the overlay failed");
  EXPECT_EQ(tools_->calls().size(), seen) << "a stopped session's call never reaches the desktop";
  EXPECT_TRUE(call("mcp:2", "computer.observe")) << "a session the stop never saw is not touched";
}

TEST_F(Broker, TheUsersStopCutsARunningCallShortAndFreesTheDesktop) {
  // The call's own wait would end soon after the stop: a call that is not dropped there goes on past it.
  auto acted = std::make_shared<std::atomic<bool>>(false);
  auto answer = scroll_until_stopped(acted, 1s);
  {
    std::lock_guard lock(state_->claim_mutex);
    ASSERT_TRUE(state_->desktop_claim.has_value());
    EXPECT_EQ(state_->desktop_claim->session_id, "mcp:7");
  }
  EXPECT_FALSE(acquire_desktop_lock()) << "the claim holds the desktop";
  stop_all_sessions(*state_, Clock::now(), std::nullopt);
  EXPECT_EQ(answer.get().error().what(), kCancelText);
  EXPECT_FALSE(acted->load()) << "the dropped call does nothing after the wait it was cut at";
  for (int i = 0; i < 500 && !acquire_desktop_lock(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(acquire_desktop_lock()) << "the desktop is free again";
}

TEST_F(Broker, AStopMarkBeforeTheCallKeepsTheDesktopOneAtItsEndDiscardsTheResultAndFreesIt) {
  auto mark = [this] {
    std::lock_guard lock(state_->mutex);
    state_->cancelled_sessions["mcp:6"] = state_->clock->monotonic_now();
  };
  auto claimed = [this] {
    std::lock_guard lock(state_->claim_mutex);
    return state_->desktop_claim.has_value() && state_->desktop_claim->session_id == "mcp:6";
  };
  ASSERT_TRUE(call("mcp:6", "computer.observe"));
  ASSERT_TRUE(claimed()) << "the call drove input, so its session keeps the desktop";
  const std::size_t seen = tools_->calls().size();

  mark();
  EXPECT_EQ(call("mcp:6", "computer.observe").error().what(), kCancelText);
  EXPECT_EQ(tools_->calls().size(), seen) << "the refused call never started";
  EXPECT_TRUE(claimed()) << "a refusal before the start leaves the desktop as it was";

  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled_sessions.clear();
  }
  // The stop lands after the action succeeded, before the broker looked at it.
  tools_->on("computer.scroll", [mark](const ComputerToolCall&, const json&) -> Task<ToolAnswer> {
    mark();
    co_return json("scrolled");
  });
  EXPECT_EQ(call("mcp:6", "computer.scroll").error().what(), kCancelText);
  EXPECT_FALSE(claimed()) << "the cancelled session's desktop is given back";
  EXPECT_TRUE(acquire_desktop_lock());
}

TEST_F(Broker, TheShutdownStopsACallStillRunningAndWaitsForItsThreads) {
  state_->timings.answer_limit = std::chrono::hours(1);
  auto answer = scroll_until_stopped();
  std::atomic<bool> down{false};
  std::thread stopping([&] {
    shutdown_computer_use_broker(*state_);
    down = true;
  });
  EXPECT_TRUE(test::eventually([&] { return down.load(); })) << "the shutdown waits on a call nobody stopped";
  if (!down.load()) stop_all_sessions(*state_, Clock::now(), std::nullopt);  // lets the test end
  stopping.join();
  EXPECT_EQ(answer.get().error().what(), kCancelText);
  EXPECT_FALSE(listening());
  EXPECT_TRUE(acquire_desktop_lock()) << "the claim went with the shutdown";
}

TEST_F(Broker, AStopDuringTheAgentsEscapePressEndsTheActionAndTakesTheShortcutLoanBack) {
  std::promise<bool> started;
  tools_->on("computer.key", [&](const ComputerToolCall&, const json&) -> Task<ToolAnswer> {
    started.set_value(rig_.shortcut->is_registered());
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return json("pressed");
  });
  auto answer = std::async(std::launch::async, [&] { return call("mcp:5", "computer.key", {{"key", "Escape"}}); });
  EXPECT_FALSE(started.get_future().get()) << "the program's own Escape is let go while the agent presses it";
  EXPECT_TRUE(rig_.record().escape_suspension);
  stop_all_sessions(*state_, Clock::now(), std::nullopt);
  EXPECT_EQ(answer.get().error().what(), kCancelText);
  auto inflight = [&] {
    std::lock_guard lock(state_->inflight_mutex);
    return state_->inflight_actions.size();
  };
  EXPECT_TRUE(test::eventually([&] { return !rig_.record().escape_suspension && inflight() == 0; }))
      << "the dropped call gave the shortcut back and its in-flight record went with it";
}

TEST_F(Broker, GivesUpOnAnUnresponsiveWorkerAndServesTheNextCallOnAFreshOne) {
  state_->timings.answer_limit = 300ms;
  auto gate = std::make_shared<HungCall>();
  auto stored = std::make_shared<std::promise<void>>();
  tools_->on("computer.click", [gate, stored](const ComputerToolCall& c, const json&) -> Task<ToolAnswer> {
    // Blocks the worker thread itself, as a hung desktop call would; once let go, it observes window 2.
    gate->hang(c.abandoned);
    auto scope = session_scope(c.session_id, c.observations, c.abandoned);
    if (scope) store_window_observation(*scope, 2, WindowObservation{});
    stored->set_value();
    co_return json("late");
  });
  // Another session's: the claim of "mcp:9" below forgets that session's own anyway.
  auto other = session_scope("mcp:8", state_->observations);
  ASSERT_TRUE(other);
  store_window_observation(*other, 1, WindowObservation{});
  ASSERT_TRUE(latest_window_observation(*other, 1));

  EXPECT_EQ(call("mcp:9", "computer.click").error().what(), kActionTimeoutText);
  {
    std::lock_guard lock(gate->mutex);
    ASSERT_TRUE(gate->flag);
    EXPECT_TRUE(gate->flag->load()) << "the call is marked abandoned";
  }
  EXPECT_FALSE(latest_window_observation(*other, 1)) << "the answer says earlier observations were discarded";
  auto next = call("mcp:9", "computer.observe");
  EXPECT_TRUE(next) << next.error().what();
  gate->release_and_wait();
  stored->get_future().wait();
  auto scope = session_scope("mcp:9", state_->observations);
  ASSERT_TRUE(scope);
  EXPECT_FALSE(latest_window_observation(*scope, 2)) << "what the given-up call saw late is not kept";
}

TEST_F(Broker, AnEscapePressTheBrokerGaveUpOnLendsTheShortcutNoLonger) {
  state_->timings.answer_limit = 300ms;
  auto gate = std::make_shared<HungCall>();
  tools_->on("computer.key", [gate](const ComputerToolCall& c, const json&) -> Task<ToolAnswer> {
    // The key press hangs the worker thread itself.
    gate->hang(c.abandoned);
    co_return json("late");
  });
  EXPECT_EQ(call("mcp:4", "computer.key", {{"key", "esc"}}).error().what(), kActionTimeoutText);
  EXPECT_TRUE(test::eventually([&] { return !rig_.record().escape_suspension; }))
      << "the broker gave the shortcut back while the worker still hangs";
  gate->release_and_wait();
}

TEST_F(Broker, AnAnswerThatLandsAsTheCancelCheckTicksIsNotLost) {
  // With no pause between checks, a call that finishes after a few turns of the worker's loop ends just as
  // a check's timer does; the broker must still see that it finished.
  state_->timings.cancel_check = 0ms;
  state_->timings.answer_limit = 20s;
  tools_->on("computer.scroll", [](const ComputerToolCall&, const json& arguments) -> Task<ToolAnswer> {
    const int turns = arguments.value("turns", 0);
    for (int i = 0; i < turns; ++i) {
      boost::asio::steady_timer now(co_await boost::asio::this_coro::executor, 0ms);
      co_await now.async_wait(boost::asio::use_awaitable);
    }
    co_return json(turns);
  });
  for (int turns = 0; turns < 12; ++turns) {
    auto answer = call("mcp:5", "computer.scroll", {{"turns", turns}});
    ASSERT_TRUE(answer) << turns << " turns: " << answer.error().what();
    EXPECT_EQ(*answer, json(turns));
  }
}

TEST_F(Broker, AToolThatThrowsIsAnsweredAsAFailedRequestAndTheWorkerGoesOn) {
  tools_->on("computer.drag", [](const ComputerToolCall&, const json&) -> Task<ToolAnswer> {
    throw std::runtime_error("boom");
    co_return json(nullptr);
  });
  EXPECT_EQ(call("mcp:3", "computer.drag").error().what(), kRequestFailedText);
  EXPECT_TRUE(call("mcp:3", "computer.observe"));
}

// The built program's MCP mode as the agent runtime runs it, on the test's account: its computer tools reach
// this test's broker through broker.json.
class McpModeCaller {
 public:
  explicit McpModeCaller(const testing::SignedInProfile& profile) {
    std::map<std::string, std::string> env = test::process_environment();
    env["XDG_DATA_HOME"] = (profile.temp() / "data").string();
    env["TAVRIN_PROFILE_KEY"] = "cua-test-user";
    platform::ProcessOptions options{.program = test::built_program("Tavrin"), .args = {"mcp"}, .env = env};
    options.stdin_mode = options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child) << child.error().what();
    if (child) child_.emplace(std::move(*child));
  }
  platform::ChildProcess& process() { return *child_; }

  json rpc(const std::string& method, json params) {
    const json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(::write(child_->stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto reply = test::read_line(child_->stdout_pipe().get(), pending_);
      if (!reply) return json{{"failed", reply.error().what()}};
      json parsed = json::parse(*reply, nullptr, false);
      if (parsed.is_object() && parsed.value("id", -1) == id_) return parsed;
    }
  }
  // A computer tool called in the thread `thread`: its text, and whether it failed.
  std::pair<std::string, bool> tool(const std::string& thread, const std::string& name) {
    json reply = rpc("tools/call", {{"name", name}, {"arguments", json::object()}, {"_meta", {{"threadId", thread}}}});
    if (!reply.contains("result")) return {reply.dump(), true};
    const json& result = reply["result"];
    return {result["content"][0].value("text", ""), result.value("isError", false)};
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::string pending_;
  int id_ = 0;
};

TEST_F(Broker, AClaimEndsWithTheProcessThatTookIt) {
  // A begun session's claim would last as long as the session; only its holder's end can end it here.
  ASSERT_TRUE(call("agent", "__tavrin.begin_session", {{"generation", 1}}));
  McpModeCaller agent(profile_);
  const json initialized = agent.rpc("initialize", {{"protocolVersion", "2025-06-18"}});
  ASSERT_TRUE(initialized.contains("result")) << initialized.dump();
  const auto [clicked, failed] = agent.tool("agent", "computer.click");
  ASSERT_FALSE(failed) << clicked;
  {
    std::lock_guard lock(state_->claim_mutex);
    ASSERT_TRUE(state_->desktop_claim && state_->desktop_claim->holder);
    EXPECT_EQ(state_->desktop_claim->holder->pid(), agent.process().pid());
  }
  EXPECT_EQ(call("user", "computer.observe").error().what(), kDesktopBusyText) << "the agent holds the desktop";
  EXPECT_TRUE(call("agent", "computer.observe")) << "its own session's calls from elsewhere are served meanwhile";

  ASSERT_TRUE(agent.process().kill(SIGKILL));
  (void)agent.process().wait();
  auto served = call("user", "computer.observe");
  EXPECT_TRUE(served) << served.error().what();
  std::lock_guard lock(state_->claim_mutex);
  ASSERT_TRUE(state_->desktop_claim);
  EXPECT_EQ(state_->desktop_claim->session_id, "user");
}

TEST_F(Broker, AKilledHoldersClaimGivesTheDesktopLockBackWithoutAnotherCall) {
  ASSERT_TRUE(call("agent", "__tavrin.begin_session", {{"generation", 1}}));
  McpModeCaller agent(profile_);
  ASSERT_TRUE(agent.rpc("initialize", {{"protocolVersion", "2025-06-18"}}).contains("result"));
  const auto [clicked, failed] = agent.tool("agent", "computer.click");
  ASSERT_FALSE(failed) << clicked;
  EXPECT_FALSE(acquire_desktop_lock()) << "a recording could not start now";
  ASSERT_TRUE(agent.process().kill(SIGKILL));
  (void)agent.process().wait();
  // The claim's watcher wakes on the holder's end; a recording, which asks only the lock file, gets it.
  EXPECT_TRUE(test::eventually([] { return acquire_desktop_lock().has_value(); }));
  std::lock_guard lock(state_->claim_mutex);
  EXPECT_FALSE(state_->desktop_claim);
}

TEST(BrokerSessions, CancellationOfUnbegunSessionsLastsWhileCallsKeepComing) {
  ComputerUseBrokerState state;
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(touch_broker_session(state, "mcp:1", t0));
  ASSERT_TRUE(touch_broker_session(state, "begun", t0));
  state.sessions["begun"] = 1;
  stop_all_sessions(state, t0, std::string("stopped"));
  std::lock_guard lock(state.mutex);
  EXPECT_TRUE(is_session_cancelled(state, "mcp:1", t0 + 10s));
  EXPECT_TRUE(is_session_cancelled(state, "mcp:1", t0 + 30s)) << "exactly 20 s after the last check";
  EXPECT_FALSE(is_session_cancelled(state, "mcp:1", t0 + 51s));
  EXPECT_FALSE(state.cancel_messages.contains("mcp:1")) << "the stored message goes with the mark";
  EXPECT_TRUE(is_session_cancelled(state, "begun", t0 + 2h)) << "a begun session stays stopped";
  EXPECT_FALSE(is_session_cancelled(state, "never-seen", t0));
}

TEST(BrokerSessions, UnbegunSessionsExpireAfterAnHourWithoutCalls) {
  ComputerUseBrokerState state;
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(touch_broker_session(state, "old", t0));
  ASSERT_TRUE(touch_broker_session(state, "other", t0 + 3600s));
  EXPECT_TRUE(state.unbegun_sessions.contains("old")) << "exactly 3600 s does not expire";
  ASSERT_TRUE(touch_broker_session(state, "other", t0 + 3601s));
  EXPECT_FALSE(state.unbegun_sessions.contains("old"));
  EXPECT_EQ(touch_broker_session(state, "bad\x7f", t0).error().what(), kInvalidSessionIdText);
}

TEST(BrokerSessions, SessionIdsGenerationsAndEscapeKeys) {
  for (auto [id, valid] : {std::pair{"mcp:12", true}, std::pair{"trailing ", true}, std::pair{"", false},
                           std::pair{"   ", false}, std::pair{"line\nfeed", false}, std::pair{"c1\xc2\x85", false}}) {
    EXPECT_EQ(valid_broker_session_id(id), valid) << id;
  }
  for (auto [arguments, generation] : {std::pair{json{{"generation", 9}}, 9u}, std::pair{json{{"generation", -1}}, 0u},
                                       std::pair{json{{"generation", 1.5}}, 0u},
                                       std::pair{json{{"generation", "3"}}, 0u}, std::pair{json::array(), 0u}}) {
    EXPECT_EQ(job_generation(arguments), generation) << arguments;
  }
  for (auto [key, escape] : {std::pair{" E S C ", true}, std::pair{"Escape", true}, std::pair{"esc+a", false},
                             std::pair{"escapes", false}}) {
    EXPECT_EQ(is_escape_key(key), escape) << key;
  }
}

}  // namespace
}  // namespace tavrin::cua
