#include "core/encoding.hpp"

#include <fmt/format.h>

namespace tavrin {
namespace {
namespace encoding_impl {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr std::string_view kInvalidEncoding = "invalid_encoding";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_url_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_form_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_escape(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

// `form`: the form encoding's unreserved set, and a space as '+'.
void append_percent_encoded(std::string& out, std::string_view text, bool form) {
  for (unsigned char c : text) {
    if (form ? is_form_unreserved(c) : is_url_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      append_escape(out, c);
    }
  }
}

std::string percent_encode(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text, form);
  return out;
}

// `keep_malformed`: a '%' without two hex digits after it stays as it is, where otherwise it is refused.
Result<std::string> percent_decode(std::string_view text, bool plus_is_space, bool keep_malformed = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if ((hi < 0 || lo < 0) && keep_malformed) {
        out += c;
      } else if (hi < 0 || lo < 0) {
        return fail(fmt::format("invalid percent-encoding: malformed escape at offset {}", i),
                    std::string(kInvalidEncoding));
      } else {
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
      }
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace encoding_impl
}  // namespace

using namespace encoding_impl;

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHexLower[b >> 4];
    out += kHexLower[b & 15];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex: odd length", std::string(kInvalidEncoding));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return fail(fmt::format("invalid hex: bad digit at offset {}", hi < 0 ? i : i + 1),
                  std::string(kInvalidEncoding));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string url_encode(std::string_view text) { return percent_encode(text, false); }

Result<std::string> url_decode(std::string_view text) { return percent_decode(text, false); }

std::string url_decode_lenient(std::string_view text) { return *percent_decode(text, false, true); }

std::string form_encode(std::string_view text) { return percent_encode(text, true); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string form_encode_secret(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // Room for every byte escaped, so that the text never moves and leaves no copy behind; no other copy is made.
  std::size_t most = 0;
  for (const auto& [name, value] : fields) most += 3 * (name.size() + value.size()) + 2;
  std::string out;
  out.reserve(most);
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    append_percent_encoded(out, name, true);
    out += '=';
    append_percent_encoded(out, value, true);
  }
  return out;
}

Result<std::string> form_decode(std::string_view text) { return percent_decode(text, true); }

std::string form_decode_lenient(std::string_view text) { return *percent_decode(text, true, true); }

Result<std::vector<std::pair<std::string, std::string>>> form_decode_fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (field.empty()) continue;
    std::size_t eq = field.find('=');
    TAVRIN_ASSIGN_OR_RETURN(std::string name, form_decode(field.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      TAVRIN_ASSIGN_OR_RETURN(value, form_decode(field.substr(eq + 1)));
    }
    fields.emplace_back(std::move(name), std::move(value));
  }
  return fields;
}

}  // namespace tavrin
