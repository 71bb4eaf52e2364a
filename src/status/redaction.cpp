#include "status/redaction.hpp"

#include <cstdlib>

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace tavrin::status {
namespace {

const Regex& secret_field_pattern() {
  static const Regex regex = [] {
    auto compiled = Regex::compile(
        R"re((?i)"(?:access_token|refresh_token|token|api[_-]?key|authorization|bridge_key|client_secret|private_key|password)"\s*:\s*")re");
    if (!compiled) throw std::runtime_error("valid secret-field regex: " + compiled.error().what());
    return std::move(*compiled);
  }();
  return regex;
}

const Regex& secret_assignment_pattern() {
  static const Regex regex = [] {
    auto compiled = Regex::compile(
        R"re((?i)(?:secret[ _-]?key|secret|passwd|password|api[ _-]?key|bridge[ _-]?key|private[ _-]?key|access[ _-]?token|refresh[ _-]?token|auth[ _-]?token)['"]?\s*[:=]\s*\S)re");
    if (!compiled) throw std::runtime_error("valid secret-assignment regex: " + compiled.error().what());
    return std::move(*compiled);
  }();
  return regex;
}

// A text the expressions cannot search (not UTF-8, a hostile backtracking case) is treated as secret.
bool searches(const Regex& regex, std::string_view text) {
  auto found = regex.search(text);
  return !found || found->has_value();
}

bool looks_secret(std::string_view text) {
  if (searches(secret_field_pattern(), text) || searches(secret_assignment_pattern(), text)) return true;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view fragment : {"authorization:", "bearer ", "apikey=", "access_token=", "refresh_token=",
                                    "--api-key", "--token ", "--token=", "password=", "token="}) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// As replace_all, for a whole word only: `from` with no ASCII letter, digit or underscore on either side.
void replace_word(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t at = text.find(from); at != std::string::npos;) {
    const bool before = at > 0 && word_char(text[at - 1]);
    const bool after = at + from.size() < text.size() && word_char(text[at + from.size()]);
    if (before || after) {
      at = text.find(from, at + 1);
      continue;
    }
    text.replace(at, from.size(), to);
    at = text.find(from, at + to.size());
  }
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 could match bytes inside a character of the text and break it.
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t cut = std::string_view::npos;  // byte offset after max_chars - 1 characters
  const std::size_t keep = max_chars == 0 ? 0 : max_chars - 1;
  for (std::size_t pos = 0; pos < text.size();) {
    if (chars == keep) cut = pos;
    std::size_t length = 1;
    if (!decode_utf8_at(text, pos, length)) length = 1;
    pos += length;
    ++chars;
  }
  if (chars == keep) cut = text.size();
  if (chars <= max_chars) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::optional<std::string> redact_home_paths(std::string_view raw) {
  const std::string_view trimmed = is_valid_utf8(raw) ? trim_unicode_space(raw) : raw;
  if (trimmed.empty()) return std::nullopt;
  if (looks_secret(trimmed)) return std::nullopt;
  std::string text(trimmed);
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto home = env_value(name);
    if (!home) continue;
    std::string doubled;
    std::string forward = *home;
    for (char c : *home) {
      doubled += c;
      if (c == '\\') doubled += '\\';
    }
    for (char& c : forward) {
      if (c == '\\') c = '/';
    }
    replace_all(text, doubled, "~");
    replace_all(text, *home, "~");
    replace_all(text, forward, "~");
  }
  // USERNAME is the Windows name of the account; on Linux the login name is USER, often two or three
  // letters ("ed"), so it is replaced only as a word of its own: inside other words it would garble the
  // text ("f<user>led") and tell nothing.
  if (auto user = env_value("USERNAME")) {
    replace_all(text, *user, "<user>");
  } else if (auto login = env_value("USER")) {
    replace_word(text, *login, "<user>");
  }
  return truncate_with_ellipsis(text, kStatusTextChars);
}

std::optional<std::string> redact_error_text(const Error& error) { return redact_home_paths(error.what()); }

std::optional<std::string> join_status_details(std::initializer_list<std::optional<std::string_view>> parts) {
  std::string joined;
  bool any = false;
  for (const auto& part : parts) {
    if (!part) continue;
    auto redacted = redact_home_paths(*part);
    if (!redacted) continue;
    if (any) joined += " | ";
    joined += *redacted;
    any = true;
  }
  if (!any) return std::nullopt;
  return truncate_with_ellipsis(joined, kStatusTextChars);
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t length = 1;
  auto first = decode_utf8_at(text, 0, length);
  if (!first) return std::string(text);
  // The full mapping, the same in every locale: one character may become several ("\u00df" -> "SS").
  UChar source[2];
  std::int32_t source_length = 0;
  UBool unpaired = false;
  U16_APPEND(source, source_length, 2, static_cast<UChar32>(*first), unpaired);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_length = u_strToUpper(upper, 8, source, source_length, "", &status);
  if (unpaired || U_FAILURE(status)) return std::string(text);
  std::string out;
  for (std::int32_t i = 0; i < upper_length;) {
    UChar32 c = 0;
    U16_NEXT(upper, i, upper_length, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  out += text.substr(length);
  return out;
}

std::string channel_display_name(std::string_view channel) {
  if (channel == "imessage") return "iMessage";
  return capitalize_first(channel);
}

}  // namespace tavrin::status
