// The save dialog asked of a desktop portal on a session bus of the test's own (dbus-daemon and a stand-in
// FileChooser that answers as the portal does: a request object, then its Response signal), and the
// dialog program taken where no portal answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>

#include "fakes/fake_portal.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/session_bus.hpp"

namespace tavrin::platform {
namespace {

class SaveDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::SessionBus::missing()) TAVRIN_PEER_MISSING(*why);
    bus_.emplace(root_.path());
    ASSERT_TRUE(bus_->ready()) << bus_->failure();
    address_ = bus_->address();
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
  std::optional<test::SessionBus> bus_;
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
  // A location that is no local file comes back as it was given, for the caller to refuse: another host
  // must not become a local path of the same name.
  for (const std::string uri : {"file://fileserver/srv/timeline.zip", "smb://fileserver/share/timeline.zip"}) {
    test::FakePortal portal(address_, 0, uri);
    auto chosen = ask(address_);
    ASSERT_TRUE(chosen) << chosen.error().what();
    EXPECT_EQ(*chosen, uri);
  }
  {
    test::FakePortal portal(address_, 0, "file://localhost/home/me/timeline.zip");
    auto chosen = ask(address_);
    ASSERT_TRUE(chosen) << chosen.error().what();
    EXPECT_EQ(*chosen, "/home/me/timeline.zip");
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

// A portal that took the request and went before its reply, or a bus that went while the dialog was open,
// fails the dialog: the dialog program is not asked in its place.
TEST_F(SaveDialog, APortalOrBusThatGoesBeforeAnsweringFailsTheDialog) {
  {
    test::FakePortal portal(address_, test::kPortalGoesBeforeReply, "");
    auto gone = ask(address_);
    ASSERT_FALSE(gone) << (*gone ? **gone : "dismissed");
    EXPECT_EQ(gone.error().what(), "the save dialog's portal stopped before it answered");
  }
  auto portal = std::make_unique<test::FakePortal>(address_, test::kPortalHolds, "");
  auto asking = std::async(std::launch::async, [&] { return ask(address_); });
  ASSERT_TRUE(test::eventually([&] { return portal->asked.load(); }));
  bus_->stop();
  ASSERT_EQ(asking.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait never ended";
  auto stopped = asking.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(), "the save dialog's portal stopped before it answered");
}

// The program's closing while the dialog is open, on either road: the dialog goes and the call answers
// as dismissed.
TEST_F(SaveDialog, AStopClosesAnOpenDialog) {
  const std::string marker = (root_.path() / "shown").string();
  std::ofstream(program_) << "#!/bin/sh\ntouch " << marker << "\nexec sleep 600\n";
  struct Road {
    bool portal;
  };
  for (const Road road : {Road{true}, Road{false}}) {
    std::filesystem::remove(marker);
    std::optional<test::FakePortal> portal;
    if (road.portal) portal.emplace(address_, test::kPortalHolds, "");
    std::stop_source stop;
    auto asking = std::async(std::launch::async, [&] {
      return show_save_dialog({.default_name = "timeline.zip", .filter_name = "ZIP", .extension = "zip"},
                              SaveDialogRoad{.bus_address = road.portal ? address_ : "", .program = program_},
                              stop.get_token());
    });
    ASSERT_TRUE(test::eventually([&] { return road.portal ? portal->asked.load() : std::filesystem::exists(marker); }));
    stop.request_stop();
    ASSERT_EQ(asking.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "portal " << road.portal;
    auto closed = asking.get();
    ASSERT_TRUE(closed) << closed.error().what();
    EXPECT_FALSE(*closed) << "portal " << road.portal;
  }
}

TEST_F(SaveDialog, WithoutAPortalTheDialogProgramAnswers) {
  const std::string from_program = (root_.path() / "from-zenity.zip").string();
  for (const std::string& address : {address_, std::string("unix:path=/nonexistent/bus"), std::string()}) {
    auto chosen = ask(address);
    ASSERT_TRUE(chosen) << address << ": " << chosen.error().what();
    EXPECT_EQ(*chosen, from_program) << address;
  }
}

// A stop ends the wait for a dialog program that will not go: one that ignores the request to close (a
// frozen display, a stopped process) is killed once its grace has passed, and one that closed its output
// but stays is still waited for together with the stop.
TEST(SaveDialogProgram, AStopEndsTheWaitForADialogThatWillNotClose) {
  test::TempDir root;
  const std::filesystem::path program = root.path() / "dialog";
  const std::filesystem::path shown = root.path() / "shown";
  struct Case {
    const char* what;
    const char* body;
  };
  for (const Case& c : {Case{"ignores the request to close", "trap '' TERM\n"},
                        Case{"closed its output", "exec >&-\n"}}) {
    std::filesystem::remove(shown);
    std::ofstream(program) << "#!/bin/sh\n" << c.body << "echo $$ > " << shown.string() << ".part\nmv "
                           << shown.string() << ".part " << shown.string() << "\nexec sleep 600\n";
    ::chmod(program.c_str(), 0700);
    std::stop_source stop;
    auto asking = std::async(std::launch::async, [&] {
      return show_save_dialog({.default_name = "timeline.zip", .filter_name = "ZIP", .extension = "zip"},
                              SaveDialogRoad{.bus_address = "", .program = program.string(),
                                             .stop_grace = std::chrono::milliseconds(0)},
                              stop.get_token());
    });
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(shown); })) << c.what;
    pid_t pid = 0;
    std::ifstream(shown) >> pid;
    stop.request_stop();
    const bool ended = asking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended && pid > 0) ::kill(pid, SIGKILL);  // lets the test end to report it
    ASSERT_TRUE(ended) << c.what << ": the wait never ended";
    auto closed = asking.get();
    ASSERT_TRUE(closed) << c.what << ": " << closed.error().what();
    EXPECT_FALSE(*closed) << c.what;
    EXPECT_NE(::kill(pid, 0), 0) << c.what << ": the dialog is still running";
  }
}

// In the desktop every ended child is collected by the one reaper, so the dialog program is started as
// its other children are: in a group of its own that dies with the program, its status still read.
TEST(SaveDialogProgram, RunsContainedAndItsStatusCountsWhereTheReaperCollectsEveryChild) {
  if (!test::in_fresh_process()) return;
  ASSERT_TRUE(install_app_job());
  // The reaper runs once a first child has been started.
  auto first = spawn_process({.program = "/bin/true"});
  ASSERT_TRUE(first) << first.error().what();
  first->wait();
  test::TempDir root;
  const std::filesystem::path program = root.path() / "dialog";
  const std::filesystem::path seen = root.path() / "seen";
  struct Case {
    std::string answer;
    int status;
    std::optional<std::string> chosen;
    std::string error;
  };
  const std::string saved = (root.path() / "saved.zip").string();
  for (const Case& c : {Case{saved, 0, saved, ""}, Case{"", 1, std::nullopt, ""},
                        Case{"", 3, std::nullopt, "the save dialog failed with status 3"}}) {
    std::ofstream(program) << "#!/bin/sh\necho \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" > " << seen.string() << "\n"
                           << (c.answer.empty() ? "" : "echo " + c.answer + "\n") << "exit " << c.status << "\n";
    ::chmod(program.c_str(), 0700);
    auto answered = show_save_dialog({.default_name = "timeline.zip", .filter_name = "ZIP", .extension = "zip"},
                                     SaveDialogRoad{.bus_address = "", .program = program.string()});
    if (c.error.empty()) {
      ASSERT_TRUE(answered) << c.status << ": " << answered.error().what();
      EXPECT_EQ(*answered, c.chosen) << c.status;
    } else {
      ASSERT_FALSE(answered) << c.status;
      EXPECT_EQ(answered.error().what(), c.error);
    }
    std::ifstream in(seen);
    pid_t pid = 0, group = 0;
    in >> pid >> group;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(group, pid) << "the dialog program shares this program's process group";
  }
  auto missing = show_save_dialog({.default_name = "timeline.zip", .filter_name = "ZIP", .extension = "zip"},
                                  SaveDialogRoad{.bus_address = "", .program = (root.path() / "none").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(),
            "the save dialog could not start " + (root.path() / "none").string() + ": No such file or directory");
}

// A program on a display with no session bus (none named, no socket in its runtime folder) starts none for
// the dialog or the file manager, nor lets the dialog program or the opener start one: GLib's own lookup
// would run dbus-launch, whose bus outlives the program.
// Its environment is the program's own, so it runs in a process of its own once GLib's threads run here.
TEST(NoSessionBus, TheSaveDialogAndTheFileManagerStartNone) {
  if (!test::other_thread_names().empty()) return test::run_this_test_alone();
  test::TempDir root;
  const std::filesystem::path bin = root.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root.path() / "run");
  const auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
    ::chmod((bin / name).c_str(), 0700);
  };
  const std::filesystem::path launched = root.path() / "dbus-launch-ran";
  script("dbus-launch", "touch " + launched.string() + "\nexit 1");
  // As GLib in the real dialog does: a session bus is started when none is named.
  script("zenity", "[ -n \"$DBUS_SESSION_BUS_ADDRESS\" ] || dbus-launch --autolaunch 0 --binary-syntax\necho " +
                       (root.path() / "saved.zip").string());
  // As xdg-open's desktop probe (dbus-send) does on a display.
  script("opener", "[ -n \"$DBUS_SESSION_BUS_ADDRESS\" ] || dbus-launch --autolaunch 0 --binary-syntax\necho \"$1\" > " +
                       (root.path() / "opened").string());
  const char* path = std::getenv("PATH");
  test::ScopedEnv search("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  test::ScopedEnv display("DISPLAY", ":99");
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (root.path() / "run").string());
  test::ScopedEnv dialog("TAVRIN_SAVE_DIALOG", std::nullopt);
  test::ScopedEnv opener("TAVRIN_OPENER", (bin / "opener").string());

  auto saved = show_save_dialog({.default_name = "timeline.zip", .filter_name = "ZIP", .extension = "zip"});
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(*saved, (root.path() / "saved.zip").string());
  ASSERT_TRUE(show_file_in_file_manager(root.path() / "saved.zip"));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(root.path() / "opened"); }));
  EXPECT_FALSE(std::filesystem::exists(launched)) << "a session bus was started";
}

}  // namespace
}  // namespace tavrin::platform
