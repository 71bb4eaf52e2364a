// The small real parts of the neighbours the desktop shell relies on: status cells, the computer-use
// policy file, the session stop files and the owner lock.
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "app_test_support.hpp"
#include "core/files.hpp"
#include "cua/broker.hpp"
#include "platform/file_lock.hpp"
#include "status_cells/cells.hpp"
#include "support/manual_clock.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using app::shell_testing::Folders;

TEST(StatusCells, RecordSuccessAndFailureWithTheErrorCutAtACharacterBoundary) {
  EXPECT_FALSE(status::status_cell("test-never"));
  status::record_status_ok("test-cell");
  auto ok = status::status_cell("test-cell");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(status::status_cell_healthy("test-cell"));
  EXPECT_EQ(ok->last_ok_ms, ok->heartbeat_ms);

  // 999 bytes, then a two-byte character that would end at byte 1001: it is left out whole.
  const std::string long_error = std::string(999, 'e') + "\xC3\xA9" + "tail";
  status::record_status_error("test-cell", Error(long_error));
  auto failed = status::status_cell("test-cell");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(status::status_cell_healthy("test-cell"));
  ASSERT_TRUE(failed->last_error);
  EXPECT_EQ(failed->last_error->message, std::string(999, 'e'));
  EXPECT_EQ(failed->last_ok_ms, ok->last_ok_ms) << "the last success is kept";

  status::record_status_error("test-cell", Error("disk full").add_context("write index").add_context("open memory db"));
  EXPECT_EQ(status::status_cell("test-cell")->last_error->message, "open memory db") << "only the outermost context";
}

TEST(ComputerUsePolicy, ReadsTheFileByItsRules) {
  Folders folders;
  const fs::path path = folders.root() / "policy.json";
  EXPECT_EQ(*cua::read_computer_use_policy_file(path), (cua::ComputerUsePolicy{1, true})) << "no file";
  struct Case {
    std::string text;
    std::optional<cua::ComputerUsePolicy> expected;  // none: refused
  };
  for (const Case& c : {Case{R"({"version":1,"enabled":false})", cua::ComputerUsePolicy{1, false}},
                        Case{R"({"version":7,"enabled":true,"extra":0})", cua::ComputerUsePolicy{1, true}},
                        Case{R"([1,false])", cua::ComputerUsePolicy{1, false}},
                        Case{R"({"enabled":true})", std::nullopt},
                        Case{R"({"version":-1,"enabled":true})", std::nullopt},
                        Case{R"({"version":1,"enabled":"yes"})", std::nullopt},
                        Case{R"("on")", std::nullopt},
                        Case{"{", std::nullopt}}) {
    std::ofstream(path) << c.text;
    auto read = cua::read_computer_use_policy_file(path);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().what();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().what().starts_with("invalid Computer Use policy " + path.string() + ": "))
          << read.error().what();
    }
  }
}

TEST(ComputerUsePolicy, AnUnreadablePolicySwitchesComputerUseOff) {
  app::shell_testing::sign_in_test_account();
  Folders folders;
  const fs::path dir = folders.profile() / "data" / "computer-use";
  fs::create_directories(dir);
  std::ofstream(dir / "policy.json") << "[true]";
  cua::ComputerUseBrokerState state;
  EXPECT_FALSE(cua::init_computer_use_policy(state));
  EXPECT_EQ(state.policy, (cua::ComputerUsePolicy{1, false}));
  fs::remove(dir / "policy.json");
  EXPECT_TRUE(cua::init_computer_use_policy(state));
  EXPECT_EQ(state.policy, (cua::ComputerUsePolicy{1, true}));
}

TEST(WorkflowSessionStop, WritesStopOwnerOnlyIntoTheControlFolder) {
  app::shell_testing::sign_in_test_account();
  Folders folders;
  ASSERT_TRUE(cua::request_session_stop(cua::WorkflowSessionKind::replay));
  const fs::path stop = folders.profile() / "cache" / "ipc" / "tavrin-replay-stop";
  EXPECT_EQ(*read_file(stop), "stop");
  EXPECT_EQ(fs::status(stop).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CurrentUser, RoundTripsAndRefusesInvalidIds) {
  Folders folders;
  EXPECT_EQ(*accounts::read_current_user(), std::nullopt) << "no file: no account";
  ASSERT_TRUE(accounts::write_current_user(std::string("abc")));
  EXPECT_EQ(*read_file(folders.data_root() / "current-user.json"), R"({"user_id":"abc"})");
  EXPECT_EQ(*accounts::read_current_user(), "abc");
  ASSERT_TRUE(accounts::write_current_user(std::nullopt));
  EXPECT_EQ(*read_file(folders.data_root() / "current-user.json"), R"({"user_id":null})");
  EXPECT_FALSE(accounts::write_current_user(std::string("../x")));
  for (const std::string text : {R"({"user_id":"a b"})", "{}"}) {
    std::ofstream(folders.data_root() / "current-user.json") << text;
    auto read = accounts::read_current_user();
    if (text == "{}") {
      EXPECT_EQ(*read, std::nullopt);
    } else {
      EXPECT_EQ(read.error().what(), "The account service returned an invalid user ID");
    }
  }
}

// Read strictly, as the record is: only the file itself, never what a link in its place points at, and no
// error repeats what the file holds.
TEST(CurrentUser, ReadsStrictlyWithoutFollowingLinksOrQuotingTheFile) {
  Folders folders;
  const fs::path file = folders.data_root() / "current-user.json";
  fs::create_directories(file.parent_path());
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {R"({"user_id":"abc","other":{"x":1,"x":2}})", true, "abc"},
      {R"({"user_id":null})", true, std::nullopt},
      {R"(["abc"])", true, "abc"},
      {R"([null])", true, std::nullopt},
      {R"({"user_id":"abc","user_id":"SECRET"})", false, std::nullopt},
      {R"([])", false, std::nullopt},
      {R"(["abc","SECRET"])", false, std::nullopt},
      {R"({"user_id":["SECRET"]})", false, std::nullopt},
      {R"("SECRET")", false, std::nullopt},
      {"SECRET, not JSON", false, std::nullopt},
      {"{\"user_id\":\"SECRET" , false, std::nullopt},
      {std::string(5000, '[') + "\"SECRET\"" + std::string(5000, ']'), false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::out | std::ios::trunc) << c.text;
    auto read = accounts::read_current_user();
    ASSERT_EQ(read.has_value(), c.ok) << c.text.substr(0, 60);
    if (c.ok) {
      EXPECT_EQ(*read, c.user) << c.text;
    } else {
      // Every command, the sign-in among them, reads the file first: the error is all the user has to go on.
      EXPECT_EQ(read.error().what().find("SECRET"), std::string::npos) << read.error().what();
      EXPECT_TRUE(read.error().what().starts_with(file.string())) << read.error().what();
      EXPECT_TRUE(read.error().what().ends_with("; remove the file and sign in again")) << read.error().what();
    }
  }

  // A link to a readable record is refused, not followed.
  fs::remove(file);
  const fs::path elsewhere = folders.data_root() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"user_id":"SECRET"})";
  fs::create_symlink(elsewhere, file);
  auto linked = accounts::read_current_user();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), "refused_path_type");
  EXPECT_EQ(linked.error().what().find("SECRET"), std::string::npos) << linked.error().what();
  fs::remove(file);
  fs::remove(elsewhere);
}

TEST(CredentialOwner, IsTakenOnceAndKeptFromOthers) {
  Folders folders;
  auto owner = std::make_shared<accounts::CredentialOwner>();
  EXPECT_FALSE(accounts::is_credential_owner(owner));
  ASSERT_TRUE(owner->init(std::chrono::milliseconds(0)));
  EXPECT_TRUE(fs::exists(folders.data_root() / "personal-cloud-owner.lock"));
  EXPECT_TRUE(accounts::is_credential_owner(owner));
  auto again = owner->init(std::chrono::milliseconds(0));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "Personal credential owner already initialized");
  // The lock is the file's: another record, as another process would, finds it taken.
  accounts::CredentialOwner other;
  auto taken = other.init(std::chrono::milliseconds(0));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().what(), "Another Tavrin process owns personal cloud access");
  EXPECT_FALSE(other.held());
}

// Open descriptors of this process, to see that a failed attempt leaves none behind.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(CredentialOwner, WaitsForAnOwnerThatIsExitingAndGivesUpAfterTheWait) {
  Folders folders;
  // Each reading of the monotonic clock moves it by `step`; `on_read` sees the number of the reading.
  class Stepping final : public Clock {
   public:
    std::chrono::seconds step{0};
    std::function<void(int)> on_read;
    SystemTime system_now() const override { return real_clock().system_now(); }
    MonotonicTime monotonic_now() const override {
      ++reads_;
      if (on_read) on_read(reads_);
      return start_ + step * (reads_ - 1);
    }
    int reads() const { return reads_; }

   private:
    const MonotonicTime start_ = real_clock().monotonic_now();
    mutable int reads_ = 0;
  };
  const fs::path path = folders.data_root() / "personal-cloud-owner.lock";
  ASSERT_TRUE(ensure_private_dir(folders.data_root()));

  {
    // The previous process lets go while this one waits: ownership follows without an error.
    auto held = platform::FileLock::acquire(path);
    ASSERT_TRUE(held) << held.error().what();
    std::optional<platform::FileLock> previous(std::move(*held));
    auto clock = std::make_shared<Stepping>();
    clock->on_read = [&](int reading) {
      if (reading == 2) previous.reset();
    };
    accounts::CredentialOwner owner(clock, {.sleep = [](std::chrono::milliseconds) {}});
    ASSERT_TRUE(owner.init());
    EXPECT_TRUE(owner.held());
    EXPECT_FALSE(previous);
  }
  {
    // Still held once the wait is over: refused, after retrying through it, with nothing left open.
    auto held = platform::FileLock::acquire(path);
    ASSERT_TRUE(held) << held.error().what();
    auto clock = std::make_shared<Stepping>();
    clock->step = std::chrono::seconds(4);
    const std::size_t before = open_descriptors();
    accounts::CredentialOwner owner(clock, {.sleep = [](std::chrono::milliseconds) {}});
    auto taken = owner.init();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().what(), "Another Tavrin process owns personal cloud access");
    EXPECT_EQ(clock->reads(), 4) << "the deadline and one reading per refused try";
    EXPECT_FALSE(owner.held());
    EXPECT_EQ(open_descriptors(), before);
  }
}

// The waits between tries are the owner's own: a clock held still moves only with them.
TEST(CredentialOwner, WaitsBetweenTriesThroughItsTimings) {
  Folders folders;
  const fs::path path = folders.data_root() / "personal-cloud-owner.lock";
  ASSERT_TRUE(ensure_private_dir(folders.data_root()));
  auto held = platform::FileLock::acquire(path);
  ASSERT_TRUE(held) << held.error().what();
  std::optional<platform::FileLock> previous(std::move(*held));
  auto clock = std::make_shared<test::ManualClock>();
  std::vector<std::chrono::milliseconds> waits;
  auto sleep = [&](std::chrono::milliseconds delay) {
    waits.push_back(delay);
    clock->advance(delay);
  };
  {
    accounts::CredentialOwner owner(clock, {.retry_delay = std::chrono::milliseconds(3'000), .sleep = sleep});
    auto taken = owner.init();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().what(), "Another Tavrin process owns personal cloud access");
    const std::vector<std::chrono::milliseconds> expected = {std::chrono::milliseconds(3'000),
                                                             std::chrono::milliseconds(3'000),
                                                             std::chrono::milliseconds(3'000),
                                                             std::chrono::milliseconds(1'000)};
    EXPECT_EQ(waits, expected) << "the last wait ends at the deadline";
  }
  waits.clear();
  accounts::CredentialOwner owner(clock, {.sleep = [&](std::chrono::milliseconds delay) {
                                    sleep(delay);
                                    if (waits.size() == 2) previous.reset();
                                  }});
  ASSERT_TRUE(owner.init());
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tavrin
