// Fetched Gmail messages and calendar events turned into the rows the Radar cache stores.
#include <charconv>

#include "core/ascii.hpp"
#include "core/charset.hpp"
#include "core/encoding.hpp"
#include "core/integer_text.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/radar/sync.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

constexpr std::size_t kBodyLimit = 20480;

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string header_value(const json* headers, std::string_view name) {
  if (headers == nullptr) return {};
  const std::string wanted = ascii_lower(name);
  for (const json& header : *headers) {
    if (!header.is_object()) continue;
    auto header_name = header.find("name");
    if (header_name == header.end() || !header_name->is_string() || ascii_lower(header_name->get<std::string>()) != wanted) {
      continue;
    }
    auto value = header.find("value");
    return value != header.end() && value->is_string() ? value->get<std::string>() : std::string();
  }
  return {};
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  while (true) {
    const std::size_t semicolon = value.find(';');
    const std::string_view segment = value.substr(0, semicolon);
    if (const std::size_t eq = segment.find('='); eq != std::string_view::npos &&
                                                  ascii_lower(trim_ascii_space(segment.substr(0, eq))) == wanted) {
      return ascii_upper(strip_quotes(trim_ascii_space(segment.substr(eq + 1))));
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semicolon + 1);
  }
}

const json* part_headers(const json& part) {
  auto it = part.find("headers");
  return it != part.end() && it->is_array() ? &*it : nullptr;
}

std::optional<std::string> find_part_text(const json& part, std::string_view wanted) {
  if (!part.is_object()) return std::nullopt;
  const std::string type = ascii_lower(text_member(part, "mimeType"));
  const bool matches = type == wanted || type.starts_with(std::string(wanted) + ";");
  if (matches) {
    auto body = part.find("body");
    if (body != part.end() && body->is_object() && body->contains("data") && (*body)["data"].is_string()) {
      const std::string data = (*body)["data"].get<std::string>();
      auto bytes = base64url_decode(data, Base64Padding::required);
      if (!bytes) bytes = base64url_decode(data, Base64Padding::forbidden);
      if (bytes) {
        auto charset = header_param(header_value(part_headers(part), "Content-Type"), "charset");
        if (!charset) charset = header_param(text_member(part, "mimeType"), "charset");
        return decode_charset_text(ByteView(bytes->data(), bytes->size()),
                                   charset ? std::optional<std::string_view>(*charset) : std::nullopt);
      }
    }
  }
  if (auto parts = part.find("parts"); parts != part.end() && parts->is_array()) {
    for (const json& child : *parts) {
      if (auto text = find_part_text(child, wanted)) return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> calendar_method_of(const json& part) {
  if (!part.is_object()) return std::nullopt;
  const std::string type = text_member(part, "mimeType");
  if (auto method = header_param(type, "method"); method && ascii_lower(type).starts_with("text/calendar")) return method;
  const std::string content_type = header_value(part_headers(part), "Content-Type");
  if (ascii_lower(content_type).starts_with("text/calendar")) {
    if (auto method = header_param(content_type, "method")) return method;
  }
  if (auto parts = part.find("parts"); parts != part.end() && parts->is_array()) {
    for (const json& child : *parts) {
      if (auto method = calendar_method_of(child)) return method;
    }
  }
  return std::nullopt;
}

// Markup to lines: block elements break lines, list items get "- ", head/style/script vanish; character
// references are left as they are.
std::string markup_to_lines(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  // Markup's white space, which has no vertical tab: "<\vb>" is text, not a tag.
  auto markup_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
  };
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    if (html.substr(i).starts_with("<!--")) {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (i + 1 == html.size()) {
      out += '<';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < html.size() && markup_space(html[j])) ++j;
    bool closing = false;
    if (j < html.size() && html[j] == '/') {
      closing = true;
      ++j;
      while (j < html.size() && markup_space(html[j])) ++j;
    }
    if (j >= html.size() || !((html[j] >= 'a' && html[j] <= 'z') || (html[j] >= 'A' && html[j] <= 'Z'))) {
      if (html[i + 1] == '?' || html[i + 1] == '!') {
        const std::size_t end = html.find('>', i);
        i = end == std::string_view::npos ? html.size() : end + 1;
      } else {
        out += '<';
        ++i;
      }
      continue;
    }
    std::size_t name_end = j;
    while (name_end < html.size() && name_char(html[name_end])) ++name_end;
    const std::string name = ascii_lower(html.substr(j, name_end - j));
    std::size_t k = name_end;
    char quote = 0;
    while (k < html.size() && !(html[k] == '>' && quote == 0)) {
      if (quote == 0 && (html[k] == '"' || html[k] == '\'')) quote = html[k];
      else if (quote != 0 && html[k] == quote) quote = 0;
      ++k;
    }
    const bool self_closing = k < html.size() && k > 0 && html[k - 1] == '/';
    i = k < html.size() ? k + 1 : html.size();
    const bool skip = name == "head" || name == "style" || name == "script" || name == "noscript" || name == "template";
    if (skip && !closing && !self_closing) {
      std::size_t search = i;
      while (true) {
        const std::size_t at = html.find("</", search);
        if (at == std::string_view::npos) {
          i = html.size();
          break;
        }
        const std::size_t after = at + 2 + name.size();
        if (ascii_lower(html.substr(at + 2, name.size())) == name &&
            (after >= html.size() || markup_space(html[after]) || html[after] == '/' || html[after] == '>')) {
          const std::size_t end = html.find('>', after);
          i = end == std::string_view::npos ? html.size() : end + 1;
          break;
        }
        search = at + 2;
      }
      continue;
    }
    static constexpr std::string_view kBreaks[] = {"p",  "div", "table", "tr", "h1", "h2",
                                                   "h3", "h4",  "h5",    "h6", "blockquote", "br"};
    if (std::ranges::find(kBreaks, name) != std::end(kBreaks)) {
      out += '\n';
    } else if (name == "hr") {
      out += "\n\n";
    } else if (name == "li") {
      out += closing ? "\n" : "\n- ";
    } else if (!closing && (out.empty() || !is_ascii_space(out.back()))) {
      out += ' ';
    }
  }
  return out;
}

// The named character references in common use and the numeric ones decoded; a no-break space becomes a
// plain one.
std::string decode_character_references(const std::string& out) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"lt", "<"},       {"gt", ">"},       {"amp", "&"},       {"quot", "\""},   {"apos", "'"},     {"nbsp", " "},
      {"ensp", " "},     {"emsp", " "},     {"thinsp", " "},    {"lsquo", "'"},   {"rsquo", "'"},    {"sbquo", "'"},
      {"ldquo", "\""},   {"rdquo", "\""},   {"bdquo", "\""},    {"reg", "\u00AE"}, {"copy", "\u00A9"}, {"trade", "\u2122"},
      {"ndash", "\u2013"}, {"mdash", "\u2014"}, {"hellip", "\u2026"}, {"bull", "\u2022"}, {"middot", "\u00B7"},
      {"deg", "\u00B0"}, {"pound", "\u00A3"}, {"yen", "\u00A5"}, {"cent", "\u00A2"},
      {"sup1", "\u00B9"}, {"sup2", "\u00B2"}, {"sup3", "\u00B3"}, {"iexcl", "\u00A1"}, {"iquest", "\u00BF"},
      {"micro", "\u00B5"}, {"plusmn", "\u00B1"}, {"frac14", "\u00BC"}, {"frac12", "\u00BD"}, {"frac34", "\u00BE"},
      {"sect", "\u00A7"}, {"para", "\u00B6"}, {"times", "\u00D7"}, {"divide", "\u00F7"}, {"laquo", "\u00AB"},
      {"raquo", "\u00BB"}, {"shy", "\u00AD"}, {"zwj", "\u200D"}, {"zwnj", "\u200C"}, {"lrm", "\u200E"}, {"rlm", "\u200F"}};
  std::string decoded;
  for (std::size_t p = 0; p < out.size();) {
    if (out[p] == '&') {
      // A reference holds at most 32 bytes, so its ';' is never further off: a body full of bare
      // ampersands costs no more than one look of 33 bytes each.
      const std::size_t window = std::string_view(out).substr(p + 1, 33).find(';');
      const std::size_t semi = window == std::string_view::npos ? std::string::npos : p + 1 + window;
      if (semi != std::string::npos) {
        const std::string name = ascii_lower(std::string_view(out).substr(p + 1, semi - p - 1));
        bool done = false;
        for (const auto& [entity, text] : kNames) {
          if (entity == name) {
            decoded += text;
            done = true;
            break;
          }
        }
        if (!done && name.size() >= 2 && name[0] == '#') {
          const bool hex = name[1] == 'x';
          std::string_view digits = std::string_view(name).substr(hex ? 2 : 1);
          // The sign counts towards the eight characters a reference may hold.
          const bool short_enough = digits.size() <= 8;
          if (digits.starts_with("+")) digits.remove_prefix(1);
          std::uint32_t code = 0;
          auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
          if (!digits.empty() && short_enough && ec == std::errc() && ptr == digits.data() + digits.size() &&
              code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
            if (code == 0xA0) code = ' ';
            char buffer[4];
            int n = 0;
            if (code < 0x80) buffer[n++] = static_cast<char>(code);
            else if (code < 0x800) { buffer[n++] = static_cast<char>(0xC0 | (code >> 6)); buffer[n++] = static_cast<char>(0x80 | (code & 0x3F)); }
            else if (code < 0x10000) { buffer[n++] = static_cast<char>(0xE0 | (code >> 12)); buffer[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F)); buffer[n++] = static_cast<char>(0x80 | (code & 0x3F)); }
            else { buffer[n++] = static_cast<char>(0xF0 | (code >> 18)); buffer[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F)); buffer[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F)); buffer[n++] = static_cast<char>(0x80 | (code & 0x3F)); }
            decoded.append(buffer, static_cast<std::size_t>(n));
            done = true;
          }
        }
        if (done) {
          p = semi + 1;
          continue;
        }
      }
    }
    decoded += out[p++];
  }
  return decoded;
}

// Invisible characters out, runs of blanks folded, lines trimmed, at most one empty line in a row.
std::string tidy_text_lines(std::string decoded) {
  for (std::string_view invisible : {"\r", "\u00AD", "\u200B", "\u200C", "\u200D", "\uFEFF"}) {
    for (std::size_t at = decoded.find(invisible); at != std::string::npos; at = decoded.find(invisible, at)) {
      decoded.erase(at, invisible.size());
    }
  }
  std::string folded;
  for (char c : decoded) {
    if ((c == ' ' || c == '\t') && !folded.empty() && folded.back() == ' ') continue;
    folded += c == '\t' ? ' ' : c;
  }
  std::string lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = folded.find('\n', start);
    if (!lines.empty() || start > 0) lines += '\n';
    lines += trim_ascii_space(
        std::string_view(folded).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string result;
  int breaks = 0;
  for (char c : lines) {
    breaks = c == '\n' ? breaks + 1 : 0;
    if (breaks <= 2) result += c;
  }
  return std::string(trim_ascii_space(result));
}

// Markup to readable lines: block elements break lines, list items get "- ", head/style/script vanish,
// the common character references are decoded.
std::string html_to_text(std::string_view html) {
  return tidy_text_lines(decode_character_references(markup_to_lines(html)));
}

const Regex& quoted_reply_pattern() {
  // Compiled once; the pattern is a constant that compiles.
  static const Regex pattern = *Regex::compile("(?i)^On .+wrote:\\s*$");
  return pattern;
}

std::string cut_at_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::optional<std::int64_t> internal_date(const json& message) {
  auto it = message.find("internalDate");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  }
  if (!it->is_string()) return std::nullopt;
  return parse_int64_text(it->get_ref<const std::string&>());
}

}  // namespace

RadarAddress parse_mail_address(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty()) return {};
  const std::size_t open = text.find('<');
  const std::size_t close = open == std::string_view::npos ? std::string_view::npos : text.find('>', open + 1);
  if (close != std::string_view::npos) {
    RadarAddress address{.name = std::nullopt,
                         .email = ascii_lower(trim_ascii_space(text.substr(open + 1, close - open - 1)))};
    const std::string_view name = strip_quotes(trim_ascii_space(text.substr(0, open)));
    if (!name.empty()) address.name = std::string(name);
    return address;
  }
  return {.name = std::nullopt, .email = ascii_lower(strip_quotes(text))};
}

std::vector<std::string> split_address_list(std::string_view text) {
  std::vector<std::string> pieces;
  bool quoted = false;
  int depth = 0;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view piece = trim_ascii_space(text.substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    else if (c == '<' && !quoted) ++depth;
    else if (c == '>' && !quoted) --depth;
    else if (c == ',' && !quoted && depth == 0) {
      flush(i);
      start = i + 1;
    }
  }
  flush(text.size());
  return pieces;
}

std::string strip_quoted_reply(std::string_view text) {
  std::string kept;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    auto attribution = quoted_reply_pattern().match(trim_ascii_space(line));
    if (attribution && *attribution) break;
    std::string_view leading = line;
    while (!leading.empty() && is_ascii_space(leading.front())) leading.remove_prefix(1);
    if (!leading.starts_with('>')) {
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(trim_ascii_space(kept));
}

std::optional<ParsedGmailMessage> parse_gmail_message(const json& message, std::string_view account) {
  if (!message.is_object()) return std::nullopt;
  const std::string id = text_member(message, "id");
  if (id.empty()) return std::nullopt;
  ParsedGmailMessage parsed;
  RadarMessageUpsert& row = parsed.row;
  row.id = id;
  row.thread_id = text_member(message, "threadId");
  row.account = std::string(account);
  row.snippet = text_member(message, "snippet");
  static const json kNoPayload = json::object();
  auto payload_it = message.find("payload");
  const json& payload = payload_it != message.end() && payload_it->is_object() ? *payload_it : kNoPayload;
  const json* headers = part_headers(payload);
  const RadarAddress from = parse_mail_address(header_value(headers, "From"));
  row.from_name = from.name;
  row.from_email = from.email;
  // Stored in the record's own member order: name, then email.
  auto address_json = [&](std::string_view name) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& piece : split_address_list(header_value(headers, name))) {
      RadarAddress address = parse_mail_address(piece);
      if (address.email.empty()) continue;
      nlohmann::ordered_json entry;
      entry["name"] = address.name ? nlohmann::ordered_json(*address.name) : nlohmann::ordered_json(nullptr);
      entry["email"] = address.email;
      list.push_back(std::move(entry));
    }
    return list;
  };
  row.to_json = address_json("To").dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  row.cc_json = address_json("Cc").dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  row.subject = header_value(headers, "Subject");
  row.internal_date = internal_date(message).value_or(0);
  if (auto labels = message.find("labelIds"); labels != message.end() && labels->is_array()) {
    for (const json& label : *labels) {
      if (label.is_string()) row.label_ids.push_back(label.get<std::string>());
    }
  }
  row.is_unread = std::ranges::find(row.label_ids, "UNREAD") != row.label_ids.end();
  row.is_list_mail = false;
  if (headers != nullptr) {
    for (const json& header : *headers) {
      if (header.is_object() && header.contains("name") && header["name"].is_string() &&
          ascii_lower(header["name"].get<std::string>()) == "list-unsubscribe") {
        row.is_list_mail = true;
      }
    }
  }
  row.calendar_method = calendar_method_of(payload);
  std::optional<std::string> body;
  if (auto plain = find_part_text(payload, "text/plain")) body = std::move(plain);
  else if (auto html = find_part_text(payload, "text/html")) body = html_to_text(*html);
  row.body_text = body ? cut_at_boundary(strip_quoted_reply(*body), kBodyLimit) : row.snippet;
  row.is_from_me = !row.from_email.empty() && ascii_lower(row.from_email) == ascii_lower(account) &&
                   row.from_email.size() == account.size();
  return parsed;
}

namespace {

std::optional<std::pair<std::int64_t, bool>> parse_event_time(const json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto date = value.find("date"); date != value.end() && date->is_string()) {
    const std::string& text = date->get_ref<const std::string&>();
    int y = 0;
    unsigned m = 0, d = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t count, auto& out) {
      auto [ptr, ec] = std::from_chars(text.data() + from, text.data() + from + count, out);
      return ec == std::errc() && ptr == text.data() + from + count;
    };
    if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return std::pair{static_cast<std::int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86'400'000, true};
  }
  if (auto at = value.find("dateTime"); at != value.end() && at->is_string()) {
    auto ms = parse_rfc3339_ms(at->get<std::string>());
    if (!ms) return std::nullopt;
    return std::pair{*ms, false};
  }
  return std::nullopt;
}

// The elements of a Calendar event's attendee list that have a text address (an empty one will do), in
// order, each as an attendee record.
json parse_attendees(const json& list) {
  json attendees = json::array();
  for (const json& a : list) {
    if (!a.is_object() || !a.contains("email") || !a["email"].is_string()) continue;
    json attendee = json::object();
    attendee["email"] = a["email"];
    attendee["displayName"] = a.contains("displayName") && a["displayName"].is_string() ? a["displayName"] : json(nullptr);
    attendee["self"] = a.contains("self") && a["self"].is_boolean() && a["self"].get<bool>();
    attendee["responseStatus"] =
        a.contains("responseStatus") && a["responseStatus"].is_string() ? a["responseStatus"] : json(nullptr);
    attendees.push_back(std::move(attendee));
  }
  return attendees;
}

}  // namespace

std::optional<RadarEventUpsert> parse_calendar_event(const json& item, std::string_view account,
                                                     std::string_view calendar_id) {
  if (!item.is_object()) return std::nullopt;
  RadarEventUpsert event;
  event.id = text_member(item, "id");
  if (event.id.empty()) return std::nullopt;
  event.status = optional_member(item, "status").value_or("confirmed");
  auto start = item.contains("start") ? parse_event_time(item["start"]) : std::nullopt;
  if (!start) return std::nullopt;
  event.start = start->first;
  event.all_day = start->second;
  auto end = item.contains("end") ? parse_event_time(item["end"]) : std::nullopt;
  event.end = end ? end->first : event.start;
  json attendees = json::array();
  if (auto list = item.find("attendees"); list != item.end() && list->is_array()) attendees = parse_attendees(*list);
  // The answer of the first attendee standing for the user, if it gave one.
  for (const json& attendee : attendees) {
    if (!attendee["self"].get<bool>()) continue;
    if (attendee["responseStatus"].is_string()) event.my_response = attendee["responseStatus"].get<std::string>();
    break;
  }
  // Keys in the record's order: email, displayName, self, responseStatus.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::array();
  for (const json& a : attendees) {
    nlohmann::ordered_json o;
    o["email"] = a["email"];
    o["displayName"] = a["displayName"];
    o["self"] = a["self"];
    o["responseStatus"] = a["responseStatus"];
    ordered.push_back(std::move(o));
  }
  event.attendees_json = ordered.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto organizer = item.find("organizer"); organizer != item.end() && organizer->is_object()) {
    const std::string email = text_member(*organizer, "email");
    if (!email.empty()) {
      nlohmann::ordered_json address;
      address["name"] = nullable_json(optional_member(*organizer, "displayName"));
      address["email"] = email;
      event.organizer_json = address.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  event.account = std::string(account);
  event.calendar_id = std::string(calendar_id);
  event.title = text_member(item, "summary");
  event.description = optional_member(item, "description");
  event.location = optional_member(item, "location");
  event.hangout_link = optional_member(item, "hangoutLink");
  event.html_link = optional_member(item, "htmlLink");
  if (auto updated = optional_member(item, "updated")) {
    if (auto ms = parse_rfc3339_ms(*updated)) event.google_updated_at = *ms;
  }
  event.content_hash = event_content_hash(event.title, event.description, event.start, event.end, event.location,
                                          event.status, event.my_response, event.attendees_json, event.hangout_link,
                                          event.all_day);
  return event;
}

}  // namespace tavrin::memory::radar
