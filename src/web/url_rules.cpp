#include "web/url_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/ascii.hpp"
#include "core/control_characters.hpp"
#include "core/curl_url.hpp"
#include "core/domain_name.hpp"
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

// "mailto:x", "tel:1", "urn:a:b": a scheme the URL standard calls non-special followed by no "//". Such a
// URL parses there but has no host; curl refuses it for its missing slashes.
bool is_hostless_url(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return false;
  const std::string_view scheme = text.substr(0, colon);
  for (char c : scheme) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  static constexpr std::array<std::string_view, 6> kSpecial{"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), ascii_lower(scheme)) == kSpecial.end();
}

// Where the scheme and host of `text` end: after "scheme:" and a "//" host up to the next "/", "?" or "#";
// 0 for a reference with neither (a path).
std::size_t authority_end(std::string_view text) {
  std::size_t start = 0;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_letter(text[0]) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    start = colon + 1;
  }
  if (text.substr(start).starts_with("//")) {
    const std::size_t end = text.find_first_of("/?#", start + 2);
    return end == std::string_view::npos ? text.size() : end;
  }
  return start;
}

}  // namespace

std::string url_text_for_parser(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  const std::size_t from = authority_end(kept);
  std::string out = kept.substr(0, from);
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (kept[i] == ' ') {
      out += "%20";
    } else {
      out += kept[i];
    }
  }
  return out;
}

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

// A host name beyond ASCII (as written or percent-escaped) becomes its IDNA ("xn--") form, as the URL
// standard writes it: the checks, the resolver, the pinned connection and the certificate check then all
// see one name. A name that has no such form is refused.
Status use_ascii_host(CURLU* url) {
  const std::string host = url_part(url, CURLUPART_HOST);
  if (host.starts_with('[') ||
      std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return {};
  }
  const std::string refused = "the host is not a valid international domain name";
  std::optional<std::string> ascii = domain_to_ascii(host);
  if (!ascii || ascii->empty()) return fail(refused);
  // Mapping can give characters no host may hold (full-width "/" becomes "/"), which would move the
  // URL's host once written out.
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  const bool forbidden = std::any_of(ascii->begin(), ascii->end(), [&](unsigned char c) {
    return c < 0x20 || c >= 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (forbidden || curl_url_set(url, CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK) return fail(refused);
  return {};
}

Result<std::string> validate_https_url(std::string_view text) {
  const std::string trimmed(trim_unicode_space(text));
  if (has_refused_character(trimmed)) return fail(std::string(kEnterValidUrl));
  CurlUrl url(curl_url());
  if (!url) return fail(std::string(kEnterValidUrl));
  // Without a default scheme curl refuses a relative reference, as an absolute URL is required.
  const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, url_text_for_parser(trimmed).c_str(),
                                        CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (parsed == CURLUE_BAD_SLASHES && is_hostless_url(trimmed)) return fail(std::string(kUrlCredentials));
  if (parsed != CURLUE_OK) return fail(std::string(kEnterValidUrl));
  // The standard writes a host beyond ASCII in its IDNA form (full-width "ｌｏｃａｌｈｏｓｔ" is localhost);
  // one without such a form is no URL.
  if (!use_ascii_host(url.get())) return fail(std::string(kEnterValidUrl));
  // An IPv6 zone ("[::1%25lo]") is no part of a URL's host, though curl takes one: the host would name
  // an address the artifact gate reads as no host at all.
  if (!url_part(url.get(), CURLUPART_ZONEID).empty()) return fail(std::string(kEnterValidUrl));
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  // A URL without a host (file:///, mailto:) gets the credentials text, as one with a user name does.
  if (host.empty()) return fail(std::string(kUrlCredentials));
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
