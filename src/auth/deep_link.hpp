// Sign-in callback links (ai.tavrin://oauth/callback?...) among a launch's arguments: the start-up's own
// command line and every command line a later start hands over. The sign-in flows that complete such
// a link are not part of this build yet; a recognised link is logged as ignored, without its contents
// (they carry the authorization code).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app.hpp"

namespace tavrin::auth {

// Scheme "ai.tavrin", host "oauth", path "/callback" (trailing slashes ignored); scheme and host in any
// letter case.
bool is_sign_in_callback_url(std::string_view url);

// Acts only on a command line of exactly the program and one sign-in callback link: starts the callback
// handling as a task of its own and returns without waiting. Everything else is ignored.
void handle_deep_link_args(const platform::framework::AppHandle& app, const std::vector<std::string>& args);

// Handles sign-in callback links in order; runs as its own task.
Task<void> handle_sign_in_deep_links(platform::framework::AppHandle app, std::vector<std::string> urls);

}  // namespace tavrin::auth
