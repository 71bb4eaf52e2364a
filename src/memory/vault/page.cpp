#include "memory/vault/page.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <clocale>
#include <cwctype>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/text.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/yaml_document.hpp"

namespace tavrin::memory::vault {

namespace page_impl {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- YAML <-> JSON ----

// Thrown inside the conversion when the document is too big to take in.
struct TooLarge : std::runtime_error {
  TooLarge() : std::runtime_error("front matter too large") {}
};

struct Conversion {
  YamlWalkBudget budget;
  bool repeated_key = false;
  bool replaced_noncharacter = false;
  // A number written otherwise than it would be written back ("01234", "1.10", "1e5", digits past what a
  // double holds): a rewrite would change the text, and with it a leading zero or digits.
  bool reformatted_number = false;
  // An explicit tag ("!!int 5", "!mine x"), which the writer never writes.
  bool tagged = false;
};

// A plain scalar's type by the YAML 1.2 core schema; quoted scalars and explicit !!str stay text.
nlohmann::json plain_scalar_json(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // The core schema's hexadecimal and octal integers, unsigned: "0x1F" is 31 and "0o17" is 15.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    const int base = text[1] == 'x' ? 16 : 8;
    const char* digits = text.data() + 2;
    const char* end = text.data() + text.size();
    std::uint64_t value = 0;
    if (auto [at, error] = std::from_chars(digits, end, value, base); error == std::errc() && at == end) {
      if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
      return value;
    }
    return text;
  }
  const char* begin = text.data() + (text.front() == '+' || text.front() == '-' ? 1 : 0);
  const char* end = text.data() + text.size();
  // Digits, a point and an exponent only: from_chars alone would also take "inf" and "nan".
  if (begin == end || text.find_first_not_of("0123456789.eE+-", 0) != std::string::npos) return text;
  const char* start = text.front() == '+' ? begin : text.data();
  std::int64_t integer = 0;
  if (auto [at, error] = std::from_chars(start, end, integer); error == std::errc() && at == end) return integer;
  // Past the signed range, a whole number still fits unsigned (the writer writes such a one as it came).
  std::uint64_t whole = 0;
  if (auto [at, error] = std::from_chars(begin, end, whole); error == std::errc() && at == end && text.front() != '-') {
    return whole;
  }
  double number = 0;
  if (auto [at, error] = std::from_chars(start, end, number); error == std::errc() && at == end) return number;
  return text;
}

std::string number_text(double value) {
  std::string text = fmt::format("{}", value);
  // "1" would read back as an integer.
  if (text.find_first_not_of("0123456789-") == std::string::npos) text += ".0";
  return text;
}

// A number as the writer writes it (see emit).
std::string written_number(const nlohmann::json& value) {
  if (value.is_number_float()) return number_text(value.get<double>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

bool is_unwritable(char32_t c) { return (c & 0xFFFE) == 0xFFFE; }

// An escape of a double-quoted scalar ("\xFF", a lone "\uD800") can make bytes that are not UTF-8: such
// a document is not read. The noncharacters ending a plane (U+FFFE, U+FFFF, U+1FFFE...) are outside
// YAML's printable set and the emitter writes them as U+FFFD, so they are read as U+FFFD too: what is
// read is what a rewrite writes back.
std::string utf8_text(std::string text, Conversion& state) {
  if (!is_valid_utf8(text)) throw std::runtime_error("front matter text is not UTF-8");
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, at, length);
    if (c && is_unwritable(*c)) {
      state.replaced_noncharacter = true;
      std::string replacement;
      append_utf8(replacement, U'\uFFFD');
      text.replace(at, length, replacement);
      length = replacement.size();
    }
    at += length;
  }
  return text;
}

nlohmann::json to_json(const YAML::Node& node, Conversion& state, std::size_t depth) {
  if (!state.budget.enter(depth)) throw TooLarge();
  if (node.Tag() != "?" && node.Tag() != "!" && !node.Tag().empty()) state.tagged = true;
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& member : node) {
        std::string key = utf8_text(member.first.as<std::string>(), state);
        if (object.contains(key)) state.repeated_key = true;
        object[key] = to_json(member.second, state, depth + 1);
      }
      return object;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& item : node) array.push_back(to_json(item, state, depth + 1));
      return array;
    }
    case YAML::NodeType::Scalar: {
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return utf8_text(node.Scalar(), state);
      const std::string text = utf8_text(node.Scalar(), state);
      nlohmann::json value = plain_scalar_json(text);
      if (value.is_number() && written_number(value) != text) state.reformatted_number = true;
      return value;
    }
    default:
      return nullptr;
  }
}

std::optional<nlohmann::json> read_yaml(std::string_view yaml, Conversion& state) {
  if (yaml.size() > kMaxFrontMatterBytes) return std::nullopt;
  // YAML is Unicode text without U+0000: bytes that are not UTF-8 would reach the value's strings, and
  // NULs make the parser take the text for UTF-16 or UTF-32 and read other characters than were written.
  if (!is_valid_utf8(yaml) || yaml.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    return to_json(load_single_yaml_document(std::string(yaml)), state, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The emitter may write a text holding control characters (a CR, say) plain, where reading drops or
// folds them; double quotes escape them.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

void emit(YAML::Emitter& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, member] : value.items()) {
        // An implicit key may be at most 1024 characters as written, escapes included (up to ten for one
        // byte), so a long one is written as an explicit "? key".
        if (key.size() > 100) out << YAML::LongKey;
        out << YAML::Key;
        // A key at the start of a line that begins like a document marker would end the front matter.
        if (has_control_character(key) || key.starts_with("---") || key.starts_with("...")) out << YAML::DoubleQuoted;
        out << key << YAML::Value;
        emit(out, member);
      }
      out << YAML::EndMap;
      return;
    case nlohmann::json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item);
      out << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // A text that would come back as a number, a boolean or null is written quoted, and so is one that
      // begins like a document marker, which a plain scalar at the top would read as.
      if (has_control_character(text) || text.starts_with("---") || text.starts_with("...") ||
          plain_scalar_json(text) != value) {
        out << YAML::DoubleQuoted << text;
      } else {
        out << text;
      }
      return;
    }
    case nlohmann::json::value_t::boolean:
      out << value.get<bool>();
      return;
    case nlohmann::json::value_t::number_integer:
      out << value.get<std::int64_t>();
      return;
    case nlohmann::json::value_t::number_unsigned:
      out << value.get<std::uint64_t>();
      return;
    case nlohmann::json::value_t::number_float:
      out << number_text(value.get<double>());
      return;
    default:
      out << YAML::Null;
      return;
  }
}

// ---- Stopping ----

// Thrown inside a parse when its stop is requested; caught where the parse began.
struct Stopped {};

// Looks at the stop once in so many steps: often enough that a page of megabytes ends in moments.
class StopCheck {
 public:
  explicit StopCheck(const std::stop_token* stop) : stop_(stop) {}
  void step() {
    if (stop_ && ++steps_ % 1024 == 0 && stop_->stop_requested()) throw Stopped{};
  }

 private:
  const std::stop_token* stop_;
  std::size_t steps_ = 0;
};

// ---- Lines and code fences ----

// Calls `fn(line, start)` for each line outside code fences: the text without its line feed (and a
// carriage return before it) and the byte position it starts at.
template <class F>
void for_each_unfenced_line(std::string_view body, F&& fn, StopCheck* check = nullptr) {
  bool fenced = false;
  std::size_t at = 0;
  while (at < body.size()) {
    if (check) check->step();
    std::size_t end = body.find('\n', at);
    std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view line = body.substr(at, (end == std::string_view::npos ? body.size() : end) - at);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view lead = trim_unicode_space(line);
    // trim_unicode_space also trims the end; only the leading white space matters for the markers.
    lead = line.substr(static_cast<std::size_t>(lead.data() - line.data()));
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      fenced = !fenced;
    } else if (!fenced) {
      fn(line, at);
    }
    at = next;
  }
}

std::string_view trim(std::string_view text) { return trim_unicode_space(text); }

locale_t utf8_locale() {
  // Made once and never changed: an immutable cache of the system's locale.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  locale_t locale = utf8_locale();
  return locale && iswalpha_l(static_cast<wint_t>(c), locale);
}
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_alphabetic(c) || (c >= '0' && c <= '9');
  locale_t locale = utf8_locale();
  return locale && iswalnum_l(static_cast<wint_t>(c), locale);
}

// The character at `at` (a malformed byte as itself) and its length.
char32_t char_at(std::string_view text, std::size_t at, std::size_t& length) {
  length = 1;
  if (auto c = decode_utf8_at(text, at, length)) return *c;
  length = 1;
  return static_cast<unsigned char>(text[at]);
}

void add_tags_of_line(std::string_view line, std::set<std::string>& tags) {
  bool after_space = true;  // the start of the line counts as white space before it
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t length = 1;
    char32_t c = char_at(line, at, length);
    if (c == '#' && after_space && at + 1 < line.size()) {
      std::size_t next_length = 1;
      char32_t next = char_at(line, at + 1, next_length);
      if (is_alphabetic(next) || next == '_') {
        std::size_t end = at + 1;
        bool alphabetic = false;
        while (end < line.size()) {
          std::size_t tag_length = 1;
          char32_t t = char_at(line, end, tag_length);
          if (!is_alphanumeric(t) && t != '-' && t != '/' && t != '_') break;
          alphabetic = alphabetic || is_alphabetic(t);
          end += tag_length;
        }
        if (alphabetic) tags.emplace(line.substr(at + 1, end - at - 1));
        at = end;
        after_space = false;
        continue;
      }
    }
    after_space = is_unicode_white_space(c);
    at += length;
  }
}

// Any "#" at a line's start or after white space: a comment, or (rarely) text that looks like one.
bool may_hold_comment(std::string_view yaml) {
  for (std::size_t at = yaml.find('#'); at != std::string_view::npos; at = yaml.find('#', at + 1)) {
    if (at == 0 || yaml[at - 1] == ' ' || yaml[at - 1] == '\t' || yaml[at - 1] == '\n') return true;
  }
  return false;
}

}  // namespace page_impl

using namespace page_impl;

std::optional<nlohmann::json> yaml_to_json(std::string_view yaml) {
  Conversion state;
  return read_yaml(yaml, state);
}

std::string json_to_yaml(const nlohmann::json& value) {
  try {
    YAML::Emitter out;
    emit(out, value);
    if (!out.good()) return "{}\n";
    // By its size: a text may hold U+0000, where the C string would end.
    return std::string(out.c_str(), out.size()) + "\n";
  } catch (const std::exception&) {
    return "{}\n";
  }
}

SplitPage split_front_matter(std::string_view text) {
  SplitPage whole{.body = std::string(text), .front_matter = nullptr, .block = FrontMatterBlock::none, .yaml = {}};
  std::string_view rest = text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  if (!rest.starts_with("---")) return whole;
  std::size_t opening_end = rest.find('\n');
  if (opening_end == std::string_view::npos) return whole;
  const std::size_t yaml_start = opening_end + 1;
  for (std::size_t at = yaml_start; at < rest.size();) {
    std::size_t end = rest.find('\n', at);
    std::size_t next = end == std::string_view::npos ? rest.size() : end + 1;
    if (trim_unicode_space_end(rest.substr(at, next - at)) == "---") {
      SplitPage split{.body = std::string(rest.substr(next)),
                      .front_matter = nullptr,
                      .block = FrontMatterBlock::read,
                      .yaml = std::string(rest.substr(yaml_start, at - yaml_start))};
      if (split.yaml.empty()) return split;
      if (auto value = yaml_to_json(split.yaml)) {
        split.front_matter = std::move(*value);
      } else {
        split.block = FrontMatterBlock::unreadable;
      }
      return split;
    }
    at = next;
  }
  return whole;
}

namespace page_impl {

std::size_t link_hash(const WikiLink& link) {
  std::hash<std::string_view> hash;
  std::size_t h = hash(link.target);
  // Absent and empty parts differ: "[[a#]]" is not "[[a]]".
  auto mix = [&h, &hash](const std::optional<std::string>& part) {
    h = h * 1099511628211u ^ (part ? hash(*part) + 1 : 0);
  };
  mix(link.anchor);
  mix(link.alias);
  return h;
}

// The links of a page by their place in its list, so that each is held once and a repeat costs one
// look-up. One flat table of places, not a node per link: the million small blocks of a node set would
// stay with the arena of the thread that parsed (glibc trims no other arena's top), where the table's one
// large block goes back to the system as the parse ends.
class LinkIndex {
 public:
  explicit LinkIndex(const std::vector<WikiLink>& links) : links_(links), places_(64, 0) {}

  // Whether the last link of the list is new; a repeat (which the caller drops) is not kept.
  bool add_last() {
    if (links_.size() * 2 > places_.size()) grow();
    return place(links_.size() - 1);
  }

 private:
  bool place(std::size_t index) {
    const std::size_t mask = places_.size() - 1;
    const std::size_t hash = link_hash(links_[index]);
    for (std::size_t at = (hash ^ (hash >> 29)) & mask;; at = (at + 1) & mask) {
      if (places_[at] == 0) {
        places_[at] = index + 1;
        return true;
      }
      if (links_[places_[at] - 1] == links_[index]) return false;
    }
  }
  void grow() {
    std::vector<std::size_t> old(places_.size() * 2, 0);
    old.swap(places_);
    for (std::size_t kept : old) {
      if (kept != 0) (void)place(kept - 1);
    }
  }

  const std::vector<WikiLink>& links_;
  std::vector<std::size_t> places_;  // a link's place plus one; 0 where none is
};

std::vector<WikiLink> wiki_links_of(std::string_view body, StopCheck& check) {
  std::vector<WikiLink> links;
  LinkIndex seen(links);
  for_each_unfenced_line(
      body,
      [&](std::string_view line, std::size_t) {
        std::size_t at = 0;
        while ((at = line.find("[[", at)) != std::string_view::npos) {
          check.step();
          std::size_t close = line.find("]]", at + 2);
          // No "]]" after this opening closes any later one either.
          if (close == std::string_view::npos) break;
          std::string_view inner = line.substr(at + 2, close - at - 2);
          at = close + 2;
          if (trim(inner).empty()) continue;
          WikiLink link;
          std::string_view target = inner;
          if (std::size_t bar = inner.find('|'); bar != std::string_view::npos) {
            link.alias = std::string(trim(inner.substr(bar + 1)));
            target = inner.substr(0, bar);
          }
          target = trim(target);
          if (std::size_t hash_at = target.find('#'); hash_at != std::string_view::npos) {
            link.anchor = std::string(trim(target.substr(hash_at + 1)));
            target = trim(target.substr(0, hash_at));
          }
          if (target.empty()) continue;
          link.target = std::string(target);
          links.push_back(std::move(link));
          if (!seen.add_last()) links.pop_back();
        }
      },
      &check);
  return links;
}

std::vector<std::string> body_tags_of(std::string_view body, StopCheck& check) {
  std::set<std::string> tags;
  for_each_unfenced_line(
      body, [&tags](std::string_view line, std::size_t) { add_tags_of_line(line, tags); }, &check);
  return {tags.begin(), tags.end()};
}

}  // namespace page_impl

std::vector<WikiLink> extract_wiki_links(std::string_view body) {
  StopCheck check(nullptr);
  return wiki_links_of(body, check);
}

std::vector<std::string> extract_body_tags(std::string_view body) {
  StopCheck check(nullptr);
  return body_tags_of(body, check);
}

TimelineSplit split_timeline_section(std::string_view body) {
  std::optional<std::size_t> heading;
  for_each_unfenced_line(body, [&heading](std::string_view line, std::size_t start) {
    if (heading) return;
    std::string_view text = trim_unicode_space(line);
    text = line.substr(static_cast<std::size_t>(text.data() - line.data()));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    // White space after the heading is no part of it: the standard form drops it at the body's end.
    if (trim_unicode_space(text) == "## Timeline" || text.starts_with("## Timeline ")) heading = start;
  });
  if (!heading) return {std::string(body), {}};
  std::string_view compiled = body.substr(0, *heading);
  while (!compiled.empty() && compiled.back() == '\n') compiled.remove_suffix(1);
  return {std::string(compiled), std::string(body.substr(*heading))};
}

namespace page_impl {

// The page's title and kind from its front matter, then its body's parts.
void take_front_matter(VaultPage& page, nlohmann::json front) {
  auto member_text = [&front](const char* key) -> std::optional<std::string> {
    if (!front.is_object()) return std::nullopt;
    auto it = front.find(key);
    if (it == front.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  page.title = member_text("title").value_or(title_from_slug(page.slug));
  page.kind = member_text("kind").value_or("note");
  page.frontmatter = std::move(front);
}

void merge_front_matter_tags(VaultPage& page) {
  const nlohmann::json& front = page.frontmatter;
  if (!front.is_object()) return;
  auto tags = front.find("tags");
  if (tags == front.end() || !tags->is_array()) return;
  std::set<std::string> all(page.tags.begin(), page.tags.end());
  for (const auto& tag : *tags) {
    if (tag.is_string()) all.insert(tag.get<std::string>());
  }
  page.tags.assign(all.begin(), all.end());
}

VaultPage parse_split(std::string_view slug, SplitPage split, StopCheck& check) {
  VaultPage page;
  page.slug = std::string(slug);
  take_front_matter(page, std::move(split.front_matter));
  page.links = wiki_links_of(split.body, check);
  page.tags = body_tags_of(split.body, check);
  merge_front_matter_tags(page);
  TimelineSplit parts = split_timeline_section(split.body);
  page.compiled_body = std::move(parts.compiled_body);
  page.timeline_body = std::move(parts.timeline_body);
  return page;
}

}  // namespace page_impl

VaultPage parse_vault_page(std::string_view slug, std::string_view text) {
  StopCheck check(nullptr);
  return parse_split(slug, split_front_matter(text), check);
}

std::optional<VaultPage> parse_vault_page(std::string_view slug, std::string_view text, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  StopCheck check(&stop);
  try {
    return parse_split(slug, split_front_matter(text), check);
  } catch (const Stopped&) {
    return std::nullopt;
  }
}

std::string render_page_file(const VaultPage& page) {
  nlohmann::json front = page.frontmatter.is_object() ? page.frontmatter : nlohmann::json::object();
  front["title"] = page.title;
  if (page.kind != "note") front["kind"] = page.kind;
  std::string body = database::vault::page_index_text(page.compiled_body, page.timeline_body);
  std::string text = "---\n" + json_to_yaml(front) + "---\n";
  text += trim_unicode_space_end(body);
  text += '\n';
  return text;
}

std::optional<std::string> lossless_rewrite(const VaultPage& page, std::string_view text) {
  // Line ends and byte-order marks would come back mixed with the rendered ones.
  if (text.find('\r') != std::string_view::npos || text.starts_with(kBom)) return std::nullopt;
  SplitPage split = split_front_matter(text);
  nlohmann::json expected = nlohmann::json::object();
  if (split.block != FrontMatterBlock::none) {
    if (split.block != FrontMatterBlock::read || !split.front_matter.is_object() || may_hold_comment(split.yaml)) {
      return std::nullopt;
    }
    Conversion state;
    // A noncharacter read as U+FFFD: the file keeps the character it holds.
    if (!read_yaml(split.yaml, state) || state.repeated_key || state.replaced_noncharacter ||
        state.reformatted_number || state.tagged) {
      return std::nullopt;
    }
    expected = split.front_matter;
  }
  const nlohmann::json original = expected;
  expected["title"] = page.title;
  if (page.kind != "note") expected["kind"] = page.kind;
  // A title or kind that is not a text would be replaced.
  for (const auto& [key, value] : original.items()) {
    if (expected[key] != value) return std::nullopt;
  }
  std::string rendered = render_page_file(page);
  if (rendered == text) return std::nullopt;
  SplitPage rendered_split = split_front_matter(rendered);
  VaultPage again;
  if (rendered_split.body == split.body) {
    // The same body reads as the same links, tags and sections (the front matter's tags are compared
    // with the rest of it below): only the front matter is read again.
    again = page;
    take_front_matter(again, std::move(rendered_split.front_matter));
  } else {
    again = parse_vault_page(page.slug, rendered);
  }
  auto body_of = [](const VaultPage& p) {
    return std::string(trim_unicode_space_end(database::vault::page_index_text(p.compiled_body, p.timeline_body)));
  };
  if (again.frontmatter != expected || body_of(again) != body_of(page) || again.title != page.title ||
      again.kind != page.kind || again.links != page.links || again.tags != page.tags) {
    return std::nullopt;
  }
  return rendered;
}

}  // namespace tavrin::memory::vault
