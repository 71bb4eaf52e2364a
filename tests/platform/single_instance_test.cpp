#include "platform/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "core/task_handle.hpp"
#include "platform/process.hpp"
#include "platform_test_util.hpp"
#include "support/odd_files.hpp"

namespace tavrin::platform {
namespace {

using platform_test::read_line;

using namespace std::chrono_literals;
using platform_test::ScopedHome;

auto soon() { return std::chrono::steady_clock::now() + 2s; }

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = activation_socket_path(std::string(64, 'a'));
    ASSERT_TRUE(path) << path.error().what();
    socket_ = *path;
    auto identity = current_activation_identity();
    ASSERT_TRUE(identity) << identity.error().what();
    self_ = *identity;
  }

  ChildProcess start_helper(const char* mode) {
    ProcessOptions options{.program = TAVRIN_PLATFORM_TEST_HELPER, .args = {mode, socket_.string()}};
    options.stdout_mode = Stdio::pipe;
    auto child = spawn_process(options);
    EXPECT_TRUE(child) << child.error().what();
    return std::move(*child);
  }

  ScopedHome home_;
  std::filesystem::path socket_;
  ActivationIdentity self_;
};

TEST_F(SingleInstanceTest, IdentityOfThisProcess) {
  EXPECT_EQ(self_.user_sid, "uid:" + std::to_string(::geteuid()));
  EXPECT_EQ(self_.executable_path, std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(*process_session_id(::getpid()), self_.session_id);
  EXPECT_EQ(socket_.parent_path(), home_.root() / "data" / "Tavrin" / "runtime");
  EXPECT_EQ(socket_.filename(), "activation-" + std::string(32, 'a') + ".sock");
  // A start given another runtime folder, or none, shares the data and so must meet the same owner.
  for (const std::optional<std::filesystem::path>& runtime :
       {std::optional<std::filesystem::path>(home_.root() / "other-run"), std::optional<std::filesystem::path>()}) {
    home_.set("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(activation_socket_path(std::string(64, 'a')), socket_) << (runtime ? runtime->string() : "unset");
  }
}

TEST_F(SingleInstanceTest, ASocketPathTooLongForAnAddressIsReachedThroughItsFolder) {
  std::filesystem::path deep = home_.root();
  while (deep.string().size() < 120) deep /= "a-rather-long-folder-name";
  std::filesystem::create_directories(deep);
  std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
  const std::filesystem::path socket = deep / socket_.filename();
  auto owner = acquire_activation_socket(socket);
  ASSERT_TRUE(owner && *owner) << (owner ? "taken" : owner.error().what());
  EXPECT_TRUE(std::filesystem::is_socket(socket)) << "bound at its own path";
  auto client = connect_activation_socket(socket, 2s);
  ASSERT_TRUE(client) << client.error().what();
  auto accepted = (*owner)->accept(1s);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_TRUE(verify_activation_peer(**accepted, self_));
  owner->reset();
  EXPECT_FALSE(std::filesystem::exists(socket)) << "removed by its owner";
}

TEST_F(SingleInstanceTest, FirstOwnsLaterOnesConnectAndBothEndsTrustTheSameExecutable) {
  auto owner = acquire_activation_socket(socket_);
  ASSERT_TRUE(owner && *owner) << (owner ? "taken" : owner.error().what());
  auto second = acquire_activation_socket(socket_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  auto client = connect_activation_socket(socket_, 2s);
  ASSERT_TRUE(client) << client.error().what();
  auto accepted = (*owner)->accept(1s);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_TRUE(verify_activation_peer(*client, self_));
  EXPECT_TRUE(verify_activation_peer(**accepted, self_));
  EXPECT_EQ(*(*accepted)->peer_pid(), ::getpid());

  const std::byte ack{1};
  ASSERT_TRUE((*accepted)->write_all(&ack, 1, soon()));
  std::byte got[2]{};
  ASSERT_TRUE(client->read_exact(got, 1, soon()));
  EXPECT_EQ(got[0], ack);
  accepted->reset();
  auto eof = client->read_exact(got, 1, soon());
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().code(), "unexpected_eof");
}

TEST_F(SingleInstanceTest, SilentPeerTimesOutAndNoClientIsNoConnection) {
  auto owner = acquire_activation_socket(socket_);
  ASSERT_TRUE(owner && *owner);
  auto none = (*owner)->accept(20ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto client = connect_activation_socket(socket_, 1s);
  ASSERT_TRUE(client);
  std::byte byte{};
  auto timed_out = client->read_exact(&byte, 1, std::chrono::steady_clock::now() + 30ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code(), "timed_out");
}

TEST_F(SingleInstanceTest, AnotherExecutableIsRefusedOnBothEnds) {
  {
    // The other program as client of this owner.
    auto owner = acquire_activation_socket(socket_);
    ASSERT_TRUE(owner && *owner);
    ChildProcess helper = start_helper("activation-client");
    auto accepted = (*owner)->accept(5s);
    ASSERT_TRUE(accepted && *accepted);
    auto verdict = verify_activation_peer(**accepted, self_);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().what(), kUntrustedActivationPeer);
    EXPECT_EQ(verdict.error().code(), "permission_denied");
    EXPECT_EQ(read_line(helper.stdout_pipe().get()), kUntrustedActivationPeer);
    helper.wait();
  }
  // The other program as owner: this client refuses it.
  ChildProcess helper = start_helper("activation-owner");
  ASSERT_EQ(read_line(helper.stdout_pipe().get()), "listening");
  auto taken = acquire_activation_socket(socket_);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  auto client = connect_activation_socket(socket_, 2s);
  ASSERT_TRUE(client) << client.error().what();
  auto verdict = verify_activation_peer(*client, self_);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().what(), kUntrustedActivationPeer);
  EXPECT_EQ(read_line(helper.stdout_pipe().get()), kUntrustedActivationPeer);
  EXPECT_EQ(helper.wait(), 0u);
}

TEST_F(SingleInstanceTest, AnOwnerThatEndsInOrderRemovesItsSocketAndLockFile) {
  const std::filesystem::path lock = socket_.string() + ".lock";
  {
    auto owner = acquire_activation_socket(socket_);
    ASSERT_TRUE(owner && *owner);
    auto moved = std::move(**owner);  // a moved-from owner removes nothing
    owner->reset();
    EXPECT_TRUE(std::filesystem::exists(socket_));
    EXPECT_TRUE(std::filesystem::exists(lock));
  }
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(std::filesystem::exists(lock));
  auto next = acquire_activation_socket(socket_);
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE(connect_activation_socket(socket_, 2s));
}

TEST_F(SingleInstanceTest, SocketOfAnEndedOwnerIsNotFoundAndReplaced) {
  {
    ChildProcess crashed = start_helper("activation-owner");
    ASSERT_EQ(read_line(crashed.stdout_pipe().get()), "listening");
    ASSERT_TRUE(crashed.kill(SIGKILL));
    crashed.wait();
  }
  ASSERT_TRUE(std::filesystem::exists(socket_));  // left behind by the crash
  // Nobody holds the lock, so this is "not found" at once rather than a wait ending in "timed_out".
  auto client = connect_activation_socket(socket_, 2s);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code(), "not_found");
  auto owner = acquire_activation_socket(socket_);
  ASSERT_TRUE(owner && *owner);
  EXPECT_TRUE(connect_activation_socket(socket_, 2s));
}

TEST_F(SingleInstanceTest, AnythingButAFileAtTheLockPathIsNoOwnerAndNoLock) {
  // With no socket, a lock file held by nobody means "not found" at once; a FIFO there must not stop
  // the probe on open, nor a link lend another file's lock.
  const std::filesystem::path lock = socket_.string() + ".lock";
  for (test::OddFile kind : test::odd_files()) {
    test::make_odd_file(lock, kind);
    auto client = connect_activation_socket(socket_, 2s);
    ASSERT_FALSE(client) << test::odd_file_name(kind);
    EXPECT_EQ(client.error().code(), "not_found") << test::odd_file_name(kind);
    auto owner = acquire_activation_socket(socket_);
    EXPECT_EQ(owner && *owner, kind == test::OddFile::large) << test::odd_file_name(kind);
  }
}

TEST_F(SingleInstanceTest, FolderOpenToOthersIsRefused) {
  ASSERT_EQ(::chmod(socket_.parent_path().c_str(), 0755), 0);
  EXPECT_FALSE(acquire_activation_socket(socket_));
}

TEST_F(SingleInstanceTest, WaitingForAClientEndsWhenOneConnectsOrTheWaitIsAborted) {
  Runtime runtime;  // the test's own: its threads end with the test, before the home goes
  runtime.start(1);
  auto owner = acquire_activation_socket(socket_);
  ASSERT_TRUE(owner && *owner);
  auto waited = std::make_shared<std::atomic<int>>(0);  // 1: a client came, 2: the wait failed
  auto wait_once = [](const ActivationServer& server, std::shared_ptr<std::atomic<int>> out) -> Task<void> {
    Status ready = co_await server.wait_for_client();
    out->store(ready ? 1 : 2);
  };
  TaskHandle first = spawn_with_handle(runtime.executor(), wait_once(**owner, waited));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waited->load(), 0) << "no client yet";
  auto client = connect_activation_socket(socket_, 2s);
  ASSERT_TRUE(client);
  first.join_blocking();
  EXPECT_EQ(waited->load(), 1);
  auto accepted = (*owner)->accept(0ms);
  ASSERT_TRUE(accepted && *accepted) << "the waiting client is taken at once";

  waited->store(0);
  TaskHandle second = spawn_with_handle(runtime.executor(), wait_once(**owner, waited));
  std::this_thread::sleep_for(50ms);
  second.abort();
  second.join_blocking();
  EXPECT_EQ(waited->load(), 0) << "an aborted wait ends without a result";
}

}  // namespace
}  // namespace tavrin::platform
