// The save dialog asked of a desktop portal on a session bus of the test's own (dbus-daemon and a stand-in
// FileChooser that answers as the portal does: a request object, then its Response signal), and the
// dialog program taken where no portal answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "fakes/fake_portal.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace {

class SaveDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missing_program({{"dbus-daemon", "dbus"}})) TAVRIN_PEER_MISSING(*why);
    address_ = "unix:path=" + (root_.path() / "bus").string();
    ProcessOptions options{.program = "dbus-daemon", .args = {"--session", "--nofork", "--address=" + address_}};
    options.stdin_mode = Stdio::null;
    options.stdout_mode = options.stderr_mode = Stdio::null;
    auto child = spawn_process(options);
    ASSERT_TRUE(child) << child.error().what();
    bus_.emplace(std::move(*child));
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(root_.path() / "bus"); }));
    // The dialog program where no portal answers: it says which file it would save.
    program_ = (root_.path() / "dialog").string();
    std::ofstream(program_) << "#!/bin/sh\necho " << (root_.path() / "from-zenity.zip").string() << "\n";
    ::chmod(program_.c_str(), 0700);
  }

  Result<std::optional<std::string>> ask(const std::string& address) {
    return show_save_dialog({.default_name = "timeline.zip", .filter_name = "ZIP", .extension = "zip"},
                            SaveDialogRoad{.bus_address = address, .program = program_});
  }

  test::TempDir root_;
  std::string address_;
  std::string program_;
  std::optional<ChildProcess> bus_;
};

TEST_F(SaveDialog, ThePortalAsksFirstAndItsAnswerIsTheDialogs) {
  {
    test::FakePortal portal(address_, 0, "file:///home/me/My%20exports/timeline.zip");
    auto chosen = ask(address_);
    ASSERT_TRUE(chosen) << chosen.error().what();
    EXPECT_EQ(*chosen, "/home/me/My exports/timeline.zip");
    EXPECT_NE(portal.options.find("'current_name': <'timeline.zip'>"), std::string::npos) << portal.options;
    EXPECT_NE(portal.options.find("'filters': <[('ZIP', [(uint32 0, '*.zip')])]>"), std::string::npos) << portal.options;
  }
  {
    test::FakePortal portal(address_, 1, "");
    auto dismissed = ask(address_);
    ASSERT_TRUE(dismissed) << dismissed.error().what();
    EXPECT_FALSE(*dismissed);
  }
  {
    test::FakePortal portal(address_, 2, "");
    auto broken = ask(address_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().what(), "the save dialog failed with response 2");
  }
}

TEST_F(SaveDialog, APortalThatStopsWithItsDialogOpenEndsTheWait) {
  auto portal = std::make_unique<test::FakePortal>(address_, test::kPortalHolds, "");
  auto asking = std::async(std::launch::async, [&] { return ask(address_); });
  ASSERT_TRUE(test::eventually([&] { return portal->asked.load(); }));
  portal.reset();  // its connection closes: the name leaves the bus
  ASSERT_EQ(asking.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait never ended";
  auto stopped = asking.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(), "the save dialog's portal stopped before it answered");
}

TEST_F(SaveDialog, WithoutAPortalTheDialogProgramAnswers) {
  const std::string from_program = (root_.path() / "from-zenity.zip").string();
  for (const std::string& address : {address_, std::string("unix:path=/nonexistent/bus"), std::string()}) {
    auto chosen = ask(address);
    ASSERT_TRUE(chosen) << address << ": " << chosen.error().what();
    EXPECT_EQ(*chosen, from_program) << address;
  }
}

}  // namespace
}  // namespace tavrin::platform
