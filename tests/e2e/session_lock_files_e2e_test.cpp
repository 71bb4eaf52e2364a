// The running program when something other than a session's lock file sits at the workflow session lock
// paths: the tray looks at them on the main thread at start-up, so a FIFO there must neither stop the
// start nor count as a running session.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;

class DesktopSessionLockFiles : public SignedInDesktopTest {
 protected:
  DesktopSessionLockFiles() : SignedInDesktopTest("session-locks-e2e") {}
};

TEST_F(DesktopSessionLockFiles, StartsAndAnswersWithAFifoAtEachSessionLockPath) {
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  const fs::path ipc = profile() / "cache" / "ipc";
  fs::create_directories(ipc);
  for (const char* kind : {"record", "replay"}) {
    const fs::path lock = ipc / (std::string("tavrin-") + kind + "-active.lock");
    fs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << lock;
  }
  auto child = start_desktop_program(root_, env_, err_);
  ASSERT_TRUE(child) << child.error().what();
  desktop_.emplace(std::move(*child));
  EXPECT_TRUE(bridge({"get_auth_session"}).value("ok", false));
  // No session is taken to run: the tray offers neither Stop entry.
  EXPECT_FALSE(bridge({"--ui", "tray-menu", "record-stop"}).value("ok", false));
  EXPECT_FALSE(bridge({"--ui", "tray-menu", "replay-stop"}).value("ok", false));
}

}  // namespace
}  // namespace tavrin::e2e
