// The guarded page fetch behind web_extract: HTTPS to public addresses only, every redirect followed by
// hand and checked again, each hop's connection pinned to the address that was checked, no proxy, and a
// body cap that depends on the media type. The artifact fetch shares the target resolution (with its own
// address rule) and the capped body reader.
//
//   Result<FetchedPage> page = co_await fetch_web_page(url, proxy_configured);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "web/fetch_timings.hpp"

namespace tavrin::web {

struct FetchedPage {
  std::string body;
  std::string url;           // the URL of the accepted response, after redirects
  std::string content_type;  // lower-cased media type without parameters; empty when unknown
};

// A URL's host resolved and every address checked.
struct PinnedTarget {
  std::string url;       // the URL as parsed and written again
  std::string scheme;    // lower case
  std::string url_host;  // as the URL holds it (brackets kept for IPv6): the name the connection is pinned for
  std::string host;      // as messages name it: the domain, or the address without brackets
  std::uint16_t port = 443;
  std::string address;   // the first checked address: the one to connect to
  bool literal = false;  // the host is an IP address
};

inline constexpr int kMaxPageRedirects = 10;
inline constexpr std::size_t kHtmlPageCap = std::size_t{8} << 20;
inline constexpr std::size_t kOtherPageCap = std::size_t{50} << 20;
inline constexpr std::string_view kPageUserAgent = "Mozilla/5.0 (compatible; TavrinAgent/1.0)";
inline constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

using AddressTest = std::function<bool(std::string_view address)>;

// Parses `url`, requires https unless `allow_loopback_http`, resolves the host off the runtime threads and
// refuses the whole target when any address fails: plain http must resolve to loopback only, and no
// address may satisfy `blocked`. Errors are the sentence for the agent.
Task<Result<PinnedTarget>> resolve_pinned_target(std::string url, bool allow_loopback_http, AddressTest blocked);

// GET `url` (trimmed, not empty) under the rules above; the error is one line for the agent.
// `proxy_configured` only chooses the words of a connection failure: no proxy is ever used.
Task<Result<FetchedPage>> fetch_web_page(std::string url, bool proxy_configured, WebFetchTimings timings = {},
                                         std::shared_ptr<ExtraCaFiles> ca_files = nullptr);

// The response's Content-Length, when it declares a valid one (one too large to count reads as the largest).
std::optional<std::uint64_t> declared_content_length(const HttpBodyStream& response);
// The body of `response`, refused as soon as its declared length or the bytes received pass `limit`.
Task<Result<std::string>> read_body_limited(HttpBodyStream& response, std::uint64_t limit);

// "8192 KiB" for a non-zero multiple of 1024, else "<n> bytes".
std::string format_byte_limit(std::uint64_t bytes);
// The words of a failed page request: a connection failure while a proxy is configured says the proxy was
// not used; anything else is reported as a failed direct fetch.
std::string describe_fetch_error(const Error& error, bool proxy_configured);
// The media type of a Content-Type value: cut at ";", trimmed and lower-cased; empty for a value with a
// byte that is neither visible ASCII nor a tab.
std::string page_content_type(std::optional<std::string_view> header);

// What only test builds change, to reach loopback fakes: a test target that defines
// `page_fetch_seams()` replaces the release definition, which answers null. Nothing else can set them.
struct PageFetchSeams {
  // Loopback addresses (127.0.0.0/8, ::1) pass the page fetch's public-address check.
  bool allow_loopback = false;
  // Certificates (PEM) trusted in addition to the system's roots.
  std::string extra_ca_pem{};
  // Replaces the system resolver: the addresses of a host name, in order, or the resolver's error.
  std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)> resolve{};
  // The program started for the HTML and PDF workers, in place of this executable.
  std::filesystem::path worker_executable{};
};
const PageFetchSeams* page_fetch_seams();

}  // namespace tavrin::web
