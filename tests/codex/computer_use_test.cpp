// The computer-use broker session of an agent turn against a scripted broker.
#include "codex/computer_use.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "cua/broker_client.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

using nlohmann::json;

// Records each request as "<tool> <session> <arguments>"; refuses the tools named in `refusals`; holds the
// begin request until `release_begin` is set when `hold_begin` is on.
struct ScriptedBroker {
  std::mutex mutex;
  std::vector<std::string> calls;  // guarded by mutex
  std::map<std::string, std::string> refusals;
  bool hold_begin = false;
  bool begin_throws = false;
  AsyncEvent release_begin;
  std::shared_ptr<AsyncEvent> ended = std::make_shared<AsyncEvent>();  // guarded by mutex; replaced per wait

  BrokerCall call() {
    return [this](std::string session, std::string tool, json arguments) -> Task<Result<json>> {
      note(tool + " " + session + " " + arguments.dump());
      if (tool == "__tavrin.begin_session" && hold_begin) {
        (void)co_await release_begin.wait();
        note("begin answered");
      }
      if (tool == "__tavrin.begin_session" && begin_throws) throw std::runtime_error("broker client broke");
      Result<json> answer = json{{"ok", true}};
      if (auto refusal = refusals.find(tool); refusal != refusals.end()) answer = fail(refusal->second);
      // Last: the test may end as soon as the end request is answered.
      if (tool == "__tavrin.end_session") {
        std::shared_ptr<AsyncEvent> to_set;
        {
          std::lock_guard lock(mutex);
          to_set = ended;
        }
        to_set->set();
      }
      co_return answer;
    };
  }
  void note(std::string line) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
  }
  // Waits for the next end request after this call.
  std::shared_ptr<AsyncEvent> arm_end() {
    std::lock_guard lock(mutex);
    ended = std::make_shared<AsyncEvent>();
    return ended;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class ComputerUseSession : public ::testing::Test {
 protected:
  ComputerUseSession() { runtime.start(1); }

  Runtime runtime;  // the session's executor; goes last
  ScriptedBroker broker;
  std::shared_ptr<RunGenerations> generations = std::make_shared<RunGenerations>();
  std::vector<std::string> lines;
  std::mutex lines_mutex;

  std::unique_ptr<RunBrokerSession> session() {
    return std::make_unique<RunBrokerSession>(runtime.executor(), broker.call(), generations, [this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    });
  }
  Result<bool> open(RunBrokerSession& s, bool computer_use, bool require_idle) {
    return run_current_thread(s.open("th-1", computer_use, require_idle));
  }
  // Drops the session and waits for its end request, so nothing of the test outlives it.
  void finish(std::unique_ptr<RunBrokerSession>& s) {
    auto ended = broker.arm_end();
    s.reset();
    ended->wait_blocking();
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }
};

TEST_F(ComputerUseSession, AChatTurnNeverWaitsAndItsEndFollowsItsBegin) {
  broker.hold_begin = true;
  broker.refusals = {{"__tavrin.begin_session", "Computer Use broker is not running"}};
  auto first = session();
  Result<bool> opened = open(*first, false, false);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
  const std::uint64_t generation = first->generation().value();
  auto ended = broker.arm_end();
  first->close();
  EXPECT_FALSE(first->generation());
  broker.release_begin.set();
  ended->wait_blocking();
  const std::string g = std::to_string(generation);
  EXPECT_EQ(broker.seen(), (std::vector<std::string>{
                               "__tavrin.begin_session th-1 {\"generation\":" + g + ",\"requireIdle\":false}",
                               "begin answered",
                               "__tavrin.end_session th-1 {\"generation\":" + g + "}",
                           }));
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "[computer-use] could not start broker session th-1: Computer Use broker is not running"});

  // The next turn takes the next generation.
  broker.hold_begin = false;
  auto second = session();
  ASSERT_TRUE(open(*second, false, false));
  EXPECT_EQ(second->generation(), generation + 1);
  finish(second);
}

TEST_F(ComputerUseSession, ABackgroundBeginThatEndsAbnormallyStillLetsTheEndGoOut) {
  broker.begin_throws = true;
  auto turn = session();
  ASSERT_TRUE(open(*turn, false, false));
  const std::string g = std::to_string(turn->generation().value());
  finish(turn);
  EXPECT_EQ(broker.seen(), (std::vector<std::string>{
                               "__tavrin.begin_session th-1 {\"generation\":" + g + ",\"requireIdle\":false}",
                               "__tavrin.end_session th-1 {\"generation\":" + g + "}",
                           }));
}

TEST_F(ComputerUseSession, ARequiredIdleRefusalEndsTheTurnWithNoEndRequest) {
  broker.refusals = {{"__tavrin.begin_session", "The desktop is busy"}};
  {
    auto s = session();
    Result<bool> opened = open(*s, false, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().what(), "The desktop is busy");
    EXPECT_FALSE(s->generation());
  }
  ASSERT_EQ(broker.seen().size(), 1u);
  EXPECT_TRUE(broker.seen()[0].ends_with("\"requireIdle\":true}"));
  EXPECT_TRUE(logged().empty());
}

TEST_F(ComputerUseSession, AComputerUseTurnAwaitsItsBeginAndADroppedTurnStillEndsIt) {
  auto confirmed = session();
  Result<bool> opened = open(*confirmed, true, false);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
  ASSERT_EQ(broker.seen().size(), 1u) << "the begin was awaited";
  auto denial = run_current_thread(confirmed->desktop_denial("th-1"));
  ASSERT_TRUE(denial);
  EXPECT_EQ(broker.seen().back(), "__tavrin.desktop_denial th-1 {}");
  finish(confirmed);  // dropped without close
  EXPECT_TRUE(broker.seen().back().starts_with("__tavrin.end_session th-1 "));

  broker.refusals = {{"__tavrin.begin_session", "no"}};
  auto refused = session();
  Result<bool> unconfirmed = open(*refused, true, false);
  ASSERT_TRUE(unconfirmed);
  EXPECT_FALSE(*unconfirmed) << "not confirmed, the turn goes on";
  EXPECT_EQ(logged(), std::vector<std::string>{"[computer-use] could not start broker session th-1: no"});
  finish(refused);
  EXPECT_TRUE(broker.seen().back().starts_with("__tavrin.end_session th-1 ")) << "the end is still sent";
}

// ---- The broker client over loopback --------------------------------------------------------------

// Accepts one connection, keeps the request line, answers with `answer` (none: closes without a word).
class OneShotBroker {
 public:
  explicit OneShotBroker(std::optional<std::string> answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char byte = 0;
      while (::read(peer, &byte, 1) == 1 && byte != '\n') request_ += byte;
      if (answer) (void)!::write(peer, answer->data(), answer->size());
      ::close(peer);
    });
  }
  ~OneShotBroker() { (void)finish(); }
  // Stops listening and answers the request line it read.
  std::string finish() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
      ::close(fd_);
    }
    return request_;
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;  // written by the thread, read after the join
};

Result<json> call_broker(std::uint16_t port, std::uint32_t version = 2) {
  cua::BrokerConfig config{version, port, "tok", static_cast<std::uint32_t>(::getpid())};
  auto calling = cua::broker_call_with(config, "th-1", "__tavrin.end_session", json{{"generation", 4}});
  return run_current_thread(std::move(calling));
}

TEST(BrokerCall, SendsOneLineAndDecidesOnTheAnswer) {
  struct Case {
    std::optional<std::string> answer;
    Result<json> outcome;
  };
  const std::vector<Case> cases = {
      {"{\"result\":{\"ok\":true}}\n", json{{"ok", true}}},
      {"{\"result\":1,\"error\":\"Computer Use broker authentication failed\"}\n",
       fail(std::string("Computer Use broker authentication failed"))},
      {"{\"result\":null}", fail(std::string("Computer Use broker returned an empty response"))},
      {"{\"error\":null,\"result\":5}\n{\"error\":\"a second line is never read\"}\n", json(5)},
      // An overlong form and an encoded surrogate are no UTF-8 at all, however they would decode.
      {"{\"error\":\"\xC0\xAF\"}\n", fail(std::string("read Computer Use response: stream did not contain valid UTF-8"))},
      {"{\"result\":\"\xED\xA0\x80\"}\n", fail(std::string("read Computer Use response: stream did not contain valid UTF-8"))},
  };
  for (const auto& c : cases) {
    OneShotBroker broker(c.answer);
    EXPECT_EQ(call_broker(broker.port), c.outcome) << *c.answer;
    EXPECT_EQ(broker.finish(),
              R"({"token":"tok","session_id":"th-1","tool_name":"__tavrin.end_session","arguments":{"generation":4}})");
  }
  OneShotBroker silent(std::nullopt);
  auto nothing = call_broker(silent.port);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().what().starts_with("invalid broker response: ")) << nothing.error().what();

  OneShotBroker untouched(std::nullopt);
  EXPECT_EQ(call_broker(untouched.port, 3),
            fail(std::string("Computer Use broker protocol is incompatible; restart Tavrin")));
  const std::uint16_t closed_port = untouched.port;
  untouched.finish();
  auto refused = call_broker(closed_port);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("Computer Use broker is unavailable: ")) << refused.error().what();
}

TEST(BrokerConfig, TheDiscoveryFileMustNameALiveBroker) {
  test::TempDir temp;
  const auto path = temp.path() / "broker.json";
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> file;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Computer Use broker is not running: "},
      {"{\"version\":2,\"port\":1,\"token\":\"t\"}", "invalid broker config: missing field `pid`"},
      {"\"broker\"", "invalid broker config: invalid type: string, expected struct BrokerConfig"},
      {"{\"version\":2,\"port\":1,\"token\":\"t\",\"pid\":0}", "invalid Computer Use broker process"},
      {"{\"version\":2,\"port\":1,\"token\":\"t\",\"pid\":2147483000}", "Computer Use broker is not running"},
      {"{\"version\":2,\"port\":1,\"token\":\"t\",\"extra\":1,\"pid\":" + own_pid + "}", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.file) std::ofstream(path) << *c.file;
    auto config = cua::load_broker_config_at(path);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().what();
      EXPECT_EQ(config->token, "t");
    } else {
      ASSERT_FALSE(config) << c.error;
      EXPECT_TRUE(config.error().what().starts_with(c.error)) << config.error().what();
    }
  }

  // A broker that has exited is not running, also while its parent has yet to collect it.
  const pid_t exited = ::fork();
  ASSERT_GE(exited, 0);
  if (exited == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);
  std::filesystem::remove(path);
  std::ofstream(path) << "{\"version\":2,\"port\":1,\"token\":\"t\",\"pid\":" + std::to_string(exited) + "}";
  auto zombie = cua::load_broker_config_at(path);
  EXPECT_EQ(zombie ? std::string("read") : zombie.error().what(), "Computer Use broker is not running");
  ASSERT_EQ(::waitpid(exited, nullptr, 0), exited);
}

}  // namespace
}  // namespace tavrin::codex
