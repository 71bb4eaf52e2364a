// Sign-in callback links (ai.tavrin://oauth/callback?...) among a launch's arguments: the start-up's own
// command line and every command line a later start hands over through the single-instance socket. An
// accepted link is kept as the received callback, the main window comes forward and the interface hears
// "oauth-callback-received" with the attempt's state. Also the ai.tavrin scheme's registration with the
// desktop: a desktop entry in $XDG_DATA_HOME/applications made the scheme's default handler in
// $XDG_CONFIG_HOME/mimeapps.list.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/services.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::auth {

inline constexpr std::string_view kCallbackReceivedEvent = "oauth-callback-received";
// The one desktop entry that handles ai.tavrin: links; the desktop framework's scheme registration
// writes the same file, so that the desktop has a single handler for the scheme.
inline constexpr std::string_view kDeepLinkDesktopFile = "tavrin-url-ai.tavrin.desktop";
// An entry earlier versions wrote beside it; removed when the handler is registered.
inline constexpr std::string_view kLegacyDeepLinkDesktopFile = "tavrin-deep-link.desktop";

// Scheme "ai.tavrin", host "oauth", path "/callback" (trailing slashes ignored); scheme and host in any
// letter case, as a URL parser reads them.
bool is_sign_in_callback_url(std::string_view url);

// Acts only on a command line of exactly the program and one sign-in callback link: starts the callback
// handling as a task of its own and returns without waiting. Everything else is ignored.
void handle_deep_link_args(const platform::framework::AppHandle& app, const std::vector<std::string>& args);

// Handles sign-in callback links in order until one is accepted; runs as its own task.
Task<void> handle_sign_in_deep_links(platform::framework::AppHandle app, std::vector<std::string> urls,
                                     AuthServices services = program_auth_services());

// How the main window is brought forward. The desktop start-up keeps it on the application
// (`register_auth_startup`); an application without one reveals nothing.
using MainWindowReveal = std::function<Status(const platform::framework::AppHandle&)>;
struct SignInWindow {
  MainWindowReveal reveal;
};

// Whether the desktop entry runs `executable` and is the scheme's default handler.
[[nodiscard]] Result<bool> deep_link_registered(const std::filesystem::path& executable);
// Writes the desktop entry and the default in mimeapps.list, keeping the file's other lines.
[[nodiscard]] Status register_deep_link(const std::filesystem::path& executable);
// Registers the running executable unless it already is; failures are only logged.
void ensure_deep_link_registration();

}  // namespace tavrin::auth
