#include "status/support_error_report.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/account_context.hpp"
#include "status/support_errors.hpp"

namespace tavrin::status {

namespace {
namespace support_report_impl {

constexpr std::size_t kMaxDiagnosticBytes = 16383;

constexpr std::array<std::string_view, 15> kKnownCodes = {
    "workspace_configuration_error", "local_router_database_locked", "local_router_database_unavailable",
    "local_router_unavailable",      "context_length_exceeded",      "chat_runtime_unavailable",
    "plan_upgrade_required",         "billing_limit_reached",        "rate_limit_exceeded",
    "personal_sign_in_required",     "authentication_error",         "network_error",
    "request_timeout",               "response_interrupted",         "invalid_request"};

// A pattern that does not compile or a text it cannot search matches nothing.
bool matches(const Regex* regex, std::string_view text) {
  if (regex == nullptr) return false;
  auto found = regex->search(text);
  return found && *found;
}

bool matches(const Result<Regex>& regex, std::string_view text) { return regex && matches(&*regex, text); }

const Result<Regex>& database_locked() {
  static const Result<Regex> regex = Regex::compile("(?i)database(?: table)? is locked|sqlite_(?:busy|locked)");
  return regex;
}

std::optional<std::string> first_status(std::string_view text) {
  static const Result<Regex> regex = Regex::compile(R"((?i)\b(?:http(?: status)?|status(?: code)?)[ :=]+(401|429)\b)");
  if (!regex) return std::nullopt;
  auto found = regex->search(text);
  if (!found || !*found) return std::nullopt;
  return std::string((*found)->group(1).value_or(""));
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

const Regex* compiled(const char* pattern) {
  auto regex = Regex::compile(pattern);
  if (!regex) return nullptr;
  return new Regex(std::move(*regex));  // shared for the life of the process
}

const Regex* private_key_pattern() {
  static const Regex* regex =
      compiled(R"((?s)-----BEGIN [^-]*PRIVATE KEY-----.*?(?:-----END [^-]*PRIVATE KEY-----|\z))");
  return regex;
}

const Regex* diagnostic_line_pattern() {
  static const Regex* regex = compiled(
      R"re((?i)(?:authorization|cookie|password|passwd|secret|token|prompt|messages|request_body|response_body|input|content|(?:api|access|refresh|auth|session)[_-]?(?:key|token))["'\\]*\s*[:=])re"
      R"re(|\bbearer\s|\bbasic\s+[A-Za-z0-9+/=]+)re"
      R"re(|\b(?:sk[-_]|gh[pousr]_|xox[abprs]-|sess[-_])[A-Za-z0-9_-]+)re"
      R"re(|\bhttps?://[^\s/]*@)re");
  return regex;
}

// Kept apart from the other line patterns: every "eyJ" inside one run of token characters ends where that
// run ends, so once the first fails the search goes on past the run instead of scanning it again from each
// later one (a line of "eyJ-eyJ-…" took time in the square of its length).
const Regex* token_line_pattern() {
  static const Regex* regex = compiled(R"re((?i)\beyJ[A-Za-z0-9_-]*+(*SKIP)\.[A-Za-z0-9_-]+)re");
  return regex;
}

// A private-key begin marker with "PRIVATE KEY" after it on the line. Searched as plain text: as a pattern,
// each marker scanned the rest of the line again, and a line of repeated markers took minutes.
bool has_private_key_marker(const std::string& line) {
  const std::string lower = ascii_lower(line);
  constexpr std::string_view kBegin = "-----begin ";
  const std::size_t begin = lower.find(kBegin);
  return begin != std::string::npos && lower.find("private key", begin + kBegin.size()) != std::string::npos;
}

const Regex* home_path_pattern() {
  static const Regex* regex = compiled(R"re((?i)(?:/Users/|/home/|[a-z]:[\\/]+Users[\\/]+)[^\\/\s"']+)re");
  return regex;
}

// Every match of `regex` in `text` replaced by `with`; none when the pattern cannot search the text (a
// hostile backtracking case that ran into the match limits).
std::optional<std::string> replace_matches(const Regex* regex, const std::string& text, std::string_view with) {
  if (regex == nullptr) return std::nullopt;
  Result<std::string> replaced = regex->replace_all(text, [with](const RegexMatch&) { return std::string(with); });
  if (!replaced) return std::nullopt;
  return std::move(*replaced);
}

constexpr std::string_view kKeyOmitted = "[Private key omitted]";
constexpr std::string_view kLineOmitted = "[Sensitive diagnostic line omitted]";

// Key blocks collapsed. When the pattern cannot search the text, where a key ends is unknown: everything
// from the first begin marker on goes.
std::string without_private_keys(const std::string& text) {
  if (auto replaced = replace_matches(private_key_pattern(), text, kKeyOmitted)) return std::move(*replaced);
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return text;
  return text.substr(0, begin) + std::string(kKeyOmitted);
}

// The line as the diagnostic shows it; a line the patterns cannot search is omitted like a sensitive one,
// since what it holds is then unknown.
std::string shown_line(const std::string& line) {
  if (has_private_key_marker(line)) return std::string(kLineOmitted);
  for (const Regex* sensitive : {diagnostic_line_pattern(), token_line_pattern()}) {
    if (sensitive == nullptr) return std::string(kLineOmitted);
    auto found = sensitive->search(line);
    if (!found || *found) return std::string(kLineOmitted);
  }
  return replace_matches(home_path_pattern(), line, "~").value_or(std::string(kLineOmitted));
}

// Private keys collapsed, sensitive lines omitted, home folders shortened to "~", cut below 16 KiB.
std::pair<std::string, bool> redacted_diagnostic(std::string_view failure) {
  const std::string text = without_private_keys(lossy_utf8(failure));
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string out;
  for (std::string& line : lines) {
    line = shown_line(line);
    const std::size_t cur = out.size();
    if (cur + line.size() <= kMaxDiagnosticBytes) {
      if (!out.empty()) out += '\n';
      out += line;
      continue;
    }
    if (cur >= 1 && cur <= kMaxDiagnosticBytes - 1) out += '\n';
    if (kMaxDiagnosticBytes > cur) {
      out += utf8_prefix(line, kMaxDiagnosticBytes - cur);
    }
    return {std::move(out), true};
  }
  return {std::move(out), false};
}

}  // namespace support_report_impl
}  // namespace

std::string_view classify_support_error(std::string_view text) {
  using namespace support_report_impl;
  if (auto parsed = parse_json(text); parsed && parsed->is_object()) {
    auto code = parsed->find("code");
    if (code != parsed->end() && code->is_string()) {
      const std::string& given = code->get_ref<const std::string&>();
      for (std::string_view known : kKnownCodes) {
        if (given != known) continue;
        if (known == "local_router_database_unavailable" && matches(database_locked(), text)) {
          return "local_router_database_locked";
        }
        return known;
      }
    }
  }
  // The patterns search UTF-8 only: a stray byte of a runtime's output would hide every pattern's match.
  // Only bytes above 0x7F are replaced, so no phrase is made or lost.
  const std::string lower = ascii_lower(is_valid_utf8(text) ? std::string(text) : lossy_utf8(text));
  if (contains_any(lower, {"failed to load configuration", "unknown configuration field"})) {
    return "workspace_configuration_error";
  }
  if (contains_any(lower, {"local_router_database_unavailable", "local_router_database_locked"})) {
    return matches(database_locked(), lower) || contains_any(lower, {"local_router_database_locked"})
               ? "local_router_database_locked"
               : "local_router_database_unavailable";
  }
  if (contains_any(lower, {"local_router_unavailable", "local_router_authentication_failed"})) {
    return "local_router_unavailable";
  }
  if (contains_any(lower, {"context_length_exceeded", "exceed_context_size_error", "context window",
                           "context size exceeded", "context length exceeded", "exceeds the available context",
                           "maximum context length", "codex ran out of room"})) {
    return "context_length_exceeded";
  }
  if (contains_any(lower, {"app-server is unavailable", "app-server is not installed", "app-server stopped responding",
                           "app-server exited", "app-server transport closed", "could not start the codex app-server",
                           "app-server process", "app-server closed its output", "app-server rejected initialize",
                           "app-server handshake", "unresponsive chat runtime was stopped",
                           "app-server stdin unavailable", "app-server stdout unavailable", "app-server read failed"}) ||
      (contains_any(lower, {"app-server is using"}) && contains_any(lower, {"not our managed home"}))) {
    return "chat_runtime_unavailable";
  }
  if (contains_any(lower, {"to use codex with your chatgpt plan, upgrade"})) return "plan_upgrade_required";
  if (contains_any(lower, {"out of credits", "spend cap", "quota exceeded"})) return "billing_limit_reached";
  if (contains_any(lower, {"personal_sign_in_required"})) return "personal_sign_in_required";
  const std::optional<std::string> status = first_status(lower);
  if (status == "429") return "rate_limit_exceeded";
  if (contains_any(lower, {"rate_limit", "rate limit", "too many requests", "usage_limit", "usage limit", "error_429"})) {
    return "rate_limit_exceeded";
  }
  if (status == "401") return "authentication_error";
  if (contains_any(lower, {"unauthorized", "authentication_error", "invalid_api_key", "invalid api key",
                           "invalid credentials", "error_401", "not signed in", "sign-in expired"})) {
    return "authentication_error";
  }
  if (contains_any(lower, {"network_error", "connection_error", "network unreachable", "network error",
                           "failed to fetch", "fetch failed", "connection refused", "connection reset", "dns error",
                           "dns lookup failed"})) {
    return "network_error";
  }
  if (contains_any(lower, {"timeout", "timed out", "cloud complete stream: no data"})) return "request_timeout";
  if (contains_any(lower, {"response_interrupted"})) return "response_interrupted";
  static const Result<Regex> invalid_request = Regex::compile(R"(\binvalid_request\b|provider rejected the request)");
  if (matches(invalid_request, lower)) return "invalid_request";
  return "backend";
}

nlohmann::ordered_json public_support_error(SupportDiagnosticStore& store, std::string_view thread_id,
                                            std::string_view failure) {
  using namespace support_report_impl;
  auto public_error = [](std::string_view code, nlohmann::ordered_json error_id) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = code;
    out["error_id"] = std::move(error_id);
    out["message"] = kPublicSupportMessage;
    return out;
  };

  // Already public: the same error again, nothing kept twice.
  if (auto parsed = parse_json(failure); parsed && parsed->is_object()) {
    auto id = parsed->find("error_id");
    if (id != parsed->end() && id->is_string()) {
      if (auto uuid = auth::personal::Uuid::parse(id->get<std::string>())) {
        auto message = parsed->find("message");
        if (message != parsed->end() && *message == kPublicSupportMessage) {
          return public_error(classify_support_error(failure), uuid->to_string());
        }
        if (auto kept = store.find(thread_id, *uuid)) return public_error(kept->code, uuid->to_string());
      }
    }
  }
  const std::string_view code = classify_support_error(failure);
  // The record goes under the account asked here, so an id given out is always one that was kept.
  auto account = platform::current_account_id();
  if (!account) return public_error(code, nullptr);
  auto [message, truncated] = redacted_diagnostic(failure);
  auto error_id = auth::personal::Uuid::parse(new_uuid_v4());
  if (!error_id) return public_error(code, nullptr);
  // The redacted cause stays in memory only: it reaches support with the user's feedback, never a log.
  const std::int64_t occurred_ns = now_epoch_ns(store.clock());
  store.record(std::move(*account), SupportDiagnostic{
      .thread_id = std::string(thread_id),
      .occurred_at = format_rfc3339_ns(occurred_ns, shortest_fraction_digits(occurred_ns), UtcSuffix::offset),
      .message = std::move(message),
      .code = std::string(code),
      .error_id = *error_id,
      .truncated = truncated,
      .created = {},
  });
  return public_error(code, error_id->to_string());
}

}  // namespace tavrin::status
