#include "auth/deep_link.hpp"

#include <algorithm>
#include <cctype>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavrin::auth {
namespace {

constexpr std::string_view kScheme = "ai.tavrin:";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_sign_in_callback_url(std::string_view url) {
  if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("?#");
  std::string_view before_query = rest.substr(0, end);
  const std::size_t slash = before_query.find('/');
  std::string_view host = before_query.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : before_query.substr(slash);
  if (!iequals(host, "oauth")) return false;
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/callback";
}

void handle_deep_link_args(const platform::framework::AppHandle& app, const std::vector<std::string>& args) {
  if (args.size() != 2 || !is_sign_in_callback_url(args[1])) return;
  spawn(app.executor(), handle_sign_in_deep_links(app, {args[1]}), "sign-in deep link");
}

Task<void> handle_sign_in_deep_links(platform::framework::AppHandle /*app*/, std::vector<std::string> urls) {
  for (const std::string& url : urls) {
    if (!is_sign_in_callback_url(url)) continue;
    // Nothing of the link is logged: its query carries the authorization code.
    log_warn("auth::oauth", "ignored deep link: sign-in is not available in this build yet");
    co_return;
  }
}

}  // namespace tavrin::auth
