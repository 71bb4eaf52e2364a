#include "memory/radar/extraction/render.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/optional_text.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/radar/extraction/reply.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxBodyChars = 4'000;
constexpr std::size_t kMaxDocumentChars = 16'000;
constexpr std::size_t kMinThinnedMessages = 3;
constexpr std::int64_t kDayMs = 86'400'000;
// Years 0000 to 9999 only: the range a four-digit year writes.
constexpr std::int64_t kMinMs = -62'167'219'200'000;
constexpr std::int64_t kMaxMs = 253'402'300'799'999;

// The patterns are constants: failing to compile one is a programming error.
Regex compile_or_stop(std::string_view text, const char* what) {
  Result<Regex> compiled = Regex::compile(text);
  if (!compiled) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return std::move(*compiled);
}

// Each compiled once on first use; immutable afterwards and shared by every thread.
const Regex& no_reply_pattern() {
  static const Regex compiled =
      compile_or_stop("(?i)(no-?reply|donotreply|notifications?@|mailer-daemon)", "valid no-reply regex");
  return compiled;
}
const Regex& action_pattern() {
  static const Regex compiled = compile_or_stop(
      "(?i)due|deadline|rsvp|invoice|payment|pay by|submit|reminder|expires?|register|sign up|confirm by",
      "valid action regex");
  return compiled;
}
const Regex& source_pattern() {
  static const Regex compiled = compile_or_stop("(?i)<(/?)source>", "valid source regex");
  return compiled;
}

bool matches(const Regex& regex, std::string_view text) {
  Result<std::optional<RegexMatch>> found = regex.search(lossy_utf8(text));
  return found && found->has_value();
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct LocalReading {
  CivilDate date;
  int hour, minute, second, millis;
};

std::optional<LocalReading> local_reading(std::int64_t utc_ms, const LocalZone& zone) {
  if (utc_ms < kMinMs + kDayMs || utc_ms > kMaxMs - kDayMs) return std::nullopt;
  const std::int64_t local = zone.utc_to_local_ms(utc_ms);
  const std::int64_t days = floor_div(local, kDayMs);
  const std::int64_t in_day = local - days * kDayMs;
  return LocalReading{civil_from_days(days), static_cast<int>(in_day / 3'600'000), static_cast<int>(in_day / 60'000 % 60),
                      static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000)};
}

std::string format_day(const CivilDate& c) {
  char out[32];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
  return out;
}

std::string local_minutes_text(std::int64_t utc_ms, const LocalZone& zone) {
  std::optional<LocalReading> r = local_reading(utc_ms, zone);
  if (!r) return std::to_string(utc_ms);
  char out[32];
  std::snprintf(out, sizeof out, " %02d:%02d", r->hour, r->minute);
  return format_day(r->date) + out;
}

std::string local_rfc3339(std::int64_t utc_ms, const LocalZone& zone) {
  std::optional<LocalReading> r = local_reading(utc_ms, zone);
  if (!r) return std::to_string(utc_ms);
  char time[32];
  std::snprintf(time, sizeof time, "T%02d:%02d:%02d", r->hour, r->minute, r->second);
  std::string out = format_day(r->date) + time;
  if (r->millis != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%03d", r->millis);
    out += fraction;
  }
  const int offset = zone.offset_minutes_at(utc_ms);
  char zone_text[24];
  std::snprintf(zone_text, sizeof zone_text, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                std::abs(offset) % 60);
  return out + zone_text;
}

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars) {
    std::size_t length = 1;
    if (!decode_utf8_at(text, pos, length) || length == 0) length = 1;
    pos += length;
  }
  return chars;
}

std::string today_header(std::int64_t now_ms, const LocalZone& zone, std::string_view account) {
  std::optional<LocalReading> today = local_reading(now_ms, zone);
  return "Today: " + (today ? format_day(today->date) : std::string()) + "\nUser email: " + std::string(account) +
         "\n\n";
}

std::optional<RenderAddress> address_of(const json& value) {
  if (value.is_object()) {
    auto email = value.find("email");
    if (email == value.end() || !email->is_string()) return std::nullopt;
    RenderAddress out{email->get<std::string>(), std::nullopt};
    if (auto name = value.find("name"); name != value.end()) {
      if (name->is_string()) {
        out.name = name->get<std::string>();
      } else if (!name->is_null()) {
        return std::nullopt;
      }
    }
    return out;
  }
  // The array form always has both places, email then name; the name's may hold null.
  if (value.is_array() && value.size() == 2 && value[0].is_string()) {
    RenderAddress out{value[0].get<std::string>(), std::nullopt};
    if (value[1].is_string()) {
      out.name = value[1].get<std::string>();
    } else if (!value[1].is_null()) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::string named(const std::optional<std::string>& name, const std::string& email) {
  if (has_text(name)) return *name + " <" + email + ">";
  return email;
}

}  // namespace

std::optional<RenderAddress> parse_address_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Result<json> value = parse_json_strict(*text);
  if (!value) return std::nullopt;
  return address_of(*value);
}

std::vector<RenderAttendee> parse_attendees_json(std::string_view text) {
  Result<json> value = parse_json_strict(text);
  if (!value || !value->is_array()) return {};
  std::vector<RenderAttendee> out;
  // An attendee needs its text `email` and boolean `self`; the two optional texts may be missing or null.
  // One attendee that does not read makes the whole list unreadable.
  auto optional_text = [](const json& item, const char* key, std::optional<std::string>& into) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  for (const json& item : *value) {
    if (!item.is_object()) return {};
    auto email = item.find("email");
    auto self = item.find("self");
    if (email == item.end() || !email->is_string() || self == item.end() || !self->is_boolean()) return {};
    RenderAttendee attendee{email->get<std::string>(), std::nullopt, std::nullopt};
    if (!optional_text(item, "displayName", attendee.display_name) ||
        !optional_text(item, "responseStatus", attendee.response_status)) {
      return {};
    }
    out.push_back(std::move(attendee));
  }
  return out;
}

namespace {

// The tag at `at` as the caseless pattern reads it ("<", an optional "/", "source" in any case, the long s
// U+017F counting as an s, ">"): its length in bytes, or 0 when none starts there.
std::size_t source_tag_at(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (i >= text.size() || text[i++] != '<') return 0;
  if (i < text.size() && text[i] == '/') ++i;
  for (const char letter : std::string_view("source")) {
    if (i < text.size() && (text[i] | 0x20) == letter) {
      ++i;
    } else if (letter == 's' && text.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return 0;
    }
  }
  if (i >= text.size() || text[i] != '>') return 0;
  return i + 1 - at;
}

}  // namespace

std::string neutralize_source_tags(std::string_view text) { return neutralize_source_tags(text, source_pattern()); }

std::string neutralize_source_tags(std::string_view text, const Regex& pattern) {
  const std::string subject = lossy_utf8(text);
  Result<std::string> neutralised = pattern.replace_all(subject, [](const RegexMatch& match) {
    return std::string(match.group(1).value_or("").empty() ? "[source]" : "[/source]");
  });
  if (neutralised) return std::move(*neutralised);
  // The text goes to the model as data: a pattern that fails must not let a tag through live, so the
  // tags are found by a scan of the same rule instead.
  std::string out;
  out.reserve(subject.size());
  for (std::size_t at = 0; at < subject.size();) {
    if (const std::size_t length = source_tag_at(subject, at)) {
      out += subject[at + 1] == '/' ? "[/source]" : "[source]";
      at += length;
    } else {
      out += subject[at++];
    }
  }
  return out;
}

bool is_no_reply_sender(std::string_view address) { return matches(no_reply_pattern(), address); }
bool has_action_words(std::string_view text) { return matches(action_pattern(), text); }

std::string render_message_for_extraction(const ExtractionMessage& m, const LocalZone& zone) {
  std::string sender = m.from_name && !m.from_name->empty() ? *m.from_name + " <" + m.from_email + ">" : m.from_email;
  std::string recipients;
  if (Result<json> to = parse_json_strict(m.to_json); to && to->is_array()) {
    std::vector<std::string> emails;
    bool readable = true;
    for (const json& entry : *to) {
      std::optional<RenderAddress> address = address_of(entry);
      if (!address) {
        readable = false;
        break;
      }
      emails.push_back(address->email);
    }
    if (readable) {
      for (const std::string& email : emails) {
        if (!recipients.empty()) recipients += ", ";
        recipients += email;
      }
    }
  }
  const bool has_body = m.body_text && !trim_unicode_space(*m.body_text).empty();
  const std::string body = first_chars(has_body ? *m.body_text : m.snippet, kMaxBodyChars);
  return "From: " + sender + (m.is_from_me ? " [me]" : "") + "\nTo: " + recipients + "\nDate: " +
         local_minutes_text(m.internal_date, zone) + "\nSubject: " + m.subject + "\n\n" + body;
}

std::string render_thread_for_extraction(const std::vector<ExtractionMessage>& messages, const LocalZone& zone,
                                         std::int64_t now_ms) {
  const std::string header = today_header(now_ms, zone, messages.empty() ? "" : messages.front().account);
  std::vector<std::string> blocks;
  std::vector<std::size_t> sizes;
  std::size_t total = char_count(header);
  for (const ExtractionMessage& message : messages) {
    blocks.push_back(render_message_for_extraction(message, zone));
    sizes.push_back(char_count(blocks.back()));
    total += sizes.back();
  }
  // The middle goes first, so that the thread's opening and its latest turn are kept longest.
  while (total > kMaxDocumentChars && blocks.size() >= kMinThinnedMessages) {
    const std::size_t middle = blocks.size() / 2;
    total -= sizes[middle];
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(middle));
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(middle));
  }
  std::string document = header;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) document += "\n\n---\n\n";
    document += blocks[i];
  }
  return neutralize_source_tags(first_chars(document, kMaxDocumentChars));
}

std::string render_event_for_extraction(const ExtractionEvent& e, const LocalZone& zone, std::int64_t now_ms) {
  std::string organizer;
  if (std::optional<RenderAddress> address = parse_address_json(e.organizer_json)) {
    organizer = named(address->name, address->email);
  }
  std::string attendees;
  for (const RenderAttendee& attendee : parse_attendees_json(e.attendees_json)) {
    if (!attendees.empty()) attendees += ", ";
    attendees += named(attendee.display_name, attendee.email);
    if (attendee.response_status && !attendee.response_status->empty()) {
      attendees += " (" + *attendee.response_status + ")";
    }
  }
  const std::string document = today_header(now_ms, zone, e.account) + "Summary: " + e.summary +
                               "\nStart: " + local_rfc3339(e.start_ms, zone) + "\nEnd: " + local_rfc3339(e.end_ms, zone) +
                               "\nOrganizer: " + organizer + "\nAttendees: " + attendees +
                               "\nMy response: " + e.my_response.value_or("") + "\nLocation: " + e.location.value_or("") +
                               "\nDescription: " + first_chars(e.description.value_or(""), kMaxBodyChars);
  return neutralize_source_tags(first_chars(document, kMaxDocumentChars));
}

std::string due_date_text(std::optional<std::int64_t> due_ms, const LocalZone& zone) {
  if (!due_ms) return {};
  std::optional<LocalReading> r = local_reading(*due_ms, zone);
  return r ? format_day(r->date) : std::string();
}

}  // namespace tavrin::memory::radar::extraction
