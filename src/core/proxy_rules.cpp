#include "core/proxy_rules.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "core/ascii.hpp"

namespace tavrin {
namespace {


// An IPv4 or IPv6 address in network order, with its length in bytes (4 or 16); none for a name.
struct Address {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

std::optional<Address> parse_address(std::string_view text) {
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= 64) return std::nullopt;
  char copy[64];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  Address out;
  if (::inet_pton(AF_INET, copy, out.bytes.data()) == 1) {
    out.size = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, copy, out.bytes.data()) == 1) {
    out.size = 16;
    return out;
  }
  return std::nullopt;
}

bool in_network(const Address& host, const Address& network, std::size_t bits) {
  if (host.size != network.size || bits > host.size * 8) return false;
  const std::size_t whole = bits / 8;
  if (std::memcmp(host.bytes.data(), network.bytes.data(), whole) != 0) return false;
  const std::size_t rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (host.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

// Splits a trailing ":port" off an entry; an IPv6 address says its port only after its brackets.
bool split_port(std::string_view& entry, std::optional<std::uint16_t>& port) {
  std::size_t colon = std::string_view::npos;
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') colon = close + 1;
  } else if (entry.find(':') == entry.rfind(':')) {
    colon = entry.find(':');
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view digits = entry.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  entry = entry.substr(0, colon);
  return true;
}

bool entry_exempts(std::string_view entry, std::string_view host, const std::optional<Address>& host_address,
                   std::uint16_t port) {
  std::optional<std::uint16_t> only_port;
  if (!split_port(entry, only_port)) return false;
  if (only_port && *only_port != port) return false;
  if (host_address) {
    std::size_t bits = host_address->size * 8;
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return false;
      entry = entry.substr(0, slash);
    }
    const std::optional<Address> network = parse_address(entry);
    return network && in_network(*host_address, *network, bits);
  }
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (ascii_iequals(entry, host)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         ascii_iequals(entry, host.substr(host.size() - entry.size()));
}

}  // namespace

EnvironmentLookup process_environment_lookup() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvironmentLookup remembered_proxy_variables(const EnvironmentLookup& lookup) {
  static constexpr std::array<const char*, 8> kNames = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::array<std::optional<std::string>, kNames.size()> values;
  for (std::size_t i = 0; i < kNames.size(); ++i) values[i] = lookup(kNames[i]);
  return [values = std::move(values), lookup](const char* name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (std::strcmp(name, kNames[i]) == 0) return values[i];
    }
    return lookup(name);
  };
}

bool no_proxy_exempts(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view trimmed = no_proxy;
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed == "*") return true;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::optional<Address> host_address = parse_address(host);
  if (!host_address && host.ends_with('.')) host.remove_suffix(1);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const std::size_t end = no_proxy.find_first_of(", \t", at);
    const std::string_view entry = no_proxy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!entry.empty() && entry_exempts(entry, host, host_address, port)) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                                             const EnvironmentLookup& lookup) {
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower += "_proxy";
  std::optional<std::string> proxy = lookup(lower.c_str());
  // The upper-case HTTP_PROXY is left alone: a CGI program's environment carries the request's "Proxy:"
  // header under that name.
  if (!proxy && lower != "http_proxy") {
    std::string upper;
    for (char c : lower) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    proxy = lookup(upper.c_str());
  }
  if (!proxy) proxy = lookup("all_proxy");
  if (!proxy) proxy = lookup("ALL_PROXY");
  if (!proxy || proxy->empty()) return std::nullopt;
  std::optional<std::string> no_proxy = lookup("no_proxy");
  if (!no_proxy) no_proxy = lookup("NO_PROXY");
  if (no_proxy && no_proxy_exempts(*no_proxy, host, port)) return std::nullopt;
  return proxy;
}

}  // namespace tavrin
