#include "chat/artifact_grants.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/domain_name.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/app/db.hpp"
#include "database/app/grants.hpp"

namespace tavrin::chat {

namespace {

using database::app::AppDatabase;

constexpr std::array<std::string_view, 15> kWriteWords = {"put",    "add",    "send",   "post",   "move",
                                                          "trash",  "patch",  "write",  "delete", "remove",
                                                          "update", "insert", "create", "modify", "archive"};
constexpr std::array<std::string_view, 8> kReadWords = {"get",    "list",     "read",    "query",
                                                         "fetch",  "search",   "describe", "aggregated"};
constexpr std::array<std::string_view, 3> kRefusedToArtifacts = {"integrations.schema", "integrations.list",
                                                                 "integrations.call"};

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The IPv4 address a host of numbers stands for ("127.1", "0x7f.0.0.1", "2130706433" are all 127.0.0.1):
// each part decimal, octal after a leading 0 or hex after 0x; none when a part is no number or too big.
std::optional<std::string> ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      radix = 16;
      part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
      radix = 8;
      part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0   ? c - '0'
                        : radix == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0
                            ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                            : -1;
      if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
      // Past 2^32 the address is refused whatever follows.
      value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), std::uint64_t{1} << 33);
    }
    numbers.push_back(value);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Whether a host's last label (a trailing dot aside) is a number, so the host is an IPv4 address or nothing.
bool ends_in_a_number(std::string_view host) {
  if (host.ends_with('.') && host.size() > 1) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return true;
  }
  return (last.starts_with("0x") || last.starts_with("0X")) &&
         std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// "[...]" in its one written form: lower-case hex pieces without leading zeros, the first longest run of
// two or more zero pieces as "::"; none when the text is no IPv6 address.
std::optional<std::string> ipv6_host(std::string_view bracketed) {
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t run_start = 8, run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char piece[5];
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    out += piece;
    if (i < 7) out += ':';
  }
  return out + "]";
}

}  // namespace

ArtifactKeyParts split_artifact_key(std::string_view key) {
  const std::size_t at = key.find("::");
  if (at == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 2))};
}

Task<Status> record_artifact_grant_state(std::string artifact_key, std::string method, std::string state,
                                         Result<AppDatabase> database) {
  ArtifactKeyParts key = split_artifact_key(artifact_key);
  const std::int64_t now = now_epoch_ms();
  auto db = std::move(database);
  if (!db) co_return fail(db.error().what());
  Status written = co_await database::app::upsert_artifact_grant(*db, std::move(key.thread_id),
                                                                 std::move(key.artifact_id), std::move(method),
                                                                 std::move(state), now);
  if (!written) co_return fail(written.error().what());
  co_return Status{};
}

Task<std::optional<std::string>> check_artifact_grant(std::string artifact_key, std::string method,
                                                      std::string class_word, bool needs_approval,
                                                      Result<AppDatabase> database) {
  ArtifactKeyParts key = split_artifact_key(artifact_key);
  std::optional<std::string> state;
  // Unreachable or failing storage leaves the capability undecided.
  if (database) {
    auto stored = co_await database::app::get_artifact_grant_state(*database, key.thread_id, key.artifact_id, method);
    if (stored) state = std::move(*stored);
  }
  if (state == "granted") co_return std::nullopt;
  if (state == "revoked" || needs_approval) co_return "approval_required:" + class_word + ":" + method;
  // No approval needed: granted on first use. A failed write is decided again on the next call.
  (void)co_await record_artifact_grant_state(std::move(artifact_key), std::move(method), "granted", database);
  co_return std::nullopt;
}

Task<Result<std::vector<std::string>>> list_artifact_grants(std::string artifact_key, Result<AppDatabase> database) {
  ArtifactKeyParts key = split_artifact_key(artifact_key);
  auto db = std::move(database);
  if (!db) co_return fail(db.error().what());
  auto methods = co_await database::app::list_granted_artifact_methods(*db, std::move(key.thread_id),
                                                                       std::move(key.artifact_id));
  if (!methods) co_return fail(methods.error().what());
  co_return std::move(*methods);
}

Task<Status> grant_artifact_capability(std::string artifact_key, std::string method, Result<AppDatabase> database) {
  co_return co_await record_artifact_grant_state(std::move(artifact_key), std::move(method), "granted",
                                                 std::move(database));
}

Task<Status> revoke_artifact_capability(std::string artifact_key, std::string method, Result<AppDatabase> database) {
  co_return co_await record_artifact_grant_state(std::move(artifact_key), std::move(method), "revoked",
                                                 std::move(database));
}

std::string_view classify_artifact_method(std::string_view method) {
  const std::string lower = ascii_lower(method);
  if (lower.find('+') != std::string::npos) return "write";
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '.' || lower[i] == '_' || lower[i] == '+' || lower[i] == '-') {
      words.push_back(std::string_view(lower).substr(start, i - start));
      start = i + 1;
    }
  }
  auto any_of = [&words](const auto& list) {
    return std::any_of(words.begin(), words.end(),
                       [&list](std::string_view w) { return std::find(list.begin(), list.end(), w) != list.end(); });
  };
  if (any_of(kWriteWords)) return "write";
  if (any_of(kReadWords)) return "read";
  return "write";
}

namespace {

// The host of a special-scheme URL as the URL standard writes it; empty when it is no valid host.
std::string special_host(std::string_view host) {
  if (host.starts_with('[')) return ipv6_host(host).value_or("");
  // Every spelling the fetch would reach as one host is one capability: a host is compared as the fetch
  // reads it, percent-decoded and, when made of numbers, as its IPv4 address.
  std::string name = ascii_lower(url_decode_lenient(host));
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  auto refused = [&] {
    return std::any_of(name.begin(), name.end(), [&](unsigned char c) {
      return c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
    });
  };
  if (refused()) return {};
  if (!is_valid_utf8(name)) return {};
  // A name beyond ASCII is one capability in every spelling: "BÜCHER.example", "bücher.example" and
  // "xn--bcher-kva.example" alike, as the URL standard writes them all.
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x80; })) {
    std::optional<std::string> ascii = domain_to_ascii(name);
    if (!ascii) return {};
    name = std::move(*ascii);
    if (name.empty() || refused()) return {};
  }
  if (ends_in_a_number(name)) return ipv4_host(name).value_or("");
  return name;
}

// A file URL names a host only after two slashes; a drive letter there ("file://C:/") and "localhost"
// stand for no host, and neither a user nor a port is allowed.
std::string file_host(std::string_view rest) {
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return {};
  rest.remove_prefix(2);
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  const std::string_view host = rest.substr(0, end);
  if (host.size() == 2 && std::isalpha(static_cast<unsigned char>(host[0])) != 0 && (host[1] == ':' || host[1] == '|')) {
    return {};
  }
  if (host.empty()) return {};
  std::string name = special_host(host);
  return name == "localhost" ? std::string() : name;
}

}  // namespace

std::string url_host(std::string_view url) {
  // Leading and trailing controls and spaces are no part of a URL; tabs and line breaks are dropped.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
  const bool scheme_ok = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0 &&
                         std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                           return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
                         });
  if (!scheme_ok) return {};
  const bool special = is_special_scheme(scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (scheme == "file") return file_host(rest);
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return {};
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {};
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t port_at = authority.find(':');
    host = authority.substr(0, port_at);
    if (port_at != std::string_view::npos) port = authority.substr(port_at + 1);
  }
  std::uint32_t port_number = 0;
  for (char c : port) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return {};
    port_number = std::min<std::uint32_t>(port_number * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  if (port_number > 65535) return {};
  if (!special) return std::string(host);
  return special_host(host);
}

ArtifactCapability classify_artifact_capability(std::string_view tool_name, const nlohmann::json& arguments) {
  auto text_member = [&arguments](const char* name) -> std::string {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(name);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The fetch trims Unicode white space before it reads the URL, so the host is taken from the same text:
  // a no-break space in front must not turn a revoked host into the empty scope, granted on first use.
  if (tool_name == "http.get") return {url_host(trim_unicode_space(text_member("url"))), "network", false};
  std::string method = tool_name == "tavrin.execute" ? text_member("method") : std::string(tool_name);
  std::string class_word(classify_artifact_method(method));
  const bool needs_approval = class_word == "write";
  return {std::move(method), std::move(class_word), needs_approval};
}

Task<std::optional<std::string>> gate_artifact_tool_call(std::string name, nlohmann::json arguments,
                                                         std::optional<std::string> artifact_key,
                                                         std::function<bool(std::string_view)> is_listed_tool,
                                                         Result<AppDatabase> database) {
  if (std::find(kRefusedToArtifacts.begin(), kRefusedToArtifacts.end(), name) != kRefusedToArtifacts.end()) {
    co_return "Managed integrations are not available to artifacts";
  }
  if (name != "http.get" && !(is_listed_tool && is_listed_tool(name))) co_return "Unknown tool: " + name;
  if (!artifact_key || artifact_key->empty()) co_return "artifact key required";
  ArtifactCapability capability = classify_artifact_capability(name, arguments);
  co_return co_await check_artifact_grant(std::move(*artifact_key), std::move(capability.method),
                                          std::move(capability.class_word), capability.needs_approval,
                                          std::move(database));
}

}  // namespace tavrin::chat
