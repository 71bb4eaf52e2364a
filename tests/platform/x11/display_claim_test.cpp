// The display numbers the tests' X servers take: claimed with X's lock file, each claim's own while it
// lives, a stale lock taken over, a live process's lock or a server that answers passed by. The locks go
// to folders of the test's own; the servers asked are the machine's.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

std::string lock_text(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(DisplayClaims, EachClaimHoldsItsNumberUntilItGoes) {
  TempDir locks("tavrin-display-locks");
  const DisplayClaim::Places places{.lock_dir = locks.path(), .first = 600, .end = 1000};
  std::optional<DisplayClaim> first = DisplayClaim::take(places);
  ASSERT_TRUE(first);
  const int number = first->number();
  EXPECT_EQ(first->lock(), locks.path() / (".X" + std::to_string(number) + "-lock"));
  EXPECT_EQ(read_file(first->lock()), lock_text(::getpid()));
  std::optional<DisplayClaim> second = DisplayClaim::take(places);
  ASSERT_TRUE(second);
  EXPECT_GT(second->number(), number) << "a live claim's number is not taken again";

  first.reset();
  EXPECT_FALSE(fs::exists(locks.path() / (".X" + std::to_string(number) + "-lock")));
  std::optional<DisplayClaim> again = DisplayClaim::take(places);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->number(), number);
  second.reset();
  again.reset();
  EXPECT_TRUE(fs::is_empty(locks.path())) << "no lock or temporary file is left";
}

TEST(DisplayClaims, AStaleLockIsTakenOverAndALiveProcesssLockPassedBy) {
  struct Case {
    const char* name;
    pid_t holder;
    bool taken;
  };
  const Case cases[] = {{"process gone", gone_pid(), true}, {"process alive, no claim of ours", ::getpid(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir locks("tavrin-display-locks");
    // The first number this folder would give, with the lock put there after.
    std::optional<DisplayClaim> probe = DisplayClaim::take({.lock_dir = locks.path(), .first = 700, .end = 1000});
    ASSERT_TRUE(probe);
    const int number = probe->number();
    probe.reset();
    const fs::path lock = locks.path() / (".X" + std::to_string(number) + "-lock");
    std::ofstream(lock) << lock_text(c.holder);
    std::optional<DisplayClaim> claim = DisplayClaim::take({.lock_dir = locks.path(), .first = number, .end = 1000});
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->number() == number, c.taken) << claim->number();
    EXPECT_EQ(read_file(lock), lock_text(c.taken ? ::getpid() : c.holder));
  }
}

TEST(DisplayClaims, ADisplayAServerAnswersOnIsPassedBy) {
  if (auto why = Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  TempDir server_locks("tavrin-display-locks");
  Xvfb server("640x480x24", {.lock_dir = server_locks.path(), .first = 800, .end = 1000});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const int number = std::stoi(server.display().substr(1));
  // Another run's folder of locks knows nothing of this server's claim: the server answering is enough.
  TempDir locks("tavrin-display-locks");
  std::optional<DisplayClaim> claim = DisplayClaim::take({.lock_dir = locks.path(), .first = number, .end = 1000});
  ASSERT_TRUE(claim);
  EXPECT_NE(claim->number(), number);
}

}  // namespace
}  // namespace tavrin::test
