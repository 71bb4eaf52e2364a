// Which proxy, if any, the environment's variables send a request through, read as curl reads them:
// "<scheme>_proxy" (lower case first; for http the lower-case name only), then all_proxy/ALL_PROXY, the first
// variable set deciding even when empty (an empty one means none); no_proxy/NO_PROXY then exempts hosts.
//
//   const auto proxy = environment_proxy("https", "127.0.0.1", 8443, process_environment_lookup());
//   if (!proxy) ... connect directly ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A variable's value, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment, read at each call.
EnvironmentLookup process_environment_lookup();

// The proxy variables as `lookup` gives them now, kept: a long-lived client then does not search the
// environment at each request. A name outside the proxy variables is still asked of `lookup`.
EnvironmentLookup remembered_proxy_variables(const EnvironmentLookup& lookup);

// Whether `no_proxy` (entries separated by commas or blanks) exempts `host` on `port`:
// - "*" alone exempts every host;
// - a name exempts itself and its subdomains ("example.com" and ".example.com" both match "example.com" and
//   "a.example.com"), without regard to case or a trailing dot;
// - an IPv4 or IPv6 address (brackets optional) exempts itself, and with "/bits" its network, when `host` is an
//   address; a name is never matched against an address, nor an address against a name;
// - any entry may end in ":port", which limits it to that port.
// `host` is the URL's host; an IPv6 address may come with or without its brackets.
bool no_proxy_exempts(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The proxy URL for a request of `scheme` ("http", "https") to `host`:`port`, or none for a direct connection.
std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                                             const EnvironmentLookup& lookup);

}  // namespace tavrin
