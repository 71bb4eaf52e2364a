#include "database/storage/sealed_value.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/wire/base64.hpp"
#include "platform/data_protection.hpp"
#include "storage_test_support.hpp"

namespace tavrin::database::storage {
namespace sealed_value_test {

using testing::StorageTest;
using SealedValueTest = StorageTest;

constexpr std::string_view kKeyId = "0f8fad5b-d9cb-469f-a165-70867728950e";

CredentialKeyRef key_for(std::string_view id) {
  auto key = credential_key_from_id(id);
  EXPECT_TRUE(key) << id;
  return key ? *key : unavailable_credential_key();
}

TEST_F(SealedValueTest, OpensOnlyUnderItsKeyIdAndName) {
  auto key = key_for(kKeyId);
  auto sealed = seal_value(*key, "auth.tavrin", "token-123");
  ASSERT_TRUE(sealed) << sealed.error().what();
  EXPECT_TRUE(sealed->starts_with("tavrin-secret:v1:"));
  EXPECT_EQ(open_value(*key, "auth.tavrin", *sealed).value(), "token-123");

  auto other_key = key_for("1f8fad5b-d9cb-469f-a165-70867728950e");
  // The same UUID in another spelling is another key id.
  auto same_uuid_no_hyphens = key_for("0f8fad5bd9cb469fa16570867728950e");
  for (const auto& [key_used, name] : std::vector<std::pair<CredentialKeyRef, std::string>>{
           {key, "auth.other"}, {other_key, "auth.tavrin"}, {same_uuid_no_hyphens, "auth.tavrin"}}) {
    auto opened = open_value(*key_used, name, *sealed);
    ASSERT_FALSE(opened) << key_used->key_id << " " << name;
    EXPECT_TRUE(is_unreadable(opened.error())) << opened.error().what();
  }
}

TEST_F(SealedValueTest, MalformedTextsAreUnreadable) {
  auto key = key_for(kKeyId);
  std::string sealed = seal_value(*key, "n", "value").value();
  std::string body = sealed.substr(kSealedValuePrefix.size());
  ASSERT_TRUE(body.ends_with("=")) << "the test needs a padded encoding";
  std::string unpadded = body.substr(0, body.find('='));
  for (const std::string& text : {std::string("tavrin-secret:v2:") + body, std::string("TAVRIN-SECRET:V1:") + body,
                                  std::string("value"), std::string("tavrin-secret:v1"),
                                  std::string(kSealedValuePrefix) + unpadded,
                                  std::string(kSealedValuePrefix) + body + "=",
                                  std::string(kSealedValuePrefix) + "!!!!"}) {
    auto opened = open_value(*key, "n", text);
    ASSERT_FALSE(opened) << text;
    EXPECT_EQ(opened.error().what(), kUnreadableText) << text;
  }
}

TEST_F(SealedValueTest, KeyKindsAndKeyIds) {
  auto locked = seal_value(*locked_credential_key(), "n", "v");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(is_unreadable(locked.error()));
  auto unavailable = open_value(*unavailable_credential_key(), "n", "tavrin-secret:v1:AAAA");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().what(), kStorageUnavailableText);

  for (std::string_view id : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                              "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto key = credential_key_from_id(id);
    ASSERT_TRUE(key) << id;
    EXPECT_EQ((*key)->key_id, id);  // kept exactly as given
  }
  for (std::string_view id : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e\n",
                              "0f8fad5bxd9cb-469f-a165-70867728950e", "not a uuid"}) {
    auto key = credential_key_from_id(id);
    ASSERT_FALSE(key) << id;
    EXPECT_TRUE(is_unreadable(key.error()));
  }

  auto fresh = new_key_id().value();
  ASSERT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(std::string("89ab").find(fresh[19]), std::string::npos);
  EXPECT_EQ(fresh, [&] { std::string l = fresh; for (char& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
  EXPECT_NE(fresh, new_key_id().value());
}

TEST_F(SealedValueTest, AnUnusableKeyStoreIsUnavailableNotUnreadable) {
  auto key = key_for(kKeyId);
  std::string sealed = seal_value(*key, "n", "v").value();
  auto key_path = platform::data_protection_key_path().value();
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);  // a key open to others is never used
  // The storage-unavailable text, with what is wrong with the key file as its cause.
  const std::string cause = "the key file " + key_path.string() + " is refused (permissions 644";
  auto opened = open_value(*key, "n", sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), kStorageUnavailableCode);
  EXPECT_TRUE(opened.error().what().starts_with(kStorageUnavailableText)) << opened.error().what();
  EXPECT_NE(opened.error().what().find(cause), std::string::npos) << opened.error().what();
  auto resealed = seal_value(*key, "n", "v");
  ASSERT_FALSE(resealed);
  EXPECT_TRUE(resealed.error().what().starts_with(kStorageUnavailableText)) << resealed.error().what();
  EXPECT_NE(resealed.error().what().find(cause), std::string::npos) << resealed.error().what();
}

// The two stand-in kinds answer from the kind alone: with a refused key file in place, a call that reached the
// key store would carry that refusal as its cause.
TEST_F(SealedValueTest, LockedAndUnavailableKeysNeverReachTheKeyStore) {
  auto key = key_for(kKeyId);
  std::string sealed = seal_value(*key, "n", "v").value();
  auto key_path = platform::data_protection_key_path().value();
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  const Bytes raw = base64_decode(std::string_view(sealed).substr(kSealedValuePrefix.size())).value();
  struct Case {
    const char* name;
    CredentialKeyRef key;
    std::string_view text;
  };
  for (const Case& c : {Case{"locked", locked_credential_key(), kUnreadableText},
                        Case{"unavailable", unavailable_credential_key(), kStorageUnavailableText}}) {
    std::vector<Error> errors;
    if (auto r = seal_value(*c.key, "n", "v"); !r) errors.push_back(r.error());
    if (auto r = open_value(*c.key, "n", sealed); !r) errors.push_back(r.error());
    if (auto r = seal_bytes(*c.key, "n", byte_view(std::string_view("v"))); !r) errors.push_back(r.error());
    if (auto r = open_bytes(*c.key, "n", raw); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 4u) << c.name;
    for (const Error& error : errors) EXPECT_EQ(error.what(), c.text) << c.name;
  }
}

}  // namespace sealed_value_test
}  // namespace tavrin::database::storage
