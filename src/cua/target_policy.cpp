#include "cua/target_policy.hpp"

#include <algorithm>
#include <iterator>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace tavrin::cua {

namespace {

// Compared in this order; the bundle identifiers compare like any other name.
constexpr std::string_view kProtectedAppNames[] = {
    "tavrin",         "chatgpt",        "codex",          "windows terminal",        "windowsterminal",
    "wt",             "wsl",            "bash",           "sh",                      "zsh",
    "wscript",        "cscript",        "mshta",          "rundll32",                "powershell",
    "powershell_ise", "pwsh",           "cmd",            "command prompt",          "conhost",
    "openconsole",    "terminal",       "iterm",          "iterm2",                  "mintty",
    "conemu",         "conemu64",       "cmder",          "osascript",               "warp",
    "wezterm",        "ghostty",        "tabby",          "hyper",                   "alacritty",
    "kitty",          "1password",      "bitwarden",      "keepass",                 "credentialuibroker",
    "logonui",        "securityhealth", "windows defender", "regedit",               "system settings",
    "system preferences", "keychain access", "keychainaccess", "passwords",          "script editor",
    "scripteditor",   "automator",      "shortcuts",      "com.apple.keychainaccess", "com.apple.passwords",
    "com.apple.scripteditor2", "com.apple.automator", "com.apple.shortcuts",
    // This desktop's own terminals, privilege tools, password stores and settings tools.
    "xterm",          "uxterm",         "lxterminal",     "x-terminal-emulator",     "gnome-terminal",
    "gnome-terminal-server", "konsole", "xfce4-terminal", "mate-terminal",           "terminator",
    "tilix",          "urxvt",          "foot",           "kgx",                     "pkexec",
    "sudo",           "su",             "keepassxc",      "seahorse",                "gnome-control-center",
    "systemsettings", "xfce4-settings-manager",
    // Terminals without a desktop entry that says so, and the daemons that own some terminals' windows.
    "st",             "stterm",         "rxvt",           "urxvtd",                  "urxvtc",
    "sakura",         "terminology",    "qterminal",      "guake",                   "tilda",
    "yakuake",        "eterm",          "aterm",          "mlterm",                  "ptyxis",
    "cool-retro-term", "termite",       "roxterm",        "deepin-terminal",         "footclient",
    // The prompts that ask for a password: privilege, keyring, SSH and GnuPG.
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1",
    "polkit-mate-authentication-agent-1",  "lxpolkit",     "lxqt-policykit-agent",    "xfce-polkit",
    "gcr-prompter",   "ssh-askpass",    "x11-ssh-askpass", "gnome-ssh-askpass",     "ksshaskpass",
    "pinentry",       "pinentry-gtk-2", "pinentry-gtk",   "pinentry-gnome3",         "pinentry-qt",
    "pinentry-fltk",  "kwalletmanager5", "kwalletd5",     "kwalletd6",
};

// Desktop-entry categories of applications that are protected whatever they are called.
constexpr std::string_view kProtectedCategories[] = {"TerminalEmulator", "Security", "Settings"};

constexpr std::string_view kRefusedLaunchExtensions[] = {
    ".bat", ".cmd", ".vbs", ".vbe", ".js", ".jse", ".wsf",     ".wsh", ".ps1",  ".psm1",
    ".hta", ".lnk", ".scr", ".msi", ".msp", ".reg", ".jar", ".sh",  ".command", ".scpt",
    ".desktop", ".py", ".pl", ".rb", ".run", ".appimage", ".deb", ".rpm",
};
static_assert(std::size(kProtectedAppNames) == 120 && std::size(kRefusedLaunchExtensions) == 28);

std::string with_slashes(std::string_view text) {
  std::string out(trim_unicode_space(text));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view last_component(std::string_view text, char separator) {
  const auto at = text.rfind(separator);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

}  // namespace

std::string normalize_app_identity(std::string_view text) {
  if (text == kClipboardIdentity) return std::string(text);
  std::string name = ascii_lower(last_component(with_slashes(text), '/'));
  if (name.size() >= 4 && (name.ends_with(".exe") || name.ends_with(".app"))) name.resize(name.size() - 4);
  return name;
}

std::optional<std::string_view> match_protected_app(std::string_view first, std::string_view second) {
  const std::string_view first_tail = last_component(first, '.');
  const std::string_view second_tail = last_component(second, '.');
  for (std::string_view name : kProtectedAppNames) {
    if (first == name || first_tail == name || second == name || second_tail == name) return kProtectedAppText;
  }
  return std::nullopt;
}

std::optional<std::string_view> protected_app_denial(std::string_view app, std::string_view process) {
  return match_protected_app(normalize_app_identity(app), normalize_app_identity(process));
}

std::string app_display_name(std::string_view text) {
  std::string name(last_component(with_slashes(text), '/'));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::optional<std::string_view> validate_launch_target(std::string_view app) {
  const std::string_view target = trim_unicode_space(app);
  if (const auto colon = target.find(':'); colon != std::string_view::npos) {
    const std::string_view scheme = target.substr(0, colon);
    // A single letter before the colon is a drive, not a scheme.
    const bool scheme_like = scheme.size() >= 2 && is_ascii_letter(scheme.front()) &&
                             std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
                             });
    if (scheme_like) return kLaunchUrlRefusal;
  }
  if (target.find("://") != std::string_view::npos) return kLaunchUrlRefusal;
  const std::string lowered = ascii_lower(target);
  for (std::string_view extension : kRefusedLaunchExtensions) {
    if (lowered.ends_with(extension)) return kLaunchScriptRefusal;
  }
  return std::nullopt;
}

std::optional<std::string_view> launch_denial(const LaunchIdentity& identity) {
  if (identity.terminal) return kProtectedAppText;
  for (const std::string& category : identity.categories) {
    if (std::find(std::begin(kProtectedCategories), std::end(kProtectedCategories), category) !=
        std::end(kProtectedCategories)) {
      return kProtectedAppText;
    }
  }
  for (const std::string& name : identity.names) {
    if (auto denial = protected_app_denial(name, {})) return denial;
  }
  return std::nullopt;
}

std::string control_refusal(std::string_view label, std::string_view denial) {
  return "Computer Use cannot control " + std::string(label) + ": " + std::string(denial);
}

std::string launch_policy_identity(std::string_view app) {
  const std::string target = with_slashes(app);
  if (target.find('/') != std::string::npos) return "path:" + ascii_lower(target);
  return normalize_app_identity(target);
}

}  // namespace tavrin::cua
