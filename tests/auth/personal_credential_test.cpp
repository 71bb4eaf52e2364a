// The stored personal credential record, its account user record and the session answer: the exact
// compact form written, every shape a reader must accept, and every shape it must refuse.
#include "auth/personal_credential.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::auth::personal {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kKey = R"({"material":{"Software":"doc"},"public_xy":"xy"})";
constexpr const char* kSession = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";

std::string cloud(const std::string& extra = "", const std::string& session = kSession) {
  return std::string(R"({"key":)") + kKey + R"(,"session_id":")" + session +
         R"(","refresh_token":"r","revocation_handle":"h","rotation_pending":false)" + extra + "}";
}

TEST(UserRecord, ReadsTolerantlyAndWritesCanonically) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: the read fails
  };
  const Case cases[] = {
      {R"({"id":"u"})", R"({"id":"u","email":"","name":""})"},
      {R"({"ID":"u","Email":"e@x","Provider":"google"})", R"({"id":"u","email":"e@x","provider":"google","name":""})"},
      {R"({"id":"u","email":null,"name":5,"picture":7,"NAME":"x","email_verified":"true","locale":""})",
       R"({"id":"u","email":"","name":"","locale":""})"},
      {R"({"id":"u","email_verified":false,"profile_field_sources":{"b":"1","a":"2"}})",
       R"({"id":"u","email":"","name":"","email_verified":false,"profile_field_sources":{"a":"2","b":"1"}})"},
      {R"({"id":"u","profile_field_sources":{"a":"x","b":1}})", R"({"id":"u","email":"","name":""})"},
      {R"({"id":"u","name":{"n":[1,2]}})", R"({"id":"u","email":"","name":""})"},
      {R"(["u","e","p","n"])", R"({"id":"u","email":"e","provider":"p","name":"n"})"},
      {R"({"id":"u","ID":"v"})", nullptr},
      {R"({"id":"u","email":"a","Email":"b"})", nullptr},
      {R"({"id":null})", nullptr},
      {R"({"email":"e"})", nullptr},
      {R"({"id":"u","email":3})", nullptr},
      {R"([])", nullptr},
      {R"(["u",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])", nullptr},
      {R"("u")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto user = read_user_json(Json::parse(c.text));
    ASSERT_EQ(user.has_value(), c.written != nullptr);
    if (!user) continue;
    Json out;
    write_user_json(*user, out);
    EXPECT_EQ(out.dump(), c.written);
    EXPECT_EQ(read_user_json(out).value(), *user);
  }
}

TEST(UserRecord, WritesEveryFieldInDeclarationOrder) {
  User user{.id = "u", .email = "e", .provider = "p", .name = "n", .picture = "pic", .first_name = "f",
            .last_name = "l", .workspace_domain = "w", .locale = "de", .email_verified = true,
            .email_verified_checked_at = "c", .profile_source = "s", .profile_updated_at = "t1",
            .profile_last_synced_at = "t2", .profile_field_sources = {{"name", "idp"}}};
  Json out;
  write_user_json(user, out);
  EXPECT_EQ(out.dump(),
            R"({"id":"u","email":"e","provider":"p","name":"n","picture":"pic","first_name":"f","last_name":"l",)"
            R"("workspace_domain":"w","locale":"de","email_verified":true,"email_verified_checked_at":"c",)"
            R"("profile_source":"s","profile_updated_at":"t1","profile_last_synced_at":"t2",)"
            R"("profile_field_sources":{"name":"idp"}})");
}

TEST(StoredCredential, ReadsEveryAcceptedShapeAndWritesTheCompactForm) {
  const std::string user = R"({"id":"u","email":"","name":""})";
  const std::string enrolled = R"({"user":)" + user + R"(,"verified_at":5,"cloud":)" + cloud(R"(,"key_lost":false)") + "}";
  struct Case {
    std::string text;
    std::optional<std::string> written;  // none: the read fails
  };
  const std::vector<Case> cases = {
      {R"({"user":{"id":"u"},"verified_at":0})", R"({"user":)" + user + R"(,"verified_at":0})"},
      {R"({"user":{"id":"u"},"verified_at":0,"cloud":null})", R"({"user":)" + user + R"(,"verified_at":0})"},
      {R"(  {"cloud":)" + cloud() + R"(,"verified_at":5,"user":{"id":"u"},"x":{}}  )", enrolled},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":)" + cloud(R"(,"extra":1)", "{6F9619FF-8B86-4D01-B42D-00CF4FC964FF}") + "}",
       enrolled},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":)" + cloud("", "6f9619ff8b864d01b42d00cf4fc964ff") + "}", enrolled},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":)" + cloud("", "urn:uuid:6f9619ff-8b86-4d01-b42d-00cf4fc964ff") + "}",
       enrolled},
      {R"([{"id":"u"},5,[)" + std::string(kKey) + R"(,")" + kSession + R"(","r","h",false]])", enrolled},
      {R"([{"id":"u"},5,[)" + std::string(kKey) + R"(,")" + kSession + R"(","r","h",false,true]])",
       R"({"user":)" + user + R"(,"verified_at":5,"cloud":)" + cloud(R"(,"key_lost":true)") + "}"},
      {R"([{"id":"u"},5])", R"({"user":)" + user + R"(,"verified_at":5})"},
      {R"({"user":{"id":"u"},"verified_at":18446744073709551615})",
       R"({"user":)" + user + R"(,"verified_at":18446744073709551615})"},
      // Inside the user record an unknown key may repeat, and in its field sources the last value wins.
      {R"({"user":{"id":"u","x":1,"x":{"y":2,"y":3},"profile_field_sources":{"a":"1","a":"2"}},"verified_at":0})",
       R"({"user":{"id":"u","email":"","name":"","profile_field_sources":{"a":"2"}},"verified_at":0})"},
      {R"([{"id":"u","x":1,"x":2},0])", R"({"user":)" + user + R"(,"verified_at":0})"},
      // Refused.
      {R"({"user":{"id":"u"},"verified_at":-1})", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":1.5})", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":1e9})", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":"5"})", std::nullopt},
      {R"({"user":{"id":"u"}})", std::nullopt},
      {R"({"verified_at":5})", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5,"verified_at":6})", std::nullopt},
      {R"({"user":{"id":"u","id":"v"},"verified_at":5})", std::nullopt},
      {R"({"user":{"id":"u","name":"a","name":"b"},"verified_at":5})", std::nullopt},
      {R"({"user":{"id":"u"},"user":{"id":"u"},"verified_at":5})", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":)" + cloud(R"(,"key_lost":false,"key_lost":true)") + "}",
       std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":)" + cloud() + R"(,"cloud":null})", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":{"key":{}}})", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":)" + cloud("", "not-a-uuid") + "}", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":{"key":)" + std::string(kKey) + R"(,"session_id":")" + kSession +
           R"(","refresh_token":"r","revocation_handle":"h"}})",
       std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5,"cloud":)" + cloud(R"(,"key_lost":null)") + "}", std::nullopt},
      {R"({"user":{"id":"u"},"verified_at":5} x)", std::nullopt},
      {R"([{"id":"u"}])", std::nullopt},
      {R"([{"id":"u"},5,null,4])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_stored_credential(c.text);
    ASSERT_EQ(read.has_value(), c.written.has_value()) << (read ? "" : read.error().what());
    if (!read) {
      EXPECT_EQ(read.error().what().find("\"r\""), std::string::npos);
      continue;
    }
    auto written = serialize_personal_credential(*read);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *c.written);
  }
}

TEST(SessionTokens, ReadsTheAnswerAndRefusesMistypedMembers) {
  const std::string base = R"("access_token":"a","refresh_token":"r","token_type":"DPoP","expires_in":900,)"
                           R"("expires_at":1700000000,"session_id":")" + std::string(kSession) +
                           R"(","user_id":"0F8FAD5B-D9CB-469F-A165-70867728950E")";
  auto tokens = parse_session_tokens("{" + base + "}");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, "a");
  EXPECT_EQ(tokens->expires_in, 900u);
  EXPECT_EQ(tokens->user_id.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_FALSE(tokens->revocation_handle);
  EXPECT_FALSE(parse_session_tokens("{" + base + R"(,"revocation_handle":null})")->revocation_handle);
  EXPECT_EQ(parse_session_tokens("{" + base + R"(,"revocation_handle":"h"})")->revocation_handle, "h");
  for (const std::string& bad : {std::string(R"({"access_token":"a"})"), "{" + base + R"(,"expires_in":"5"})",
                                 "[" + base + "]", "{" + base + R"(,"revocation_handle":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_session_tokens(bad));
  }
  std::string text = "{" + base + "}";
  text.replace(text.find("\"expires_in\":900"), 16, R"("expires_in":"900")");
  EXPECT_FALSE(parse_session_tokens(text));
}

}  // namespace
}  // namespace tavrin::auth::personal
