#include "core/charset.hpp"

#include <array>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "core/text.hpp"

namespace tavrin {
namespace {

std::string lower_trimmed(std::string_view label) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  std::string out(label);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The labels of the Encoding Standard that mail uses, by encoding; ICU knows each encoding's name.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"unicode-1-1-utf-8", "utf-8"}, {"utf-8", "utf-8"}, {"utf8", "utf-8"}, {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"iso-8859-2", "iso-8859-2"}, {"latin2", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"iso8859-2", "iso-8859-2"},
    {"iso-8859-15", "iso-8859-15"}, {"latin9", "iso-8859-15"}, {"l9", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"windows-1250", "windows-1250"}, {"cp1250", "windows-1250"}, {"windows-1251", "windows-1251"},
    {"cp1251", "windows-1251"}, {"koi8-r", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-u", "koi8-u"},
    {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"}, {"windows-31j", "shift_jis"}, {"x-sjis", "shift_jis"},
    {"euc-jp", "euc-jp"}, {"iso-2022-jp", "iso-2022-jp"}, {"euc-kr", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"},
    {"gbk", "gbk"}, {"gb2312", "gbk"}, {"gb18030", "gb18030"}, {"big5", "big5"},
    {"utf-16", "utf-16le"}, {"utf-16le", "utf-16le"}, {"utf-16be", "utf-16be"},
};

// Every unreadable sequence becomes one U+FFFD, whatever the converter's own substitute is.
void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                          UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement[] = {0xFFFD};
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, error);
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::optional<std::string> convert(ByteView bytes, const std::string& encoding) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(encoding.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return std::nullopt;
  ucnv_setToUCallBack(converter, replacement_callback, nullptr, nullptr, nullptr, &status);
  std::u16string out(bytes.size() * 2 + 16, u'\0');
  UChar* target = reinterpret_cast<UChar*>(out.data());
  const char* source = reinterpret_cast<const char*>(bytes.data());
  ucnv_toUnicode(converter, &target, target + out.size(), &source, source + bytes.size(), nullptr, true, &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(out.data())));
  return utf16_to_utf8(out);
}

}  // namespace

std::optional<std::string> whatwg_encoding_name(std::string_view label) {
  const std::string key = lower_trimmed(label);
  for (const auto& [name, encoding] : kLabels) {
    if (name == key) return std::string(encoding);
  }
  return std::nullopt;
}

std::string decode_charset_text(ByteView bytes, std::optional<std::string_view> label) {
  std::string encoding = label ? whatwg_encoding_name(*label).value_or("utf-8") : "utf-8";
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    encoding = "utf-8";
    bytes = bytes.subspan(3);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    encoding = "utf-16le";
    bytes = bytes.subspan(2);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    encoding = "utf-16be";
    bytes = bytes.subspan(2);
  }
  if (auto text = convert(bytes, encoding)) return std::move(*text);
  return convert(bytes, "utf-8").value_or(std::string());
}

}  // namespace tavrin
