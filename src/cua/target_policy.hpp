// The built-in list of applications the agent never drives (terminals and shells, script hosts, password
// managers, system security and settings tools, this program and the agent runtime), the refusal of
// launch targets that are URLs, scripts, shortcuts or installers, and the display name used in refusal
// texts. Pure text work on what the caller passes in; nothing here reads the disk.
//
//   if (auto denial = protected_app_denial(window.app, window.process)) refuse(*denial);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cua {

inline constexpr std::string_view kProtectedAppText = "this application is protected by Tavrin's Computer Use policy";
inline constexpr std::string_view kLaunchUrlRefusal = "computer.launch does not accept URLs or protocol targets";
inline constexpr std::string_view kLaunchScriptRefusal =
    "computer.launch does not accept scripts, shortcuts, or installers";
inline constexpr std::string_view kClipboardIdentity = "system:clipboard";

// The last path component (backslashes count as slashes), ASCII-lower-cased, without a trailing ".exe"
// or ".app"; "system:clipboard" stays as it is.
std::string normalize_app_identity(std::string_view text);
// Both texts already normalised; the protection text when either, or its part after the last full stop,
// is a protected name.
std::optional<std::string_view> match_protected_app(std::string_view first, std::string_view second);
std::optional<std::string_view> protected_app_denial(std::string_view app, std::string_view process);
// The last path component without a lower-case ".exe"; its case kept.
std::string app_display_name(std::string_view text);
// None when the target may be launched, else the URL or the script refusal.
std::optional<std::string_view> validate_launch_target(std::string_view app);
// What a launch would start, as the desktop describes it: every name it goes by (its desktop entry's
// id and Name, its program and each file a link on the way to that program points at) and what its
// entry says of itself.
struct LaunchIdentity {
  std::vector<std::string> names;
  bool terminal = false;  // the entry runs in a terminal
  std::vector<std::string> categories;
};
// The protection text when any of the names is protected, the entry runs in a terminal or it is a
// terminal emulator, a security tool or a settings tool.
std::optional<std::string_view> launch_denial(const LaunchIdentity& identity);
// "Computer Use cannot control <label>: <denial>".
std::string control_refusal(std::string_view label, std::string_view denial);
// "path:<lower-cased path>" for a path, else the normalised name.
std::string launch_policy_identity(std::string_view app);

}  // namespace tavrin::cua
