// The built-in protected-application policy: which windows and launch targets the agent may drive.
#include <gtest/gtest.h>

#include "cua/target_policy.hpp"

namespace tavrin::cua {
namespace {

TEST(TargetPolicy, ProtectedApplicationsByNameProcessOrTheirLastDotPart) {
  struct Case {
    const char* app;
    const char* process;
    bool protected_app;
  } cases[] = {
      {"Windows Terminal", "", true},
      {"WINDOWS TERMINAL", "anything", true},
      {"Something", "WindowsTerminal.exe", true},
      {"", "pwsh.exe", true},
      {"Command Prompt", "", true},
      {"com.apple.Terminal", "", true},
      {"mytool.sh", "", true},
      {"report.cmd", "", true},
      {"KeePass", "", true},
      {"", "C:\\Windows\\System32\\cmd.exe", true},
      {"Tavrin", "", true},
      {"", "codex.exe", true},
      {"XTerm", "xterm", true},
      {"UXTerm", "xterm", true},
      {"LXTerminal", "", true},
      {"", "/usr/bin/x-terminal-emulator", true},
      {"Terminal", "gnome-terminal-server", true},
      {"org.kde.konsole", "", true},
      {"Xfce Terminal", "xfce4-terminal", true},
      {"", "pkexec", true},
      {"KeePassXC", "keepassxc", true},
      {"Passwords and Keys", "seahorse", true},
      {"Settings", "gnome-control-center", true},
      {"", "xfce4-settings-manager", true},
      {"st-256color", "st", true},
      {"", "urxvtd", true},
      {"Authenticate", "polkit-gnome-authentication-agent-1", true},
      {"Unlock Keyring", "gcr-prompter", true},
      {"", "/usr/bin/pinentry-gnome3", true},
      {"OpenSSH Authentication Passphrase request", "x11-ssh-askpass", true},
      {"Stellarium", "stellarium", false},
      {"Mousepad", "mousepad", false},
      {"Calculator", "gnome-calculator", false},
      {"Safari.app", "", false},
      {"Notepad", "notepad.exe", false},
      {"system:clipboard", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto denial = protected_app_denial(c.app, c.process);
    EXPECT_EQ(denial.has_value(), c.protected_app) << c.app << " / " << c.process;
    if (denial) {
      EXPECT_EQ(*denial, "this application is protected by Tavrin's Computer Use policy");
    }
  }
}

TEST(TargetPolicy, NamesNormaliseForComparisonAndKeepTheirCaseForDisplay) {
  EXPECT_EQ(normalize_app_identity("  C:\\Program Files\\PowerShell\\7\\pwsh.EXE "), "pwsh");
  EXPECT_EQ(normalize_app_identity("Setup.EXE"), "setup");
  EXPECT_EQ(normalize_app_identity("/Applications/Safari.app"), "safari");
  EXPECT_EQ(normalize_app_identity(".exe"), "") << "four characters are enough to lose the suffix";
  EXPECT_EQ(normalize_app_identity("folder/"), "");
  EXPECT_EQ(normalize_app_identity("system:clipboard"), "system:clipboard");
  EXPECT_EQ(normalize_app_identity("System:Clipboard"), "system:clipboard");
  EXPECT_EQ(app_display_name("C:\\Program Files\\PowerShell\\7\\pwsh.exe"), "pwsh");
  EXPECT_EQ(app_display_name("Setup.EXE"), "Setup.EXE") << "only a lower-case .exe goes";
  EXPECT_EQ(app_display_name(" Notepad "), "Notepad");
  EXPECT_EQ(launch_policy_identity("C:\\Windows\\System32\\cmd.exe"), "path:c:/windows/system32/cmd.exe");
  EXPECT_TRUE(protected_app_denial(launch_policy_identity("C:\\Windows\\System32\\cmd.exe"), ""));
  EXPECT_EQ(launch_policy_identity(" Mousepad.exe "), "mousepad");
}

TEST(TargetPolicy, LaunchTargetsRefuseUrlsScriptsShortcutsAndInstallers) {
  constexpr std::string_view url = "computer.launch does not accept URLs or protocol targets";
  constexpr std::string_view script = "computer.launch does not accept scripts, shortcuts, or installers";
  struct Case {
    const char* target;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"ms-settings:display", url},
      {"https://example.com", url},
      {"see://here.txt", url},
      {"x1+.-:", url},
      {"C:\\Tools\\app.exe", std::nullopt},
      {"c:relative", std::nullopt},
      {"1abc:thing", std::nullopt},
      {"notes.TXT", std::nullopt},
      {"Setup.MSI", script},
      {"run.Ps1", script},
      {"link.lnk", script},
      {"tool.psm1", script},
      {"script.scpt", script},
      {" install.sh ", script},
      {".sh", script},
      {".js", script},
      {"ab", std::nullopt},
      {"abc", std::nullopt},
      {"mousepad", std::nullopt},
      {"org.gnome.Calculator.desktop", script},
      {"/tmp/setup.py", script},
      {"tool.PL", script},
      {"gem.rb", script},
      {"installer.run", script},
      {"Tool.AppImage", script},
      {"pkg.deb", script},
      {"pkg.rpm", script},
      {"/home/u/report.pdf", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_launch_target(c.target), c.refusal) << c.target;
}

TEST(TargetPolicy, ALaunchIsJudgedByEveryNameItGoesByAndWhatItsEntrySays) {
  struct Case {
    const char* what;
    LaunchIdentity identity;
    bool protected_app;
  } cases[] = {
      {"an editor", {{"org.xfce.mousepad", "Mousepad", "mousepad"}, false, {"Utility", "TextEditor", "GTK"}}, false},
      {"a link whose target is a terminal", {{"friendly", "Friendly", "friendly", "xterm"}, false, {}}, true},
      {"an entry that runs in a terminal", {{"python3.11", "Python (v3.11)", "python3.11"}, true, {}}, true},
      {"a terminal emulator", {{"shellbox", "Shell Box"}, false, {"System", "TerminalEmulator"}}, true},
      {"a security tool", {{"vault"}, false, {"Utility", "Security"}}, true},
      {"a settings tool", {{"knobs"}, false, {"Settings", "DesktopSettings"}}, true},
      {"categories compare whole and exact", {{"tool"}, false, {"terminalemulator", "SettingsX"}}, false},
      {"nothing to go by", {}, false},
  };
  for (const Case& c : cases) {
    const auto denial = launch_denial(c.identity);
    EXPECT_EQ(denial.has_value(), c.protected_app) << c.what;
    if (denial) {
      EXPECT_EQ(*denial, kProtectedAppText) << c.what;
    }
  }
  EXPECT_EQ(control_refusal("xterm", kProtectedAppText),
            "Computer Use cannot control xterm: this application is protected by Tavrin's Computer Use policy");
}

}  // namespace
}  // namespace tavrin::cua
