#include "web/extract.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "web/address_rules.hpp"
#include "web/url_rules.hpp"

namespace tavrin::web {
namespace {

struct PageUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using PageUrl = std::unique_ptr<CURLU, PageUrlFree>;

std::string page_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses `text` (relative to `base` when one is given); the parser's error text otherwise.
Result<PageUrl> parse_page_url(const std::string& text, CURLU* base = nullptr) {
  PageUrl url(base ? curl_url_dup(base) : curl_url());
  if (!url) return fail("out of memory");
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return url;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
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

bool address_refused(const std::string& address, bool allow_loopback) {
  if (allow_loopback) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1 && bytes[0] == 127) return false;
    if (address == "::1") return false;
  }
  return is_blocked_address(address);
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One hop's target after every rule: the URL to request, its host as messages name it and the checked
// address to connect to.
struct CheckedHop {
  std::string url;
  std::string host;  // as the URL holds it (brackets kept for IPv6), for the client's fixed address
  std::string host_text;
  std::uint16_t port = 443;
  std::string address;
  bool literal = false;
};

Task<Result<CheckedHop>> check_hop(CURLU* current, const PageFetchOptions& options) {
  const std::string scheme = lower_ascii(page_url_part(current, CURLUPART_SCHEME));
  if (scheme != "https" && scheme != "http") co_return fail("unsupported URL scheme '" + scheme + "'");

  const std::string serialised = page_url_part(current, CURLUPART_URL);
  Result<std::string> normalised = validate_https_url(serialised);
  if (!normalised) co_return fail(normalised.error().message());
  Result<PageUrl> request_url = parse_page_url(*normalised);
  if (!request_url) co_return fail("Invalid request URL");
  if (lower_ascii(page_url_part(request_url->get(), CURLUPART_SCHEME)) != "https") {
    co_return fail("HTTPS is required; artifact requests may use direct loopback HTTP");
  }

  CheckedHop hop;
  hop.url = page_url_part(request_url->get(), CURLUPART_URL);
  const std::string port_text = page_url_part(request_url->get(), CURLUPART_PORT);
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      co_return fail("Invalid request URL");
    }
    hop.port = static_cast<std::uint16_t>(port);
  }
  hop.host = page_url_part(request_url->get(), CURLUPART_HOST);
  if (hop.host.empty()) co_return fail("URL has no host");

  std::vector<std::string> addresses;
  if (std::optional<std::string> literal = literal_address(hop.host)) {
    hop.literal = true;
    hop.host_text = *literal;
    addresses.push_back(*literal);
  } else {
    hop.host_text = hop.host;
    const std::string name = hop.host;
    const std::uint16_t port = hop.port;
    auto resolver = options.resolve;
    auto lookup = [resolver, name, port] { return resolver ? resolver(name, port) : system_resolve(name, port); };
    Task<Result<std::vector<std::string>>> lookup_task = run_blocking(std::move(lookup));
    Result<std::vector<std::string>> resolved = co_await std::move(lookup_task);
    if (!resolved) co_return fail("DNS lookup failed for " + hop.host_text + ": " + resolved.error().what());
    addresses = std::move(*resolved);
  }
  for (const std::string& address : addresses) {
    if (address_refused(address, options.allow_loopback)) {
      co_return fail("refused: " + hop.host_text + " resolves to a blocked address");
    }
  }
  if (addresses.empty()) co_return fail("could not resolve host " + hop.host_text);
  hop.address = addresses.front();
  co_return hop;
}

Result<HttpClient> hop_client(const CheckedHop& hop, const PageFetchOptions& options) {
  HttpClientConfig config;
  config.total_timeout = std::chrono::seconds(30);
  config.min_tls = TlsVersion::v1_2;
  config.follow_redirects = false;
  config.proxy = ProxyMode::none;
  config.extra_ca_pem = options.extra_ca_pem;
  // The connection goes to the address just checked: no second resolution, not even from the environment.
  config.environment_addresses = false;
  if (!hop.literal) config.fixed_addresses.push_back({hop.host, hop.port, hop.address});
  return HttpClient::create(std::move(config));
}

}  // namespace

std::string format_byte_limit(std::size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string direct_fetch_error_text(const Error& error, bool proxy_configured) {
  if (proxy_configured && error.code() == "connect") {
    return "Direct connection failed. web_extract does not use the configured HTTP proxy; your network may require "
           "it.";
  }
  return "Direct HTTPS fetch failed (proxies are disabled for address validation): " + error.what();
}

std::string page_content_type(std::optional<std::string_view> header) {
  if (!header || !visible_ascii_or_tab(*header)) return {};
  std::string_view value = header->substr(0, header->find(';'));
  return lower_ascii(std::string(trim_unicode_space(value)));
}

Task<Result<std::string>> read_body_limited(HttpBodyStream& response, std::size_t limit) {
  const std::string too_large = "response exceeds " + format_byte_limit(limit) + " limit";
  if (std::optional<std::string_view> declared = response.headers().get("Content-Length")) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // A length too large to count is larger than any limit.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == declared->data() + declared->size() &&
                                                 length > limit)) {
      response.cancel();
      co_return fail(too_large);
    }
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

Task<Result<FetchedPage>> fetch_and_extract_page(std::string url, bool proxy_configured, PageFetchOptions options) {
  Result<PageUrl> current = parse_page_url(url);
  if (!current) co_return fail("invalid URL: " + current.error().message());

  for (int hop_number = 0;; ++hop_number) {
    Result<CheckedHop> hop = co_await check_hop(current->get(), options);
    if (!hop) co_return fail(hop.error().message());
    Result<HttpClient> client = hop_client(*hop, options);
    if (!client) co_return fail(client.error().what());

    HttpClientRequest request("GET", hop->url);
    request.set_header("User-Agent", std::string(kPageUserAgent));
    request.set_header("Accept", std::string(kPageAccept));
    Result<HttpBodyStream> response = co_await client->open(std::move(request));
    if (!response) co_return fail(direct_fetch_error_text(response.error(), proxy_configured));

    const int status = response->status();
    if (is_redirect_status(status)) {
      if (hop_number >= kMaxPageRedirects) co_return fail("too many redirects");
      const std::optional<std::string_view> location = response->headers().get("Location");
      if (!location) co_return fail("redirect has no Location header");
      if (!visible_ascii_or_tab(*location)) co_return fail("invalid redirect Location header");
      Result<PageUrl> base = parse_page_url(hop->url);
      if (!base) co_return fail("Invalid request URL");
      Result<PageUrl> next = parse_page_url(std::string(*location), base->get());
      if (!next) co_return fail("invalid redirect URL: " + next.error().message());
      response->cancel();
      current = std::move(next);
      continue;
    }
    if (status >= 200 && status <= 299) {
      FetchedPage page;
      page.final_url = hop->url;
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
