#include "integrations/google/tokens.hpp"

#include <gtest/gtest.h>

namespace tavrin::integrations::google {
namespace {

constexpr std::string_view kStored =
    R"({"refresh_token":"1//r","access_token":"ya29.a","expires_at":1767225600,"email":"me@example.com",)"
    R"("client_id":"cid.apps","client_secret":"sec","granted_scopes":"openid email"})";

TEST(GoogleToken, ReadsTheStoredMembersInAnyOrderAndIgnoresOthers) {
  auto token = read_google_token_json(kStored);
  ASSERT_TRUE(token) << token.error().what();
  EXPECT_EQ(*token, (GoogleToken{"1//r", "ya29.a", 1767225600, "me@example.com", "cid.apps", "sec", "openid email"}));

  auto reordered = read_google_token_json(
      R"({"email":"e","client_secret":"s","extra":{"x":[1]},"expires_at":18446744073709551615,)"
      R"("client_id":"c","access_token":"a","refresh_token":"r","granted_scopes":null})");
  ASSERT_TRUE(reordered) << reordered.error().what();
  EXPECT_EQ(reordered->expires_at, 18446744073709551615u);
  EXPECT_FALSE(reordered->granted_scopes);
}

TEST(GoogleToken, RefusesMissingMistypedAndRepeatedMembers) {
  auto without = [](std::string_view member) {
    std::string text(kStored);
    auto at = text.find("\"" + std::string(member) + "\"");
    auto end = text.find_first_of(",}", text.find(':', at));
    text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text;
  };
  auto with = [](std::string_view member, std::string_view value) {
    std::string text(kStored);
    auto at = text.find(':', text.find("\"" + std::string(member) + "\""));
    auto end = text.find_first_of(",}", at);
    return text.replace(at + 1, end - at - 1, value);
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {without("email"), "missing field `email`"},
      {without("refresh_token"), "missing field `refresh_token`"},
      // The error texts reach logs and the status: they name a value's kind, never the value.
      {with("expires_at", "-1"), "invalid value: integer, expected u64"},
      {with("expires_at", "1.5"), "invalid type: floating point, expected u64"},
      {with("expires_at", "\"ya29.soon\""), "invalid type: string, expected u64"},
      {with("client_id", "7"), "invalid type: integer, expected a string"},
      {with("access_token", "true"), "invalid type: boolean, expected a string"},
      {with("granted_scopes", "[]"), "invalid type: sequence, expected a string"},
      {"[]", "invalid type: sequence, expected struct GoogleToken"},
      {"null", "invalid type: null, expected struct GoogleToken"},
      {"\"1//refresh-secret\"", "invalid type: string, expected struct GoogleToken"},
      {"{\"email\":\"a\",", "Google token JSON is malformed"},
  };
  for (const auto& c : cases) {
    auto token = read_google_token_json(c.text);
    ASSERT_FALSE(token) << c.text;
    EXPECT_EQ(token.error().what(), c.error) << c.text;
  }
  auto repeated = read_google_token_json(std::string(kStored).replace(1, 0, R"("email":"x",)"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().code(), "json_duplicate_key");
}

}  // namespace
}  // namespace tavrin::integrations::google
