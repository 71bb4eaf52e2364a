#include "models/routing/request_json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;

// Far under the general parser's limit: a deeper body is rare, and the general parser's error is the one to give.
constexpr int kScanDepth = 64;
// Nineteen digits may overflow 64 bits; such numbers are the general parser's.
constexpr std::size_t kScanDigits = 18;

class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  std::optional<json> whole() {
    json value;
    if (!read_value(value, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool read_value(json& out, int depth) {
    skip_space();
    if (pos_ == text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return read_integer(out);
    }
  }

  bool read_object(json& out, int depth) {
    if (depth > kScanDepth) return false;
    ++pos_;
    out = json::object();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != '"') return false;
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      // A repeated key keeps the last value, as the general parser has it; that is its to do.
      auto [slot, added] = out.get_ref<json::object_t&>().try_emplace(std::move(key));
      if (!added) return false;
      if (!read_value(slot->second, depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool read_array(json& out, int depth) {
    if (depth > kScanDepth) return false;
    ++pos_;
    out = json::array();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    auto& elements = out.get_ref<json::array_t&>();
    for (;;) {
      if (!read_value(elements.emplace_back(), depth)) return false;
      skip_space();
      if (pos_ == text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // A text whose bytes are UTF-8 and whose escapes are the short ones; a \u escape is the general parser's.
  bool read_string(std::string& out) {
    ++pos_;
    bool wide = false;  // holds bytes past ASCII, checked once at the end
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        wide = wide || b >= 0x80;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (pos_ == text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
      if (text_[pos_] == '"') {
        ++pos_;
        return !wide || is_valid_utf8(out);
      }
      if (pos_ + 1 == text_.size()) return false;
      char decoded = 0;
      switch (text_[pos_ + 1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;
      }
      out += decoded;
      pos_ += 2;
    }
  }

  // A whole number as the general parser stores it: unsigned when not negative. Fractions, exponents, a
  // negative zero and long numbers are its to read.
  bool read_integer(json& out) {
    const bool negative = text_[pos_] == '-';
    std::size_t at = pos_ + (negative ? 1 : 0);
    const std::size_t first = at;
    while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') ++at;
    const std::size_t digits = at - first;
    if (digits == 0 || digits > kScanDigits) return false;
    if (text_[first] == '0' && (digits > 1 || negative)) return false;
    if (at < text_.size() && (text_[at] == '.' || text_[at] == 'e' || text_[at] == 'E')) return false;
    std::uint64_t value = 0;
    for (std::size_t i = first; i < at; ++i) value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
    if (negative) {
      out = -static_cast<std::int64_t>(value);
    } else {
      out = value;
    }
    pos_ = at;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<json> read_plain_json(std::string_view text) { return Scan(text).whole(); }

Result<json> parse_request_json(std::string_view text) {
  if (std::optional<json> plain = read_plain_json(text)) return std::move(*plain);
  return parse_json(text);
}

}  // namespace tavrin::models::routing
