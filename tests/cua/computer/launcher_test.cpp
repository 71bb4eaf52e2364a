// What computer.launch would start, decided over desktop entries, associations and programs of the
// test's own, and how the target policy judges it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "cua/target_policy.hpp"
#include "platform/x11/launcher.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform::x11 {
namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.data_dirs = {root_ / "home-share", root_ / "system-share"};
    environment_.config_dirs = {root_ / "config"};
    environment_.program_dirs = {bin()};
    fs::create_directories(bin());
    fs::create_directories(docs());
    entry("org.example.Editor", "Name=Example Editor\nExec=exampleedit %F\nMimeType=text/plain;\n"
                                "Categories=Utility;TextEditor;");
    entry("org.example.Helper", "Name=Quiet Helper\nExec=quiethelper\nNoDisplay=true");
    entry("org.example.Gone", "Name=Gone App\nExec=gone\nHidden=true");
    entry("org.example.Gone", "Name=Gone App\nExec=gone", "system-share");
    entry("sub/nested", "Name=Nested\nExec=nested");
    entry("org.example.Site", "Name=A Site\nType=Link\nURL=https://example.com");
    entry("console", "Name=Console Thing\nExec=consolething\nTerminal=true");
    entry("shellbox", "Name=Shell Box\nExec=shellbox\nCategories=System;TerminalEmulator;");
    entry("vault", "Name=Vault\nExec=vault\nCategories=Utility;Security;");
    entry("knobs", "Name=Knobs\nExec=knobs\nCategories=Settings;");
    entry("friendly", "Name=Friendly\nExec=friendly");
    // An editor whose preferences entry sorts before its own, as Mousepad's does.
    entry("org.example.Pad", "Name=Pad\nExec=pad %U\nCategories=Utility;TextEditor;");
    entry("org.example.Pad-settings", "Name=Pad Settings\nExec=pad --preferences\nCategories=Settings;");
    for (const char* program : {"exampleedit", "quiethelper", "gone", "nested", "consolething", "shellbox", "vault",
                                "knobs", "xterm", "pad"}) {
      file(bin() / program, "#!/bin/sh\nexit 0\n", 0755);
    }
    fs::create_symlink(bin() / "xterm", bin() / "friendly");
    fs::create_symlink("exampleedit", bin() / "myedit");
    file(bin() / "poweroff", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
    file(docs() / "notes.txt", "plain words\n", 0644);
    file(docs() / "report.csv", "a,b\n1,2\n", 0644);
    file(docs() / "runme", "#!/bin/sh\ntouch ran\n", 0755);
    file(docs() / "plain-script", "#!/bin/sh\ntouch ran\n", 0644);
    file(docs() / "tool.txt", "not a script, but executable\n", 0755);
    ASSERT_EQ(::mkfifo((docs() / "fifo").c_str(), 0600), 0);
    fs::create_directories(root_ / "config");
    file(root_ / "config" / "mimeapps.list",
         "[Default Applications]\ntext/csv=missing.desktop;shellbox.desktop;\n"
         "inode/directory=org.example.Editor.desktop\n", 0644);
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path docs() const { return root_ / "docs"; }

  void entry(const std::string& id, const std::string& keys, const std::string& share = "home-share") {
    const fs::path path = root_ / share / "applications" / (id + ".desktop");
    fs::create_directories(path.parent_path());
    const bool typed = keys.starts_with("Type=") || keys.find("\nType=") != std::string::npos;
    file(path, "[Desktop Entry]\n" + std::string(typed ? "" : "Type=Application\n") + keys + "\n", 0644);
  }
  static void file(const fs::path& path, const std::string& text, unsigned mode) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(mode));
  }

  // "entry <file>", "document <file>", "protected", "script" or "not an application".
  std::string decision(const std::string& target) {
    auto plan = plan_launch(target, environment_);
    if (!plan) return plan.error().code() == "script" ? "script" : "not an application";
    if (cua::launch_denial({plan->names, plan->terminal, plan->categories})) return "protected";
    const std::string entry = fs::path(plan->entry).filename().string();
    return plan->document.empty() ? "entry " + entry : "document " + entry + " " + plan->document;
  }

  test::TempDir root_{"tavrin-launcher"};
  LaunchEnvironment environment_;
};

TEST_F(Launcher, OnlyApplicationsStartAndProtectedOnesAreKnownAsSuch) {
  const std::string editor = "entry org.example.Editor.desktop";
  struct Case {
    std::string target;
    std::string decision;
  } cases[] = {
      {"org.example.Editor", editor},
      {"Example Editor", editor},
      {" example EDITOR ", editor},
      {"exampleedit", editor},
      {bin() / "exampleedit", editor},
      {bin() / "myedit", editor},
      {"org.example.Helper", "entry org.example.Helper.desktop"},
      {"Quiet Helper", "not an application"},
      {"quiethelper", "not an application"},
      {"org.example.Gone", "not an application"},
      {"Gone App", "not an application"},
      {"gone", "not an application"},
      {"sub-nested", "entry nested.desktop"},
      {"org.example.Site", "not an application"},
      {"Console Thing", "protected"},
      {"consolething", "protected"},
      {"shellbox", "protected"},
      {"Vault", "protected"},
      {"knobs", "protected"},
      {bin() / "pad", "entry org.example.Pad.desktop"},
      {"Pad Settings", "protected"},
      {"friendly", "protected"},
      {bin() / "friendly", "protected"},
      {"poweroff", "not an application"},
      {bin() / "poweroff", "script"},
      {docs() / "runme", "script"},
      {docs() / "plain-script", "script"},
      {docs() / "notes.txt", "document org.example.Editor.desktop " + (docs() / "notes.txt").string()},
      {docs(), "document org.example.Editor.desktop " + docs().string()},
      {docs() / "report.csv", "protected"},
      {docs() / "tool.txt", "not an application"},
      {docs() / "fifo", "not an application"},
      {docs() / "missing.txt", "not an application"},
      {"docs/notes.txt", "not an application"},
      {"sh", "not an application"},
      {"", "not an application"},
  };
  for (const Case& c : cases) EXPECT_EQ(decision(c.target), c.decision) << c.target;
  EXPECT_FALSE(fs::exists(bin() / "poweroff.ran"));
}

TEST_F(Launcher, AWindowsProgramIsJudgedByItsEntryAndTheFileBehindItsProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;     // the window's application id and class names
    std::optional<fs::path> program;  // the file its process runs
    bool protected_program;
  } cases[] = {
      {"entry of the class, a terminal emulator", {"Shellbox", "shellbox"}, std::nullopt, true},
      {"entry of the class, run in a terminal", {"console"}, std::nullopt, true},
      {"entry naming the file the process runs", {"Standin", "standin"}, bin() / "shellbox", true},
      {"the file goes by a protected name", {"Unknown"}, bin() / "xterm", true},
      {"an editor", {"org.example.Editor"}, bin() / "exampleedit", false},
      {"an editor's dialog, which names no entry", {"Pad", "pad"}, bin() / "pad", false},
      {"no entry, an unknown program", {"Unknown"}, bin() / "nested", false},
      {"nothing known", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const WindowProgram described = describe_window_program(c.ids, c.program, environment_);
    EXPECT_EQ(cua::launch_denial({described.names, described.terminal, described.categories}).has_value(),
              c.protected_program)
        << c.name;
  }
}

TEST_F(Launcher, TheEnvironmentComesFromTheXdgVariablesAndPath) {
  test::ScopedEnv data_home("XDG_DATA_HOME", (root_ / "home-share").string());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", "relative/share:" + (root_ / "system-share").string());
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (root_ / "config").string());
  test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", std::nullopt);
  test::ScopedEnv path("PATH", ":" + bin().string() + ":.");
  const LaunchEnvironment environment = launch_environment();
  EXPECT_EQ(environment.data_dirs, (std::vector<fs::path>{root_ / "home-share", root_ / "system-share"}));
  EXPECT_EQ(environment.config_dirs, (std::vector<fs::path>{root_ / "config", "/etc/xdg"}));
  EXPECT_EQ(environment.program_dirs, std::vector<fs::path>{bin()});
  test::ScopedEnv no_dirs("XDG_DATA_DIRS", std::nullopt);
  EXPECT_EQ(launch_environment().data_dirs,
            (std::vector<fs::path>{root_ / "home-share", "/usr/local/share", "/usr/share"}));
}

// The started application's standard streams are not the program's: its warnings stay out of the
// program's terminal. It leads a session of its own, so that a Ctrl-C or hang-up of the program's terminal
// does not reach it.
TEST_F(Launcher, AStartedPlanRunsItsEntryWithItsDocument) {
  const fs::path marker = root_ / "opened";
  const fs::path streams = root_ / "streams";
  const fs::path session = root_ / "session";
  file(bin() / "opener", "#!/bin/sh\ns=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\nprintf '%s\\n' \"$s\" > \"" +
                             streams.string() + "\"\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > \"" + session.string() +
                             "\"\nprintf '%s' \"$1\" > \"" + marker.string() + ".tmp\" && mv \"" + marker.string() +
                             ".tmp\" \"" + marker.string() + "\"\n",
       0755);
  entry("org.example.Opener", "Name=Opener\nExec=" + (bin() / "opener").string() + " %f\nMimeType=text/csv;");
  file(root_ / "config" / "mimeapps.list", "[Default Applications]\ntext/csv=org.example.Opener.desktop\n", 0644);
  auto plan = plan_launch((docs() / "report.csv").string(), environment_);
  ASSERT_TRUE(plan) << plan.error().what();
  ASSERT_TRUE(start_launch(*plan));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(marker); }));
  EXPECT_EQ(read_file(marker).value_or(""), (docs() / "report.csv").string());
  EXPECT_EQ(read_file(streams).value_or(""), "/dev/null\n/dev/null\n/dev/null\n");
  // Its process id is its session's id: it leads a session, not this one's.
  std::istringstream ids(read_file(session).value_or(""));
  pid_t pid = 0, sid = -1;
  ids >> pid >> sid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, ::getsid(0));
  plan->entry = (root_ / "none.desktop").string();
  EXPECT_FALSE(start_launch(*plan));
}

// A Chromium browser started here is asked to put its pages on the accessibility bus: the switch after
// its program and the variable in its environment. A browser behind a wrapper program and every other
// application start as their entries say.
TEST_F(Launcher, AStartedChromiumBrowserIsAskedForItsPagesAccessibilityTree) {
  const std::string record = "#!/bin/sh\nprintf '%s|%s' \"$*\" \"${ACCESSIBILITY_ENABLED-unset}\" > \"$0.tmp\" && "
                             "mv \"$0.tmp\" \"$0.ran\"\n";
  for (const char* program : {"chromium", "flatpak", "editor"}) file(bin() / program, record, 0755);
  fs::create_symlink("chromium", bin() / "x-www-browser");
  entry("chromium", "Name=Chromium\nExec=" + (bin() / "chromium").string() + " %U");
  entry("org.example.Browser", "Name=Web\nExec=\"" + (bin() / "x-www-browser").string() + "\" --new-window %U");
  entry("org.chromium.Chromium", "Name=Chromium\nExec=" + (bin() / "flatpak").string() + " run org.chromium.Chromium");
  entry("org.example.Plain", "Name=Plain\nExec=" + (bin() / "editor").string() + " %F");
  // What the others see is what this process has.
  const char* inherited = std::getenv("ACCESSIBILITY_ENABLED");
  const std::string own = inherited != nullptr ? inherited : "unset";
  struct Case {
    const char* target;
    fs::path ran;
    std::string seen;
  };
  const Case cases[] = {
      {"chromium", bin() / "chromium.ran", "--force-renderer-accessibility|1"},
      {"org.chromium.Chromium", bin() / "flatpak.ran", "run org.chromium.Chromium|" + own},
      {"org.example.Plain", bin() / "editor.ran", "|" + own},
      // Through a link to the browser, with arguments of its own.
      {"org.example.Browser", bin() / "x-www-browser.ran", "--force-renderer-accessibility --new-window|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(c.ran);
    auto plan = plan_launch(c.target, environment_);
    ASSERT_TRUE(plan) << plan.error().what();
    ASSERT_TRUE(start_launch(*plan));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(c.ran); }));
    EXPECT_EQ(read_file(c.ran).value_or(""), c.seen);
  }
}

}  // namespace
}  // namespace tavrin::platform::x11
