#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace encoding_test {

TEST(Hex, RoundTripsAllByteValuesInLowerCase) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(*hex_decode(text), all);
  EXPECT_EQ(*hex_decode("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(*hex_decode(""), Bytes{});
}

TEST(Hex, RefusesOddLengthAndBadDigits) {
  for (std::string_view bad : {"abc", "0g", "zz", " 00", "00 ", "0x00"}) {
    auto r = hex_decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "invalid_encoding");
  }
}

TEST(Base64, KnownVectorsRoundTrip) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(byte_view(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(to_string(*decoded), plain);
  }
  const Bytes tricky{0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64_encode(tricky), "+//+");
  EXPECT_EQ(base64url_encode(tricky), "-__-");
}

TEST(Base64, StrictDecoderRefusesMalformedText) {
  const std::string_view bad[] = {
      "Zg",        // padding required
      "Zg=",       // padding incomplete
      "Zg===",     // too much padding
      "Z===",      // too much padding
      "Zh==",      // trailing bits not zero
      "Zm9=",      // trailing bits not zero
      "Zm9v\n",    // whitespace
      "Zm 9v",     // whitespace
      "Zm9v-_==",  // URL alphabet in standard text
      "Z=g=",      // padding in the middle
      "Zm9vY",     // one leftover character
      "=",
  };
  for (auto text : bad) {
    auto r = base64_decode(text);
    EXPECT_FALSE(r) << "accepted: " << text;
    if (!r) {
      EXPECT_EQ(r.error().code(), "invalid_encoding");
    }
  }
}

TEST(Base64Url, PaddingRules) {
  const Bytes one{'f'};
  EXPECT_EQ(base64url_encode(one), "Zg");
  EXPECT_EQ(base64url_encode(one, true), "Zg==");

  struct Case {
    std::string_view text;
    Base64Padding rule;
    bool ok;
  };
  const Case cases[] = {
      {"Zg", Base64Padding::optional, true},   {"Zg==", Base64Padding::optional, true},
      {"Zg=", Base64Padding::optional, false}, {"Zg", Base64Padding::required, false},
      {"Zg==", Base64Padding::required, true}, {"Zg==", Base64Padding::forbidden, false},
      {"Zg", Base64Padding::forbidden, true},  {"Zm8+", Base64Padding::optional, false},
      {"Zm8/", Base64Padding::optional, false}, {"Zh", Base64Padding::optional, false},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text, c.rule);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << " rule " << static_cast<int>(c.rule);
    if (r) {
      EXPECT_EQ(to_string(*r), "f") << c.text;
    }
  }
}

TEST(PercentEncoding, UrlKeepsUnreservedOnly) {
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode("a b+c/d?e=f&g%h"), "a%20b%2Bc%2Fd%3Fe%3Df%26g%25h");
  EXPECT_EQ(url_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(*url_decode("a%20b+c%2fd%C3%A9"), "a b+c/d\xC3\xA9");
}

TEST(PercentEncoding, FormUsesPlusForSpace) {
  EXPECT_EQ(form_encode("a b+c~*"), "a+b%2Bc%7E*");
  EXPECT_EQ(*form_decode("a+b%2Bc%7e"), "a b+c~");
  EXPECT_EQ(form_encode({{"grant_type", "authorization_code"}, {"redirect uri", "http://127.0.0.1:1/cb?x=1"}}),
            "grant_type=authorization_code&redirect+uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb%3Fx%3D1");
  // The form for secrets writes the same text, in the one allocation its room was reserved for.
  const std::string secret = form_encode_secret({{"refresh_token", "a b/\xFF\x01~"}, {"client_id", "app_1"}});
  EXPECT_EQ(secret, form_encode({{"refresh_token", "a b/\xFF\x01~"}, {"client_id", "app_1"}}));
  EXPECT_EQ(secret, "refresh_token=a+b%2F%FF%01%7E&client_id=app_1");
  EXPECT_EQ(form_encode_secret({}), "");

  auto fields = form_decode_fields("code=a%2Bb&&state=x+y&flag&=v");
  ASSERT_TRUE(fields);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"code", "a+b"}, {"state", "x y"}, {"flag", ""}, {"", "v"}};
  EXPECT_EQ(*fields, expected);
}

TEST(PercentEncoding, RefusesMalformedEscapes) {
  for (std::string_view bad : {"%", "%2", "a%zz", "%%41", "abc%4"}) {
    EXPECT_FALSE(url_decode(bad)) << bad;
    EXPECT_FALSE(form_decode(bad)) << bad;
  }
  EXPECT_FALSE(form_decode_fields("a=%G0"));
}

TEST(PercentEncoding, LenientDecodingKeepsWhatItCannotRead) {
  auto expect = [](std::string_view text, std::string_view url, std::string_view form) {
    EXPECT_EQ(url_decode_lenient(text), url) << text;
    EXPECT_EQ(form_decode_lenient(text), form) << text;
  };
  expect("a%20b+c", "a b+c", "a b c");
  expect("%", "%", "%");
  expect("abc%4", "abc%4", "abc%4");
  expect("%%41", "%A", "%A");  // the first '%' stays; the escape after it still reads
  expect("a%zz%2b", "a%zz+", "a%zz+");
  expect("%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac");
}

}  // namespace encoding_test
}  // namespace
}  // namespace tavrin
