// The guarded page fetch behind web_extract: HTTPS to public addresses only, every redirect followed by
// hand and checked again, each hop's connection pinned to the address that was checked, no proxy, and a
// body cap that depends on the media type.
//
//   Result<FetchedPage> page = co_await fetch_and_extract_page(url, proxy_configured);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace tavrin::web {

struct FetchedPage {
  std::string body;
  std::string final_url;     // the URL of the accepted response, after redirects
  std::string content_type;  // lower-cased media type without parameters; empty when unknown
};

inline constexpr int kMaxPageRedirects = 10;
inline constexpr std::size_t kHtmlPageCap = std::size_t{8} << 20;
inline constexpr std::size_t kOtherPageCap = std::size_t{50} << 20;
inline constexpr std::string_view kPageUserAgent = "Mozilla/5.0 (compatible; TavrinAgent/1.0)";
inline constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// Knobs for tests, which can reach nothing but loopback; production leaves them all at their defaults.
struct PageFetchOptions {
  // Loopback addresses (127.0.0.0/8, ::1) pass the public-address check; every other rule still applies.
  bool allow_loopback = false;
  // Certificates (PEM) trusted in addition to the system's roots.
  std::string extra_ca_pem{};
  // Replaces the system resolver: the addresses of a host name, in order, or the resolver's error.
  std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)> resolve{};
};

// GET `url` (trimmed, not empty) under the rules above; the error is one line for the agent.
// `proxy_configured` only chooses the words of a connection failure: no proxy is ever used.
Task<Result<FetchedPage>> fetch_and_extract_page(std::string url, bool proxy_configured,
                                                 PageFetchOptions options = {});

// The body of `response`, refused as soon as its declared length or the bytes received pass `limit`.
Task<Result<std::string>> read_body_limited(HttpBodyStream& response, std::size_t limit);

// "8192 KiB" for a non-zero multiple of 1024, else "<n> bytes".
std::string format_byte_limit(std::size_t bytes);
// The words of a failed page request: a connection failure while a proxy is configured says the proxy was
// not used; anything else is reported as a failed direct fetch.
std::string direct_fetch_error_text(const Error& error, bool proxy_configured);
// The media type of a Content-Type value: cut at ";", trimmed and lower-cased; empty for a value with a
// byte that is neither visible ASCII nor a tab.
std::string page_content_type(std::optional<std::string_view> header);

}  // namespace tavrin::web
