#include "web/fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/ascii.hpp"
#include "core/curl_url.hpp"
#include "core/text.hpp"
#include "web/address_rules.hpp"
#include "web/url_rules.hpp"

namespace tavrin::web {
namespace {

std::string page_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  return curl_url_part(url, part, flags).value_or("");
}

bool is_authority_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// `text` as a browser reads a reference to a web address, in the form curl reads the same way: a "\"
// before the query stands for "/", any run of slashes after "https:" (or before a host) leads to the
// host, and "https:x" on an https page is the relative reference "x". `base_scheme` is empty without a base.
std::string web_reference(std::string text, const std::string& base_scheme) {
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  auto after_slashes = [&](std::string_view rest) {
    std::size_t skip = 0;
    while (skip < rest.size() && is_slash(rest[skip])) ++skip;
    return std::string(rest.substr(skip));
  };
  std::string scheme;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_letter(text[0]) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    scheme = ascii_lower(text.substr(0, colon));
  }
  std::size_t start = 0;  // where the host or the path begins
  if (!scheme.empty() && scheme != base_scheme) {
    if (!is_authority_scheme(scheme)) return text;
    text = scheme + "://" + after_slashes(std::string_view(text).substr(colon + 1));
    start = scheme.size() + 3;
  } else {
    if (!is_authority_scheme(base_scheme)) return text;
    if (!scheme.empty()) text.erase(0, colon + 1);
    if (text.size() >= 2 && is_slash(text[0]) && is_slash(text[1])) {
      text = "//" + after_slashes(text);
      start = 2;
    }
  }
  const std::size_t end = std::min(text.find_first_of("?#", start), text.size());
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(end),
               '\\', '/');
  return text;
}

// Parses `text` (relative to `base` when one is given); the parser's error text otherwise.
Result<CurlUrl> parse_page_url(const std::string& text, CURLU* base = nullptr) {
  const std::string base_scheme = base ? ascii_lower(page_url_part(base, CURLUPART_SCHEME)) : std::string();
  std::string reference = url_text_for_parser(web_reference(text, base_scheme));
  if (base && (reference.empty() || reference.front() == '#')) {
    // An empty reference or a fragment alone names the base itself, which curl would take for the base's
    // folder: the base, its own fragment replaced, is read as a whole URL instead.
    const std::string whole = page_url_part(base, CURLUPART_URL);
    reference = whole.substr(0, whole.find('#')) + reference;
    base = nullptr;
  }
  CurlUrl url(base ? curl_url_dup(base) : curl_url());
  if (!url) return fail("out of memory");
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  if (Status ascii = use_ascii_host(url.get()); !ascii) return fail(ascii.error().message());
  return url;
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// The address of an IP-literal host in its usual text form (IPv6 without brackets); none for a name.
std::optional<std::string> literal_address(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
    return ::inet_ntop(AF_INET, bytes.data(), text.data(), text.size()) ? std::optional<std::string>(text.data())
                                                                        : std::nullopt;
  }
  // A zone index ("fe80::1%25eth0") is not an address inet_pton reads; such hosts fail the address check.
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
    return ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) ? std::optional<std::string>(text.data())
                                                                         : std::nullopt;
  }
  // Numeric forms a URL parser may leave as they are ("2130706433", "0x7f.1", octal parts) are IPv4
  // addresses to browsers and resolvers alike, never names.
  const bool numeric = !host.empty() && host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos &&
                       host.find_first_of("0123456789") == 0;
  in_addr v4{};
  if (numeric && ::inet_aton(host.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, text.data(), text.size()) ? std::optional<std::string>(text.data())
                                                               : std::nullopt;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return fail(::gai_strerror(code));
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw && ::inet_ntop(entry->ai_family, raw, text.data(), text.size())) addresses.emplace_back(text.data());
  }
  ::freeaddrinfo(found);
  return addresses;
}

using Addresses = Result<std::vector<std::string>>;

// The parser knows only URLs with an authority; one without (mailto:, javascript:) still names its scheme,
// which is none the fetch speaks. None for text without a scheme, or with http or https.
std::optional<std::string> unsupported_scheme_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = ascii_lower(std::string(text.substr(0, colon)));
  if (std::isalpha(static_cast<unsigned char>(scheme[0])) == 0 ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) {
    return std::nullopt;
  }
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return scheme;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The page fetch's address rule; test builds may let loopback through to reach their fakes.
AddressTest page_address_test() {
  const PageFetchSeams* seams = page_fetch_seams();
  if (seams && seams->allow_loopback) {
    return [](std::string_view address) { return !is_loopback_host(address) && is_blocked_address(address); };
  }
  return [](std::string_view address) { return is_blocked_address(address); };
}

Task<Result<PinnedTarget>> check_hop(CURLU* current) {
  const std::string scheme = ascii_lower(page_url_part(current, CURLUPART_SCHEME));
  if (scheme != "https" && scheme != "http") co_return fail("unsupported URL scheme '" + scheme + "'");
  Result<std::string> normalised = validate_https_url(page_url_part(current, CURLUPART_URL));
  if (!normalised) co_return fail(normalised.error().message());
  co_return co_await resolve_pinned_target(std::move(*normalised), false, page_address_test());
}

Result<HttpClient> pinned_client(const PinnedTarget& target, std::chrono::milliseconds timeout,
                                 const std::shared_ptr<ExtraCaFiles>& ca_files) {
  HttpClientConfig config;
  config.total_timeout = timeout;
  config.min_tls = TlsVersion::v1_2;
  config.follow_redirects = false;
  config.proxy = ProxyMode::none;
  if (const PageFetchSeams* seams = page_fetch_seams()) config.extra_ca_pem = seams->extra_ca_pem;
  // The connection goes to the address just checked: no second resolution, not even from the environment.
  config.environment_addresses = false;
  config.environment = read_http_environment(ca_files);
  if (!target.literal) config.fixed_addresses.push_back({target.url_host, target.port, target.address});
  return HttpClient::create(std::move(config));
}

}  // namespace

// Weak, so that a test program's own definition takes its place; nothing in a release build can.
__attribute__((weak)) const PageFetchSeams* page_fetch_seams() { return nullptr; }

Task<Result<PinnedTarget>> resolve_pinned_target(std::string url, bool allow_loopback_http, AddressTest blocked) {
  Result<CurlUrl> parsed = parse_page_url(url);
  if (!parsed) co_return fail("Invalid request URL");
  PinnedTarget target;
  target.scheme = ascii_lower(page_url_part(parsed->get(), CURLUPART_SCHEME));
  if (target.scheme != "https" && !allow_loopback_http) {
    co_return fail("HTTPS is required; artifact requests may use direct loopback HTTP");
  }
  target.url = page_url_part(parsed->get(), CURLUPART_URL);
  target.port = target.scheme == "http" ? 80 : 443;
  const std::string port_text = page_url_part(parsed->get(), CURLUPART_PORT);
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      co_return fail("Invalid request URL");
    }
    target.port = static_cast<std::uint16_t>(port);
  }
  target.url_host = page_url_part(parsed->get(), CURLUPART_HOST);
  if (target.url_host.empty()) co_return fail("URL has no host");

  std::vector<std::string> addresses;
  if (std::optional<std::string> literal = literal_address(target.url_host)) {
    target.literal = true;
    target.host = *literal;
    addresses.push_back(*literal);
  } else {
    target.host = target.url_host;
    const PageFetchSeams* seams = page_fetch_seams();
    auto resolver = seams ? seams->resolve : nullptr;
    std::function<Addresses()> lookup = [resolver, name = target.host, port = target.port] {
      return resolver ? resolver(name, port) : system_resolve(name, port);
    };
    // The system resolver cannot be interrupted: a deadline or a cancellation around the fetch ends the wait
    // for it at once, and a late answer is dropped.
    Task<Addresses> lookup_task = run_blocking_abandonable(std::move(lookup));
    Addresses resolved = co_await std::move(lookup_task);
    if (!resolved) co_return fail("DNS lookup failed for " + target.host + ": " + resolved.error().what());
    addresses = std::move(*resolved);
  }
  for (const std::string& address : addresses) {
    if (target.scheme == "http" && !is_loopback_host(address)) {
      co_return fail("Plaintext HTTP must resolve exclusively to loopback");
    }
    if (blocked(address)) co_return fail("refused: " + target.host + " resolves to a blocked address");
  }
  if (addresses.empty()) co_return fail("could not resolve host " + target.host);
  target.address = addresses.front();
  co_return target;
}

std::string format_byte_limit(std::uint64_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string describe_fetch_error(const Error& error, bool proxy_configured) {
  if (proxy_configured && is_connect_failure(error)) {
    return "Direct connection failed. web_extract does not use the configured HTTP proxy; your network may require "
           "it.";
  }
  return "Direct HTTPS fetch failed (proxies are disabled for address validation): " + error.what();
}

std::string page_content_type(std::optional<std::string_view> header) {
  if (!header || !visible_ascii_or_tab(*header)) return {};
  std::string_view value = header->substr(0, header->find(';'));
  return ascii_lower(std::string(trim_unicode_space(value)));
}

std::optional<std::uint64_t> declared_content_length(const HttpBodyStream& response) {
  std::optional<std::string_view> declared = response.headers().get("Content-Length");
  if (!declared) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  // A length too large to count is larger than any limit.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != declared->data() + declared->size()) return std::nullopt;
  return length;
}

Task<Result<std::string>> read_body_limited(HttpBodyStream& response, std::uint64_t limit) {
  const std::string too_large = "response exceeds " + format_byte_limit(limit) + " limit";
  if (std::optional<std::uint64_t> declared = declared_content_length(response); declared && *declared > limit) {
    response.cancel();
    co_return fail(too_large);
  }
  std::string body;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await response.next();
    if (!chunk) {
      if (chunk.error().code() == "timeout") co_return fail("body read timed out: " + chunk.error().what());
      co_return fail(chunk.error().what());
    }
    if (!*chunk) co_return body;
    if ((*chunk)->size() > limit - body.size()) {
      response.cancel();
      co_return fail(too_large);
    }
    body += **chunk;
  }
}

Task<Result<FetchedPage>> fetch_web_page(std::string url, bool proxy_configured, WebFetchTimings timings,
                                         std::shared_ptr<ExtraCaFiles> ca_files) {
  Result<CurlUrl> current = parse_page_url(url);
  if (!current) {
    if (std::optional<std::string> scheme = unsupported_scheme_of(url)) {
      co_return fail("unsupported URL scheme '" + *scheme + "'");
    }
    co_return fail("invalid URL: " + current.error().message());
  }

  for (int hop_number = 0;; ++hop_number) {
    Result<PinnedTarget> hop = co_await check_hop(current->get());
    if (!hop) co_return fail(hop.error().message());
    Result<HttpClient> client = pinned_client(*hop, timings.hop_timeout, ca_files);
    if (!client) co_return fail(client.error().what());

    HttpClientRequest request("GET", hop->url);
    request.set_header("User-Agent", std::string(kPageUserAgent));
    request.set_header("Accept", std::string(kPageAccept));
    Result<HttpBodyStream> response = co_await client->open(std::move(request));
    if (!response) co_return fail(describe_fetch_error(response.error(), proxy_configured));

    const int status = response->status();
    if (is_redirect_status(status)) {
      if (hop_number >= kMaxPageRedirects) co_return fail("too many redirects");
      const std::optional<std::string_view> location = response->headers().get("Location");
      if (!location) co_return fail("redirect has no Location header");
      if (!visible_ascii_or_tab(*location)) co_return fail("invalid redirect Location header");
      Result<CurlUrl> next = parse_page_url(std::string(*location), current->get());
      if (!next) {
        // A redirect to mailto: or javascript: is a URL of its own, refused at the next hop for its scheme.
        if (std::optional<std::string> scheme = unsupported_scheme_of(*location)) {
          co_return fail("unsupported URL scheme '" + *scheme + "'");
        }
        co_return fail("invalid redirect URL: " + next.error().message());
      }
      response->cancel();
      current = std::move(next);
      continue;
    }
    if (status >= 200 && status <= 299) {
      FetchedPage page;
      page.url = hop->url;
      page.content_type = page_content_type(response->headers().get("Content-Type"));
      const std::size_t cap = page.content_type.find("html") != std::string::npos ? kHtmlPageCap : kOtherPageCap;
      Result<std::string> body = co_await read_body_limited(*response, cap);
      if (!body) co_return fail(body.error().message());
      page.body = std::move(*body);
      co_return page;
    }
    co_return fail("HTTP " + std::to_string(status) + " for " + hop->url);
  }
}

}  // namespace tavrin::web
