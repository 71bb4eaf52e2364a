#include "core/encoding.hpp"

#include <array>

#include <fmt/format.h>

namespace tavrin {
namespace {
namespace encoding_impl {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view kInvalidEncoding = "invalid_encoding";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr DecodeTable kStdTable = make_table(kBase64Std);
constexpr DecodeTable kUrlTable = make_table(kBase64Url);

std::string base64_encode_with(ByteView data, const char* alphabet, bool padded) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

Result<Bytes> base64_decode_with(std::string_view text, const DecodeTable& table, Base64Padding padding,
                                 std::string_view kind) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("invalid {}: {}", kind, why), std::string(kInvalidEncoding));
  };
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return bad("too much padding");
  if (pad > 0 && padding == Base64Padding::forbidden) return bad("padding not allowed");
  if (pad > 0 && text.size() % 4 != 0) return bad("padding does not complete a quantum");
  if (pad == 0 && padding == Base64Padding::required && text.size() % 4 != 0) return bad("missing padding");
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return bad("truncated input");

  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) return bad(fmt::format("unexpected character at offset {}", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or two different texts would decode to the same bytes.
  if (acc != 0) return bad("non-zero trailing bits");
  return out;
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

Result<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return fail(fmt::format("invalid percent-encoding: malformed escape at offset {}", i),
                    std::string(kInvalidEncoding));
      }
      out += static_cast<char>((hi << 4) | lo);
      i += 2;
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

std::string base64_encode(ByteView data) { return base64_encode_with(data, kBase64Std, true); }

Result<Bytes> base64_decode(std::string_view text) {
  return base64_decode_with(text, kStdTable, Base64Padding::required, "base64");
}

std::string base64url_encode(ByteView data, bool padded) { return base64_encode_with(data, kBase64Url, padded); }

Result<Bytes> base64url_decode(std::string_view text, Base64Padding padding) {
  return base64_decode_with(text, kUrlTable, padding, "base64url");
}

std::string url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_url_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

Result<std::string> url_decode(std::string_view text) { return percent_decode(text, false); }

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_form_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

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

Result<std::string> form_decode(std::string_view text) { return percent_decode(text, true); }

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
