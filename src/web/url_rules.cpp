#include "web/url_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/ascii.hpp"
#include "core/control_characters.hpp"
#include "core/curl_url.hpp"
#include "core/text.hpp"

namespace tavrin::web {
namespace {

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  return curl_url_part(url, part, flags).value_or("");
}

// A control character, or a backslash.
bool has_refused_character(std::string_view text) {
  return has_control_character(text) || text.find('\\') != std::string_view::npos;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string address(host);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == kLoopback6) return true;
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    return mapped && bytes[12] == 127;
  }
  return false;
}

Result<std::string> validate_https_url(std::string_view text) {
  const std::string trimmed(trim_unicode_space(text));
  if (has_refused_character(trimmed)) return fail(std::string(kEnterValidUrl));
  CurlUrl url(curl_url());
  if (!url) return fail(std::string(kEnterValidUrl));
  // Without a default scheme curl refuses a relative reference, as an absolute URL is required.
  if (curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
      CURLUE_OK) {
    return fail(std::string(kEnterValidUrl));
  }
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  // A URL without a host (file:///) holds no credentials: say what it lacks.
  if (host.empty()) return fail(std::string(kUrlNeedsHost));
  if (!url_part(url.get(), CURLUPART_USER).empty() || !url_part(url.get(), CURLUPART_PASSWORD).empty()) {
    return fail(std::string(kUrlCredentials));
  }
  // An empty user name ("https://@host") is no credential, but it leaves nothing in the written URL.
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  const std::string scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
  const std::string lower_host = ascii_lower(host);
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(lower_host))) {
    return fail(std::string(kUrlHttpsOnly));
  }
  if (curl_url_set(url.get(), CURLUPART_HOST, lower_host.c_str(), 0) != CURLUE_OK) {
    return fail(std::string(kEnterValidUrl));
  }
  std::string written = url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (written.empty()) return fail(std::string(kEnterValidUrl));
  return written;
}

}  // namespace tavrin::web
