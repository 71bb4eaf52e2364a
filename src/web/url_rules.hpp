// The URL rules shared by every place that lets the user name an outside address (web tools, model
// providers): HTTPS only, except plain HTTP to this machine, and never credentials inside the URL.
#pragma once

#include <string>
#include <string_view>

#include "core/curl_url.hpp"
#include "core/error.hpp"

namespace tavrin::web {

inline constexpr std::string_view kEnterValidUrl = "Enter a valid URL";
inline constexpr std::string_view kUrlCredentials = "URLs cannot contain credentials";
inline constexpr std::string_view kUrlHttpsOnly =
    "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address";

// The URL as the parser writes it (scheme and host in lower case, a default port left out, an empty path
// written as "/"), after surrounding white space is removed; or one of the three texts above (a URL without
// a host gets the credentials text).
[[nodiscard]] Result<std::string> validate_https_url(std::string_view text);

// `text` as a URL parser that follows the URL standard reads it before parsing: ASCII tabs and line breaks
// removed, and a space past the scheme and host written as "%20" (a space inside the host still fails).
// libcurl refuses both, where the standard accepts "https://example.com/a b?q=c d".
std::string url_text_for_parser(std::string_view text);

// A host beyond ASCII (as written or percent-escaped) rewritten in `url` as its IDNA ("xn--") form, as
// the URL standard writes it, so that every check, the resolver and the certificate check see one name;
// a name without such a form fails.
[[nodiscard]] Status use_ascii_host(CURLU* url);

// localhost, 127.0.0.0/8, ::1 or an IPv4-mapped IPv6 address in 127.0.0.0/8 (brackets allowed).
bool is_loopback_host(std::string_view host);

}  // namespace tavrin::web
