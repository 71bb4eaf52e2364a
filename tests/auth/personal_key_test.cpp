// The device signing key: software keys in their exact PKCS#8 form, platform keys through a fake key
// store (fallbacks, failure texts and types, pending entries, freed handles), signing and deletion,
// and the key-store failure events.
#include "auth/personal/key.hpp"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/dpop/proof.hpp"
#include "auth/personal/retirement.hpp"
#include "auth/support/fake_key_store.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/storage_test_support.hpp"

namespace tavrin::auth::personal {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeyStore;
using testing::RecordedKeyStoreEvents;

constexpr std::uint32_t kLockout = 0x80280921;

class DeviceKeyTest : public database::testing::StorageTest {
 protected:
  DeviceKeyTest() : store_(std::make_shared<FakeKeyStore>()) {}

  // From here on the operations go to the fake store instead of the platform's.
  FakeKeyStore& use_fake_store() {
    in_use_ = store_;
    return *store_;
  }
  PlatformKeyStore& key_store() const { return in_use_ ? *in_use_ : platform_key_store(); }
  fs::path pending_dir() const { return data_root() / "pending-personal-keys"; }
  std::vector<std::string> pending_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pending_dir(), ec)) names.push_back(entry.path().filename());
    return names;
  }
  nlohmann::json pending_entry(const std::string& name) const {
    auto read = database::storage::read_sealed_file_if_present(pending_dir() / name);
    EXPECT_TRUE(read && *read);
    if (!read || !*read) return nullptr;
    return nlohmann::json::parse((*read)->as_string_view());
  }

  Result<std::array<std::uint8_t, 64>> sign(const Key& key, std::string_view message,
                                            std::shared_ptr<const AuthAnalytics> reports_to = {}) const {
    auto shared = std::make_shared<const Key>(key);
    TAVRIN_ASSIGN_OR_RETURN(auto signer, dpop::dpop_signer_from_key(std::move(shared), in_use_, std::move(reports_to)));
    return sign_with_device_key(signer, byte_view(message));
  }

  std::shared_ptr<FakeKeyStore> store_;
  std::shared_ptr<PlatformKeyStore> in_use_;  // none: the platform's
};

TEST_F(DeviceKeyTest, WithoutAPlatformKeyStoreANewKeyIsASoftwareKeyInTheExactDocumentForm) {
  auto key = create_device_key(key_store());
  ASSERT_TRUE(key) << key.error().what();
  EXPECT_EQ(key->kind, KeyKind::Software);
  EXPECT_EQ(key->material.size(), 184u);
  EXPECT_EQ(key->public_xy.size(), 86u);
  auto document = base64url_decode(key->material, Base64Padding::forbidden);
  ASSERT_TRUE(document);
  ASSERT_EQ(document->size(), 138u);
  const Bytes head = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02,
                      0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x04, 0x6D, 0x30, 0x6B, 0x02,
                      0x01, 0x01, 0x04, 0x20};
  EXPECT_EQ(Bytes(document->begin(), document->begin() + 36), head);
  EXPECT_EQ(Bytes(document->begin() + 68, document->begin() + 74), (Bytes{0xA1, 0x44, 0x03, 0x42, 0x00, 0x04}));
  auto xy = base64url_decode(key->public_xy, Base64Padding::forbidden);
  ASSERT_TRUE(xy);
  EXPECT_EQ(Bytes(document->begin() + 74, document->end()), *xy);
  EXPECT_TRUE(pending_entries().empty());

  auto signature = sign(*key, "header.claims");
  ASSERT_TRUE(signature) << signature.error().what();
  Bytes point = {0x04};
  point.insert(point.end(), xy->begin(), xy->end());
  EXPECT_TRUE(ecdsa_p256_verify(point, byte_view("header.claims"), *signature));
}

TEST_F(DeviceKeyTest, AnUnusableSoftwareOrEnclaveKeyIsLostAndReportedOnce) {
  RecordedKeyStoreEvents events;
  auto key = create_device_key(key_store());
  ASSERT_TRUE(key);
  auto other = create_device_key(key_store());
  ASSERT_TRUE(other);
  std::vector<Key> broken = {
      Key(KeyKind::Software, key->material + "=", key->public_xy),
      Key(KeyKind::Software, "not base64!", key->public_xy),
      Key(KeyKind::Software, key->material, other->public_xy),
      Key(KeyKind::Enclave, "enclave-ref", key->public_xy),
  };
  for (const Key& k : broken) {
    auto signature = sign(k, "m", events.analytics());
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), kKeyLostText);
  }
  EXPECT_EQ(events.events(), std::vector<std::string>(4, "sign/missing"));
}

TEST_F(DeviceKeyTest, ASoftwareKeyWhoseDocumentCarriesAnotherKeysPointIsLost) {
  auto key = create_device_key(key_store());
  ASSERT_TRUE(key);
  auto other = create_device_key(key_store());
  ASSERT_TRUE(other);
  // This key's private scalar beside the other key's public point, and the record naming that point: the
  // document is no key pair, and signatures made from it would never verify at the service.
  Bytes document = base64url_decode(key->material, Base64Padding::forbidden).value();
  const Bytes other_xy = base64url_decode(other->public_xy, Base64Padding::forbidden).value();
  ASSERT_EQ(document.size(), 138u);
  std::copy(other_xy.begin(), other_xy.end(), document.begin() + 74);
  auto signature = sign(Key(KeyKind::Software, base64url_encode(document), other->public_xy), "m");
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().message(), kKeyLostText);
}

TEST_F(DeviceKeyTest, APlatformWithoutAUsableTpmFallsBackToASoftwareKey) {
  struct Case {
    const char* name;
    void (*script)(FakeKeyStore&);
  };
  const Case cases[] = {
      {"tbs not running", [](FakeKeyStore& s) { s.info = {0x80284008, 0}; }},
      {"no tpm", [](FakeKeyStore& s) { s.info = {0x8028400F, 0}; }},
      {"tbs disabled", [](FakeKeyStore& s) { s.info = {0x80284010, 0}; }},
      {"tpm 1.2", [](FakeKeyStore& s) { s.info = {0, 1}; }},
      {"provider absent", [](FakeKeyStore& s) { s.provider_status = 0x80090013; }},
      {"provider unsupported", [](FakeKeyStore& s) { s.provider_status = 0x80290405; }},
      {"algorithm refused at creation", [](FakeKeyStore& s) { s.create_status = 0x80090008; }},
      {"algorithm refused at finalization", [](FakeKeyStore& s) { s.finalize_status = 0x80090008; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *store_ = FakeKeyStore();
    c.script(use_fake_store());
    auto key = create_device_key(key_store());
    ASSERT_TRUE(key) << key.error().what();
    EXPECT_EQ(key->kind, KeyKind::Software);
    EXPECT_TRUE(pending_entries().empty());
    EXPECT_EQ(store_->open_handles(), 0u);
  }
}

TEST_F(DeviceKeyTest, PlatformKeyCreationFailuresGiveTheirTextsAndEvents) {
  struct Case {
    const char* name;
    void (*script)(FakeKeyStore&);
    std::string_view text;
    const char* event;
    bool entry_stays;
  };
  const Case cases[] = {
      {"lockout at the tpm", [](FakeKeyStore& s) { s.info = {kLockout, 0}; }, kKeyStoreLockedText, "create/locked", false},
      {"provider locked", [](FakeKeyStore& s) { s.provider_status = 0x8009002E; }, kKeyStoreLockedText, "create/locked",
       false},
      {"algorithm refused at the export policy", [](FakeKeyStore& s) { s.policy_status = 0x80090008; },
       kSigningFailedText, "create/failed", false},
      {"lockout at creation", [](FakeKeyStore& s) { s.create_status = kLockout; }, kKeyStoreLockedText, "create/locked",
       false},
      {"finalization failed, no key left", [](FakeKeyStore& s) { s.finalize_status = 0x80090022; },
       kKeyStoreLockedText, "create/locked", false},
      {"finalization failed, key left behind",
       [](FakeKeyStore& s) {
         s.finalize_status = 0x80070005;
         s.failed_finalize_keeps_key = true;
       },
       kSigningFailedText, "create/failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedKeyStoreEvents events;
    fs::remove_all(pending_dir());
    *store_ = FakeKeyStore();
    c.script(use_fake_store());
    auto key = create_device_key(key_store(), events.analytics().get());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.text);
    EXPECT_EQ(events.events(), std::vector<std::string>{c.event});
    EXPECT_EQ(pending_entries().size(), c.entry_stays ? 1u : 0u);
    EXPECT_EQ(store_->open_handles(), 0u);
  }
}

TEST_F(DeviceKeyTest, APlatformKeyIsTrackedSignsThroughTheStoreAndIsDeletedOnRetirement) {
  FakeKeyStore& store = use_fake_store();
  auto key = create_device_key(key_store());
  ASSERT_TRUE(key) << key.error().what();
  ASSERT_EQ(key->kind, KeyKind::Platform);
  EXPECT_TRUE(is_uuid_v4(key->material));
  EXPECT_EQ(store.provider_name, "Microsoft Platform Crypto Provider");
  EXPECT_EQ(store.export_policy, 0u);
  EXPECT_TRUE(store.keys.contains("Tavrin.Personal.v2." + key->material));
  ASSERT_EQ(pending_entries(), std::vector<std::string>{key->material});
  EXPECT_EQ(pending_entry(key->material).at("account"), nullptr);

  auto signature = sign(*key, "input");
  ASSERT_TRUE(signature) << signature.error().what();
  const auto digest = sha256(byte_view("input"));
  ASSERT_EQ(store.signed_digests.size(), 1u);
  EXPECT_EQ(store.signed_digests[0], Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(store.open_handles(), 0u);

  retire_device_key(*key, key_store());
  EXPECT_TRUE(store.keys.empty());
  EXPECT_TRUE(pending_entries().empty());
  EXPECT_EQ(store.open_handles(), 0u);
}

TEST_F(DeviceKeyTest, PlatformSigningMapsTheStoreStatuses) {
  FakeKeyStore& store = use_fake_store();
  auto created = create_device_key(key_store());
  ASSERT_TRUE(created);
  const Key key = *created;
  struct Case {
    const char* name;
    void (*script)(FakeKeyStore&);
    std::string_view text;
  };
  const Case cases[] = {
      {"integrity failure", [](FakeKeyStore& s) { s.sign_status = 0x8028009F; }, kKeyLostText},
      {"integrity failure naming a handle", [](FakeKeyStore& s) { s.sign_status = 0x8028009F | 0x00000F40; },
       kKeyLostText},
      {"lockout", [](FakeKeyStore& s) { s.sign_status = kLockout; }, kKeyStoreLockedText},
      {"short signature", [](FakeKeyStore& s) { s.signature_size = 63; }, kSigningFailedText},
      {"key gone", [](FakeKeyStore& s) { s.keys.clear(); }, kKeyLostText},
      {"provider locked", [](FakeKeyStore& s) { s.provider_status = 0x80090022; }, kKeyStoreLockedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = store.keys;
    c.script(store);
    auto signature = sign(key, "m");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), c.text);
    EXPECT_EQ(store.open_handles(), 0u);
    store.keys = keys;
    store.sign_status = 0;
    store.signature_size = 64;
    store.provider_status = 0;
  }
  // A key that is no longer the enrolled one, and an identifier that is no UUID.
  auto other = create_device_key(key_store());
  ASSERT_TRUE(other);
  for (const Key& k : {Key(KeyKind::Platform, key.material, other->public_xy),
                       Key(KeyKind::Platform, "not-a-uuid", key.public_xy)}) {
    auto signature = sign(k, "m");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), kKeyLostText);
  }
}

TEST_F(DeviceKeyTest, DeletionSucceedsForAGoneKeyAndReportsALockedStore) {
  FakeKeyStore& store = use_fake_store();
  EXPECT_TRUE(delete_platform_key("6f9619ff-8b86-4d01-b42d-00cf4fc964ff", key_store()));
  store.provider_status = kLockout;
  EXPECT_TRUE(delete_platform_key("not a uuid", key_store()).error().message() == kKeyStoreLockedText);
  store.provider_status = 0;
  EXPECT_TRUE(delete_platform_key("not a uuid", key_store()));

  RecordedKeyStoreEvents events;
  auto key = create_device_key(key_store(), events.analytics().get());
  ASSERT_TRUE(key);
  store.delete_status = kLockout;
  retire_device_key(*key, key_store(), events.analytics().get());
  EXPECT_EQ(events.events(), std::vector<std::string>{"retire/locked"});
  ASSERT_EQ(pending_entries(), std::vector<std::string>{key->material});
  EXPECT_EQ(pending_entry(key->material).at("account"), nullptr);
  EXPECT_EQ(store.open_handles(), 0u);

  // A software key lives only in the record: nothing to delete, nothing tracked.
  fs::remove_all(pending_dir());
  retire_device_key(Key(KeyKind::Software, "m", "p"), key_store());
  EXPECT_TRUE(pending_entries().empty());
}

TEST(DeviceKeyRecord, ReadsBothFormsAndRefusesBrokenOnes) {
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* text;
    std::optional<Key> expected;
  };
  const Case cases[] = {
      {R"({"material":{"Platform":"id"},"public_xy":"xy"})", Key(KeyKind::Platform, "id", "xy")},
      {R"({"public_xy":"xy","extra":[1],"material":{"Software":"doc"}})", Key(KeyKind::Software, "doc", "xy")},
      {R"([{"Enclave":"e"},"xy"])", Key(KeyKind::Enclave, "e", "xy")},
      {R"({"material":{"Platform":"id"}})", std::nullopt},
      {R"({"material":{"Tpm":"id"},"public_xy":"xy"})", std::nullopt},
      {R"({"material":{"Platform":null},"public_xy":"xy"})", std::nullopt},
      {R"({"material":{"Platform":"a","Software":"b"},"public_xy":"xy"})", std::nullopt},
      {R"({"material":"Platform","public_xy":"xy"})", std::nullopt},
      {R"([{"Enclave":"e"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_key_json(Json::parse(c.text));
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (!read) continue;
    EXPECT_EQ(*read, *c.expected);
    Json written;
    write_key_json(*read, written);
    EXPECT_EQ(read_key_json(written).value(), *c.expected);
  }
  Json platform;
  write_key_json(Key(KeyKind::Platform, "id", "xy"), platform);
  EXPECT_EQ(platform.dump(), R"({"material":{"Platform":"id"},"public_xy":"xy"})");
}

TEST(DeviceKeyRecord, DroppingAKeyWipesBothTexts) {
  Key key(KeyKind::Software, std::string(200, 'm'), std::string(90, 'p'));
  const char* material = key.material.data();
  const std::size_t material_capacity = key.material.capacity();
  wipe_secret_pair(key);
  for (std::size_t i = 0; i < material_capacity; ++i) ASSERT_EQ(material[i], 0);
  EXPECT_TRUE(key.public_xy.empty());
}

TEST(DeviceKeyTexts, FailureTypesAndProtectedFileTexts) {
  EXPECT_EQ(key_failure_type(kKeyStoreLockedText), "locked");
  EXPECT_EQ(key_failure_type(kKeyLostText), "missing");
  EXPECT_EQ(key_failure_type(kSigningFailedText), "failed");
  EXPECT_EQ(key_failure_type("Invalid signing key reference"), "failed");
  EXPECT_EQ(protected_credential_error_text(true), kKeyStoreLockedText);
  EXPECT_EQ(protected_credential_error_text(false), "The protected credential is unreadable");
}

}  // namespace
}  // namespace tavrin::auth::personal
